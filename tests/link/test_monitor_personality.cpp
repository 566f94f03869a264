// The virtual terminal's monitor, driven with hand-built frames: mostly through a recording
// wire, and once over the pseudo-terminal to see the rates really change.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/des.h"
#include "formats/lzari.h"
#include "formats/provisioning.h"
#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "support/hand_frames.h"
#include "support/tool_port.h"

namespace dorvanes::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Cat;
using test::MakeFrame;
namespace cmd = monitor_command;

// Splits v into four bytes, most significant first, as the frames carry numbers; 57600 (0xE100)
// becomes {0x00, 0x00, 0xE1, 0x00}.
Bytes U32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Reverses U32 for the four bytes at p. It does no bounds check, so the caller must know that four
// bytes follow p.
std::uint32_t GetU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Builds the fixed 17-byte name field. At most 16 characters are copied, so the last byte always
// stays zero and ends the name; longer names are cut at 16.
Bytes Name17(const std::string& name) {
    Bytes field(17, 0);
    std::memcpy(field.data(), name.data(), std::min<std::size_t>(name.size(), 16));
    return field;
}

// Picks the embedded verify key by variant number, so a test can offer one variant's key to a
// monitor of another.
DesKey VerifyKey(int variant) {
    return EmbeddedKeys().verify.at(static_cast<std::size_t>(variant));
}

// Encrypts one 8-byte block with single DES, as the tool does to the terminal's challenge.
Bytes Encrypt(const std::array<std::uint8_t, 8>& block, const DesKey& key) {
    Bytes out(8);
    DesBlock(block.data(), out.data(), key.data(), DesMode::Encrypt);
    return out;
}

// Records what the terminal sends and when it changes its rate.
class RecordingWire final : public Wire {
  public:
    // Everything is appended and never cleared, so callers slice out a reply by comparing sizes
    // before and after.
    void Send(std::span<const std::uint8_t> bytes) override {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    // Stores how many bytes had gone out at the moment of the switch, so a test can tell whether a
    // reply left completely before the rate changed.
    void SetBaud(std::uint32_t b) override {
        baud = b;
        rateChanges.push_back({sent.size(), b});
    }
    std::uint32_t Baud() const override { return baud; }
    // The clock belongs to the test: Feed moves it 100 µs per byte, and tests jump it ahead to
    // make the monitor see a long gap.
    std::uint64_t NowUs() const override { return nowUs; }

    struct RateChange {
        std::size_t afterBytes;  // how much had been sent when the rate changed
        std::uint32_t baud;
    };
    Bytes sent;
    std::vector<RateChange> rateChanges;
    // Starts at 9600, the wake-up rate that EndDownload and a repeated wake-up must bring back.
    std::uint32_t baud = 9600;
    std::uint64_t nowUs = 0;
};

// A monitor on a recording wire with the tool's side of each command.
class Terminal {
  public:
    explicit Terminal(MonitorOptions options) : monitor(std::move(options)) {}

    // Hands the monitor one byte at a time, moving the clock 100 µs before each so the bytes look
    // evenly spaced. It returns only what was sent during this call, taken from the size recorded
    // at the start.
    Bytes Feed(const Bytes& bytes) {
        const std::size_t before = wire.sent.size();
        for (std::uint8_t b : bytes) {
            wire.nowUs += 100;
            monitor.OnByte(b, wire);
        }
        return Bytes(wire.sent.begin() + static_cast<std::ptrdiff_t>(before), wire.sent.end());
    }

    // The reply's data (status first), after checking the frame around it.
    Bytes Exchange(std::uint8_t command, const Bytes& data) {
        // A reply needs at least the four header bytes, one data byte and the check byte. Anything
        // shorter counts as no reply, and {0xFF} is returned so that callers reading the status
        // still get a nonzero value.
        const Bytes reply = Feed(MakeFrame(command, data));
        if (reply.size() < 6) {
            ADD_FAILURE() << "no reply to command " << int{command};
            return {0xFF};
        }
        // Rebuilds a frame around the received data and compares the whole reply with it, which
        // checks the header, the length byte and the check byte at once.
        EXPECT_EQ(reply, MakeFrame(command, Bytes(reply.begin() + 4, reply.end() - 1)));
        return Bytes(reply.begin() + 4, reply.end() - 1);
    }
    std::uint8_t Status(std::uint8_t command, const Bytes& data) {
        return Exchange(command, data).at(0);
    }

