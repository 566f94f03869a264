/*
 * Tests the monitor download path against a scripted terminal on a LinkRig, by decoding the
 * request frames the tool sent. The fixture writes real files into a fresh temporary directory and
 * fixes local time so the stamps are predictable. By default it answers every unscripted request
 * with success, and tests queue replies with terminal.Reply to script refusals. In a request
 * frame, byte 1 is the command. A FileWrite frame carries progress at byte 4, the handle at 5, a
 * big-endian length at 6 and data from 8 up to one trailing byte. Refusal cases check both the
 * result code and that no request reached the terminal.
 */
#include "monitor/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/app_image.h"
#include "formats/bytes.h"
#include "formats/lzari.h"
#include "monitor/file_commands.h"
#include "support/link_rig.h"
#include "support/scripted_monitor.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::LinkRig;
using test::ScriptedMonitor;
using Bytes = std::vector<std::uint8_t>;

// The handle the default terminal returns from every FileOpen. Writes and seeks are checked to
// carry it.
constexpr std::uint8_t kHandle = 7;

// Overwrites bytes in place from `at`. std::copy does not grow b, so the caller must leave room
// for the text.
void PutText(Bytes& b, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Bytes that differ from block to block, so a misplaced block shows.
Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
    // A linear congruential sequence; bits 16 to 23 of each state become one byte, and the seed
    // picks the sequence.
    Bytes b(n);
    std::uint32_t x = seed;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// A headered program: "KOVAPP23", the load address digits, then `imageSize` image bytes whose
// first words point at the entry table and the information block.
Bytes Program(const std::string& digits, std::uint32_t load, std::uint32_t entryAt,
              std::uint32_t infoAt, std::size_t imageSize) {
    // The first 16 bytes are the 8-character "KOVAPP23" and the 8 load-address digits. The two
    // words after them are absolute addresses, load + entryAt and load + infoAt, written
    // big-endian. The digits and load are passed separately, so a test can make them disagree.
    Bytes b = Pattern(16 + imageSize, 9);
    PutText(b, 0, "KOVAPP23");
    PutText(b, 8, digits);
    WriteU32Be(load + entryAt, b.data() + 16);
    WriteU32Be(load + infoAt, b.data() + 20);
    return b;
}

// A structured image with K0, K1, K2 and the given trailer at its end.
Bytes Structured(std::uint32_t k0, std::uint32_t k1, std::uint32_t k2, std::size_t size,
                 std::string_view trailer) {
    // K0, K1 and K2 each go in as three little-endian bytes at offsets 0, 4 and 8; byte 3 of each
    // word stays from the pattern. The trailer text ends exactly at the file's end.
    Bytes b = Pattern(size, 5);
    for (int i = 0; i < 3; ++i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k0 >> (8 * i));
        b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(k1 >> (8 * i));
        b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(k2 >> (8 * i));
    }
    PutText(b, size - trailer.size(), trailer);
    return b;
}

Bytes Font(const std::string& header, std::size_t size) {
    // (i / 7) % 40 repeats every 280 bytes, so the data compresses. The first 16 bytes are zeroed
    // before the header is written, so a shorter header is followed by NUL bytes.
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i / 7) % 40);  // compressible, like a glyph table
    std::fill(b.begin(), b.begin() + 16, 0);
    PutText(b, 0, header);
    return b;
}

// One decoded FileWrite request: its progress byte and its data bytes.
struct Write {
    std::uint8_t progress;
    Bytes block;
};

