// A session with the terminal's monitor: wake-up, rate switch, verification, and the
// session-level commands.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_context.h"
#include "common/result.h"

namespace dorvanes {

class TerminalLink;
class LzariEncoder;

using MonitorKey = std::array<std::uint8_t, 8>;

// What one session learns and uses; a new handshake overwrites it.
struct MonitorSession {
    MonitorSession(TerminalLink& l, JobContext& c) : link(l), context(c) {}

    TerminalLink& link;
    // The job's host, clock and stop flag.
    JobContext& context;
    // Where and how fast: the wake-up runs at 9600, then the link reopens at `baud`.
    std::string portName;
    std::uint32_t baud = 115200;
    bool useUsb = false;  // the job has decided that this session goes over USB
    // The compressor's working area for write blocks (the application context owns it).
    LzariEncoder* encoder = nullptr;

    bool termCompress = false;                // the terminal accepts compressed write blocks
    std::array<std::uint8_t, 8> challenge{};  // TerminalChallenge
    int variant = -1;                         // TerminalVariant 0-5 once identified
    // "SysPara"'s size as the terminal's file list last gave it in this session; 0 unknown.
    std::uint32_t sysParaListedSize = 0;
};

// Monitor command codes.
namespace monitor_cmd {
inline constexpr std::uint8_t SetBaud = 0x00;
inline constexpr std::uint8_t VerifyTool = 0x01;
inline constexpr std::uint8_t ReadFileList = 0x02;
inline constexpr std::uint8_t SetClock = 0x03;
inline constexpr std::uint8_t RebuildFileSystem = 0x04;
inline constexpr std::uint8_t FileOpen = 0x05;
inline constexpr std::uint8_t FileSeek = 0x06;
inline constexpr std::uint8_t FileRead = 0x07;
inline constexpr std::uint8_t FileWrite = 0x08;
inline constexpr std::uint8_t FileSetLength = 0x09;
inline constexpr std::uint8_t FileClose = 0x0A;
inline constexpr std::uint8_t FileDelete = 0x0B;
inline constexpr std::uint8_t FlashWrite = 0x0C;
inline constexpr std::uint8_t FlashFinish = 0x0D;
inline constexpr std::uint8_t EndDownload = 0x0E;
inline constexpr std::uint8_t FlashErase = 0x0F;
inline constexpr std::uint8_t ProveSuperPassword = 0x20;
inline constexpr std::uint8_t KeyData = 0x21;
inline constexpr std::uint8_t GetChallenge = 0x22;
}  // namespace monitor_cmd

// Opens the link at 9600, wakes the monitor with "Q"/"R" (a "." every 95 attempts), switches
// the terminal to session.baud with SetBaud, and reopens the link at that rate. Sets
// termCompress and challenge. 25, 11, 28 or 0.
ResultCode MonitorHandshake(MonitorSession& session);
// Proves the tool with one key: 0, 28, 255, or 29.
ResultCode VerifyTool(MonitorSession& session, const MonitorKey& key);
// Tries the verification keys in the terminal family's order; sets session.variant.
ResultCode IdentifyTerminal(MonitorSession& session);

ResultCode SetClock(MonitorSession& session, const std::tm& localTime);
ResultCode RebuildFileSystem(MonitorSession& session);

// One directory entry of the terminal's file list (24 bytes as sent).
struct TerminalFileEntry {
    std::array<std::uint8_t, 24> raw{};
    std::uint8_t Owner() const { return raw[1]; }
    std::uint8_t Type() const { return raw[2]; }
    std::string Name() const;    // bytes 3-19 up to the first zero byte
    std::uint32_t Size() const;  // bytes 20-23, big-endian
};
// Reads the file list; entries beyond what the reply really holds are never invented.
ResultCode ReadFileList(MonitorSession& session, std::vector<TerminalFileEntry>& entries);

// Purges, sends the end-of-download frame and pauses 20 ms; no reply is read.
void EndDownload(MonitorSession& session);

ResultCode GetChallenge(MonitorSession& session, std::array<std::uint8_t, 8>& challenge);
// The session key: the password's characters (at most 8) padded with 'F' to 8 bytes.
MonitorKey SuperPasswordKey(std::string_view password);
ResultCode ProveSuperPassword(MonitorSession& session, const std::array<std::uint8_t, 8>& challenge,
                              std::string_view password);
ResultCode KeyData(MonitorSession& session, std::uint8_t records,
                   std::span<const std::uint8_t> data);
ResultCode FlashErase(MonitorSession& session, std::uint16_t length);
ResultCode FlashWrite(MonitorSession& session, std::span<const std::uint8_t> data,
                      std::uint16_t offset);
ResultCode FlashFinish(MonitorSession& session);

}  // namespace dorvanes