    // Wake-up and SetBaud; returns the challenge.
    std::array<std::uint8_t, 8> Handshake(std::uint32_t rate = 115200) {
        // The wake-up byte 0x51 must be answered with the single byte 0x52 before any frame is
        // sent.
        EXPECT_EQ(Feed({0x51}), Bytes{0x52});
        const Bytes reply = Exchange(cmd::SetBaud, U32(rate));
        std::array<std::uint8_t, 8> challenge{};
        // The SetBaud reply's data holds one status byte and then the eight challenge bytes.
        std::copy(reply.begin() + 1, reply.end(), challenge.begin());
        return challenge;
    }
    std::uint8_t Verify(const DesKey& key, const std::array<std::uint8_t, 8>& challenge) {
        // The verify data is the encrypted challenge and one trailing byte. Here that byte is
        // 0x00; the test over the pseudo-terminal sends 0x43 there instead.
        return Status(cmd::VerifyTool, Cat({Encrypt(challenge, key), {0x00}}));
    }
    // A failed assertion only leaves this helper, so the calling test carries on after a refused
    // session.
    void Session(int variant) { ASSERT_EQ(Verify(VerifyKey(variant), Handshake()), 0); }

    std::uint8_t OpenHandle(char mode, const std::string& name, std::uint8_t owner,
                            std::uint8_t type = 0, std::uint8_t* status = nullptr) {
        // Layout: the mode character, the 17-byte name and the owner byte. A type byte is added
        // only when writing.
        Bytes data = Cat({{static_cast<std::uint8_t>(mode)}, Name17(name), {owner}});
        if (mode == 'W') data.push_back(type);
        const Bytes reply = Exchange(cmd::FileOpen, data);
        if (status != nullptr) *status = reply[0];
        // Returns 0 on any failure. The handle is taken only from a 3-byte reply whose status is
        // zero, and tests treat 0 as "no handle". The status itself goes out through the pointer
        // when one is given.
        return reply[0] == 0 && reply.size() == 3 ? reply[2] : 0;
    }
    std::uint8_t Write(std::uint8_t handle, const Bytes& block, std::uint8_t progress = 100) {
        // The block length travels as two bytes, high byte first, after the progress and handle
        // bytes.
        const Bytes count{static_cast<std::uint8_t>(block.size() >> 8),
                          static_cast<std::uint8_t>(block.size())};
        return Status(cmd::FileWrite, Cat({{progress, handle}, count, block}));
    }
    Bytes Read(std::uint8_t handle, std::uint16_t count) {
        const Bytes reply = Exchange(cmd::FileRead, {handle, static_cast<std::uint8_t>(count >> 8),
                                                     static_cast<std::uint8_t>(count)});
        EXPECT_EQ(reply.at(0), 0);
        // The reply is the status, a 2-byte count and exactly that many data bytes. Both the
        // status and the size are checked here, so callers only compare the content.
        const std::size_t n = (std::size_t{reply.at(1)} << 8) | reply.at(2);
        EXPECT_EQ(reply.size(), n + 3);
        return Bytes(reply.begin() + 3, reply.end());
    }
    std::uint8_t Seek(std::uint8_t handle, std::uint32_t offset) {
        // Every seek here sends 1 as the byte between the handle and the 4-byte offset.
        return Status(cmd::FileSeek, Cat({{handle, 1}, U32(offset)}));
    }
    std::uint8_t Close(std::uint8_t handle) { return Status(cmd::FileClose, {handle}); }
    std::uint8_t Delete(const std::string& name, std::uint8_t owner) {
        return Status(cmd::FileDelete, Cat({Name17(name), {owner}}));
    }
    // Reads the file in a single request of at most 2000 bytes, then closes it.
    Bytes ReadWhole(const std::string& name, std::uint8_t owner) {
        const std::uint8_t h = OpenHandle('R', name, owner);
        EXPECT_NE(h, 0) << name;
        Bytes all = Read(h, 2000);
        EXPECT_EQ(Close(h), 0);
        return all;
    }

    MonitorPersonality monitor;
    RecordingWire wire;
};

// The fixed challenge seed makes two monitors built with the same options produce the same
// challenges, which the handshake test relies on.
MonitorOptions Options(int variant, bool compress = false) {
    MonitorOptions o;
    o.variant = variant;
    o.compress = compress;
    o.challengeSeed = 7;
    return o;
}

TEST(MonitorWakeUp, AnswersQAfterTheSilentOnesAndRepliesToSetBaudBeforeSwitching) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        MonitorOptions o = Options(0, compress);
        // With three silent Qs, the first three 0x51 and the stray 0x17 get no answer. Every Q
        // after that is answered.
        o.silentQs = 3;
        Terminal t(o);
        EXPECT_TRUE(t.Feed({0x51, 0x51, 0x51, 0x17}).empty());
        EXPECT_EQ(t.Feed({0x51}), Bytes{0x52});
        EXPECT_EQ(t.Feed({0x51}), Bytes{0x52});

