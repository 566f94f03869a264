/*
 * Simulates the terminal's side of a Q14-S1 or Q23 download, one received byte at a time.
 * BootPersonality::OnByte locks the State, and State::OnByte dispatches on the current Mode to a
 * handler. The handler updates the snapshot and queues Out entries: sends, holds, rate changes and
 * test hooks. These are then carried out in order after the lock is released. The Mode moves from
 * the boot ROM or the BIOS toward the DLPGM, and falls to Dead on any bad jump. A shared
 * RecordReader parses b-records into two Ram images, and the DLPGM image is compared with the
 * embedded builds to decide whether a jump comes to life. Snapshot copies the state under the same
 * lock.
 */
#include "sim/boot_personality.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <random>
#include <utility>

#include "formats/des.h"
#include "formats/srecord.h"

namespace dorvanes::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Compared entry by entry with the register records as received, asterisk included, so order,
// count and repeats all matter; one entry appears twice here.
constexpr std::array<std::string_view, 30> kQ14Registers = {
    "FFFFF0000118",   "FFFFFB0B0100",   "FFFFF42B0103",   "FFFFF40B0100",       "FFFFFD0D0108",
    "FFFFFD0E0107",   "FFFFF4230100",   "FFFFF3000140",   "FFFFF30404007FFFFF", "FFFFF100020800",
    "FFFFF11002019B", "FFFFF102021000", "FFFFF112021813", "*FFFFF44301F1",      "FFFFF44301F5",
    "FFFFF4400104",   "FFFFF441010F",   "FFFFF44B0100",   "FFFFF106020000",     "FFFFF116020281",
    "FFFFF10A020040", "FFFFFC02020000", "FFFFFC0402C03F", "FFFFFC00024020",     "FFFFFC02028000",
    "FFFFFC0402C83F", "FFFFFC0402D03F", "FFFFFC0402D43F", "FFFFF2000224A3",     "FFFFF42B0103",
};

// The Q23's baud records are not in this table, because OnRegisterRecord keeps them out of
// registerRecords.
constexpr std::array<std::string_view, 27> kQ23Registers = {
    "FFFFF0000118",   "FFFFFB0B0100",   "FFFFF42B0103",   "FFFFF40B0100",       "FFFFFD0D0108",
    "FFFFFD0E0107",   "FFFFF4230100",   "FFFFF3000140",   "FFFFF30404007FFFFF", "FFFFF100020800",
    "FFFFF110020199", "FFFFF102021000", "FFFFF112020111", "FFFFF44301F5",       "FFFFF4400104",
    "FFFFF441010F",   "FFFFF44B0100",   "FFFFF106020000", "FFFFF116020281",     "FFFFF10A020040",
    "FFFFFC02020000", "FFFFFC0402C03F", "FFFFFC00024020", "FFFFFC02028000",     "FFFFFC0402C83F",
    "FFFFFC0402D03F", "FFFFFC0402D43F",
};

// A completed record addressed at or above this is a register record, whatever its count; below
// it, a count of 0 makes a run record and any other count a data record.
constexpr std::uint32_t kRegisterSpace = 0xFFFFF000;
// The Q23's line rate lives in these two registers.
constexpr std::uint32_t kBaudRegisterHigh = 0xFFFFF902;
constexpr std::uint32_t kBaudRegisterLow = 0xFFFFF903;
// Reached only through the exact kQ23Baud38400Record text.
constexpr std::uint32_t kMidBaud = 38400;
constexpr std::uint32_t kFastBaud = 115200;
// RAM kept from the load address: more than any DLPGM build needs.
constexpr std::uint32_t kRamSize = 0x10000;
// The number of random bytes sent after the Q14-S1 BIOS's "B".
constexpr std::size_t kChallengeSize = 8;
// The tool's answer is matched against bytes 4-7 of the DES encryption of the challenge.
constexpr std::size_t kResponseSize = 4;
// The raw load's address and then its length, each as 4 big-endian bytes.
constexpr std::size_t kLoadWordSize = 4;
// 8 address characters, then 8 hex characters of length.
constexpr std::size_t kDataHeaderSize = 16;
constexpr std::uint32_t kEraseTickMs = 100;  // a progress character this often while erasing
constexpr char kRefused = 'F';
constexpr char kNotVerified = 'N';