class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dorvanes-dl-XXXXXX").string();
        // mkdtemp replaces the X's and creates the directory. ASSERT_NE ends SetUp if that fails,
        // so no test writes into an unknown place.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        rig.Open();
        // A willing terminal: whatever is not scripted is accepted.
        terminal.onRequest = [this](const Bytes& frame) {
            // A nonzero Pending() means the test queued a reply with terminal.Reply. The default
            // answers only when nothing is scripted, so scripted replies keep their order.
            if (terminal.Pending() != 0) return;
            if (frame[1] == monitor_cmd::FileOpen) {
                terminal.Reply(0, {0, kHandle});
            } else if (frame[1] == monitor_cmd::FileRead) {
                // As many zero bytes as asked: a whole, empty "SysPara".
                Bytes rest(frame.begin() + 5, frame.begin() + 7);
                // A FileRead asks for a big-endian count at bytes 5 to 6. The reply repeats those
                // two bytes followed by that many zeros.
                rest.resize(2 + ReadU16Be(frame.data() + 5), 0);
                terminal.Reply(0, rest);
            } else {
                terminal.Reply(0);
            }
        };
        // A fixed local time, so the stamp written into information blocks is always
        // "20240305140907".
        state.localTime = [] {
            std::tm t{};
            t.tm_year = 124;
            t.tm_mon = 2;
            t.tm_mday = 5;
            t.tm_hour = 14;
            t.tm_min = 9;
            t.tm_sec = 7;
            return t;
        };
    }
    void TearDown() override {
        // Uses the error_code overload, so a failed cleanup does not throw from TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string File(const std::string& name, const Bytes& content) {
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        // The temporary ofstream is flushed and closed at the end of the statement, before the
        // path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path.string();
    }
    std::string Missing() const { return (dir_ / "missing.bin").string(); }

    // Filters the recorded requests by the command byte at index 1, keeping their order.
    std::vector<Bytes> Requests(std::uint8_t command) const {
        std::vector<Bytes> out;
        for (const Bytes& r : terminal.requests)
            if (r[1] == command) out.push_back(r);
        return out;
    }
    std::vector<std::uint8_t> Commands() const {
        std::vector<std::uint8_t> out;
        for (const Bytes& r : terminal.requests)
            out.push_back(r[1]);
        return out;
    }
    // The writes of the file being downloaded: those before its FileSetLength ("SysPara" is
    // written after it).
    std::vector<Write> Writes() const {
        std::vector<Write> out;
        for (const Bytes& r : terminal.requests) {
            // Stops at the first FileSetLength, so the "SysPara" rewrite that follows is not
            // counted as part of the file.
            if (r[1] == monitor_cmd::FileSetLength) break;
            if (r[1] != monitor_cmd::FileWrite) continue;
            EXPECT_EQ(r[5], kHandle);
            // The length field must equal the frame size minus 9: eight bytes before the data and
            // one after it.
            EXPECT_EQ(ReadU16Be(r.data() + 6), r.size() - 9);
            out.push_back({r[4], Bytes(r.begin() + 8, r.end() - 1)});
        }
        return out;
    }
    // The data blocks sent, joined (a program's end marker excluded).
    Bytes Sent() const {
        Bytes all;
        for (const Write& w : Writes()) {
            // Skips the program end marker, so Sent() of a program equals its image alone.
            if (std::string(w.block.begin(), w.block.end()) == kAppCrcMarker) continue;
            all.insert(all.end(), w.block.begin(), w.block.end());
        }
        return all;
    }
    // Name, owner and type of the first FileOpen "W".
    struct Opened {
        std::string name;
        std::uint8_t owner, type;
    };
    // Mode is byte 4, the name is 17 bytes from byte 5 cut at the first NUL, owner is byte 22 and
    // type is byte 23. Only the first write-mode open counts, so reads of "SysPara" are skipped.
    Opened OpenedForWrite() const {
        for (const Bytes& r : Requests(monitor_cmd::FileOpen)) {
            if (r[4] != static_cast<std::uint8_t>(FileMode::Write)) continue;
            std::string name(r.begin() + 5, r.begin() + 22);
            name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
            return {name, r[22], r[23]};
        }
        ADD_FAILURE() << "no FileOpen W";
        return {};
    }
    std::uint32_t SetLength() const {
        const auto r = Requests(monitor_cmd::FileSetLength);
        EXPECT_EQ(r.size(), 1u);
        // The new length is the big-endian word at byte 5 of the single FileSetLength request.
        return r.empty() ? 0 : ReadU32Be(r[0].data() + 5);
    }

    fs::path dir_;
    // Members initialise in declaration order, and terminal and session take parts of rig, so rig
    // must stay declared first.
    LinkRig rig;
    ScriptedMonitor terminal{rig};
    MonitorSession session{rig.link, rig.context};
    DownloadState state;
};

// blockDivisor divides 8192-byte blocks: 16384 bytes go as two 8192-byte blocks at divisor 1, or
// eight 2048-byte blocks at divisor 4. Each block's progress byte is the share already sent before
// it, truncated, and the last block shows 100. For example, the fourth block starts at 6144 /
// 16384 = 37.5%, which shows as 37.
TEST_F(DownloadTest, ParameterFileBlocksAndProgressFollowTheBaudRate) {
    struct Case {
        std::uint8_t divisor;
        std::vector<std::uint8_t> progress;
    };
    const Case cases[] = {
        {1, {0, 100}},                          // 115200
        {4, {0, 12, 25, 37, 50, 62, 75, 100}},  // 9600
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.divisor});
        terminal.requests.clear();
        rig.host.progress.clear();
        state.blockDivisor = c.divisor;
        const Bytes content = Pattern(16384);
        const std::string path = File("cfg/param.dat", content);

        ASSERT_EQ(DownloadFile(session, state, path, 3, download_kind::DownloadedParameter),
                  result::Ok);
        const std::vector<Write> writes = Writes();
        ASSERT_EQ(writes.size(), c.progress.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].progress, c.progress[i]) << i;
            EXPECT_EQ(writes[i].block.size(), 8192u / c.divisor) << i;
        }
        EXPECT_EQ(Sent(), content);
        const Opened opened = OpenedForWrite();
        // The terminal name drops the directory and is uppercased. Owner 3 comes from the call,
        // and a downloaded parameter opens as type 6.
        EXPECT_EQ(opened.name, "PARAM.DAT");
        EXPECT_EQ(opened.owner, 3);
        EXPECT_EQ(opened.type, 6);
        EXPECT_EQ(SetLength(), 16384u);
        EXPECT_EQ(Commands().back(), monitor_cmd::FileClose);
        // The window sees 0 before the first block, then each block's percentage.
        std::vector<int> shown{0};
        shown.insert(shown.end(), c.progress.begin(), c.progress.end());
        EXPECT_EQ(rig.host.progress, shown);
        EXPECT_EQ(rig.host.Status(), "Downloading parameter<PARAM.DAT>[100%] ...");
    }
}