        const Bytes reply = t.Feed(MakeFrame(cmd::SetBaud, U32(57600)));
        // 14 bytes are the start byte 0x02, two zero bytes, the length 9, a status byte (0x43 when
        // compressing, else 0), eight challenge bytes and the check byte.
        ASSERT_EQ(reply.size(), 14u);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5),
                  (Bytes{0x02, 0x00, 0x00, 0x09, static_cast<std::uint8_t>(compress ? 0x43 : 0)}));
        // The check byte is the XOR of every byte between the start byte and itself, that is bytes
        // 1 to 12.
        std::uint8_t check = 0;
        for (std::size_t i = 1; i < 13; ++i)
            check ^= reply[i];
        EXPECT_EQ(reply[13], check);
        const auto challenge = t.monitor.LastChallenge();
        EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), reply.begin() + 5));
        // The new rate applies only after the whole reply has gone out at the old one.
        ASSERT_EQ(t.wire.rateChanges.size(), 1u);
        EXPECT_EQ(t.wire.rateChanges[0].baud, 57600u);
        // afterBytes equal to the total sent shows that the switch came after the last byte of the
        // reply.
        EXPECT_EQ(t.wire.rateChanges[0].afterBytes, t.wire.sent.size());
    }
}

TEST(MonitorWakeUp, EachHandshakeBringsAFreshChallengeAndSeedsRepeatThem) {
    Terminal a(Options(0));
    Terminal b(Options(0));
    const auto first = a.Handshake();
    // Same seed, same first challenge, even on separate monitors.
    EXPECT_EQ(b.Handshake(), first);
    // EndDownload gets no reply. The next handshake must still draw a challenge different from the
    // first.
    EXPECT_EQ(a.Feed(MakeFrame(cmd::EndDownload, {})), Bytes{});
    EXPECT_NE(a.Handshake(), first);
}

TEST(MonitorVerify, TakesOnlyTheKeyOfItsVariant) {
    struct Case {
        int variant;
        int keyOf;
        std::uint8_t refusedStatus;
        std::uint8_t expected;
    };
    // Each case is the monitor's variant, the variant whose key is offered, the configured refusal
    // status and the status expected back. The last case shows that a wrong key is answered with
    // refusedStatus itself, here 0x1D.
    const Case cases[] = {
        {0, 0, 1, 0}, {0, 3, 1, 1}, {3, 3, 1, 0}, {3, 0, 1, 1}, {3, 5, 0x1D, 0x1D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << c.variant << " key " << c.keyOf);
        MonitorOptions o = Options(c.variant);
        o.refusedStatus = c.refusedStatus;
        Terminal t(o);
        const auto challenge = t.Handshake();
        EXPECT_EQ(t.Verify(VerifyKey(c.keyOf), challenge), c.expected);
        // Unverified, the file system stays shut; verified, it answers.
        const std::uint8_t listStatus = t.Status(cmd::ReadFileList, {});
        // The file list is refused with the same configured status while the tool is unverified.
        EXPECT_EQ(listStatus, c.expected == 0 ? 0 : c.refusedStatus);
    }
}

TEST(MonitorVerify, AfterARefusalTheSameChallengeStillTakesTheRightKey) {
    Terminal t(Options(1));
    const auto challenge = t.Handshake();
    // Wrong keys do not use up the challenge: the right key still matches the one from the
    // handshake.
    EXPECT_NE(t.Verify(VerifyKey(3), challenge), 0);
    EXPECT_NE(t.Verify(VerifyKey(0), challenge), 0);
    EXPECT_EQ(t.Verify(VerifyKey(1), challenge), 0);
}

// Files written, read back, deleted; compressed blocks are decoded unless a font goes whole.
TEST(MonitorFiles, RoundTripWithAndWithoutCompressedBlocks) {
    struct Case {
        int variant;
        bool compress;
        std::uint8_t type;
        bool blocksCompressed;
    };
    const Case cases[] = {
        {0, false, 6, false}, {0, true, 6, true}, {3, true, 1, true},
        {3, true, 2, false},  {4, true, 2, true}, {4, false, 2, false},
    };
    // A pattern that repeats unevenly: i = 600 gives 4200 % 251 = 184, plus 600 / 300 = 2, so 186.
    // The values shift every 300 bytes.
    Bytes content(5000);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>((i * 7) % 251 + (i / 300));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << c.variant << " compress " << c.compress
                                        << " type " << int{c.type});
        Terminal t(Options(c.variant, c.compress));
        t.Session(c.variant);
        const std::uint8_t h = t.OpenHandle('W', "PARAM.DAT", 3, c.type);
        ASSERT_NE(h, 0);
        // Blocks of 2048 bytes start at 0, 2048 and 4096; the last one holds 5000 - 4096 = 904
        // bytes.
        for (std::size_t at = 0; at < content.size(); at += 2048) {
            const Bytes block(
                content.begin() + static_cast<std::ptrdiff_t>(at),
                content.begin() + static_cast<std::ptrdiff_t>(std::min(at + 2048, content.size())));
            // The case table decides whether the tool encodes blocks. Variant 3 with type 2 takes
            // raw blocks even with compression on, while variant 4 with type 2 takes encoded ones.
            EXPECT_EQ(t.Write(h, c.blocksCompressed ? LzariEncode(block) : block), 0);
        }
        EXPECT_EQ(t.Status(cmd::FileSetLength, Cat({{h}, U32(5000)})), 0);
        EXPECT_EQ(t.Close(h), 0);
        // Closing releases the handle, so a second close of it is refused.
        EXPECT_EQ(t.Close(h), monitor_status::BadHandle);

        const auto file = t.monitor.FindFile("PARAM.DAT", 3);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->type, c.type);
        EXPECT_EQ(file->bytes, content);

        const std::uint8_t r = t.OpenHandle('R', "PARAM.DAT", 3);
        ASSERT_NE(r, 0);
        EXPECT_EQ(t.Seek(r, 4000), 0);
        // Asks for 2000 bytes at offset 4000 and gets only the 1000 left before the end.
        EXPECT_EQ(t.Read(r, 2000), Bytes(content.begin() + 4000, content.end()));
        // At the end a read succeeds (Read checks status 0) and returns no data.
        EXPECT_EQ(t.Read(r, 10), Bytes{});
        // A handle opened for reading refuses writes.
        EXPECT_EQ(t.Write(r, {1, 2, 3}), monitor_status::BadMode);
        EXPECT_EQ(t.Close(r), 0);

        EXPECT_EQ(t.Delete("PARAM.DAT", 3), 0);
        EXPECT_FALSE(t.monitor.FindFile("PARAM.DAT", 3));
        // Deleting twice: the second delete finds nothing.
        EXPECT_EQ(t.Delete("PARAM.DAT", 3), monitor_status::NoFile);
    }
}

