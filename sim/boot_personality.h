// The terminal's side of a Q14-S1 or Q23 system download: the processor's boot ROM taking
// b-records, the resident BIOS with its handshake (and, on the Q14-S1, its DES challenge), the
// Q14-S1's relay loader, and the downloader (DLPGM) that erases flash and writes a BIOS or a
// monitor into it. Everything the tool sent is kept for tests to inspect.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/provisioning.h"
#include "sim/engine.h"

namespace dorvanes::sim {

enum class BootModel { Q14S1, Q23 };

// How the terminal is met: an empty flash with the processor in bootstrap mode, or a resident
// BIOS. Both listen at 19200 baud.
enum class BootStart { BootRom, Bios };

inline constexpr std::uint32_t kBootBaud = 19200;
// Where the relay loader and the DLPGM are loaded, and where both are started.
inline constexpr std::uint32_t kDlpgmLoadAddress = 0x300000;
inline constexpr std::uint32_t kDlpgmRunAddress = 0x300008;
inline constexpr std::string_view kRunRecord = "0030000800";

// The register records the model's boot ROM must take, in order, before its RAM is usable.
std::span<const std::string_view> RegisterTable(BootModel model);
// The Q23's two records that move its line to 38400 and then to 115200 baud.
inline constexpr std::string_view kQ23Baud38400Record = "FFFFF9020100";
inline constexpr std::string_view kQ23Baud115200Record = "FFFFF9030138";

// Which provisioned DLPGM build these bytes (as loaded from 0x300000) are, if any.
std::optional<DlpgmBuild> MatchDlpgm(std::span<const std::uint8_t> program);

// The terminal software that takes the tool's bytes, for the record of rates.
enum class BootStage { BootRom, RelayLoader, Bios, Dlpgm };
const char* StageName(BootStage stage);

struct StageRate {
    BootStage stage = BootStage::BootRom;
    std::uint32_t toolBaud = 0;  // the rate the tool's bytes came at
    bool operator==(const StageRate&) const = default;
};

// The replies a test can stall or hang up in front of, through BootOptions::beforeReply.
enum class BootStep {
    Handshake,  // the answer to "D" (Q14-S1 BIOS) or "U" (Q23) at 19200
    Check,      // the answer to "Q" from the Q23 boot ROM or the Q14-S1 BIOS
    Register,   // a register record's last character (echoed on the Q23)
    Record,     // a DLPGM hex record's last character, before its echo
    Run,        // the run record's last character, before its echo
    Challenge,  // the Q14-S1 BIOS's 8 challenge bytes
    Verdict,    // the Q14-S1 BIOS's "O" or refusal
    LoadEcho,   // the echo of a raw load's first address byte (n 1) or first length byte (n 2)
    LoadOk,     // the Q23 BIOS's "OK" after the raw load
    PowerUp,    // the Q14-S1 boot path's "HSOK" (queued when the DLPGM starts)
    Command,    // a DLPGM command's first answer; n counts every command byte
    DataOk,     // the DLPGM's "OK" after the data of "d"
};

// An echo that goes wrong on one record: one character changed, or its last one left out.
struct EchoFault {
    unsigned record = 0;  // from 1; 0: none
    bool dropped = false;
};

struct BootOptions {
    BootModel model = BootModel::Q14S1;
    BootStart start = BootStart::BootRom;
    // The answer to the handshake instead of "A" (Q14-S1 BIOS), "U" (Q23 boot ROM; "@" is the
    // other one the tool takes) or "OK" (Q23 BIOS, also "U").
    std::optional<std::string> handshakeAnswer;
    bool silent = false;                 // never answers the handshake
    unsigned ignoredHandshakes = 0;      // handshake characters let pass before the first answer
    std::uint32_t powerUpDelayMs = 600;  // from the DLPGM's start to the operator's POWER-UP
    bool powerUpPressed = true;          // false: the operator never presses it
    std::uint32_t eraseMs = 300;         // an "e" or "s" erase takes this long
    bool eraseFails = false;             // an "e" erase ends with "E" and erases nothing
    bool refuseChallenge = false;        // the Q14-S1 BIOS refuses every response
    EchoFault registerEcho;              // Q23 register record N
    EchoFault recordEcho;                // DLPGM hex record N
    EchoFault runEcho;                   // the Nth run record, where it is echoed
    bool noLoadOk = false;               // the Q23 BIOS sends no "OK" after the raw load and hangs
    bool noDataOk = false;               // the DLPGM keeps the data of "d" but sends no "OK"
    std::optional<std::uint64_t> challengeSeed;  // reproducible challenges; none: random
    // Called on the engine's thread just before the reply to a step goes out, with how many
    // times that step has come (from 1), so a test can stall (Engine::Stall) or hang up
    // (Engine::HangUp) there.
    std::function<void(BootStep step, unsigned n)> beforeReply;
};

// A flash area as the DLPGM left it.
struct FlashArea {
    std::vector<std::uint8_t> bytes;  // the last data written into it; empty when never written
    // Takes a write. An empty flash starts erased; a BIOS start holds software, so not.
    bool erased = false;
};

// The 16 characters that come before the data of "d".
struct DataHeader {
    std::string address;       // 8 characters, as sent
    std::uint32_t length = 0;  // from the 8 hex characters that follow
};

struct BootSnapshot {
    std::vector<std::string> registerRecords;  // as received, an asterisk included
    std::vector<std::string> baudRecords;      // the Q23's records to 0xFFFFF902 and 0xFFFFF903
    bool registersSet = false;                 // registerRecords is the model's table
    // Q14-S1 boot ROM: the relay loader's records and the line ends after each, as received.
    std::string relayLoaderText;
    bool relayLoaderRunning = false;
    std::vector<std::uint8_t> dlpgm;  // the bytes loaded from 0x300000 upward
    std::optional<DlpgmBuild> dlpgmBuild;
    unsigned dlpgmRecords = 0;  // hex records taken
    // The terminal jumped into a provisioned build (the Q14-S1's then waits for POWER-UP). A run
    // into anything else leaves the terminal silent for good.
    bool dlpgmStarted = false;
    // The BIOS's raw load: the address and length it was given.
    std::optional<std::uint32_t> loadAddress;
    std::optional<std::uint32_t> loadLength;
    std::vector<std::array<std::uint8_t, 8>> challenges;  // Q14-S1 BIOS, in order
    bool verified = false;
    unsigned handshakes = 0;  // handshake answers sent
    // When the operator presses POWER-UP (wire time in microseconds), set as the DLPGM starts.
    std::vector<std::uint64_t> powerUps;
    std::string commands;  // every byte the DLPGM took as a command, in order
    std::vector<DataHeader> headers;
    FlashArea bios;
    FlashArea monitor;
    unsigned flashErases = 0;    // "e"
    unsigned monitorErases = 0;  // "s"
    // Each stage with the rate the tool spoke to it at, a new entry when either changes.
    std::vector<StageRate> rates;
};

class BootPersonality final : public Personality {
  public:
    explicit BootPersonality(BootOptions options);
    ~BootPersonality() override;

    void OnByte(std::uint8_t byte, Wire& wire) override;

    // A thread-safe copy of the state.
    BootSnapshot Snapshot() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dorvanes::sim