TEST_F(DownloadTest, ProgramIsStampedSentAndClosedWithTheMarker) {
    constexpr std::uint32_t kLoad = 0x00620000;
    const Bytes file = Program("00620000", kLoad, 0x100, 0x1000, 5000);
    const std::string path = File("app.bin", file);
    state.currentAppNumber = 5;

    // The 5000-byte image fits in one block. The 10-byte marker follows as its own write, so the
    // set length is 5010, and the file opens as "AppFile5" from currentAppNumber.
    ASSERT_EQ(DownloadFile(session, state, path, 255, download_kind::Application), result::Ok);
    const std::vector<Write> writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].block.size(), 5000u);
    EXPECT_EQ(writes[0].progress, 100);
    EXPECT_EQ(std::string(writes[1].block.begin(), writes[1].block.end()), "APP CRC OK");
    EXPECT_EQ(writes[1].progress, 100);
    EXPECT_EQ(SetLength(), 5010u);
    EXPECT_EQ(OpenedForWrite().name, "AppFile5");
    EXPECT_EQ(OpenedForWrite().type, 1);

    // Only the image goes; its information block carries the stamp, X0, X1 and the slot.
    Bytes expected(file.begin() + 16, file.end());
    // X0 and X1 are the first two words at the entry table, image offset 0x100. The information
    // block at 0x1000 gets the stamp at byte 160, X0 at 174, X1 at 178 and the slot number at 182.
    const std::uint8_t* table = expected.data() + 0x100;
    const std::uint32_t x0 = ReadU32Be(table), x1 = ReadU32Be(table + 4);
    std::uint8_t* info = expected.data() + 0x1000;
    PutText(expected, 0x1000 + 160, "20240305140907");
    WriteU32Be(x0, info + 174);
    WriteU32Be(x1, info + 178);
    info[182] = 5;
    EXPECT_EQ(writes[0].block, expected);

    // The registration records the slot, the name bytes at the start of the information block, the
    // load address, and X0 and X1 as the main and event addresses.
    EXPECT_EQ(state.registration.slot, 5);
    EXPECT_TRUE(std::equal(state.registration.appName.begin(), state.registration.appName.end(),
                           file.begin() + 16 + 0x1000));
    EXPECT_EQ(state.registration.loadAddress, kLoad);
    EXPECT_EQ(state.registration.mainAddress, x0);
    EXPECT_EQ(state.registration.eventAddress, x1);
}