TEST(MonitorFiles, RefusesABlockThatDoesNotDecodeAndKeepsTheFile) {
    Terminal t(Options(0, true));
    t.Session(0);
    const std::uint8_t h = t.OpenHandle('W', "EnvFile", 2, 6);
    EXPECT_EQ(t.Write(h, LzariEncode(Bytes(100, 0x55))), 0);
    Bytes broken = LzariEncode(Bytes(300, 0x66));
    // With three bytes the block cannot be decoded, so the monitor must refuse it.
    broken.resize(3);  // shorter than the stream's own header
    EXPECT_EQ(t.Write(h, broken), monitor_status::StopLoading);
    // The refused block adds nothing; the first block's 100 bytes remain.
    EXPECT_EQ(t.monitor.FindFile("EnvFile", 2)->bytes, Bytes(100, 0x55));
}

TEST(MonitorFiles, OpenFilesAndMissingFiles) {
    Terminal t(Options(0));
    t.Session(0);
    std::uint8_t status = 0;
    EXPECT_EQ(t.OpenHandle('R', "NOPE", 1, 0, &status), 0);
    EXPECT_EQ(status, monitor_status::NoFile);
    EXPECT_EQ(t.OpenHandle('X', "NOPE", 1, 0, &status), 0);
    EXPECT_EQ(status, monitor_status::BadMode);

    const std::uint8_t h = t.OpenHandle('W', "A.DAT", 1, 6);
    const std::uint8_t other = t.OpenHandle('W', "B.DAT", 1, 6);
    EXPECT_NE(h, other);
    ASSERT_EQ(t.Write(h, {1, 2, 3}), 0);
    EXPECT_EQ(t.Delete("A.DAT", 1), monitor_status::FileOpen);
    // The tool's way out: open it again, close, delete.
    EXPECT_EQ(t.OpenHandle('R', "A.DAT", 1), h);
    EXPECT_EQ(t.Close(h), 0);
    EXPECT_EQ(t.Delete("A.DAT", 1), 0);
    // Same name, other owner: another file.
    EXPECT_EQ(t.Delete("B.DAT", 2), monitor_status::NoFile);
}

TEST(MonitorFiles, StorageAndFileCountFillUp) {
    MonitorOptions o = Options(0);
    // Leaves exactly 100 bytes free once "SysPara" is stored.
    o.capacity = kSysParaSize + 100;
    o.maxFiles = 2;  // "SysPara" and one more
    Terminal t(o);
    t.Session(0);
    const std::uint8_t h = t.OpenHandle('W', "A.DAT", 1, 6);
    EXPECT_EQ(t.Write(h, Bytes(60, 1)), 0);
    // 60 + 41 = 101 is one byte past the free 100. The whole write is refused and nothing of it is
    // kept, as the next line checks.
    EXPECT_EQ(t.Write(h, Bytes(41, 2)), monitor_status::StorageFull);
    EXPECT_EQ(t.monitor.FindFile("A.DAT", 1)->bytes.size(), 60u);
    // 60 + 40 = 100 fills the room exactly and is accepted.
    EXPECT_EQ(t.Write(h, Bytes(40, 2)), 0);
    // Growing the length to 101 is refused for the same reason as the write of 41.
    EXPECT_EQ(t.Status(cmd::FileSetLength, Cat({{h}, U32(101)})), monitor_status::StorageFull);
    // Rewriting in place needs no more room.
    EXPECT_EQ(t.Seek(h, 0), 0);
    EXPECT_EQ(t.Write(h, Bytes(100, 3)), 0);
    EXPECT_EQ(t.Close(h), 0);

    std::uint8_t status = 0;
    EXPECT_EQ(t.OpenHandle('W', "B.DAT", 1, 6, &status), 0);
    // "SysPara" and A.DAT already make two files, the limit.
    EXPECT_EQ(status, monitor_status::TooManyFiles);
    // Replacing an existing file is no new file, and frees its old bytes.
    EXPECT_NE(t.OpenHandle('W', "A.DAT", 1, 6), 0);
    // Opening an existing file for writing empties it.
    EXPECT_TRUE(t.monitor.FindFile("A.DAT", 1)->bytes.empty());
}

