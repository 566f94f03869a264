// The terminal's resident monitor: wake-up, verification, its flat file system with "SysPara",
// keys and a flash area, answering the tool's frames as a terminal does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/des.h"
#include "sim/engine.h"

namespace dorvanes::sim {

// Command codes the monitor answers.
namespace monitor_command {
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
}  // namespace monitor_command

// File system statuses the monitor replies with.
namespace monitor_status {
inline constexpr std::uint8_t Ok = 0;
inline constexpr std::uint8_t Exists = 1;
inline constexpr std::uint8_t NoFile = 2;
inline constexpr std::uint8_t StorageFull = 3;
inline constexpr std::uint8_t TooManyFiles = 4;
inline constexpr std::uint8_t BadHandle = 5;
inline constexpr std::uint8_t BadMode = 6;
inline constexpr std::uint8_t CannotOpen = 8;
inline constexpr std::uint8_t FileOpen = 9;
// A malformed request, an undecodable block, or a set length past the bytes written.
inline constexpr std::uint8_t StopLoading = 10;
}  // namespace monitor_status

inline constexpr char kSysParaName[] = "SysPara";
inline constexpr std::size_t kSysParaSize = 2000;
inline constexpr std::size_t kSysParaSlotStatus = 36;
inline constexpr std::size_t kSysParaEntries = 61;
inline constexpr std::size_t kSysParaEntrySize = 62;
inline constexpr std::size_t kSlotCount = 25;
inline constexpr std::uint8_t kSystemOwner = 255;

struct TerminalFile {
    std::string name;  // up to 16 characters
    std::uint8_t owner = kSystemOwner;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// An application installed before the session, as the listing should find it.
struct InstalledApp {
    std::uint8_t slot = 1;  // 0 is the manager program
    std::string name;       // information block bytes 0-31, space-padded
    // The rest of the 256-byte record the listing shows (bytes 32-255); name, addresses and slot
    // are filled in over it.
    std::array<std::uint8_t, 256> record{};
    // Parameter files owned by the slot: "EnvFile" gets type 6, any other name type 4.
    std::vector<std::string> paramFiles;
};

// A program file as the terminal keeps it, and what "SysPara" registers for it.
struct ProgramFile {
    std::vector<std::uint8_t> bytes;
    std::uint32_t loadAddress = 0;  // 0 for a structured program
    std::uint32_t mainAddress = 0;
    std::uint32_t eventAddress = 0;
    std::size_t infoOffset = 0;  // where the information block starts in `bytes`
};

// Variants 0 and 1: an image without its 16-byte header, loaded at the load address, whose
// bytes 0-3 point at the entry table and 4-7 at the 256-byte information block. Variants 2-5: a
// structured program whose 24-bit word at bytes 8-10 locates a 260-byte block (byte 184 the
// slot), ending in a manager or application trailer.
ProgramFile BuildProgramFile(int variant, const InstalledApp& app);

// A font library as the terminal holds it, decoded: a "KOV-COMPRESS-FON" image (the tool
// compressed the font whole) is unwrapped and decompressed, anything else comes back as stored.
// nullopt when the compressed image is damaged.
std::optional<std::vector<std::uint8_t>> DecodeStoredFont(std::span<const std::uint8_t> stored);

// The program file name "SysPara" registers for a slot.
std::string ProgramFileName(std::uint8_t slot);

// "Refuse command X with status S", every time or only its Nth arrival (counted from 1).
struct Refusal {
    std::uint8_t command = 0;
    std::uint8_t status = 0;
    unsigned nth = 0;  // 0: every time
};

struct MonitorOptions {
    int variant = 0;        // 0-5: which provisioned verification key (A-F) this terminal takes
    bool compress = false;  // announces "C" in the SetBaud reply and decodes write blocks
    std::optional<std::uint64_t> challengeSeed;  // reproducible challenges; none: random
    std::vector<InstalledApp> apps;
    std::vector<TerminalFile> files;
    std::size_t capacity = 4u << 20;  // bytes of file contents the file system holds
    std::size_t maxFiles = 64;
    std::vector<Refusal> refusals;
    unsigned silentQs = 0;  // "Q"s the terminal lets pass before it answers "R"
    std::string superPassword = "123456";
    // The status for a wrong verification, a wrong super password, and commands that need a
    // verified session (or a proven password) before it.
    std::uint8_t refusedStatus = 1;
    std::size_t flashSize = 65536;
    std::uint32_t wakeBaud = 9600;
    std::optional<DesKey> key;  // overrides the provisioned key of the variant
    // Called on the engine's thread for every frame in a session, with how many times that
    // command has arrived (from 1), before the reply is sent: a test can stall or garble the
    // reply to exactly that frame through the Engine.
    std::function<void(std::uint8_t command, unsigned arrival)> beforeReply;
    // Damage found at power-up, as a job that stopped part-way leaves it: "SysPara" holding only
    // its first bytes (a rewrite whose line dropped after the open emptied it), and program
    // files (by slot) holding only their first bytes, without the "APP CRC OK" written last.
    std::optional<std::size_t> sysParaKept;
    std::map<std::uint8_t, std::size_t> programKept;
};

// The monitor's state as tests look at it.
struct MonitorSnapshot {
    std::vector<TerminalFile> files;
    std::array<std::uint8_t, 6> clock{};
    bool clockSet = false;
    std::map<unsigned, std::array<std::uint8_t, 10>> keys;  // by the record's number
    std::vector<std::uint8_t> flash;
    bool flashFinished = false;
    bool verified = false;
    bool inSession = false;  // false: waiting for "Q" at the wake-up rate
    unsigned endDownloads = 0;
    std::vector<std::uint8_t> commands;  // every well-formed frame's command, in order
};

class MonitorPersonality final : public Personality {
  public:
    explicit MonitorPersonality(MonitorOptions options);
    ~MonitorPersonality() override;

    void OnByte(std::uint8_t byte, Wire& wire) override;

    // Thread-safe copies of the state.
    MonitorSnapshot Snapshot() const;
    std::vector<TerminalFile> Files() const;
    std::optional<TerminalFile> FindFile(const std::string& name, std::uint8_t owner) const;
    std::vector<std::uint8_t> SysPara() const;  // empty when the file is gone
    std::array<std::uint8_t, 6> Clock() const;
    std::map<unsigned, std::array<std::uint8_t, 10>> Keys() const;
    std::vector<std::uint8_t> Flash() const;
    bool EndDownloadSeen() const;
    std::vector<std::uint8_t> Commands() const;
    std::array<std::uint8_t, 8> LastChallenge() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dorvanes::sim