// Upper and lower case are both accepted; -1 marks any other character, and callers test for that.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Eight hex characters as a number; nothing when one is not a hex digit.
std::optional<std::uint32_t> Hex32(std::string_view text) {
    // Exactly 8 digits, so "1A" fails while "0000001A" gives 26.
    if (text.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int v = HexValue(c);
        if (v < 0) return std::nullopt;
        // Eight 4-bit steps fill exactly 32 bits, so nothing is shifted out.
        value = (value << 4) | static_cast<std::uint32_t>(v);
    }
    return value;
}

// The span must hold at least 4 bytes; for example 00 30 00 08 gives 0x300008.
std::uint32_t Be32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// One b-record: 8 address digits, 2 count digits, 2 digits a data byte; a count of 0 runs.
struct BRecord {
    std::string text;  // as received, a leading asterisk included
    std::uint32_t address = 0;
    Bytes data;
};

// Takes b-records one character at a time. Records need no separator: the count says where one
// ends. Outside a record anything but a hex digit or an asterisk is passed over; inside one, such
// a character breaks it off.
class RecordReader {
  public:
    // Ignored: passed over outside a record; Taken: part of an unfinished record; Complete:
    // Record() now holds it; Broken: the partial record is thrown away.
    enum class Step { Ignored, Taken, Complete, Broken };

    // An asterisk counts only as a record's first character; inside a record it is a non-hex
    // character and breaks the record. The breaking character does not start a new record either.
    Step Feed(char c) {
        const bool hex = HexValue(c) >= 0;
        if (!inRecord_) {
            if (!hex && c != '*') return Step::Ignored;
            inRecord_ = true;
            record_ = {};
            digits_.clear();
        } else if (!hex) {
            inRecord_ = false;
            return Step::Broken;
        }
        record_.text += c;
        // The asterisk goes into the text but not into the digits, so digit positions stay fixed
        // whether or not a record has one.
        if (hex) digits_ += c;
        return Check();
    }

    const BRecord& Record() const { return record_; }

  private:
    // For example, "0030000800" completes at its tenth digit with a count of 0 (a run at
    // 0x300008), while "FFFFF0000118" has a count of 1 and needs 12 digits.
    Step Check() {
        if (digits_.size() < 10) return Step::Taken;
        const std::size_t count =
            static_cast<std::size_t>(HexValue(digits_[8]) * 16 + HexValue(digits_[9]));
        if (digits_.size() < 10 + 2 * count) return Step::Taken;
        // Hex32 cannot fail here, because only hex digits are ever appended to digits_.
        record_.address = *Hex32(std::string_view(digits_).substr(0, 8));
        for (std::size_t i = 0; i < count; ++i) {
            record_.data.push_back(static_cast<std::uint8_t>(HexValue(digits_[10 + 2 * i]) * 16 +
                                                             HexValue(digits_[11 + 2 * i])));
        }
        // The next character either starts a new record or is ignored; no separator is required.
        inRecord_ = false;
        return Step::Complete;
    }

    bool inRecord_ = false;
    BRecord record_;
    std::string digits_;
};

// The terminal's RAM from the load address, as far as anything was written.
struct Ram {
    Bytes bytes;

    // Bytes outside the kept window are dropped, and the buffer grows to the highest offset
    // written, with zeros in any gap. For example, one byte at 0x300010 into an empty Ram leaves
    // 17 bytes, the first 16 of them zero.
    void Write(std::uint64_t address, std::span<const std::uint8_t> data) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            const std::uint64_t at = address + i;
            // Writes outside the RAM kept reach nothing a test looks at.
            if (at < kDlpgmLoadAddress || at - kDlpgmLoadAddress >= kRamSize) continue;
            const std::size_t offset = static_cast<std::size_t>(at - kDlpgmLoadAddress);
            if (offset >= bytes.size()) bytes.resize(offset + 1, 0);
            bytes[offset] = data[i];
        }
    }
};

// The program bytes of each provisioned build: its memory image without the address characters.
const std::array<Bytes, 3>& DlpgmPrograms() {
    // Built once, on first use. A build whose text does not convert, or whose image is 8 bytes or
    // shorter, stays empty and is never matched.
    static const std::array<Bytes, 3> programs = [] {
        std::array<Bytes, 3> out;
        const DlpgmBuild builds[] = {DlpgmBuild::A, DlpgmBuild::B, DlpgmBuild::C};
        for (std::size_t i = 0; i < out.size(); ++i) {
            Bytes image;
            std::size_t consumed = 0;
            if (SRecordsToImage(EmbeddedDlpgmText(builds[i]), image, consumed) == 0 &&
                image.size() > 8) {
                // The image's first 8 bytes are left out of what MatchDlpgm compares.
                out[i].assign(image.begin() + 8, image.end());
            }
        }
        return out;
    }();
    return programs;
}

