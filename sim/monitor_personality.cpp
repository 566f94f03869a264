/*
 * Simulates the terminal side of a serial download protocol. Bytes from a Wire are gathered into
 * frames that each carry a start byte, a command byte, a 16-bit length, data and an XOR check
 * byte, and each valid frame drives a session state machine that replies with a frame and may
 * change the line rate. The constructor builds a file store: a system parameter file, generated
 * program images for each installed app, and any given files. That store, together with the
 * handles, clock, key records and flash, sits behind one mutex. A session starts only with
 * SetBaud, which sends a fresh challenge. VerifyTool must then match the DES encryption of that
 * challenge under the key before other commands are answered, and storing key records also needs a
 * proven super password. MonitorPersonality::OnByte decides what to do while holding the lock and
 * sends the results after releasing it, while the const accessors copy state out for tests.
 */
#include "sim/monitor_personality.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <utility>

#include "formats/lzari.h"
#include "formats/provisioning.h"

namespace dorvanes::sim {

namespace {

namespace cmd = monitor_command;
namespace st = monitor_status;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kWakeQ = 0x51;
constexpr std::uint8_t kWakeR = 0x52;
constexpr std::uint8_t kCompressFlag = 0x43;
// A frame is the start byte, command, big-endian 16-bit length, that many data bytes and one check
// byte; these four bytes come before the data.
constexpr std::size_t kHeaderSize = 4;
// On the wire a name takes 17 bytes: up to 16 characters padded with zeros. The owner byte follows
// the field.
constexpr std::size_t kNameField = 17;
constexpr std::size_t kMaxName = 16;
// Each file-list entry puts the owner at byte 1, the type at 2, the name at 3..18 and the
// big-endian size at 20..23. Bytes 0 and 19 stay zero.
constexpr std::size_t kListEntrySize = 24;
constexpr std::size_t kRecordSize = 256;
constexpr std::size_t kStructuredBlockSize = 260;
// A key record is 10 bytes, and byte 9 holds the flag whose top bit must be set.
constexpr std::size_t kKeyRecordSize = 10;
// Handle numbers run from 1 to this value; 0 is never handed out.
constexpr std::uint8_t kMaxHandles = 16;
// A frame whose next byte is this late was abandoned by the tool; its bytes are dropped.
constexpr std::uint64_t kFrameGapUs = 1'000'000;
// Stray bytes in a session are a tool waking the terminal again at another rate.
constexpr unsigned kStraysBeforeWaking = 4;
// Decoded write blocks are at most 8192 bytes; anything far beyond is a broken stream.
constexpr std::size_t kMaxDecodedBlock = 65536;
// Images built for variants 0 and 1 are placed at the manager address for slot 0 and at the app
// address for every other slot.
constexpr std::uint32_t kBinAppLoad = 0x00620000;
constexpr std::uint32_t kBinManagerLoad = 0x00700000;
constexpr char kDemoLoadTime[] = "20240102030405";
constexpr char kCrcMarker[] = "APP CRC OK";

// Gives the check byte of a frame: the XOR of the command, both length bytes and the data, which
// is everything after the start byte. An empty span gives 0.
std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
    std::uint8_t check = 0;
    for (std::uint8_t b : bytes)
        check ^= b;
    return check;
}

// Data longer than 0xFFFF is cut so the length fits in two bytes. Example: command 0x10 with data
// {0x00} gives 02 10 00 01 00, and the check is 0x10^0x00^0x01^0x00 = 0x11.
Bytes Frame(std::uint8_t command, const Bytes& data) {
    const std::size_t length = std::min<std::size_t>(data.size(), 0xFFFF);
    Bytes frame;
    frame.reserve(length + 5);
    frame.insert(frame.end(), {kStx, command, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    frame.push_back(Xor(std::span(frame).subspan(1)));
    return frame;
}

void PutU32Be(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32Be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Writes only the low 24 bits, little-endian. The fourth byte of the word is left for the caller
// to fill.
void PutU24Le(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
}

// The name field: characters up to the first zero byte, at most 16.
std::string NameFrom(const std::uint8_t* field) {
    // Reads at most 16 bytes, so the caller must supply at least that many. Open passes data+1 of
    // a payload of at least 19 bytes, and Delete passes a payload of 18.
    std::size_t n = 0;
    while (n < kMaxName && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// The record as the listing shows it: name space-padded, addresses and slot filled in.
std::array<std::uint8_t, kRecordSize> StampRecord(const InstalledApp& app, std::uint32_t main,
                                                  std::uint32_t event) {
    std::array<std::uint8_t, kRecordSize> record = app.record;
    // Bytes 0..31 become the app name padded with spaces. Names longer than 32 are cut.
    std::fill_n(record.begin(), 32, ' ');
    std::memcpy(record.data(), app.name.data(), std::min<std::size_t>(app.name.size(), 32));
    // A load-time field (bytes 160..173) that is all zero gets the fixed demo time. Any non-zero
    // value in it is kept.
    if (std::all_of(record.begin() + 160, record.begin() + 174, [](auto b) { return b == 0; }))
        std::memcpy(record.data() + 160, kDemoLoadTime, 14);
    // Main and event addresses go big-endian at 174 and 178, and the slot goes at 182, so the
    // listing reflects the image actually built.
    PutU32Be(main, record.data() + 174);
    PutU32Be(event, record.data() + 178);
    record[182] = app.slot;
    return record;
}

// Appends filler that cycles 0xA0..0xAF. For example, n = 64 gives four full cycles.
void AppendCode(Bytes& bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<std::uint8_t>(0xA0 + i % 16));
}

// Gives a zero-filled parameter file of type 5, owned by the system owner.
TerminalFile FreshSysPara() {
    return {kSysParaName, kSystemOwner, 5, Bytes(kSysParaSize, 0)};
}

void Register(Bytes& sysPara, const InstalledApp& app, const ProgramFile& program) {
    // Each slot's entry starts at kSysParaEntries + kSysParaEntrySize * slot. The caller must
    // already have checked that slot < kSlotCount.
    const std::size_t entry = kSysParaEntries + kSysParaEntrySize * app.slot;
    sysPara[kSysParaSlotStatus + app.slot] = 3;
    const std::string fileName = ProgramFileName(app.slot);
    std::memcpy(sysPara.data() + entry, fileName.data(), std::min(fileName.size(), kMaxName));
    // Copies 32 bytes of the information block starting at infoOffset. Both image layouts place a
    // block of 256 or 260 bytes there, so those bytes exist.
    std::memcpy(sysPara.data() + entry + 17, program.bytes.data() + program.infoOffset, 32);
    PutU32Be(program.loadAddress, sysPara.data() + entry + 50);
    PutU32Be(program.mainAddress, sysPara.data() + entry + 54);
    PutU32Be(program.eventAddress, sysPara.data() + entry + 58);
}

// The key is the first 8 password characters, padded with 'F'. For example, "1234" gives
// "1234FFFF", and characters after the eighth are ignored.
DesKey PasswordKey(const std::string& password) {
    DesKey key;
    key.fill('F');
    std::memcpy(key.data(), password.data(), std::min<std::size_t>(password.size(), 8));
    return key;
}

// Checks that both nibbles are 0-9. For example, 0x59 passes and 0x5A fails.
bool IsBcd(std::uint8_t b) {
    return (b >> 4) <= 9 && (b & 0x0F) <= 9;
}

}  // namespace

std::optional<Bytes> DecodeStoredFont(std::span<const std::uint8_t> stored) {
    // Input shorter than the compressed-font header, or without its magic, is returned unchanged.
    // Otherwise it is unwrapped and LZARI-decoded, and nullopt means the wrapper could not be
    // unwrapped or the stream could not be decoded.
    if (stored.size() < kCompressedFontHeaderSize ||
        std::memcmp(stored.data(), kCompressedFontMagic, 16) != 0)
        return Bytes(stored.begin(), stored.end());
    const auto stream = UnwrapCompressedFont(stored);
    if (!stream) return std::nullopt;
    return LzariDecode(*stream);
}

std::string ProgramFileName(std::uint8_t slot) {
    // For example, slot 3 gives "AppFile3". Both the constructor and Register use this name, so
    // the store and the parameter entry agree.
    return "AppFile" + std::to_string(slot);
}

// Variants 0 and 1 build a flat image with a pointer table. Every other variant builds an image
// that starts with three branch words. Both end with the marker text.
ProgramFile BuildProgramFile(int variant, const InstalledApp& app) {
    ProgramFile program;
    Bytes& bytes = program.bytes;
    if (variant <= 1) {
        // Image offsets: 0 entry table pointer, 4 block pointer, 16 entry table, 32 block.
        const std::uint32_t load = app.slot == 0 ? kBinManagerLoad : kBinAppLoad;
        // Worked for slot 1: load is 0x00620000 and kCode is 32 + 256 = 288 (0x120). So main is
        // 0x00620120 and event is 0x00620124, and the image holds 32 + 256 + 64 bytes before the
        // marker.
        constexpr std::size_t kTable = 16;
        constexpr std::size_t kCode = 32 + kRecordSize;
        program.loadAddress = load;
        program.mainAddress = load + kCode;
        program.eventAddress = load + kCode + 4;
        program.infoOffset = 32;
        bytes.assign(32, 0);
        PutU32Be(load + kTable, bytes.data());
        PutU32Be(load + static_cast<std::uint32_t>(program.infoOffset), bytes.data() + 4);
        PutU32Be(program.mainAddress, bytes.data() + kTable);
        PutU32Be(program.eventAddress, bytes.data() + kTable + 4);
        const auto record = StampRecord(app, program.mainAddress, program.eventAddress);
        bytes.insert(bytes.end(), record.begin(), record.end());
        AppendCode(bytes, 64);
    } else {
        // The first three words branch (24-bit word offsets, ARM style) to main, event and the
        // word that places the information block at K2 * 4 + 16.
        constexpr std::uint32_t kBlockWord = 4;
        // infoOffset = 4 * 4 + 16 = 32. codeWord = (32 + 260 + 3) / 4 = 73, which rounds the end
        // of the block up to a whole word.
        program.infoOffset = kBlockWord * 4 + 16;
        const std::uint32_t codeWord =
            static_cast<std::uint32_t>((program.infoOffset + kStructuredBlockSize + 3) / 4);
        const std::uint32_t k0 = codeWord;
        const std::uint32_t k1 = codeWord + 1;
        // With k0 = 73 and k1 = 74, main = 300 and event = 308. These match a branch from offset 0
        // or offset 4 landing at its own address + 8 + offset * 4, and the third word gives 8 + 8
        // + 16 = 32, the block.
        program.mainAddress = k0 * 4 + 8;
        program.eventAddress = k1 * 4 + 12;
        bytes.assign(program.infoOffset, 0);
        PutU24Le(k0, bytes.data());
        PutU24Le(k1, bytes.data() + 4);
        PutU24Le(kBlockWord, bytes.data() + 8);
        // Each of the three little-endian words is completed with the same high byte, above its
        // 24-bit offset.
        bytes[3] = bytes[7] = bytes[11] = 0xEA;
        const auto record = StampRecord(app, program.mainAddress, program.eventAddress);
        std::array<std::uint8_t, kStructuredBlockSize> block{};
        // The 256-byte record is spread into the 260-byte block. Bytes 0..173 stay where they are,
        // 174..175 become zero, the addresses move to 176..183, the slot moves to 184, and record
        // bytes 183..255 fill 185..257, leaving 258..259 zero.
        std::copy_n(record.begin(), 174, block.begin());
        std::copy_n(record.begin() + 174, 8, block.begin() + 176);
        block[184] = record[182];
        std::copy_n(record.begin() + 183, 73, block.begin() + 185);
        bytes.insert(bytes.end(), block.begin(), block.end());
        // Pads to the code word, 73 * 4 = 292 bytes. With these constants 32 + 260 is already 292,
        // so nothing is added.
        bytes.resize(std::size_t{codeWord} * 4, 0);
        AppendCode(bytes, 64);
        // The 12-byte trailer for slot 0 differs from the one used for every other slot.
        const char* trailer = app.slot == 0 ? "KOV-Q35-MAPP" : "KOV-Q35-SAPP";
        bytes.insert(bytes.end(), trailer, trailer + 12);
    }
    // Every image ends with the marker characters, without a terminating zero.
    bytes.insert(bytes.end(), kCrcMarker, kCrcMarker + std::strlen(kCrcMarker));
    return program;
}

struct MonitorPersonality::State {
    // position is the offset for the next read or write. writable is set only when the file was
    // opened with mode 'W'.
    struct Handle {
        std::string name;
        std::uint8_t owner = 0;
        std::size_t position = 0;
        bool writable = false;
    };
    // What one command does to the line once the lock is given up.
    struct Action {
        Bytes reply;
        std::uint32_t newBaud = 0;
        std::uint8_t command = 0;
        unsigned arrival = 0;  // 0: no frame of a session behind this action
    };

    explicit State(MonitorOptions o) : options(std::move(o)) {
        // An explicit key wins. Otherwise the verify key for the variant is used, with the variant
        // clamped to 0..5.
        key = options.key ? *options.key
                          : EmbeddedKeys().verify.at(
                                static_cast<std::size_t>(std::clamp(options.variant, 0, 5)));
        // A given seed makes the challenge sequence repeatable between runs.
        if (options.challengeSeed) {
            rng.seed(*options.challengeSeed);
        } else {
            std::random_device device;
            rng.seed((std::uint64_t{device()} << 32) | device());
        }
        // The parameter file is pushed first because Register writes into files.front().
        files.push_back(FreshSysPara());
        for (const InstalledApp& app : options.apps) {
            // Apps in slots at or beyond kSlotCount are skipped entirely: no image, no parameter
            // entry, no parameter files.
            if (app.slot >= kSlotCount) continue;
            const ProgramFile program = BuildProgramFile(options.variant, app);
            Register(files.front().bytes, app, program);
            Put({ProgramFileName(app.slot), kSystemOwner,
                 static_cast<std::uint8_t>(app.slot == 0 ? 0 : 1), program.bytes});
            for (const std::string& name : app.paramFiles) {
                const std::string text = name + " of " + app.name + "\n";
                // Parameter files are owned by the app's slot and hold one line of text. They get
                // type 6 when named EnvFile and type 4 otherwise.
                Put({name, app.slot, static_cast<std::uint8_t>(name == "EnvFile" ? 6 : 4),
                     Bytes(text.begin(), text.end())});
            }
        }
        // Given files go through Put, so one with the same name and owner replaces a generated
        // file.
        for (const TerminalFile& file : options.files)
            Put(file);
        // Truncation runs last, so it applies to the final contents, overrides included. Cut
        // ignores a file that does not exist or a length that is not shorter than the file.
        if (options.sysParaKept) Cut(Find(kSysParaName, kSystemOwner), *options.sysParaKept);
        for (const auto& [slot, kept] : options.programKept)
            Cut(Find(ProgramFileName(slot), kSystemOwner), kept);
    }

    static void Cut(TerminalFile* file, std::size_t kept) {
        if (file != nullptr && kept < file->bytes.size()) file->bytes.resize(kept);
    }

    void Put(TerminalFile file) {
        // Names are cut to 16 characters, so lookups by names from the wire, which hold at most
        // 16, can match.
        if (file.name.size() > kMaxName) file.name.resize(kMaxName);
        // An existing name/owner pair is replaced in place and keeps its position in the listing.
        // New files are appended.
        if (TerminalFile* old = Find(file.name, file.owner)) {
            *old = std::move(file);
        } else {
            files.push_back(std::move(file));
        }
    }

    // Returns a pointer into files. Any push_back onto files can invalidate it, so it must not be
    // held across a call that adds a file.
    TerminalFile* Find(const std::string& name, std::uint8_t owner) {
        for (TerminalFile& f : files) {
            if (f.name == name && f.owner == owner) return &f;
        }
        return nullptr;
    }

    // Sums the sizes of all stored files. Write and SetLength compare this total with
    // options.capacity.
    std::size_t Used() const {
        std::size_t used = 0;
        for (const TerminalFile& f : files)
            used += f.bytes.size();
        return used;
    }

    std::optional<std::uint8_t> HandleOf(const std::string& name, std::uint8_t owner) const {
        // The map is ordered, so if more than one handle is open on the file, the lowest number is
        // returned.
        for (const auto& [number, h] : handles) {
            if (h.name == name && h.owner == owner) return number;
        }
        return std::nullopt;
    }

    std::array<std::uint8_t, 8> NewChallenge() {
        std::array<std::uint8_t, 8> c{};
        // One 64-bit draw is spread little-endian over the 8 challenge bytes.
        const std::uint64_t v = rng();
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return c;
    }

    // The terminal goes back to listening for "Q" at its wake-up rate.
    void ToWaiting(Action& action) {
        // Verification, password proof, open handles and both counters are reset. Files, flash,
        // keys and the clock survive.
        inSession = false;
        verified = false;
        passwordProven = false;
        handles.clear();
        wakeQs = 0;
        strays = 0;
        // newBaud is set only when the rate actually changes, so an unchanged rate sends no
        // SetBaud to the wire.
        if (baud != options.wakeBaud) {
            baud = options.wakeBaud;
            action.newBaud = baud;
        }
    }

    void OnByte(std::uint8_t byte, std::uint64_t nowUs, std::vector<Action>& actions) {
        // A partial frame whose previous byte came more than a second ago is dropped first. This
        // byte can then start a new frame.
        if (!frame.empty() && nowUs - lastByteUs > kFrameGapUs) frame.clear();
        lastByteUs = nowUs;
        if (frame.empty()) {
            // A start byte begins a frame and clears the stray count, so scattered noise between
            // frames never adds up to a reset.
            if (byte == kStx) {
                frame.push_back(byte);
                strays = 0;
                return;
            }
            Action action;
            if (inSession) {
                // At the session rate a tool starting over is heard as "Q" or as noise.
                if (byte != kWakeQ && ++strays < kStraysBeforeWaking) return;
                ToWaiting(action);
                if (byte != kWakeQ) {
                    actions.push_back(std::move(action));
                    return;
                }
            }
            // wakeQs counts up from the last reset, and the first silentQs Qs get no reply. For
            // example, with silentQs 2 the third Q is answered with R.
            if (byte == kWakeQ && ++wakeQs > options.silentQs) action.reply = {kWakeR};
            actions.push_back(std::move(action));
            return;
        }
        frame.push_back(byte);
        // The frame is complete at length + 5 bytes. For example, a 3-byte payload needs 8 bytes.
        if (frame.size() < kHeaderSize) return;
        const std::size_t length = (std::size_t{frame[2]} << 8) | frame[3];
        if (frame.size() < kHeaderSize + length + 1) return;
        Bytes whole;
        // The swap empties frame, so the next byte starts afresh whether or not the check passes.
        whole.swap(frame);
        // A frame with a wrong check byte is never acted on.
        if (Xor(std::span(whole).subspan(1, length + 3)) != whole.back()) return;
        actions.push_back(OnFrame(whole[1], std::span(whole).subspan(kHeaderSize, length)));
    }

    Action OnFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
        // Every frame that passes the check is logged and counted here, including frames outside a
        // session.
        commands.push_back(command);
        const unsigned arrival = ++arrivals[command];
        Action action;
        if (command == cmd::SetBaud) {
            // SetBaud always starts a new session and needs exactly a 4-byte big-endian rate. It
            // clears any earlier verification and draws a new challenge.
            if (data.size() != 4) return action;
            const std::uint32_t rate = GetU32Be(data.data());
            ToWaiting(action);
            challenge = NewChallenge();
            inSession = true;
            // The reply's first byte tells the tool whether write blocks must be compressed, and
            // the 8 challenge bytes follow.
            Bytes reply{static_cast<std::uint8_t>(options.compress ? kCompressFlag : 0)};
            reply.insert(reply.end(), challenge.begin(), challenge.end());
            action.reply = Frame(command, reply);
            // A rate of 0 keeps the current rate. Because OnByte sends the reply before changing
            // the rate, the reply goes out at the old rate.
            if (rate != 0 && rate != baud) {
                baud = rate;
                action.newBaud = rate;
            }
            return action;
        }
        // These frames carry arrival 0, so beforeReply is not called for them.
        if (!inSession) return action;  // only the wake-up is heard before a session
        action.command = command;
        action.arrival = arrival;
        // EndDownload gets no reply. It counts the download as ended and returns the terminal to
        // waiting.
        if (command == cmd::EndDownload) {
            ++endDownloads;
            ToWaiting(action);
            return action;
        }
        for (const Refusal& r : options.refusals) {
            // nth 0 refuses every arrival of the command. Otherwise only that arrival is refused,
            // counted across all sessions because arrivals never resets. Refusals are checked
            // before verification, so they can also hit VerifyTool.
            if (r.command == command && (r.nth == 0 || r.nth == arrival)) {
                action.reply = Frame(command, {r.status});
                return action;
            }
        }
        // VerifyTool is always evaluated. Any other command gets refusedStatus until verification
        // succeeds.
        Bytes reply = command == cmd::VerifyTool ? Verify(data)
                      : !verified                ? Bytes{options.refusedStatus}
                                                 : Answer(command, data);
        action.reply = Frame(command, reply);
        return action;
    }

    Bytes Verify(std::span<const std::uint8_t> data) {
        // Exactly 9 bytes are required, but only the first 8 are compared with the challenge
        // encrypted under the key. A failed attempt clears any earlier verification.
        if (data.size() != 9) return {st::StopLoading};
        std::array<std::uint8_t, 8> expected{};
        DesBlock(challenge.data(), expected.data(), key.data(), DesMode::Encrypt);
        verified = std::equal(expected.begin(), expected.end(), data.begin());
        return {verified ? st::Ok : options.refusedStatus};
    }

    Bytes Answer(std::uint8_t command, std::span<const std::uint8_t> data) {
        switch (command) {
            case cmd::ReadFileList:
                return FileList();
            case cmd::SetClock:
                // All six bytes must have both nibbles in 0..9, or nothing is stored.
                if (data.size() != 6 || !std::all_of(data.begin(), data.end(), IsBcd))
                    return {st::StopLoading};
                std::copy(data.begin(), data.end(), clock.begin());
                clockSet = true;
                return {st::Ok};
            case cmd::RebuildFileSystem:
                // Every file is removed, program images included, and open handles are dropped.
                // Then a fresh zeroed parameter file is added.
                files.clear();
                handles.clear();
                files.push_back(FreshSysPara());
                return {st::Ok};
            case cmd::FileOpen:
                return Open(data);
            case cmd::FileSeek:
                return Seek(data);
            case cmd::FileRead:
                return Read(data);
            case cmd::FileWrite:
                return Write(data);
            case cmd::FileSetLength:
                return SetLength(data);
            case cmd::FileClose:
                if (data.size() != 1) return {st::StopLoading};
                // Closing a number that is not open gives BadHandle.
                return {handles.erase(data[0]) != 0 ? st::Ok : st::BadHandle};
            case cmd::FileDelete:
                return Delete(data);
            case cmd::GetChallenge: {
                // The challenge is kept until the next GetChallenge. ToWaiting does not clear it,
                // so a proof can reuse it in a later session.
                passwordChallenge = NewChallenge();
                Bytes reply{st::Ok};
                reply.insert(reply.end(), passwordChallenge->begin(), passwordChallenge->end());
                return reply;
            }
            case cmd::ProveSuperPassword:
                return ProvePassword(data);
            case cmd::KeyData:
                return StoreKeys(data);
            case cmd::FlashErase:
                return EraseFlash(data);
            case cmd::FlashWrite:
                return WriteFlash(data);
            case cmd::FlashFinish:
                // Finishing requires an earlier erase. A later erase clears the finished flag
                // again.
                if (!flashErased) return {st::StopLoading};
                flashFinished = true;
                return {st::Ok};
            default:
                return {st::StopLoading};
        }
    }

    Bytes FileList() const {
        // The count byte holds the low 8 bits of the file count, and the 24-byte entries follow in
        // store order.
        Bytes reply{st::Ok, static_cast<std::uint8_t>(files.size())};
        for (const TerminalFile& f : files) {
            std::array<std::uint8_t, kListEntrySize> entry{};
            entry[1] = f.owner;
            entry[2] = f.type;
            std::memcpy(entry.data() + 3, f.name.data(), std::min(f.name.size(), kMaxName));
            PutU32Be(static_cast<std::uint32_t>(f.bytes.size()), entry.data() + 20);
            reply.insert(reply.end(), entry.begin(), entry.end());
        }
        return reply;
    }

    Bytes Open(std::span<const std::uint8_t> data) {
        // The payload is a mode byte, the 17-byte name field and an owner byte. 'W' also needs a
        // 20th byte holding the file type.
        if (data.size() != 19 && data.size() != 20) return {st::StopLoading};
        const std::uint8_t mode = data[0];
        const std::string name = NameFrom(data.data() + 1);
        const std::uint8_t owner = data[1 + kNameField];
        TerminalFile* file = Find(name, owner);
        if (mode == 'R') {
            if (file == nullptr) return {st::NoFile};
        } else if (mode == 'W') {
            if (data.size() != 20) return {st::StopLoading};
            // TooManyFiles applies only when a new file would be created. Reopening an existing
            // file for writing is always allowed.
            if (file == nullptr && files.size() >= options.maxFiles) return {st::TooManyFiles};
        } else {
            return {st::BadMode};
        }
        // A file has one open state: opening it again takes over its handle.
        std::optional<std::uint8_t> number = HandleOf(name, owner);
        if (!number) {
            // Takes the lowest free number. For example, with 1 and 3 in use the new handle is 2.
            for (std::uint8_t n = 1; n <= kMaxHandles && !number; ++n) {
                if (handles.count(n) == 0) number = n;
            }
            if (!number) return {st::CannotOpen};
        }
        // The file is created or emptied only after a handle is secured, so a CannotOpen refusal
        // leaves the store unchanged.
        if (mode == 'W') {
            const std::uint8_t type = data[19];
            if (file == nullptr) {
                files.push_back({name, owner, type, {}});
            } else {
                file->type = type;
                file->bytes.clear();
            }
        }
        // Opening resets the position to 0 and sets writability from the new mode, even when an
        // existing handle is reused.
        handles[*number] = Handle{name, owner, 0, mode == 'W'};
        return {st::Ok, 0, *number};
    }

    // The open file behind a handle, or the status that refuses it.
    std::pair<Handle*, TerminalFile*> Resolve(std::uint8_t number) {
        auto it = handles.find(number);
        if (it == handles.end()) return {nullptr, nullptr};
        return {&it->second, Find(it->second.name, it->second.owner)};
    }

    Bytes Seek(std::span<const std::uint8_t> data) {
        // The payload is the handle, a mode byte that must be 1, and a big-endian offset. The
        // offset may equal the file size but not exceed it.
        if (data.size() != 6 || data[1] != 1) return {st::StopLoading};
        auto [h, file] = Resolve(data[0]);
        if (h == nullptr || file == nullptr) return {st::BadHandle};
        const std::uint32_t offset = GetU32Be(data.data() + 2);
        if (offset > file->bytes.size()) return {st::StopLoading};
        h->position = offset;
        return {st::Ok};
    }

    Bytes Read(std::span<const std::uint8_t> data) {
        if (data.size() != 3) return {st::StopLoading};
        auto [h, file] = Resolve(data[0]);
        if (h == nullptr || file == nullptr) return {st::BadHandle};
        const std::size_t wanted = (std::size_t{data[1]} << 8) | data[2];
        // The count may run past the end. For example, with a 10-byte file, position 8 and 5
        // wanted, n = 2, the reply is Ok,0,2 plus two bytes, and the position becomes 10.
        const std::size_t start = std::min(h->position, file->bytes.size());
        const std::size_t n = std::min(wanted, file->bytes.size() - start);
        Bytes reply{st::Ok, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        reply.insert(reply.end(), file->bytes.begin() + static_cast<std::ptrdiff_t>(start),
                     file->bytes.begin() + static_cast<std::ptrdiff_t>(start + n));
        h->position = start + n;
        return reply;
    }

    Bytes Write(std::span<const std::uint8_t> data) {
        // Byte 1 is the handle and bytes 2..3 the block length, which must equal the bytes that
        // follow. Byte 0 is not read.
        if (data.size() < 4) return {st::StopLoading};
        const std::size_t count = (std::size_t{data[2]} << 8) | data[3];
        if (data.size() != count + 4) return {st::StopLoading};
        auto [h, file] = Resolve(data[1]);
        if (h == nullptr || file == nullptr) return {st::BadHandle};
        if (!h->writable) return {st::BadMode};
        std::span<const std::uint8_t> block = data.subspan(4);
        // A font library the tool compressed whole arrives in plain blocks, except on variant 4.
        std::optional<Bytes> decoded;
        // When the session announced compression, each block is LZARI-decoded with output capped
        // at kMaxDecodedBlock. Blocks for type-2 files are not decoded unless the variant is 4.
        if (options.compress && (file->type != 2 || options.variant == 4)) {
            decoded = LzariDecode(block, kMaxDecodedBlock);
            if (!decoded) return {st::StopLoading};
            block = *decoded;
        }
        const std::size_t end = h->position + block.size();
        // Only growth counts against capacity, so overwriting existing bytes never fails. For
        // example, position 90 in a 100-byte file with a 20-byte block grows the file by 10.
        const std::size_t grown = end > file->bytes.size() ? end - file->bytes.size() : 0;
        if (Used() + grown > options.capacity) return {st::StorageFull};
        if (grown != 0) file->bytes.resize(end, 0);
        std::copy(block.begin(), block.end(),
                  file->bytes.begin() + static_cast<std::ptrdiff_t>(h->position));
        h->position = end;
        return {st::Ok};
    }

    Bytes SetLength(std::span<const std::uint8_t> data) {
        // The payload is the handle and a big-endian 32-bit length. Shrinking truncates and pulls
        // the position back, and equal lengths succeed.
        if (data.size() != 5) return {st::StopLoading};
        auto [h, file] = Resolve(data[0]);
        if (h == nullptr || file == nullptr) return {st::BadHandle};
        if (!h->writable) return {st::BadMode};
        const std::size_t length = GetU32Be(data.data() + 1);
        // A longer length is refused either way: StorageFull when it would exceed capacity,
        // StopLoading otherwise.
        if (length > file->bytes.size() &&
            Used() + (length - file->bytes.size()) > options.capacity)
            return {st::StorageFull};
        // The length closes a download: one that counts bytes which never arrived means blocks
        // were lost, and padding them would store a program that cannot run.
        if (length > file->bytes.size()) return {st::StopLoading};
        file->bytes.resize(length);
        h->position = std::min(h->position, length);
        return {st::Ok};
    }

    Bytes Delete(std::span<const std::uint8_t> data) {
        // The payload is the 17-byte name field and an owner byte. NoFile is checked before
        // FileOpen, and an open file cannot be deleted, so handles never point at a deleted file.
        if (data.size() != kNameField + 1) return {st::StopLoading};
        const std::string name = NameFrom(data.data());
        const std::uint8_t owner = data[kNameField];
        auto it = std::find_if(files.begin(), files.end(), [&](const TerminalFile& f) {
            return f.name == name && f.owner == owner;
        });
        if (it == files.end()) return {st::NoFile};
        if (HandleOf(name, owner)) return {st::FileOpen};
        files.erase(it);
        return {st::Ok};
    }

    Bytes ProvePassword(std::span<const std::uint8_t> data) {
        // The proof is cleared first, so a failed or malformed attempt revokes an earlier proof.
        passwordProven = false;
        if (data.size() != 8 || !passwordChallenge) return {options.refusedStatus};
        const DesKey passwordKey = PasswordKey(options.superPassword);
        std::array<std::uint8_t, 8> expected{};
        // The expected answer is the last GetChallenge encrypted under the padded super password.
        DesBlock(passwordChallenge->data(), expected.data(), passwordKey.data(), DesMode::Encrypt);
        passwordProven = std::equal(expected.begin(), expected.end(), data.begin());
        return {passwordProven ? st::Ok : options.refusedStatus};
    }

    // Records travel encrypted under the super password; each is kept under the number the
    // tool put in its flag byte (0x80 + n).
    Bytes StoreKeys(std::span<const std::uint8_t> data) {
        if (!passwordProven) return {options.refusedStatus};
        if (data.empty()) return {st::StopLoading};
        // Byte 0 holds the record count. The body must be a multiple of 8 so it decrypts as whole
        // DES blocks, and it may be longer than count * 10. For example, 2 records need at least
        // 20 bytes, so 24 are sent.
        const std::size_t records = data[0];
        const std::span<const std::uint8_t> body = data.subspan(1);
        if (records == 0 || body.size() % 8 != 0 || body.size() < records * kKeyRecordSize)
            return {st::StopLoading};
        const Bytes plain = DesBuffer(body, PasswordKey(options.superPassword), DesMode::Decrypt);
        // Every flag is checked before any record is stored, so one bad record stores nothing.
        for (std::size_t i = 0; i < records; ++i) {
            if ((plain[i * kKeyRecordSize + 9] & 0x80) == 0) return {st::StopLoading};
        }
        for (std::size_t i = 0; i < records; ++i) {
            std::array<std::uint8_t, kKeyRecordSize> record{};
            std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(i * kKeyRecordSize),
                        kKeyRecordSize, record.begin());
            // Records are indexed by their flag without the top bit. A later record with the same
            // number replaces an earlier one.
            keys[record[9] & 0x7Fu] = record;
        }
        return {st::Ok};
    }

    Bytes EraseFlash(std::span<const std::uint8_t> data) {
        if (data.size() != 2) return {st::StopLoading};
        // The 16-bit length may not exceed flashSize. Erasing fills the area with 0xFF and
        // requires a new FlashFinish.
        const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
        if (length > options.flashSize) return {st::StopLoading};
        flash.assign(length, 0xFF);
        flashErased = true;
        flashFinished = false;
        return {st::Ok};
    }

    Bytes WriteFlash(std::span<const std::uint8_t> data) {
        if (data.size() < 2 || !flashErased) return {st::StopLoading};
        // The payload is a big-endian 16-bit offset followed by the data, which must lie entirely
        // inside the erased length.
        const std::size_t offset = (std::size_t{data[0]} << 8) | data[1];
        const std::size_t n = data.size() - 2;
        if (offset + n > flash.size()) return {st::StopLoading};
        std::copy(data.begin() + 2, data.end(),
                  flash.begin() + static_cast<std::ptrdiff_t>(offset));
        return {st::Ok};
    }

    // The mutex guards every field below. It is mutable so the const accessors can lock it.
    mutable std::mutex mutex;
    MonitorOptions options;
    DesKey key{};
    std::mt19937_64 rng;
    std::uint32_t baud = 0;  // 0 until the first change: whatever the engine powered up with
    bool inSession = false;
    bool verified = false;
    bool passwordProven = false;
    // wakeQs counts Qs heard since the last reset, for silentQs. strays counts in-session noise
    // bytes since the last start byte.
    unsigned wakeQs = 0;
    unsigned strays = 0;
    // Holds the frame being assembled. It is empty between frames, and OnByte depends on that to
    // detect a start byte.
    Bytes frame;
    std::uint64_t lastByteUs = 0;
    std::array<std::uint8_t, 8> challenge{};
    std::optional<std::array<std::uint8_t, 8>> passwordChallenge;
    std::vector<TerminalFile> files;
    std::map<std::uint8_t, Handle> handles;
    std::array<std::uint8_t, 6> clock{};
    bool clockSet = false;
    std::map<unsigned, std::array<std::uint8_t, 10>> keys;
    Bytes flash;
    bool flashErased = false;
    bool flashFinished = false;
    // Counts EndDownload frames received during a session. Frames outside a session are dropped
    // earlier.
    unsigned endDownloads = 0;
    // Records the command byte of every frame that passed the check, in order and across sessions.
    std::vector<std::uint8_t> commands;
    // Per-command counts that are never reset. They drive Refusal::nth and the arrival value
    // passed to beforeReply.
    std::map<std::uint8_t, unsigned> arrivals;
};

MonitorPersonality::MonitorPersonality(MonitorOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

MonitorPersonality::~MonitorPersonality() = default;

void MonitorPersonality::OnByte(std::uint8_t byte, Wire& wire) {
    std::vector<State::Action> actions;
    {
        std::lock_guard lock(state_->mutex);
        // The first byte records the rate the wire started at, so ToWaiting can tell whether
        // returning to the wake rate changes anything.
        if (state_->baud == 0) state_->baud = wire.Baud();
        state_->OnByte(byte, wire.NowUs(), actions);
    }
    // Sent outside the lock, so a test reading the state never waits on the line.
    for (const State::Action& action : actions) {
        // For each action the hook runs first, then the reply is sent, then the rate changes. The
        // hook runs without the lock, so it may call the accessors below; options is only read
        // after construction.
        if (action.arrival != 0 && state_->options.beforeReply)
            state_->options.beforeReply(action.command, action.arrival);
        if (!action.reply.empty()) wire.Send(action.reply);
        if (action.newBaud != 0) wire.SetBaud(action.newBaud);
    }
}

MonitorSnapshot MonitorPersonality::Snapshot() const {
    // Copies everything under one lock, so the snapshot reflects a single moment between bytes.
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    MonitorSnapshot snap;
    snap.files = s.files;
    snap.clock = s.clock;
    snap.clockSet = s.clockSet;
    snap.keys = s.keys;
    snap.flash = s.flash;
    snap.flashFinished = s.flashFinished;
    snap.verified = s.verified;
    snap.inSession = s.inSession;
    snap.endDownloads = s.endDownloads;
    snap.commands = s.commands;
    return snap;
}

std::vector<TerminalFile> MonitorPersonality::Files() const {
    std::lock_guard lock(state_->mutex);
    return state_->files;
}

std::optional<TerminalFile> MonitorPersonality::FindFile(const std::string& name,
                                                         std::uint8_t owner) const {
    std::lock_guard lock(state_->mutex);
    if (const TerminalFile* f = state_->Find(name, owner)) return *f;
    return std::nullopt;
}

std::vector<std::uint8_t> MonitorPersonality::SysPara() const {
    std::lock_guard lock(state_->mutex);
    if (const TerminalFile* f = state_->Find(kSysParaName, kSystemOwner)) return f->bytes;
    return {};
}

std::array<std::uint8_t, 6> MonitorPersonality::Clock() const {
    std::lock_guard lock(state_->mutex);
    return state_->clock;
}

std::map<unsigned, std::array<std::uint8_t, 10>> MonitorPersonality::Keys() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys;
}

std::vector<std::uint8_t> MonitorPersonality::Flash() const {
    std::lock_guard lock(state_->mutex);
    return state_->flash;
}

bool MonitorPersonality::EndDownloadSeen() const {
    std::lock_guard lock(state_->mutex);
    // Becomes true once any EndDownload has arrived inside a session.
    return state_->endDownloads != 0;
}

std::vector<std::uint8_t> MonitorPersonality::Commands() const {
    std::lock_guard lock(state_->mutex);
    return state_->commands;
}

std::array<std::uint8_t, 8> MonitorPersonality::LastChallenge() const {
    std::lock_guard lock(state_->mutex);
    // This is the challenge from the most recent SetBaud, and it is all zero before the first one.
    return state_->challenge;
}

}  // namespace dorvanes::sim