// Any name containing ".env" in any case becomes "EnvFile". Otherwise the name after the last '/'
// or '\' is uppercased, and a dot in a directory does not count. A name over 16 characters keeps
// its last 16: the 26 letters become "KLMNOPQRSTUVWXYZ".
TEST_F(DownloadTest, ParameterTerminalNames) {
    struct Case {
        std::string path, name;
    };
    const Case cases[] = {
        {"C:\\keys\\shop\\Store.ENV", "EnvFile"},
        {"/data/x.env.bak", "EnvFile"},
        {"/data/abcdefghijklmnopqrstuvwxyz", "KLMNOPQRSTUVWXYZ"},
        {"C:\\folder.d\\param.dat", "PARAM.DAT"},
        {"exactly16chars.p", "EXACTLY16CHARS.P"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParameterFileTerminalName(c.path), c.name) << c.path;
}

// Every case must fail before the first request. An empty file counts as not found, as a missing
// one does. For the entry-table case, the digits give a load of 0x620000 but the entry word is
// 0x610000 + 0xFFFC = 0x61FFFC, below it. An 8-byte entry table at 4993 ends at 5001, one byte
// past the 5000-byte image. A 256-byte information block at 4745 also ends one byte past.
TEST_F(DownloadTest, RefusedPcFilesLeaveTheTerminalUntouched) {
    const Bytes good = Program("00620000", 0x00620000, 0x100, 0x1000, 5000);
    Bytes bigParam(kMaxDownloadFileSize + 1, 0x11);
    struct Case {
        const char* what;
        Bytes file;
        bool exists;
        std::uint8_t kind;
        ResultCode code;
    };
    const Case cases[] = {
        {"missing", {}, false, download_kind::Parameter, result::FileNotFound},
        {"empty", {}, true, download_kind::DownloadedParameter, result::FileNotFound},
        {"empty program", {}, true, download_kind::Application, result::FileNotFound},
        {"too large", bigParam, true, download_kind::Parameter, result::FileTypeError},
        {"unknown kind", good, true, 3, result::FileTypeError},
        {"program shorter than its first words", Bytes(good.begin(), good.begin() + 39), true,
         download_kind::Application, result::HeaderInconsistent},
        {"entry table below the load address",
         Program("00620000", 0x00610000, 0xFFFC, 0x11000, 5000), true, download_kind::Application,
         result::HeaderInconsistent},
        {"entry table past the end", Program("00620000", 0x00620000, 5000 - 7, 0x1000, 5000), true,
         download_kind::Manager, result::HeaderInconsistent},
        {"information block past the end", Program("00620000", 0x00620000, 0x100, 5000 - 255, 5000),
         true, download_kind::Application, result::HeaderInconsistent},
        {"information block far away", Program("00620000", 0x00620000, 0x100, 0x7FFFFFFF, 5000),
         true, download_kind::Application, result::HeaderInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.requests.clear();
        const std::string path = c.exists ? File("f.bin", c.file) : Missing();
        EXPECT_EQ(DownloadFile(session, state, path, 255, c.kind), c.code);
        EXPECT_TRUE(terminal.requests.empty());
    }
    // Where the block ends exactly at the image's end it is still inside.
    terminal.requests.clear();
    const std::string edge =
        File("edge.bin", Program("00620000", 0x00620000, 5000 - 8, 5000 - 256, 5000));
    // Entry table at 4992 and information block at 4744 both end exactly at 5000, so they are
    // accepted.
    EXPECT_EQ(DownloadFile(session, state, edge, 255, download_kind::Application), result::Ok);
}

// At divisor 4, 5000 bytes go in 2048-byte blocks. Block 1 is refused with 3, a seek to offset
// 2048 succeeds, and the block is sent again, up to three attempts. The third refusal ends the
// download and returns 3. The seek's byte 5 is 1, and every retry carries the same bytes.
TEST_F(DownloadTest, ABlockRefusedThreeTimesIsRetriedAtItsOffset) {
    state.blockDivisor = 4;
    const std::string path = File("p.dat", Pattern(5000));
    terminal.Reply(0, {0, kHandle});  // open
    terminal.Reply(0);                // block 0
    terminal.Reply(3);                // block 1, three refusals with seeks between
    terminal.Reply(0);
    terminal.Reply(3);
    terminal.Reply(0);
    terminal.Reply(3);

    // The return value is the terminal's last refusal code, not a code of the tool's own.
    EXPECT_EQ(DownloadFile(session, state, path, 1, download_kind::Parameter), 3);
    namespace mc = monitor_cmd;
    EXPECT_EQ(Commands(),
              (std::vector<std::uint8_t>{mc::FileOpen, mc::FileWrite, mc::FileWrite, mc::FileSeek,
                                         mc::FileWrite, mc::FileSeek, mc::FileWrite}));
    for (const Bytes& seek : Requests(mc::FileSeek)) {
        EXPECT_EQ(seek[4], kHandle);
        EXPECT_EQ(seek[5], 1);
        EXPECT_EQ(ReadU32Be(seek.data() + 6), 2048u);
    }
    const std::vector<Write> writes = Writes();
    EXPECT_EQ(writes[1].block, writes[3].block);
    EXPECT_EQ(writes[2].block, writes[3].block);
}

// Compressed blocks are made one ahead of the line; a refused block goes again as the same
// bytes, and every block is still its own part of the file, in order, with its own progress.
TEST_F(DownloadTest, CompressedBlocksAheadOfTheLineKeepTheirOrderAndRetries) {
    state.blockDivisor = 4;
    session.termCompress = true;
    // session.encoder points at this local encoder, which must outlive the DownloadFile call.
    LzariEncoder stationEncoder;
    session.encoder = &stationEncoder;
    Bytes content = Font("", 7000);  // compressible, and each block different
    // Each 2048-byte block gets its own first byte (0xF0, 0xF1, ...), so a repeated or swapped
    // block changes what is compared.
    for (std::size_t i = 0; i < content.size(); i += 2048)
        content[i] = static_cast<std::uint8_t>(0xF0 + i / 2048);
    const std::string path = File("p.dat", content);
    terminal.Reply(0, {0, kHandle});  // open
    terminal.Reply(0);                // block 0
    terminal.Reply(3);                // block 1 refused, then sought and sent again
    terminal.Reply(0);
    terminal.Reply(0);

    // After the scripted replies run out, blocks 2 and 3 are answered by the fixture's default
    // success.
    ASSERT_EQ(DownloadFile(session, state, path, 1, download_kind::Parameter), result::Ok);
    const std::vector<Write> writes = Writes();
    ASSERT_EQ(writes.size(), 5u);
    const std::size_t sentBlock[] = {0, 1, 1, 2, 3};
    // Progress is the raw share sent before each block: 2048 / 7000 gives 29 and 4096 / 7000 gives
    // 58. Compressed sizes do not count.
    const std::uint8_t progress[] = {0, 29, 29, 58, 100};
    for (std::size_t w = 0; w < writes.size(); ++w) {
        SCOPED_TRACE(w);
        const std::size_t at = sentBlock[w] * 2048;
        const Bytes raw(
            content.begin() + static_cast<std::ptrdiff_t>(at),
            content.begin() + static_cast<std::ptrdiff_t>(std::min(at + 2048, content.size())));
        // Each write must be its own raw slice compressed alone, and the last slice is 856 bytes.
        EXPECT_EQ(writes[w].block, LzariEncode(raw));
        EXPECT_EQ(writes[w].progress, progress[w]);
    }
    EXPECT_EQ(ReadU32Be(Requests(monitor_cmd::FileSeek).at(0).data() + 6), 2048u);
    // The set length is the raw file size, not the sum of compressed blocks.
    EXPECT_EQ(SetLength(), content.size());
}

TEST_F(DownloadTest, RetriedWriteSucceedsAndAFailedSeekEnds) {
    const std::string path = File("app.bin", Program("00620000", 0x00620000, 0x10, 0x20, 300));
    terminal.Reply(0, {0, kHandle});  // open
    terminal.Reply(0);                // image
    terminal.Reply(3);                // marker refused
    terminal.Reply(0);                // seek to the image's end
    terminal.Reply(0);                // marker again
    // The marker is refused, so the tool seeks to 300 (the end of the 300-byte image) and resends
    // it. The length becomes 300 + 10 = 310.
    ASSERT_EQ(DownloadFile(session, state, path, 255, download_kind::Application), result::Ok);
    const auto seeks = Requests(monitor_cmd::FileSeek);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(ReadU32Be(seeks[0].data() + 6), 300u);
    EXPECT_EQ(SetLength(), 310u);

    terminal.requests.clear();
    terminal.Reply(0, {0, kHandle});
    terminal.Reply(3);  // write refused
    terminal.Reply(5);  // seek refused
    // A refused seek after a refused write ends at once with the seek's code 5, so no second write
    // is made.
    EXPECT_EQ(DownloadFile(session, state, path, 255, download_kind::Application), 5);
    EXPECT_EQ(Requests(monitor_cmd::FileWrite).size(), 1u);
}

TEST_F(DownloadTest, StopBetweenBlocks) {
    state.blockDivisor = 4;
    const std::string path = File("p.dat", Pattern(8192));
    // The stop flag is set while the first block is being answered. That write still succeeds, but
    // the check between blocks ends the download before a second write or any FileSetLength.
    terminal.onRequest = [this](const Bytes& frame) {
        if (frame[1] == monitor_cmd::FileWrite) rig.context.stopRequested = 1;
        if (frame[1] == monitor_cmd::FileOpen) {
            terminal.Reply(0, {0, kHandle});
        } else {
            terminal.Reply(0);
        }
    };
    EXPECT_EQ(DownloadFile(session, state, path, 1, download_kind::Parameter), result::Stopped);
    EXPECT_EQ(Requests(monitor_cmd::FileWrite).size(), 1u);
    EXPECT_TRUE(Requests(monitor_cmd::FileSetLength).empty());
}

TEST_F(DownloadTest, TerminalRefusingTheOpenEndsBeforeAnyWrite) {
    const std::string path = File("p.dat", Pattern(100));
    terminal.Reply(3);
    // The open's refusal code is returned as the result, and nothing follows it.
    EXPECT_EQ(DownloadFile(session, state, path, 1, download_kind::Parameter), 3);
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{monitor_cmd::FileOpen});
}

// With termCompress on variant 3, the whole font is compressed as one stream. The wrapper starts
// with "KOV-COMPRESS-FON", holds the stream length as a big-endian word at 16, and the set length
// counts the wrapped size. On variant 4, each block is compressed on its own, each decodes to at
// most 8192 bytes, and the set length is the raw font size.
TEST_F(DownloadTest, FontCompressedWholeExceptOnVariantFour) {
    const Bytes font = Font(std::string("\x01\x02") + "FONT4.0", 30000);
    const std::string path = File("font.fon", font);
    session.termCompress = true;

    session.variant = 3;
    ASSERT_EQ(DownloadFontLibrary(session, state, path), result::Ok);
    const Bytes sent = Sent();
    ASSERT_GE(sent.size(), kCompressedFontHeaderSize);
    EXPECT_EQ(std::string(sent.begin(), sent.begin() + 16), "KOV-COMPRESS-FON");
    const auto stream = UnwrapCompressedFont(sent);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(ReadU32Be(sent.data() + 16), stream->size());
    EXPECT_EQ(LzariDecode(*stream), font);
    EXPECT_EQ(SetLength(), sent.size());
    EXPECT_EQ(OpenedForWrite().name, "FontLib");
    EXPECT_EQ(OpenedForWrite().type, 2);

    terminal.requests.clear();
    session.variant = 4;
    ASSERT_EQ(DownloadFontLibrary(session, state, path), result::Ok);
    Bytes joined;
    for (const Write& w : Writes()) {
        const auto block = LzariDecode(w.block);
        ASSERT_TRUE(block.has_value());
        EXPECT_LE(block->size(), 8192u);
        joined.insert(joined.end(), block->begin(), block->end());
    }
    EXPECT_EQ(joined, font);
    EXPECT_EQ(SetLength(), font.size());
}

// Font headers are judged before the first request. "KOV-FONT" is refused on variant 0, as are an
// unknown version and "FONT4.0" not followed by a NUL. A 336-byte file is too short for its header
// and gives FileFormatError.
TEST_F(DownloadTest, FontHeaderIsJudgedBeforeTheTerminalIsTouched) {
    struct Case {
        const char* what;
        Bytes file;
        int variant;
        ResultCode code;
    };
    const Case cases[] = {
        {"KOV-FONT on variant 0", Font("KOV-FONT", 400), 0, result::FileTypeError},
        {"unknown header",
         Font("\x01\x02"
              "FONT5.0",
              400),
         1, result::FileTypeError},
        {"text not terminated",
         Font("\x01\x02"
              "FONT4.0X",
              400),
         1, result::FileTypeError},
        {"shorter than a header",
         Font("\x01\x02"
              "FONT4.0",
              336),
         1, result::FileFormatError},
        {"missing", {}, 1, result::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.requests.clear();
        session.variant = c.variant;
        const std::string path = c.file.empty() ? Missing() : File("f.fon", c.file);
        EXPECT_EQ(DownloadFontLibrary(session, state, path), c.code);
        EXPECT_TRUE(terminal.requests.empty());
    }

    // The std::string(..., 9) constructor keeps the two leading NULs; the literal alone would make
    // an empty string.
    const std::pair<std::string, int> accepted[] = {
        {"KOV-FONT", 1}, {"KOV-FONT", 5}, {std::string("\0\0FONTQ23", 9), 0}};
    for (const auto& [header, variant] : accepted) {
        SCOPED_TRACE(variant);
        terminal.requests.clear();
        session.variant = variant;
        const Bytes font = Font(header, 400);
        ASSERT_EQ(DownloadFontLibrary(session, state, File("ok.fon", font)), result::Ok);
        EXPECT_EQ(Sent(), font);  // no compression asked for
        EXPECT_EQ(rig.host.Status(), "Updating System Parameter...");
        // "SysPara" rewritten with the font entry.
        EXPECT_EQ(Requests(monitor_cmd::FileOpen).size(), 3u);
    }
}

// The kind comes from the header digits and the variant. On variant 0, 00701234 loads as the
// manager. On variant 1, 00700000 is the manager, while 00701234 and 00608000 are applications. A
// manager goes to "AppFile0" and resets currentAppNumber to 0, and an application keeps slot 4.
TEST_F(DownloadTest, LoadAddressChoosesManagerOrApplication) {
    struct Case {
        int variant;
        std::string digits;
        std::uint8_t kind;
        std::string status;
    };
    const Case cases[] = {
        {0, "00701234", 0, "Loading MANAGER..."},
        {1, "00701234", 1, "Loading APPLICATION..."},
        {1, "00700000", 0, "Loading MANAGER..."},
        {1, "00608000", 1, "Loading APPLICATION..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits + " on " + std::to_string(c.variant));
        terminal.requests.clear();
        rig.host.statuses.clear();
        session.variant = c.variant;
        state.currentAppNumber = 4;
        std::array<std::uint8_t, 4> a{};
        // Eight digits decode to four bytes, so ReadU32Be gives the same load that is written into
        // the header words.
        HexToBytes(c.digits, a);
        const std::string path =
            File("p.bin", Program(c.digits, ReadU32Be(a.data()), 0x40, 0x200, 1000));

        ASSERT_EQ(DownloadProgram(session, state, path), result::Ok);
        EXPECT_EQ(rig.host.statuses.front(), c.status);
        EXPECT_EQ(OpenedForWrite().type, c.kind);
        EXPECT_EQ(OpenedForWrite().name, c.kind == 0 ? "AppFile0" : "AppFile4");
        EXPECT_EQ(state.currentAppNumber, c.kind == 0 ? 0 : 4);
        EXPECT_EQ(state.registration.slot, state.currentAppNumber);
        EXPECT_EQ(rig.host.Status(), "Updating System Parameter...");
        // The program, then "SysPara" read and written back.
        const auto opens = Requests(monitor_cmd::FileOpen);
        ASSERT_EQ(opens.size(), 3u);
        // The second open is the "SysPara" read, whose name starts at byte 5.
        EXPECT_EQ(std::string(opens[1].begin() + 5, opens[1].begin() + 12), "SysPara");
    }
}

TEST_F(DownloadTest, RefusedLoadAddressesSendNothing) {
    struct Case {
        int variant;
        std::string digits;
    };
    // Each of these variant and address pairs must give FileTypeError before any request.
    const Case cases[] = {{0, "00800000"}, {1, "00900000"}, {0, "00610000"}, {1, "00600000"},
                          {0, "00608000"}, {0, "0080000A"}, {1, "F0000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        terminal.requests.clear();
        session.variant = c.variant;
        const std::string path = File("p.bin", Program(c.digits, 0, 0x40, 0x200, 1000));
        EXPECT_EQ(DownloadProgram(session, state, path), result::FileTypeError);
        EXPECT_TRUE(terminal.requests.empty());
    }
    session.variant = 0;
    // Fifteen bytes are shorter than the 16-byte header, which gives FileFormatError rather than a
    // type error.
    EXPECT_EQ(DownloadProgram(session, state, File("s.bin", Bytes(15, '0'))),
              result::FileFormatError);
    EXPECT_EQ(DownloadProgram(session, state, Missing()), result::FileNotFound);
    EXPECT_TRUE(terminal.requests.empty());
}

// The K values count 4-byte words. The information block sits at K2 * 4 + 16 = 416, and gets the
// stamp at +160, K0 * 4 + 8 at +176, K1 * 4 + 12 at +180 and the slot at +184. The whole file is
// sent unchanged apart from these fields, with a 10-byte marker after it (2010). The trailer sets
// the kind out-parameter: "KOV-Q35-SAPP" gives 1 and "zzQ23SA-MAPP" gives 0.
TEST_F(DownloadTest, StructuredProgramFieldsAndKind) {
    constexpr std::uint32_t k0 = 0x012345, k1 = 0x000102, k2 = 100;
    const Bytes file = Structured(k0, k1, k2, 2000, "KOV-Q35-SAPP");
    const std::string path = File("app.bin", file);
    state.currentAppNumber = 2;
    std::uint8_t kind = 9;

    ASSERT_EQ(DownloadStructuredProgram(session, state, path, 255, kind), result::Ok);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(OpenedForWrite().name, "AppFile2");
    EXPECT_EQ(OpenedForWrite().type, 1);
    EXPECT_EQ(SetLength(), 2010u);

    Bytes expected = file;
    const std::size_t info = k2 * 4 + 16;
    PutText(expected, info + 160, "20240305140907");
    WriteU32Be(k0 * 4 + 8, expected.data() + info + 176);
    WriteU32Be(k1 * 4 + 12, expected.data() + info + 180);
    expected[info + 184] = 2;
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(state.registration.loadAddress, 0u);
    EXPECT_EQ(state.registration.mainAddress, k0 * 4 + 8);
    EXPECT_EQ(state.registration.eventAddress, k1 * 4 + 12);

    terminal.requests.clear();
    const std::string manager = File("m.bin", Structured(1, 2, 3, 400, "zzQ23SA-MAPP"));
    ASSERT_EQ(DownloadStructuredProgram(session, state, manager, 255, kind), result::Ok);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(OpenedForWrite().type, 0);
}

TEST_F(DownloadTest, StructuredProgramRefusals) {
    struct Case {
        const char* what;
        Bytes file;
        ResultCode code;
    };
    // With K2 = (1048576 - 16) / 4 + 1, the block starts at 1048580, past 1 MiB, which gives a
    // type error. With K2 = 33, the 256-byte block starts at 148 and ends at 404, past the
    // 400-byte file.
    const Case cases[] = {
        {"block beyond 1 MiB", Structured(0, 0, (1048576 - 16) / 4 + 1, 400, "KOV-Q35-MAPP"),
         result::FileTypeError},
        {"block past the file", Structured(0, 0, (400 - 256 - 16) / 4 + 1, 400, "KOV-Q35-MAPP"),
         result::HeaderInconsistent},
        {"no trailer", Structured(0, 0, 1, 400, "KOV-Q35-MONI"), result::HeaderInconsistent},
        {"empty", {}, result::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.requests.clear();
        std::uint8_t kind = 0;
        EXPECT_EQ(DownloadStructuredProgram(session, state, File("s.bin", c.file), 255, kind),
                  c.code);
        EXPECT_TRUE(terminal.requests.empty());
    }
}

// A file-list entry as the terminal sends it.
Bytes Entry(std::uint8_t owner, std::uint8_t type, const std::string& name) {
    // A 24-byte list entry: owner at byte 1, type at 2, and a NUL-padded name from 3.
    Bytes e(24, 0);
    e[1] = owner;
    e[2] = type;
    PutText(e, 3, name);
    return e;
}

TEST_F(DownloadTest, ParameterFilesReplaceTheApplicationsOwnCopies) {
    const std::string a = File("dir/shop.dat", Pattern(100));
    const std::string b = File("dir/Other.ENV", Pattern(50));
    // The list reply starts with the entry count, 4, followed by the entries.
    Bytes list{4};
    for (const Bytes& e : {Entry(3, 6, "Shop.Dat"), Entry(4, 6, "SHOP.DAT"),
                           Entry(3, 4, "SHOP.DAT"), Entry(3, 6, "envfile")})
        list.insert(list.end(), e.begin(), e.end());
    terminal.Reply(0, list);

    ASSERT_EQ(DownloadParameterFiles(session, state, {a, b}, 3), result::Ok);
    const auto deletes = Requests(monitor_cmd::FileDelete);
    // Deleted are the owner-3, type-6 entries whose names match a file's terminal name apart from
    // case. The owner-4 and type-4 "SHOP.DAT" entries stay, and each delete uses the name as the
    // terminal listed it.
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(std::string(deletes[0].begin() + 4, deletes[0].begin() + 12), "Shop.Dat");
    EXPECT_EQ(deletes[0][21], 3);
    EXPECT_EQ(std::string(deletes[1].begin() + 4, deletes[1].begin() + 11), "envfile");
    const auto opens = Requests(monitor_cmd::FileOpen);
    ASSERT_EQ(opens.size(), 2u);
    // The "s" suffix keeps the NUL in the compared string, which proves the name is terminated
    // right after its text.
    EXPECT_EQ(std::string(opens[0].begin() + 5, opens[0].begin() + 14), "SHOP.DAT\0"s);
    EXPECT_EQ(std::string(opens[1].begin() + 5, opens[1].begin() + 13), "EnvFile\0"s);
    EXPECT_EQ(opens[1][22], 3);
    EXPECT_EQ(opens[1][23], 6);
    EXPECT_EQ(rig.host.statuses.front(), "Reading application data...");
}

TEST_F(DownloadTest, AMissingParameterFileCostsTheTerminalNothing) {
    const std::string a = File("shop.dat", Pattern(100));
    // The missing second file is found before the first one is sent, so the terminal gets no
    // request at all.
    EXPECT_EQ(DownloadParameterFiles(session, state, {a, Missing()}, 3), result::FileNotFound);
    EXPECT_TRUE(terminal.requests.empty());
}

// Files that would land on one terminal file: the second would replace the first unseen.
TEST_F(DownloadTest, TwoFilesForOneTerminalNameCostTheTerminalNothing) {
    const std::string shop = File("shop.env", Pattern(10));
    const std::string tables = File("dir/Tables.ENV", Pattern(20));
    const std::string north = File("north-merchant-table.dat", Pattern(30));
    const std::string south = File("south-merchant-table.dat", Pattern(40));
    const std::string other = File("other.dat", Pattern(50));
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::pair<std::size_t, std::size_t>> clash;
    };
    const Case cases[] = {
        {{shop, other, tables}, std::pair<std::size_t, std::size_t>{0, 2}},
        {{other, north, south}, std::pair<std::size_t, std::size_t>{1, 2}},
        {{shop, north, other}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindTerminalNameClash(c.paths), c.clash);
        if (!c.clash) continue;
        EXPECT_EQ(DownloadParameterFiles(session, state, c.paths, 3), result::FileTypeError);
        EXPECT_TRUE(terminal.requests.empty());
    }
}

}  // namespace
}  // namespace dorvanes