TEST(MonitorRefusals, RefusesEveryTimeOrOnlyTheNthTime) {
    MonitorOptions o = Options(0);
    // Each refusal gives a command, the status to answer with and which call to refuse. 0 refuses
    // every call and 2 only the second, as the checks below show.
    o.refusals = {{cmd::FileClose, 7, 2}, {cmd::SetClock, 41, 0}};
    Terminal t(o);
    t.Session(0);
    const Bytes clock{0x24, 0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(t.Status(cmd::SetClock, clock), 41);
    EXPECT_EQ(t.Status(cmd::SetClock, clock), 41);
    const std::uint8_t h = t.OpenHandle('W', "A.DAT", 1, 6);
    EXPECT_EQ(t.Close(h), 0);
    EXPECT_EQ(t.Close(h), 7);  // the 2nd close is refused before the handle is looked at
    // The first close already freed the handle; the refused second one did not count.
    EXPECT_EQ(t.Close(h), monitor_status::BadHandle);
    // A refused SetClock leaves the clock unset.
    EXPECT_FALSE(t.monitor.Snapshot().clockSet);
}

TEST(MonitorSession, ClockListAndRebuild) {
    MonitorOptions o = Options(0);
    o.apps = {{1, "Demo", {}, {"EnvFile"}}};
    Terminal t(o);
    t.Session(0);
    const Bytes clock{0x07, 0x12, 0x31, 0x23, 0x59, 0x58};
    EXPECT_EQ(t.Status(cmd::SetClock, clock), 0);
    const auto stored = t.monitor.Clock();
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), clock);
    // A clock whose second byte differs from the accepted one's pattern is refused with
    // StopLoading.
    EXPECT_EQ(t.Status(cmd::SetClock, {0x07, 0x1A, 0, 0, 0, 0}), monitor_status::StopLoading);

    // With one installed program that has one data file, the listing counts three files.
    EXPECT_EQ(t.Exchange(cmd::ReadFileList, {}).at(1), 3);
    // Rebuilding leaves only "SysPara", and its bytes are all zero, as the checks below show.
    EXPECT_EQ(t.Status(cmd::RebuildFileSystem, {1}), 0);
    const Bytes list = t.Exchange(cmd::ReadFileList, {});
    // List data: status, file count, then one 24-byte entry per file; the entry's name starts at
    // its offset 3, hence list[5].
    ASSERT_EQ(list.size(), 2u + 24u);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&list[5])), "SysPara");
    EXPECT_EQ(t.monitor.SysPara(), Bytes(kSysParaSize, 0));
}