// The relay loader as it sits in RAM once its records are in.
const Bytes& RelayProgram() {
    // Replays the embedded relay text through the same RecordReader and Ram path that OnRecords
    // uses. Register and run records therefore add nothing, and the result can be compared byte
    // for byte with relayRam.
    static const Bytes program = [] {
        RecordReader reader;
        Ram ram;
        for (char c : EmbeddedRelayLoaderText()) {
            if (reader.Feed(c) == RecordReader::Step::Complete)
                ram.Write(reader.Record().address, reader.Record().data);
        }
        return ram.bytes;
    }();
    return program;
}

}  // namespace

// Any model other than Q14S1 gets the Q23 table.
std::span<const std::string_view> RegisterTable(BootModel model) {
    if (model == BootModel::Q14S1) return kQ14Registers;
    return kQ23Registers;
}

// The whole loaded image must equal a build exactly; extra trailing bytes or zero-filled gaps
// prevent a match. Empty entries are skipped so an empty Ram matches nothing.
std::optional<DlpgmBuild> MatchDlpgm(std::span<const std::uint8_t> program) {
    const std::array<Bytes, 3>& programs = DlpgmPrograms();
    const DlpgmBuild builds[] = {DlpgmBuild::A, DlpgmBuild::B, DlpgmBuild::C};
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (!programs[i].empty() && std::ranges::equal(programs[i], program)) return builds[i];
    }
    return std::nullopt;
}

const char* StageName(BootStage stage) {
    switch (stage) {
        case BootStage::BootRom:
            return "boot rom";
        case BootStage::RelayLoader:
            return "relay loader";
        case BootStage::Bios:
            return "bios";
        case BootStage::Dlpgm:
            return "dlpgm";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// Every member is read and written under `mutex`, except options.beforeReply, which is called
// after the lock is released.
struct BootPersonality::State {
    enum class Mode {
        BootRom,       // bootstrap mode: b-records
        Relay,         // Q14-S1: the relay loader taking the DLPGM's records at 115200
        Bios,          // waiting for the handshake at 19200
        BiosCommands,  // Q14-S1 BIOS at 115200: "Q", "B", "D"
        Response,      // Q14-S1 BIOS: the 4 response bytes to a challenge
        LoadAddress,   // the BIOS's raw load: address, length, bytes
        LoadLength,
        LoadData,
        AwaitPowerUp,  // Q14-S1: the DLPGM started, the operator not yet at the key
        Dlpgm,         // single-character commands
        DlpgmHeader,   // after "d": 16 header characters, then the data
        DlpgmData,
        Dead,  // ran something that is not a program: silent for good
    };

    // What one byte makes the terminal do on the line, worked out under the lock and done
    // outside it, in order.
    struct Out {
        // Send puts bytes on the line, Hold keeps it quiet, Baud changes the terminal's rate, and
        // Hook calls beforeReply.
        enum Kind { kSend, kHold, kBaud, kHook } kind;
        Bytes bytes;
        std::uint32_t value = 0;  // kHold: microseconds; kBaud: the rate; kHook: n
        BootStep step = BootStep::Handshake;
    };
    using Action = std::vector<Out>;

    // The rate starts at 19200 in both cases. A boot-ROM start means empty flash, so both areas
    // begin erased; a BIOS start holds software, so neither area is erased.
    explicit State(BootOptions o) : options(std::move(o)) {
        if (options.challengeSeed) {
            rng.seed(*options.challengeSeed);
        } else {
            std::random_device device;
            // Two 32-bit draws are combined into one 64-bit seed.
            rng.seed((std::uint64_t{device()} << 32) | device());
        }
        const bool empty = options.start == BootStart::BootRom;
        snap.bios.erased = empty;
        snap.monitor.erased = empty;
        mode = empty ? Mode::BootRom : Mode::Bios;
    }

    static void Send(Action& a, std::string_view text) {
        a.push_back({Out::kSend, Bytes(text.begin(), text.end())});
    }
    static void Send(Action& a, char c) {
        a.push_back({Out::kSend, {static_cast<std::uint8_t>(c)}});
    }
    static void Send(Action& a, Bytes bytes) { a.push_back({Out::kSend, std::move(bytes)}); }
    // Milliseconds become microseconds, clamped to 32 bits; 5,000,000 ms would be 5e9 µs and is
    // cut to 4294967295.
    static void HoldMs(Action& a, std::uint32_t ms) {
        a.push_back({Out::kHold,
                     {},
                     static_cast<std::uint32_t>(
                         std::min<std::uint64_t>(std::uint64_t{ms} * 1000, UINT32_MAX))});
    }
    static void Baud(Action& a, std::uint32_t baud) { a.push_back({Out::kBaud, {}, baud}); }
    // Queued only when a callback is set; the counters passed as n are still advanced by callers
    // either way.
    void Hook(Action& a, BootStep step, unsigned n) {
        if (options.beforeReply) a.push_back({Out::kHook, {}, n, step});
    }

    // Dead reports as BootRom, since nothing after the boot ROM is running.
    BootStage StageOf() const {
        switch (mode) {
            case Mode::BootRom:
            case Mode::Dead:
                return BootStage::BootRom;
            case Mode::Relay:
                return BootStage::RelayLoader;
            case Mode::Bios:
            case Mode::BiosCommands:
            case Mode::Response:
            case Mode::LoadAddress:
            case Mode::LoadLength:
            case Mode::LoadData:
                return BootStage::Bios;
            case Mode::AwaitPowerUp:
            case Mode::Dlpgm:
            case Mode::DlpgmHeader:
            case Mode::DlpgmData:
                return BootStage::Dlpgm;
        }
        return BootStage::BootRom;
    }

    // Only a change of stage or rate adds an entry, so 40 boot-ROM bytes at 19200 leave one entry.
    void NoteRate(std::uint32_t toolBaud) {
        const StageRate now{StageOf(), toolBaud};
        if (snap.rates.empty() || snap.rates.back() != now) snap.rates.push_back(now);
    }

    Action OnByte(std::uint8_t byte, std::uint32_t baud, std::uint32_t toolBaud,
                  std::uint64_t nowUs) {
        // A dead terminal does not even record rates.
        if (mode == Mode::Dead) return {};
        // Noted before the framing-error filter below, so dropped bytes still appear in the rate
        // record.
        NoteRate(toolBaud);
        // Once past its handshake the BIOS listens at 115200 only. A handshake character the
        // tool repeated because the answer was slow in coming arrives at the old rate: its UART
        // flags it as a framing error and the BIOS drops it.
        const bool pastHandshake = mode == Mode::BiosCommands || mode == Mode::Response ||
                                   mode == Mode::LoadAddress || mode == Mode::LoadLength ||
                                   mode == Mode::LoadData;
        if (pastHandshake && toolBaud != kFastBaud) return {};
        const char c = static_cast<char>(byte);
        Action a;
        switch (mode) {
            case Mode::BootRom:
                OnBootRom(a, c, baud, nowUs);
                break;
            case Mode::Relay:
                OnRecords(a, c, true, nowUs);
                break;
            case Mode::Bios:
                OnBios(a, c);
                break;
            case Mode::BiosCommands:
                OnBiosCommand(a, c);
                break;
            case Mode::Response:
                OnResponse(a, byte);
                break;
            case Mode::LoadAddress:
            case Mode::LoadLength:
            case Mode::LoadData:
                OnLoad(a, byte, nowUs);
                break;
            case Mode::AwaitPowerUp:
                // Bytes before the press time are lost. The first byte at or after it is taken as
                // a command, and with no press every byte is lost.
                if (!pressAtUs || nowUs < *pressAtUs) break;
                mode = Mode::Dlpgm;
                OnCommand(a, c, nowUs);
                break;
            case Mode::Dlpgm:
                OnCommand(a, c, nowUs);
                break;
            case Mode::DlpgmHeader:
            case Mode::DlpgmData:
                OnData(a, byte);
                break;
            case Mode::Dead:
                break;
        }
        return a;
    }

    // The handshake character's answer, unless the terminal keeps quiet. True when answered.
    bool AnswerHandshake(Action& a) {
        // The counter advances only when not silent, because of short-circuit evaluation. With
        // ignoredHandshakes 2, the third handshake is the first one answered, and every later one
        // is answered too.
        if (options.silent || handshakesSeen++ < options.ignoredHandshakes) return false;
        std::string answer;
        if (options.handshakeAnswer) {
            answer = *options.handshakeAnswer;
        } else if (options.start == BootStart::BootRom) {
            answer = "U";
        } else {
            answer = options.model == BootModel::Q14S1 ? "A" : "OK";
        }
        Hook(a, BootStep::Handshake, ++snap.handshakes);
        Send(a, answer);
        return true;
    }

    // `baud` is the terminal's own rate. The Q14-S1 passes every character to OnRecords without
    // echo.
    void OnBootRom(Action& a, char c, std::uint32_t baud, std::uint64_t nowUs) {
        // The Q23's boot ROM answers its handshake characters at the slower rates and echoes
        // everything once at 115200; the Q14-S1's never answers.
        const bool echo = options.model == BootModel::Q23 && baud >= kFastBaud;
        if (options.model == BootModel::Q23) {
            if (c == 'U' && !echo) {
                AnswerHandshake(a);
                return;
            }
            // At 115200 a "Q" is counted as a check and then falls through to OnRecords. There it
            // is echoed and, being non-hex, is ignored or breaks a record that is in progress.
            if (c == 'Q') {
                Hook(a, BootStep::Check, ++checks);
                if (!echo) {
                    Send(a, c);
                    return;
                }
            }
        }
        OnRecords(a, c, echo, nowUs);
    }

    // The record stream of the boot ROM or the relay loader, echoed when `echo`.
    void OnRecords(Action& a, char c, bool echo, std::uint64_t nowUs) {
        // On the Q14-S1, the boot ROM's data records are the relay loader, not the DLPGM.
        const bool relayRecords = mode == Mode::BootRom && options.model == BootModel::Q14S1;
        // Line ends directly after a relay record join the relay text; any other character ends
        // that run.
        if (relayRecords && afterRelayRecord && (c == '\n' || c == '\r')) {
            snap.relayLoaderText += c;
        } else {
            afterRelayRecord = false;
        }
        // Characters are echoed as they arrive, except the one that completes a record, which its
        // handler echoes so that an echo fault falls on the record's last character.
        if (reader.Feed(c) != RecordReader::Step::Complete) {
            if (echo) Send(a, c);
            return;
        }
        const BRecord& r = reader.Record();
        if (r.address >= kRegisterSpace) {
            OnRegisterRecord(a, c, echo, r);
        } else if (r.data.empty()) {
            OnRunRecord(a, c, echo, r, nowUs);
        } else if (relayRecords) {
            relayRam.Write(r.address, r.data);
            snap.relayLoaderText += r.text;
            afterRelayRecord = true;
        } else {
            // Counts DLPGM records from both the Q23 boot ROM and the Q14-S1 relay loader.
            const unsigned n = ++snap.dlpgmRecords;
            Hook(a, BootStep::Record, n);
            dlpgmRam.Write(r.address, r.data);
            if (echo) Echo(a, c, options.recordEcho, n);
        }
    }

    // A record value of 0 never matches, because n starts at 1. On a match the character's low bit
    // is flipped ('3' becomes '2'), or nothing is sent when `dropped` is set.
    void Echo(Action& a, char c, const EchoFault& fault, unsigned n) {
        if (fault.record != n) {
            Send(a, c);
        } else if (!fault.dropped) {
            Send(a, static_cast<char>(c ^ 0x01));
        }
    }

    void OnRegisterRecord(Action& a, char c, bool echo, const BRecord& r) {
        // Register records that reach the relay loader are only echoed, not recorded.
        if (mode != Mode::BootRom) {
            if (echo) Send(a, c);
            return;
        }
        if (options.model == BootModel::Q23 &&
            (r.address == kBaudRegisterHigh || r.address == kBaudRegisterLow)) {
            snap.baudRecords.push_back(r.text);
            if (echo) Send(a, c);
            if (r.text == kQ23Baud38400Record) Baud(a, kMidBaud);
            if (r.text == kQ23Baud115200Record) Baud(a, kFastBaud);
            return;
        }
        snap.registerRecords.push_back(r.text);
        const std::span<const std::string_view> table = RegisterTable(options.model);
        // Recomputed on every record, so an extra or wrong record after a full match clears it
        // again.
        snap.registersSet = std::ranges::equal(snap.registerRecords, table);
        const unsigned n = static_cast<unsigned>(snap.registerRecords.size());
        Hook(a, BootStep::Register, n);
        if (echo) Echo(a, c, options.registerEcho, n);
    }

    // The hook and the echo come first, so an echo fault on a run record applies even when the
    // jump then kills the terminal.
    void OnRunRecord(Action& a, char c, bool echo, const BRecord& r, std::uint64_t nowUs) {
        Hook(a, BootStep::Run, ++runs);
        if (echo) Echo(a, c, options.runEcho, runs);
        if (mode == Mode::BootRom && options.model == BootModel::Q14S1) {
            // Without its registers the RAM is not there, so nothing ran from it.
            if (snap.registersSet && r.address == kDlpgmRunAddress &&
                relayRam.bytes == RelayProgram()) {
                mode = Mode::Relay;
                snap.relayLoaderRunning = true;
                Baud(a, kFastBaud);
            } else {
                mode = Mode::Dead;
            }
            return;
        }
        // A Q23 boot ROM with its registers set goes straight to StartDlpgm, without announcing.
        if (mode == Mode::BootRom && !snap.registersSet) {
            mode = Mode::Dead;
            return;
        }
        StartDlpgm(a, r.address, nowUs, mode == Mode::Relay);
    }

    // The jump into what was loaded; only a provisioned build comes to life.
    void StartDlpgm(Action& a, std::uint32_t address, std::uint64_t nowUs, bool announce) {
        // A wrong address or an unrecognised image makes the terminal permanently silent.
        if (address != kDlpgmRunAddress || !MatchDlpgm(dlpgmRam.bytes)) {
            mode = Mode::Dead;
            return;
        }
        snap.dlpgmStarted = true;
        if (options.model == BootModel::Q23) {
            mode = Mode::Dlpgm;
            return;
        }
        // The Q14-S1 DLPGM waits for POWER-UP. The press time is recorded even when not announced,
        // and OnByte's AwaitPowerUp case uses that time to gate commands.
        mode = Mode::AwaitPowerUp;
        if (!options.powerUpPressed) return;
        pressAtUs = nowUs + std::uint64_t{options.powerUpDelayMs} * 1000;
        snap.powerUps.push_back(*pressAtUs);
        if (!announce) return;
        // The line stays quiet for the delay before "HSOK"; only the relay path announces it, not
        // the BIOS load.
        HoldMs(a, options.powerUpDelayMs);
        Hook(a, BootStep::PowerUp, static_cast<unsigned>(snap.powerUps.size()));
        Send(a, "HSOK\r\n");
    }

    void OnBios(Action& a, char c) {
        // Any other character, and any handshake the terminal chooses to ignore, leaves the mode
        // at Bios.
        const char handshake = options.model == BootModel::Q14S1 ? 'D' : 'U';
        if (c != handshake || !AnswerHandshake(a)) return;
        // Queued after the answer, so the answer leaves at 19200.
        Baud(a, kFastBaud);
        if (options.model == BootModel::Q14S1) {
            mode = Mode::BiosCommands;
        } else {
            StartLoad();
        }
    }

    void OnBiosCommand(Action& a, char c) {
        switch (c) {
            case 'Q':
                Hook(a, BootStep::Check, ++checks);
                Send(a, 'H');
                break;
            case 'B': {
                // Each challenge byte is the low 8 bits of one 64-bit draw.
                std::array<std::uint8_t, kChallengeSize> challenge{};
                for (std::uint8_t& b : challenge)
                    b = static_cast<std::uint8_t>(rng());
                snap.challenges.push_back(challenge);
                Hook(a, BootStep::Challenge, static_cast<unsigned>(snap.challenges.size()));
                Send(a, Bytes(challenge.begin(), challenge.end()));
                // The next 4 bytes are taken as the response, whatever they are.
                response.clear();
                mode = Mode::Response;
                break;
            }
            case 'D':
                // The load is for a verified tool only.
                if (!snap.verified) {
                    Send(a, kNotVerified);
                    break;
                }
                Send(a, c);
                StartLoad();
                break;
            default:
                break;
        }
    }

    // A later failed response clears an earlier verification, and refuseChallenge refuses even a
    // right one.
    void OnResponse(Action& a, std::uint8_t byte) {
        response.push_back(byte);
        if (response.size() < kResponseSize) return;
        std::array<std::uint8_t, kChallengeSize> expected{};
        DesBlock(snap.challenges.back().data(), expected.data(), EmbeddedKeys().boot.data(),
                 DesMode::Encrypt);
        snap.verified = !options.refuseChallenge &&
                        std::equal(response.begin(), response.end(), expected.begin() + 4);
        Hook(a, BootStep::Verdict, ++verdicts);
        Send(a, snap.verified ? 'O' : kRefused);
        mode = Mode::BiosCommands;
    }

    // The DLPGM image is cleared, so earlier records cannot mix into the raw load.
    void StartLoad() {
        mode = Mode::LoadAddress;
        loadWord.clear();
        loaded = 0;
        dlpgmRam = {};
    }

    void OnLoad(Action& a, std::uint8_t byte, std::uint64_t nowUs) {
        if (mode == Mode::LoadData) {
            // The byte goes to the load address plus its index; anything outside the kept RAM
            // window is dropped.
            dlpgmRam.Write(std::uint64_t{*snap.loadAddress} + loaded, {&byte, 1});
            if (++loaded == *snap.loadLength) FinishLoad(a, nowUs);
            return;
        }
        const bool address = mode == Mode::LoadAddress;
        // The hook fires before the first byte of each word, while every byte of the address and
        // length is echoed.
        if (loadWord.empty()) Hook(a, BootStep::LoadEcho, address ? 1 : 2);
        loadWord.push_back(byte);
        Send(a, Bytes{byte});
        if (loadWord.size() < kLoadWordSize) return;
        const std::uint32_t value = Be32(loadWord);
        loadWord.clear();
        if (address) {
            snap.loadAddress = value;
            mode = Mode::LoadLength;
            return;
        }
        snap.loadLength = value;
        mode = Mode::LoadData;
        // A length of 0 finishes at once, with no data bytes.
        if (value == 0) FinishLoad(a, nowUs);
    }

    void FinishLoad(Action& a, std::uint64_t nowUs) {
        // The Q14-S1 BIOS sends nothing at this point; with noLoadOk the Q23 goes silent for good.
        if (options.model == BootModel::Q23) {
            if (options.noLoadOk) {
                mode = Mode::Dead;
                return;
            }
            Hook(a, BootStep::LoadOk, 1);
            Send(a, "OK");
        }
        // The BIOS starts what it loaded where the DLPGM expects to run.
        StartDlpgm(a, kDlpgmRunAddress, nowUs, false);
    }

    void OnCommand(Action& a, char c, std::uint64_t nowUs) {
        // Busy erasing: what comes meanwhile is lost.
        if (nowUs < busyUntilUs) return;
        // Every byte taken counts, unknown ones included, and each can advance the Command hook's
        // n.
        snap.commands += c;
        const unsigned n = static_cast<unsigned>(snap.commands.size());
        switch (c) {
            case 'Q':
                Hook(a, BootStep::Command, n);
                Send(a, 'H');
                break;
            case 'e':
                Hook(a, BootStep::Command, n);
                Send(a, c);
                EraseFlash(a, nowUs);
                break;
            case 's':
                Hook(a, BootStep::Command, n);
                Send(a, c);
                ++snap.monitorErases;
                // "s" erases only the monitor area, with no progress characters.
                snap.monitor = {{}, true};
                HoldMs(a, options.eraseMs);
                Send(a, "OK");
                busyUntilUs = nowUs + std::uint64_t{options.eraseMs} * 1000;
                break;
            case 'd':
                Hook(a, BootStep::Command, n);
                Send(a, c);
                header.clear();
                mode = Mode::DlpgmHeader;
                break;
            case 'b':
            case 'm': {
                Hook(a, BootStep::Command, n);
                Send(a, c);
                FlashArea& area = c == 'b' ? snap.bios : snap.monitor;
                // Flash takes data only where it was erased, and only data that came whole.
                if (!pending || !area.erased) {
                    Send(a, "NG");
                    break;
                }
                area = {std::move(*pending), false};
                pending.reset();
                Send(a, "OK");
                break;
            }
            default:
                break;
        }
    }

    // With eraseMs 300, the loop sends two dots (at elapsed 0 and 100) and stops at 200, because
    // 300 < 300 is false; the final hold is the remaining 100 ms. With eraseMs 0, nothing is held.
    // A failed erase is still counted and still makes the DLPGM busy, but both areas stay as they
    // were.
    void EraseFlash(Action& a, std::uint64_t nowUs) {
        ++snap.flashErases;
        std::uint32_t elapsed = 0;
        while (elapsed + kEraseTickMs < options.eraseMs) {
            HoldMs(a, kEraseTickMs);
            Send(a, '.');
            elapsed += kEraseTickMs;
        }
        HoldMs(a, options.eraseMs - elapsed);
        // Busy time runs from this byte's arrival, so bytes that arrive during the queued holds
        // are lost.
        busyUntilUs = nowUs + std::uint64_t{options.eraseMs} * 1000;
        if (options.eraseFails) {
            Send(a, 'E');
            return;
        }
        snap.bios = {{}, true};
        snap.monitor = {{}, true};
        Send(a, "OK");
    }

    void OnData(Action& a, std::uint8_t byte) {
        if (mode == Mode::DlpgmData) {
            data.push_back(byte);
            if (data.size() == snap.headers.back().length) FinishData(a);
            return;
        }
        header += static_cast<char>(byte);
        if (header.size() < kDataHeaderSize) return;
        // Only characters 8-15 are parsed; the address characters are kept as text without any
        // check.
        const std::optional<std::uint32_t> length = Hex32(std::string_view(header).substr(8));
        // A bad length records no header and sends no data phase.
        if (!length) {
            Send(a, "NG");
            mode = Mode::Dlpgm;
            return;
        }
        snap.headers.push_back({header.substr(0, 8), *length});
        data.clear();
        mode = Mode::DlpgmData;
        if (*length == 0) FinishData(a);
    }

    void FinishData(Action& a) {
        // Unwritten data from an earlier "d" is replaced. With noDataOk the data is still kept.
        pending = std::move(data);
        data.clear();
        mode = Mode::Dlpgm;
        if (options.noDataOk) return;
        Hook(a, BootStep::DataOk, ++dataOks);
        Send(a, "OK");
    }

    // Mutable so that Snapshot, a const method, can lock it.
    mutable std::mutex mutex;
    BootOptions options;
    BootSnapshot snap;
    Mode mode = Mode::BootRom;
    std::mt19937_64 rng;
    RecordReader reader;
    Ram relayRam;
    Ram dlpgmRam;
    bool afterRelayRecord = false;  // line ends that follow belong to the relay text
    unsigned handshakesSeen = 0;
    unsigned checks = 0;
    unsigned runs = 0;
    unsigned verdicts = 0;
    unsigned dataOks = 0;
    Bytes response;
    Bytes loadWord;
    std::uint32_t loaded = 0;
    // Stays unset when the operator never presses POWER-UP.
    std::optional<std::uint64_t> pressAtUs;
    std::uint64_t busyUntilUs = 0;
    std::string header;
    Bytes data;
    std::optional<Bytes> pending;  // the data of the last "d", not yet written
};

BootPersonality::BootPersonality(BootOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

BootPersonality::~BootPersonality() = default;

void BootPersonality::OnByte(std::uint8_t byte, Wire& wire) {
    State::Action action;
    {
        std::lock_guard lock(state_->mutex);
        // The wire's rates and time are read while the lock is held, so the State works on one
        // consistent view for this byte.
        action = state_->OnByte(byte, wire.Baud(), wire.ToolBaud(), wire.NowUs());
    }
    // Done outside the lock, so a test reading the state never waits on the line.
    for (const State::Out& out : action) {
        switch (out.kind) {
            case State::Out::kSend:
                wire.Send(out.bytes);
                break;
            case State::Out::kHold:
                wire.Hold(out.value);
                break;
            case State::Out::kBaud:
                wire.SetBaud(out.value);
                break;
            case State::Out::kHook:
                // Runs before the entries that follow it in the list, so a stall or hang-up lands
                // just ahead of that step's reply.
                state_->options.beforeReply(out.step, out.value);
                break;
        }
    }
}

BootSnapshot BootPersonality::Snapshot() const {
    std::lock_guard lock(state_->mutex);
    // The DLPGM bytes and their build match are filled in at the time of the call, not stored in
    // snap.
    BootSnapshot snap = state_->snap;
    snap.dlpgm = state_->dlpgmRam.bytes;
    snap.dlpgmBuild = MatchDlpgm(snap.dlpgm);
    return snap;
}

}  // namespace dorvanes::sim