// "SysPara" and the program files as the listing reads them: entries by slot, then each
// program's information block at the offset its own bytes give.
TEST(MonitorSysPara, InstalledApplicationsAreFoundAsTheListingReadsThem) {
    for (const int variant : {0, 3}) {
        SCOPED_TRACE(variant);
        MonitorOptions o = Options(variant);
        o.apps = {{0, "Manager", {}, {}},
                  {3, "Payments", {}, {"EnvFile", "RATES.TXT"}},
                  {9, "Loyalty", {}, {}}};
        Terminal t(o);
        t.Session(variant);

        const Bytes list = t.Exchange(cmd::ReadFileList, {});
        // "SysPara", three program files and the two data files.
        ASSERT_EQ(list.at(1), 6);
        struct Listed {
            std::string name;
            std::uint8_t owner, type;
        };
        std::vector<Listed> listed;
        // Each 24-byte entry holds the owner at offset 1, the type at 2, the name at 3 and the
        // size as four big-endian bytes at 20. The size must match the stored file.
        for (std::size_t e = 0; e < 6; ++e) {
            const std::uint8_t* entry = &list[2 + 24 * e];
            listed.push_back({reinterpret_cast<const char*>(entry + 3), entry[1], entry[2]});
            const auto file = t.monitor.FindFile(listed.back().name, entry[1]);
            ASSERT_TRUE(file);
            EXPECT_EQ(GetU32(entry + 20), file->bytes.size());
        }
        auto has = [&](const std::string& name, std::uint8_t owner, std::uint8_t type) {
            for (const Listed& l : listed) {
                if (l.name == name && l.owner == owner && l.type == type) return true;
            }
            return false;
        };
        EXPECT_TRUE(has("SysPara", 255, 5));
        EXPECT_TRUE(has("AppFile0", 255, 0));
        EXPECT_TRUE(has("AppFile3", 255, 1));
        EXPECT_TRUE(has("AppFile9", 255, 1));
        EXPECT_TRUE(has("EnvFile", 3, 6));
        EXPECT_TRUE(has("RATES.TXT", 3, 4));

        const Bytes sysPara = t.ReadWhole("SysPara", 255);
        ASSERT_EQ(sysPara.size(), kSysParaSize);
        for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
            const bool used = slot == 0 || slot == 3 || slot == 9;
            // The bytes from 36 on flag one slot each; only the installed slots are nonzero.
            EXPECT_EQ(sysPara[36 + slot] != 0, used) << slot;
        }
        for (const auto& [slot, name] :
             {std::pair{0, "Manager"}, std::pair{3, "Payments"}, std::pair{9, "Loyalty"}}) {
            SCOPED_TRACE(slot);
            // Each slot has a 62-byte record starting at 61. It holds the program file's name, a
            // 32-byte space-padded name at 17, and 4-byte values at 50, 54 and 58.
            const std::uint8_t* entry = &sysPara[61 + 62 * slot];
            const std::string fileName = reinterpret_cast<const char*>(entry);
            EXPECT_EQ(fileName, "AppFile" + std::to_string(slot));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 17), 32),
                      std::string(name) + std::string(32 - std::strlen(name), ' '));

            const std::uint8_t h = t.OpenHandle('R', fileName, 255);
            ASSERT_NE(h, 0);
            const Bytes head = t.Read(h, 20);
            ASSERT_EQ(head.size(), 20u);
            std::uint32_t offset = 0;
            // For variants 0 and 1 the information block's offset is the 4-byte value at file
            // offset 4 minus the record's value at 50. For later variants the record holds zero
            // there, and the offset is the little-endian 3-byte value at file offsets 8 to 10
            // times 4, plus 16; a value of 16 gives 80.
            if (variant <= 1) {
                offset = GetU32(&head[4]) - GetU32(entry + 50);
            } else {
                EXPECT_EQ(GetU32(entry + 50), 0u);
                offset = (head[8] | (head[9] << 8) | (head[10] << 16)) * 4u + 16u;
            }
            ASSERT_EQ(t.Seek(h, offset), 0);
            const Bytes block = t.Read(h, 260);
            ASSERT_EQ(block.size(), 260u);
            EXPECT_EQ(t.Close(h), 0);
            // The block found that way must start with the same padded 32-byte name as the record.
            EXPECT_EQ(std::memcmp(block.data(), entry + 17, 32), 0);
            // The slot byte and the two addresses sit two bytes later in the block for later
            // variants. The addresses must equal the record's values at 54 and 58.
            const std::size_t slotAt = variant <= 1 ? 182 : 184;
            const std::size_t mainAt = variant <= 1 ? 174 : 176;
            EXPECT_EQ(block[slotAt], slot);
            EXPECT_EQ(GetU32(&block[mainAt]), GetU32(entry + 54));
            EXPECT_EQ(GetU32(&block[mainAt + 4]), GetU32(entry + 58));
        }
    }
}

TEST(MonitorSysPara, ProgramFilesCarryTheTrailerAndAddressesOfTheirKind) {
    const InstalledApp manager{0, "Mgr", {}, {}};
    const InstalledApp app{5, "App", {}, {}};
    const ProgramFile structured = BuildProgramFile(2, app);
    const Bytes& s = structured.bytes;
    ASSERT_GT(s.size(), 22u);
    // The last 22 bytes are a trailer. The manager's (slot 0) differs from an ordinary program's,
    // as the check on the manager's file below shows.
    EXPECT_EQ(std::string(s.end() - 22, s.end()), "KOV-Q35-SAPPAPP CRC OK");
    const std::uint32_t k0 = s[0] | (s[1] << 8) | (s[2] << 16);
    // The first three bytes, low byte first, give k0, and the main address is k0 * 4 + 8; k0 =
    // 0x20 gives 136.
    EXPECT_EQ(structured.mainAddress, k0 * 4 + 8);
    const Bytes m = BuildProgramFile(5, manager).bytes;
    EXPECT_EQ(std::string(m.end() - 22, m.end() - 10), "KOV-Q35-MAPP");

    const ProgramFile bin = BuildProgramFile(0, app);
    // For variant 0 the first big-endian word minus the load address is the file offset of a
    // table: main address, then event address.
    const std::uint32_t table = GetU32(bin.bytes.data()) - bin.loadAddress;
    EXPECT_EQ(GetU32(&bin.bytes[table]), bin.mainAddress);
    EXPECT_EQ(GetU32(&bin.bytes[table + 4]), bin.eventAddress);
    EXPECT_EQ(BuildProgramFile(1, manager).loadAddress, 0x00700000u);
}

TEST(MonitorSession, SuperPasswordKeysAndFlash) {
    MonitorOptions o = Options(0);
    o.superPassword = "4321";
    Terminal t(o);
    t.Session(0);
    // The password's ASCII digits padded with 'F' to eight bytes form the key the monitor accepts.
    // The wrong key is built the same way from other digits.
    DesKey passwordKey{'4', '3', '2', '1', 'F', 'F', 'F', 'F'};
    DesKey wrongKey{'1', '2', '3', '4', '5', '6', 'F', 'F'};

    Bytes records(20, 0x11);
    // Two 10-byte records. The expectations below show that the one ending in 0x81 is stored under
    // 1 and the one ending in 0x85 under 5.
    records[9] = 0x81;
    records[19] = 0x85;
    const Bytes sealed = DesBuffer(records, passwordKey, DesMode::Encrypt);
    // Key data is refused until the super password has been proven.
    EXPECT_EQ(t.Status(cmd::KeyData, Cat({{2}, sealed})), 1) << "before the password";

    // Each attempt asks for a fresh challenge. The wrong key is tried first, and its refusal must
    // not block the right key afterwards.
    for (const DesKey& key : {wrongKey, passwordKey}) {
        const Bytes reply = t.Exchange(cmd::GetChallenge, {});
        ASSERT_EQ(reply.size(), 9u);
        std::array<std::uint8_t, 8> challenge{};
        std::copy(reply.begin() + 1, reply.end(), challenge.begin());
        EXPECT_EQ(t.Status(cmd::ProveSuperPassword, Encrypt(challenge, key)),
                  key == passwordKey ? 0 : 1);
    }
    EXPECT_EQ(t.Status(cmd::KeyData, Cat({{2}, sealed})), 0);
    const auto keys = t.monitor.Keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.at(1)[9], 0x81);
    EXPECT_EQ(keys.at(5)[0], 0x11);

    // Writing before any erase is refused.
    EXPECT_EQ(t.Status(cmd::FlashWrite, {0, 0, 1}), monitor_status::StopLoading);
    // Erases 0x1000 bytes; erased bytes read 0xFF, as flash[0] shows at the end.
    EXPECT_EQ(t.Status(cmd::FlashErase, {0x10, 0x00}), 0);
    EXPECT_EQ(t.Status(cmd::FlashWrite, {0x08, 0x00, 0xAB, 0xCD}), 0);
    // Two bytes at 0x0FFF would end at 0x1001, one past the erased 0x1000, so the write is
    // refused.
    EXPECT_EQ(t.Status(cmd::FlashWrite, {0x0F, 0xFF, 0xAB, 0xCD}), monitor_status::StopLoading);
    EXPECT_EQ(t.Status(cmd::FlashFinish, {}), 0);
    const Bytes flash = t.monitor.Flash();
    ASSERT_EQ(flash.size(), 0x1000u);
    EXPECT_EQ(flash[0x800], 0xAB);
    EXPECT_EQ(flash[0x801], 0xCD);
    EXPECT_EQ(flash[0], 0xFF);
    EXPECT_TRUE(t.monitor.Snapshot().flashFinished);
}

TEST(MonitorSession, EndDownloadLeavesTheSessionWithoutAReply) {
    Terminal t(Options(0));
    t.Session(0);
    EXPECT_EQ(t.Feed(MakeFrame(cmd::EndDownload, {})), Bytes{});
    EXPECT_TRUE(t.monitor.EndDownloadSeen());
    // Leaving the session returns the wire to the wake-up rate of 9600.
    EXPECT_EQ(t.wire.baud, 9600u);
    const MonitorSnapshot s = t.monitor.Snapshot();
    EXPECT_FALSE(s.inSession);
    EXPECT_FALSE(s.verified);
    // Only a new wake-up is heard now.
    EXPECT_EQ(t.Feed(MakeFrame(cmd::ReadFileList, {})), Bytes{});
    EXPECT_EQ(t.Feed({0x51}), Bytes{0x52});
    const auto challenge = t.Handshake(19200);
    // A fresh handshake starts unverified, so the list is refused until VerifyTool succeeds.
    EXPECT_EQ(t.Status(cmd::ReadFileList, {}), 1);
    EXPECT_EQ(t.Verify(VerifyKey(0), challenge), 0);
    EXPECT_EQ(t.Status(cmd::ReadFileList, {}), 0);
    // Every command frame received is recorded, including the ignored ReadFileList after
    // EndDownload and the one refused before verification.
    const std::vector<std::uint8_t> expected{cmd::SetBaud,      cmd::VerifyTool,  cmd::EndDownload,
                                             cmd::ReadFileList, cmd::SetBaud,     cmd::ReadFileList,
                                             cmd::VerifyTool,   cmd::ReadFileList};
    EXPECT_EQ(t.monitor.Commands(), expected);
}

TEST(MonitorSession, ATimedOutPartialFrameAndNoiseAreDropped) {
    Terminal t(Options(0));
    t.Session(0);
    // Half a frame, then the tool gives up and sends a new one a while later.
    EXPECT_EQ(t.Feed({0x02, 0x0A, 0x00}), Bytes{});
    // Two seconds of silence make the monitor drop the half frame, so the next frame is read from
    // its start.
    t.wire.nowUs += 2'000'000;
    EXPECT_EQ(t.Status(cmd::ReadFileList, {}), 0);
    // A frame with a wrong check byte gets no answer.
    Bytes bad = MakeFrame(cmd::ReadFileList, {});
    bad.back() ^= 1;
    // A frame whose check byte fails is dropped without an answer and does not disturb the frame
    // after it.
    EXPECT_EQ(t.Feed(bad), Bytes{});
    EXPECT_EQ(t.Status(cmd::ReadFileList, {}), 0);
}

TEST(MonitorSession, AToolWakingItAgainAtTheOldRateEndsTheSession) {
    Terminal t(Options(0));
    t.Session(0);
    ASSERT_EQ(t.wire.baud, 115200u);
    // The tool's "Q"s at 9600 reach a terminal at 115200 as noise.
    EXPECT_EQ(t.Feed({0x05, 0x05, 0x05, 0x05}), Bytes{});
    EXPECT_EQ(t.wire.baud, 9600u);
    EXPECT_EQ(t.Feed({0x51}), Bytes{0x52});
}

// Waits for the engine thread to apply a rate change it has queued; 10 s leaves room for a
// machine that stalls it.
bool TerminalReaches(const Engine& engine, std::uint32_t baud) {
    // Polls up to 2000 times at 5 ms intervals. The final comparison still reports success if the
    // rate arrives during the last wait.
    for (int i = 0; i < 2000 && engine.TerminalBaud() != baud; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return engine.TerminalBaud() == baud;
}

TEST(MonitorOverTheLine, SwitchesRateAndComesBackToTheWakeUpRate) {
    // The engine takes ownership, but the reference stays usable for checks while the engine
    // lives.
    auto owned = std::make_unique<MonitorPersonality>(Options(2, true));
    MonitorPersonality& monitor = *owned;
    Engine engine(std::move(owned), EngineOptions{});
    std::string error;
    ASSERT_TRUE(engine.Start(&error)) << error;
    test::ToolPort port(engine.PortPath(), 9600);

    port.Send({0x51});
    ASSERT_EQ(port.Receive(1, 1000), Bytes{0x52});
    port.Send(MakeFrame(cmd::SetBaud, U32(38400)));
    const Bytes reply = port.Receive(14, 1000);
    ASSERT_EQ(reply.size(), 14u);
    // Variant 2 with compression puts 0x43 where the status byte would be.
    EXPECT_EQ(reply[4], 0x43);
    std::array<std::uint8_t, 8> challenge{};
    std::copy(reply.begin() + 5, reply.begin() + 13, challenge.begin());
    // The tool changes its own rate only once the terminal has switched, so that its next frame is
    // read at the new rate.
    EXPECT_TRUE(TerminalReaches(engine, 38400));

    port.SetRate(38400);
    // The trailing byte 0x43 echoes the value from the SetBaud reply.
    port.Send(MakeFrame(cmd::VerifyTool, Cat({Encrypt(challenge, VerifyKey(2)), {0x43}})));
    EXPECT_EQ(port.Receive(6, 1000), MakeFrame(cmd::VerifyTool, {0}));

    port.Send(MakeFrame(cmd::EndDownload, {}));
    // EndDownload gets no reply; nothing arrives within 100 ms.
    EXPECT_EQ(port.Receive(1, 100), Bytes{});
    EXPECT_TRUE(TerminalReaches(engine, 9600));
    EXPECT_TRUE(monitor.EndDownloadSeen());
    port.SetRate(9600);
    port.Send({0x51});
    EXPECT_EQ(port.Receive(1, 1000), Bytes{0x52});

    // A tool that gave up on the session wakes the terminal again at 9600 while the terminal
    // still listens at the session rate: after a few garbled "Q"s it answers again.
    port.Send(MakeFrame(cmd::SetBaud, U32(19200)));
    ASSERT_EQ(port.Receive(14, 1000).size(), 14u);
    EXPECT_TRUE(TerminalReaches(engine, 19200));
    Bytes answer;
    int tries = 0;
    // The tool keeps sending Q at 9600 with 50 ms waits. The first ones reach a terminal at 19200
    // as noise, so more than one try is expected before the terminal falls back and answers.
    while (answer.empty() && tries < 100) {
        ++tries;
        port.Send({0x51});
        answer = port.Receive(1, 50);
    }
    EXPECT_EQ(answer, Bytes{0x52});
    EXPECT_GT(tries, 1);
    EXPECT_EQ(engine.TerminalBaud(), 9600u);
    engine.Stop();
}

}  // namespace
}  // namespace dorvanes::sim
