// dorvanes-cli run as a process: exit status, the last stdout line, and what it reports, on
// files written here byte by byte rather than by the tool itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/key_file.h"
#include "support/run_process.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

using dorvanes::test::LastLine;
using dorvanes::test::RunResult;

// Runs the CLI with `args` (in `cwd` when given); a run that hangs is killed and fails.
RunResult RunCli(const std::vector<std::string>& args, const std::string& cwd = {}) {
    // Sixty seconds is far above any run here; the tests that care about speed also time each run
    // themselves, with much tighter bounds of ten seconds and one second.
    dorvanes::test::RunOptions options;
    options.cwd = cwd;
    options.killAfterMs = 60000;
    // DORVANES_CLI names the program under test; it and DORVANES_EXAMPLES_DIR are macros that are
    // not defined in this file.
    return dorvanes::test::RunProgram(DORVANES_CLI, args, options);
}

// The whole of stdout as one JSON document, as `jq` reads it: any text after it fails the test.
nlohmann::json Document(const RunResult& r) {
    try {
        // parse reads the entire string and throws parse_error on anything but whitespace after
        // the first value, so a second document or a stray log line on stdout fails here.
        return nlohmann::json::parse(r.out);
    } catch (const nlohmann::json::parse_error& e) {
        // The failure is nonfatal and an empty object is returned, so the caller's lookups find
        // nothing, the comparisons fail, and the remaining checks still run.
        ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << r.out;
        return nlohmann::json::object();
    }
}

// The value of a report line "Label:   value", or nullopt when there is no such line.
std::optional<std::string> FieldOf(const std::string& out, const std::string& label) {
    // Scans stdout one line at a time and returns the first line that starts with the label. The
    // label must match at column 0, so "COM1 " with its trailing blank does not match a "COM10"
    // line.
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        // A last line with no newline still counts; then end equals size, and the loop stops after
        // this pass.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        // rfind with position 0 can only match at the start, which makes this a prefix test.
        if (line.rfind(label, 0) == 0) {
            std::string value = line.substr(label.size());
            // Only leading blanks are stripped, so trailing blanks stay. For "App. Name:   Test
            // App" the value becomes "Test App". A value of nothing but blanks makes
            // find_first_not_of return npos, and erase(0, npos) leaves "", as AppFiles[2] expects.
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// Writes v big-endian, most significant byte first. For 0x00620008 the bytes are 00 62 00 08. The
// caller must ensure off + 4 <= b.size().
void PutBe32(Bytes& b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Two upper-case hex digits per byte. t holds the two digits and snprintf's terminating NUL.
std::string Hex(const Bytes& bytes) {
    std::string s;
    char t[3];
    for (auto b : bytes) {
        std::snprintf(t, sizeof t, "%02X", b);
        s += t;
    }
    return s;
}

// One S-record with its count and check byte, and a CR LF line end.
std::string SRec(int type, std::uint32_t address, const Bytes& data) {
    // The address width follows the record type: 0, 1 and 9 take 2 bytes; 2 and 8 take 3; any
    // other type (3 and 7 here) takes 4.
    const int addrBytes = (type <= 1 || type == 9) ? 2 : (type == 2 || type == 8) ? 3 : 4;
    // The count byte covers the address, the data and the check byte, so SRec(1, 0x1000, 16 bytes)
    // counts 2 + 16 + 1 = 19 = 0x13. It fits in one byte only while the total stays at 255 or
    // below, and DwnText's 32-byte chunks keep it well under that.
    Bytes body{static_cast<std::uint8_t>(addrBytes + data.size() + 1)};
    for (int i = addrBytes - 1; i >= 0; --i)
        body.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    // The check byte is the ones' complement of the low byte of the sum of count, address and
    // data. For SRec(9, 0, {}) the body is 03 00 00, the sum is 3, and ~3 & 0xFF = 0xFC, giving
    // "S9030000FC", the same text the LF-only case below writes by hand.
    unsigned sum = 0;
    for (auto b : body)
        sum += b;
    body.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
    // The CR LF ending matters: the convert case whose records end in a bare LF expects a refusal.
    return "S" + std::to_string(type) + Hex(body) + "\r\n";
}

// Defaults that the info tests read back from the report. eventAddr equals 0x00620000 + 0x114, the
// same value ImageBody puts in its entry table at that load address, and the 14-digit loadTime is
// expected back with slashes and colons inserted.
struct AppFields {
    std::string name = "Test App                        ";  // space-padded, as authors do
    std::string id = "TEST-0042";
    std::string version = "2.3.4";
    std::string provider = "Bench Tests";
    std::string descriptor = "Payment demo";
    std::string loadTime = "20240131235959";
    std::array<std::uint8_t, 4> mainAddr{0x0A, 0x0B, 0x0C, 0x0D};
    std::array<std::uint8_t, 4> eventAddr{0x00, 0x62, 0x01, 0x14};
    std::uint8_t appNum = 3;
};

// Builds a 256-byte, zero-filled information block. It has fixed-width text at offsets 0 (name,
// 32), 32 (id, 16), 48 (version, 16), 64 (provider, 32), 96 (descriptor, 64) and 160 (load time,
// 14), then the main and event addresses at 174 and 178 and the app number at 182.
Bytes InfoBlock(const AppFields& f) {
    Bytes b(256, 0);
    // Copies at most width bytes, so longer text is cut and shorter text is followed by the
    // block's zeros. The default name is exactly 32 bytes, so it has no zero at all.
    auto put = [&b](std::size_t off, std::size_t width, const std::string& s) {
        std::copy_n(s.begin(), std::min(width, s.size()), b.begin() + static_cast<long>(off));
    };
    put(0, 32, f.name);
    put(32, 16, f.id);
    put(48, 16, f.version);
    put(64, 32, f.provider);
    put(96, 64, f.descriptor);
    put(160, 14, f.loadTime);
    std::copy(f.mainAddr.begin(), f.mainAddr.end(), b.begin() + 174);
    std::copy(f.eventAddr.begin(), f.eventAddr.end(), b.begin() + 178);
    b[182] = f.appNum;
    return b;
}

// Image bytes as loaded at `load`: entry table at image offset 8, information block at 16,
// then `codeBytes` of filler.
Bytes ImageBody(std::uint32_t load, const Bytes& info, std::size_t codeBytes) {
    // The image is 16 bytes of pointers and entries, then the 256-byte block, then codeBytes of
    // filler. With codeBytes = 1000 that is 1272 bytes.
    Bytes img(16 + info.size() + codeBytes, 0);
    // The first two words are absolute addresses of the entry table (image offset 8) and of the
    // information block (image offset 16). The refusal tests overwrite the second word to move the
    // block.
    PutBe32(img, 0, load + 8);
    PutBe32(img, 4, load + 16);
    // 0x110 = 16 + 256 is the first byte after the information block, where the filler begins, and
    // 0x114 is four bytes further.
    PutBe32(img, 8, load + 0x110);
    PutBe32(img, 12, load + 0x114);
    std::copy(info.begin(), info.end(), img.begin() + 16);
    // The filler is i * 7 cut to a byte, a varied pattern. It has no run long enough to look like
    // part of a header or trailer.
    for (std::size_t i = 16 + info.size(); i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>(i * 7);
    return img;
}

// The file is the eight-byte magic, then the load address as eight upper-case hex digits
// (0x00620000 becomes "00620000"), then the image. Image offset k therefore lies at file offset 16
// + k.
Bytes HeaderedBin(std::uint32_t load, const Bytes& body) {
    // This holds eight digits plus snprintf's NUL; only the eight digits are inserted.
    char addr[9];
    std::snprintf(addr, sizeof addr, "%08X", load);
    Bytes b;
    b.reserve(16 + body.size());
    b.assign({'K', 'O', 'V', 'A', 'P', 'P', '2', '3'});
    b.insert(b.end(), addr, addr + 8);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Produces an S0 header carrying "test", one S3 record per 32-byte chunk at load + offset, and an
// S7 end record that carries load. A 1272-byte body gives 39 full records and a final one of 1272
// - 1248 = 24 bytes.
std::string DwnText(std::uint32_t load, const Bytes& body) {
    std::string text = SRec(0, 0, Bytes{'t', 'e', 's', 't'});
    for (std::size_t off = 0; off < body.size(); off += 32) {
        Bytes chunk(body.begin() + static_cast<long>(off),
                    body.begin() + static_cast<long>(std::min(body.size(), off + 32)));
        text += SRec(3, load + static_cast<std::uint32_t>(off), chunk);
    }
    return text + SRec(7, load, {});
}

// A trailed image whose bytes 8-10 put the information block at 16 + 4 * 16 = 80.
Bytes TrailedImage(const std::string& trailer, const Bytes& info) {
    // Lays out 80 zero bytes, then the 256-byte block at offset 80, then 64 bytes of 0x5A, then
    // the trailer text last. A 12-character trailer makes the file 412 bytes.
    Bytes b(80, 0);
    // 0x10 is 16, and 16 + 4 * 16 gives the block offset of 80 stated above; the byte at 11 is
    // left as written.
    b[8] = 0x10;
    b[11] = 0xEA;
    b.insert(b.end(), info.begin(), info.end());
    b.insert(b.end(), 64, 0x5A);
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
}

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

class CliTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in the string's own buffer and creates the directory, so each
    // test gets a fresh, empty dir_. A failed ASSERT here stops the test before its body runs.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dorvanes-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // The error_code overload does not throw, so a cleanup failure never turns a passing test into
    // an error.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Only forms the name and creates nothing, which is why the missing-file cases use it.
    std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

    // The file is truncated on open, so loops that reuse one name, such as "trailed.bin", always
    // test the newest bytes.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        std::string p = Path(name);
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    std::string Write(const std::string& name, const std::string& text) const {
        return Write(name, ToBytes(text));
    }

    // Returns the whole file. A file that cannot be opened yields an empty vector, because the
    // iterator starts at end-of-stream.
    static Bytes Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    // The per-test directory that holds every file a test writes; one test counts its entries.
    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// info

TEST_F(CliTest, InfoDescribesHeaderedImagesGivenAsBinOrDwn) {
    // The same load address is used in every headered image in this file.
    const std::uint32_t load = 0x00620000;
    // The body is 16 + 256 + 1000 = 1272 bytes. The .bin adds 16 header bytes; the S-record text
    // is much longer.
    const Bytes body = ImageBody(load, InfoBlock(AppFields{}), 1000);
    const Bytes bin = HeaderedBin(load, body);
    struct Case {
        std::string name;
        std::string content;
    };
    // The upper-case name checks that a ".DWN" is taken as S-record text just as ".dwn" is.
    const Case cases[] = {
        {"app.bin", std::string(bin.begin(), bin.end())},
        {"app.dwn", DwnText(load, body)},
        {"UPPER.DWN", DwnText(load, body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write(c.name, c.content);
        RunResult r = RunCli({"info", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        // The File line repeats the path exactly as it was passed.
        EXPECT_EQ(FieldOf(r.out, "File:"), path);
        EXPECT_EQ(FieldOf(r.out, "Kind:"), "KindHeadered");
        EXPECT_EQ(FieldOf(r.out, "Load Address:"), "00620000");
        // The block holds the name padded with blanks to 32 bytes, yet the report shows it without
        // them.
        EXPECT_EQ(FieldOf(r.out, "App. Name:"), "Test App");
        EXPECT_EQ(FieldOf(r.out, "App. ID:"), "TEST-0042");
        EXPECT_EQ(FieldOf(r.out, "Version:"), "2.3.4");
        EXPECT_EQ(FieldOf(r.out, "Provider:"), "Bench Tests");
        EXPECT_EQ(FieldOf(r.out, "Descriptor:"), "Payment demo");
        EXPECT_EQ(FieldOf(r.out, "Load Time:"), "2024/01/31 23:59:59");
        EXPECT_EQ(FieldOf(r.out, "Main Addr:"), "0A0B0C0D");
        EXPECT_EQ(FieldOf(r.out, "Event Addr:"), "00620114");
        EXPECT_EQ(FieldOf(r.out, "App. Num:"), "3");
        // The size is printed with thousands separators. The .bin is 1288 bytes, shown as "1,288",
        // and every case here is at least 1000 bytes, so a comma must appear. Removing the commas
        // must leave the exact byte count of what was written.
        auto size = FieldOf(r.out, "File Size:");
        ASSERT_TRUE(size);
        EXPECT_NE(size->find(','), std::string::npos) << *size;
        size->erase(std::remove(size->begin(), size->end(), ','), size->end());
        EXPECT_EQ(*size, std::to_string(c.content.size()));
    }
    // Describing a ".dwn" converts it in memory only: no file appears beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 3);
}

// A short name leaves the rest of its 32 bytes zero, which the report must end at.
TEST_F(CliTest, InfoRecognisesEveryTrailerKind) {
    AppFields f;
    f.name = "Trailed";
    f.appNum = 7;
    const Bytes info = InfoBlock(f);
    struct Case {
        std::string trailer;
        std::string kind;
    };
    // The Q23SA trailers differ only in their first two bytes, so only the last ten bytes decide
    // the kind here. The Q28 sub-application trailer is expected to report the Q35 sub kind.
    const Case cases[] = {
        {std::string("\x01\x02", 2) + "Q23SA-MAPP", "KindQ23saMain"},
        {"xxQ23SA-SAPP", "KindQ23saSub"},
        {"KOV-Q35-MAPP", "KindQ35Main"},
        {"KOV-Q28-SAPP", "KindQ35Sub"},
        {"KOV-Q35-MONI", "KindQ35Monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Each pass overwrites the same file; Write truncates it first.
        std::string path = Write("trailed.bin", TrailedImage(c.trailer, info));
        RunResult r = RunCli({"info", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        EXPECT_EQ(FieldOf(r.out, "Kind:"), c.kind);
        // A trailed image carries no header address, so the load address is reported as zeros.
        EXPECT_EQ(FieldOf(r.out, "Load Address:"), "00000000");
        EXPECT_EQ(FieldOf(r.out, "App. Name:"), "Trailed");
        EXPECT_EQ(FieldOf(r.out, "App. Num:"), "7");
    }
}

TEST_F(CliTest, InfoRefusesBadFilesWithTheirCodes) {
    const std::uint32_t load = 0x00620000;
    // A valid headered file of 16 + 16 + 256 + 64 = 352 bytes. The faulty copies below change only
    // the information-block pointer.
    const Bytes good = HeaderedBin(load, ImageBody(load, InfoBlock(AppFields{}), 64));
    Bytes outside = good;
    // File offset 20 is image offset 4, the word that gives the information block's address.
    PutBe32(outside, 20, load + 0x10000);  // information block far past the end
    Bytes below = good;
    PutBe32(below, 20, load - 0x20);  // before the file's start
    Bytes shortTail = good;
    // Here the image is 352 - 16 = 336 bytes. Pointing at load + 236 leaves only 100 bytes of
    // block before the end, where 256 are needed.
    PutBe32(shortTail, 20, load + static_cast<std::uint32_t>(good.size()) - 16 - 100);
    // The second data record ends after its address and a few data digits.
    const std::string cut = SRec(0, 0, {}) + SRec(3, load, Bytes(32, 0x41)) +
                            SRec(3, load + 32, Bytes(32, 0x42)).substr(0, 20);
    // These two 16-byte records convert to just 32 bytes, far short of a 256-byte information
    // block.
    const std::string twoRecords = SRec(0, 0, {}) + SRec(1, 0x1000, Bytes(16, 0x11)) +
                                   SRec(1, 0x2000, Bytes(16, 0x22)) + SRec(9, 0, {});

    struct Case {
        std::string label;
        std::string name;
        std::optional<Bytes> content;  // nullopt: the file does not exist
        int status;
        std::string lastLine;
        std::string errHas;
    };
    // Each row pairs an exit status with the last stdout line and a piece of stderr. S-record text
    // that will not parse exits 33, with "File Type Error!" on stdout and "File Format Error!" on
    // stderr. A valid image under a name not ending in ".bin" is refused, and stderr names the
    // file.
    const Case cases[] = {
        {"missing", "missing.bin", std::nullopt, 2, "File does not exist!", "could not be opened"},
        {"missing dwn", "missing.dwn", std::nullopt, 2, "File does not exist!",
         "could not be opened"},
        {"cut-short S-records", "cut.dwn", ToBytes(cut), 33, "File Type Error!",
         "File Format Error!"},
        {"two short records", "two.dwn", ToBytes(twoRecords), 31, "File Format Error!",
         "information block"},
        {"no data records", "empty.dwn", ToBytes(SRec(0, 0, {}) + SRec(9, 0, {})), 31,
         "File Format Error!", "information block"},
        {"unknown image", "raw.bin", Bytes(600, 0x4E), 24, "File Format Error!",
         "no header or trailer"},
        {"header points outside", "outside.bin", outside, 31, "File Format Error!",
         "information block"},
        {"header points before", "below.bin", below, 31, "File Format Error!", "information block"},
        {"block cut by end of file", "tail.bin", shortTail, 31, "File Format Error!",
         "information block"},
        {"not a .bin name", "image.img", good, 31, "File Format Error!", "image.img"},
        {"shorter than 16 bytes", "tiny.bin", Bytes(10, 0), 31, "File Format Error!", "tiny.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows with no content get only a path, so the file really does not exist.
        std::string path = c.content ? Write(c.name, *c.content) : Path(c.name);
        RunResult r = RunCli({"info", path});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(LastLine(r.out), c.lastLine);
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // A refused file must print none of the application fields.
        EXPECT_FALSE(FieldOf(r.out, "App. Name:"));
    }
}

// The name carries an escape byte and a byte that is not valid UTF-8. Both must appear as a
// backslash, x, and two upper-case hex digits, and no raw escape byte may reach stdout.
TEST_F(CliTest, InfoEscapesControlBytesFromTheFile) {
    const std::uint32_t load = 0x00620000;
    AppFields f;
    f.name = "Evil\x1b[2J\xff";
    const std::string path =
        Write("evil.bin", HeaderedBin(load, ImageBody(load, InfoBlock(f), 16)));

    RunResult text = RunCli({"info", path});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(FieldOf(text.out, "App. Name:"), "Evil\\x1B[2J\\xFF");
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

    // A byte that is not UTF-8 must not break the JSON document.
    RunResult json = RunCli({"--json", "info", path});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = Document(json);
    EXPECT_EQ(doc["message"], "Download Ok !");
    // In JSON the same escaped text appears; in the C++ literal the doubled backslash stands for
    // one real backslash in the string.
    EXPECT_EQ(doc["app_name"], "Evil\\x1B[2J\\xFF");
}

TEST_F(CliTest, InfoJsonCarriesTheFieldsAndTheResult) {
    const std::uint32_t load = 0x00620000;
    const Bytes bin = HeaderedBin(load, ImageBody(load, InfoBlock(AppFields{}), 100));
    const std::string path = Write("app.bin", bin);
    // Here --json comes after the command's arguments; the next run puts it first, so both places
    // are covered.
    RunResult r = RunCli({"info", path, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = Document(r);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["message"], "Download Ok !");
    EXPECT_EQ(doc["kind"], "KindHeadered");
    EXPECT_EQ(doc["load_address"], "00620000");
    EXPECT_EQ(doc["app_name"], "Test App");
    EXPECT_EQ(doc["version"], "2.3.4");
    EXPECT_EQ(doc["load_time"], "2024/01/31 23:59:59");
    EXPECT_EQ(doc["main_addr"], "0A0B0C0D");
    EXPECT_EQ(doc["app_num"], 3);
    // The file size is a JSON number equal to the bytes written: 16 + 16 + 256 + 100 = 388.
    EXPECT_EQ(doc["file_size"], bin.size());

    // Failures also print one document, and its result equals the exit status.
    RunResult missing = RunCli({"--json", "info", Path("none.bin")});
    EXPECT_EQ(missing.status, 2);
    auto err = Document(missing);
    EXPECT_EQ(err["result"], 2);
    EXPECT_EQ(err["message"], "File does not exist!");
}

// Uses plain TEST with no temp directory, because it reads only the shipped examples.
TEST(CliExamples, InfoShowsTheDemoApplication) {
    for (const char* name : {"demo-app.bin", "demo-app.dwn"}) {
        SCOPED_TRACE(name);
        RunResult r = RunCli({"info", std::string(DORVANES_EXAMPLES_DIR) + "/" + name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FieldOf(r.out, "App. Name:"), "Dorvanes Demo");
        EXPECT_EQ(FieldOf(r.out, "Kind:"), "KindHeadered");
        EXPECT_EQ(FieldOf(r.out, "Load Address:"), "00620000");
        EXPECT_EQ(FieldOf(r.out, "Version:"), "1.0.0");
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
    }
    RunResult keys = RunCli({"keyfile", "list", std::string(DORVANES_EXAMPLES_DIR) + "/demo.key"});
    EXPECT_EQ(keys.status, 0) << keys.err;
    // The example key file must list three keys and pass the download check.
    EXPECT_NE(keys.out.find("Total: 3"), std::string::npos) << keys.out;
    EXPECT_NE(keys.out.find("Download check: accepted"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// convert

TEST_F(CliTest, ConvertWritesTheBinBesideTheDwn) {
    // Two records far apart: their data goes back to back after the first address.
    const std::string text = SRec(0, 0, Bytes{'h', 'd', 'r'}) + SRec(1, 0x1000, Bytes(16, 0xA1)) +
                             SRec(1, 0x2000, Bytes(16, 0xB2)) + SRec(9, 0, {});
    struct Case {
        std::string dwn;
        std::string bin;
    };
    // An upper-case ".DWN" input still produces an output name ending in lower-case ".bin".
    for (const Case& c : {Case{"two.dwn", "two.bin"}, Case{"Demo.DWN", "Demo.bin"}}) {
        SCOPED_TRACE(c.dwn);
        const std::string dwn = Write(c.dwn, text);
        RunResult r = RunCli({"convert", dwn});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        // The report names both files, joined by " -> ".
        EXPECT_NE(r.out.find(dwn + " -> " + Path(c.bin)), std::string::npos) << r.out;
        // The output holds the magic and the first record's address 00001000, then both records'
        // data back to back. The gap between 0x1010 and 0x2000 is not filled.
        Bytes expected = ToBytes("KOVAPP2300001000");
        expected.insert(expected.end(), 16, 0xA1);
        expected.insert(expected.end(), 16, 0xB2);
        EXPECT_EQ(Read(Path(c.bin)), expected);
    }
}

TEST_F(CliTest, ConvertRefusesBadInput) {
    // The S3 line is 80 characters with its CR LF. Dropping 20 leaves 60: "S3", count and address
    // take 12, and then 48 digits hold 24 of the 32 data bytes, with no check byte and no line
    // end.
    std::string cut = SRec(0, 0, {}) + SRec(3, 0x00620000, Bytes(32, 1));
    cut.resize(cut.size() - 20);
    struct Case {
        std::string name;
        std::optional<std::string> content;
        int status;
        std::string lastLine;
        std::string errHas;
    };
    // The LF-only text has valid-looking records and still must be refused. A name without ".dwn"
    // is refused, and stderr mentions the extension.
    const Case cases[] = {
        {"missing.dwn", std::nullopt, 2, "File does not exist!", "could not be opened"},
        {"cut.dwn", cut, 33, "File Type Error!", "File Format Error!"},
        {"lf-only.dwn", "S1130000000102030405060708090A0B0C0D0E0F1074\nS9030000FC\n", 33,
         "File Type Error!", "File Format Error!"},
        {"notes.txt", SRec(1, 0, Bytes(4, 0)), 33, "File Type Error!", ".dwn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.content ? Write(c.name, *c.content) : Path(c.name);
        RunResult r = RunCli({"convert", path});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(LastLine(r.out), c.lastLine);
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // No " -> " line may appear, because no conversion is reported.
        EXPECT_EQ(r.out.find(" -> "), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// compress / decompress

TEST_F(CliTest, CompressMatchesKnownStreams) {
    struct Case {
        std::string in;
        Bytes stream;
    };
    // The expected streams are fixed outputs: the encoder must reproduce them byte for byte, which
    // is more than round-tripping.
    const Case cases[] = {
        {"abc", {0x00, 0x00, 0x00, 0x03, 0xB0, 0xA8, 0xC2, 0x00}},
        {"abcabcabcabcabcabc hello hello hello",
         {0x00, 0x00, 0x00, 0x24, 0xB0, 0xA8, 0xC1, 0xDD, 0x73, 0x18, 0xED, 0xAC, 0x0E, 0x7E, 0xB5,
          0x78, 0xEC, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in = Write("in.txt", c.in);
        RunResult r = RunCli({"compress", in, Path("out.lz")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        // The same out.lz is rewritten by each case and read back whole.
        EXPECT_EQ(Read(Path("out.lz")), c.stream);
    }
}

TEST_F(CliTest, CompressAndDecompressRoundTrip) {
    // Glyph-like rows: repetitive, as font libraries are.
    Bytes font{0x00, 0x01, 'F', 'O', 'N', 'T', '4', '.', '0', 0};
    for (int g = 0; g < 800; ++g) {
        for (int row = 0; row < 16; ++row) {
            font.push_back(static_cast<std::uint8_t>((row % 5 == 0) ? 0x7E : (g & 0x3C)));
            font.push_back(static_cast<std::uint8_t>(row == g % 16 ? 0xFF : 0x18));
        }
    }
    const std::string in = Write("font.bin", font);
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "font layout" : "plain stream");
        std::vector<std::string> args{"compress", in, Path("packed")};
        // --font is placed right after "compress" and selects the wrapped layout.
        if (wrapped) args.insert(args.begin() + 1, "--font");
        RunResult c = RunCli(args);
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(LastLine(c.out), "Download Ok !");
        Bytes packed = Read(Path("packed"));
        // Both layouts must shrink the input below a quarter of it, 6402 bytes.
        EXPECT_LT(packed.size(), font.size() / 4);
        const std::string magic = "KOV-COMPRESS-FON";
        // Only the wrapped output begins with the 16-byte magic.
        EXPECT_EQ(std::string(packed.begin(), packed.begin() + 16) == magic, wrapped);
        if (wrapped) {
            // Bytes 16 to 19 hold a big-endian length, and it must equal what follows the 20-byte
            // head.
            std::uint32_t len =
                (packed[16] << 24) | (packed[17] << 16) | (packed[18] << 8) | packed[19];
            EXPECT_EQ(len, packed.size() - 20);
        }
        // The Input field uses thousands separators: 25610 / 1000 = 25, so the field must contain
        // "25,".
        EXPECT_NE(FieldOf(c.out, "Input:")->find(std::to_string(font.size() / 1000) + ","),
                  std::string::npos)
            << c.out;

        // The same decompress command, with no option, must restore both layouts to the exact
        // input.
        RunResult d = RunCli({"decompress", Path("packed"), Path("unpacked")});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(LastLine(d.out), "Download Ok !");
        EXPECT_EQ(Read(Path("unpacked")), font);
    }
}

TEST_F(CliTest, CompressionRefusesMissingEmptyAndDamagedInput) {
    // An empty input is treated like a missing one, with status 2.
    Write("empty", Bytes{});
    // Two bytes, shorter than the four-byte length that the "starved" stream opens with.
    Write("stub", Bytes{0x00, 0x00});
    // Announces 4096 bytes but carries only two coded bytes.
    Write("starved", Bytes{0x00, 0x00, 0x10, 0x00, 0xB0, 0xA8});
    Bytes wrapped = ToBytes("KOV-COMPRESS-FON");
    // The length field after the magic, the field the round-trip test checks, claims 4096 bytes
    // while only five follow.
    wrapped.insert(wrapped.end(), {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03, 0xB0});
    Write("wrapped-short", wrapped);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string lastLine;
    };
    const Case cases[] = {
        {{"compress", Path("missing"), Path("o")}, 2, "File does not exist!"},
        {{"compress", Path("empty"), Path("o")}, 2, "File does not exist!"},
        {{"decompress", Path("missing"), Path("o")}, 2, "File does not exist!"},
        {{"decompress", Path("empty"), Path("o")}, 2, "File does not exist!"},
        {{"decompress", Path("stub"), Path("o")}, 24, "File Format Error!"},
        {{"decompress", Path("starved"), Path("o")}, 24, "File Format Error!"},
        {{"decompress", Path("wrapped-short"), Path("o")}, 24, "File Format Error!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = RunCli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(LastLine(r.out), c.lastLine);
        EXPECT_FALSE(r.err.empty());
        // The output path is shared by all rows, so a file left by any refused run would fail
        // every row after it.
        EXPECT_FALSE(fs::exists(Path("o")));
    }
}

// ---------------------------------------------------------------------------------------------
// keyfile

constexpr const char* kKeyHex[] = {"0123456789ABCDEF", "FEDCBA9876543210", "00112233445566AA"};

TEST_F(CliTest, KeyfileCreateThenListAcceptsConsecutiveKeys) {
    const std::string out = Path("made.key");
    // The keys are given as 1, 3, 2, and the report must list them sorted.
    RunResult c =
        RunCli({"keyfile", "create", out, "--key", std::string("1=") + kKeyHex[0], "--key",
                std::string("3=") + kKeyHex[2], "--key", std::string("2=") + kKeyHex[1]});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(LastLine(c.out), "Download Ok !");
    EXPECT_NE(c.out.find("Total: 3\n\nIndex No.:\n001, 002, 003 "), std::string::npos) << c.out;
    // The file is the 12-byte magic plus 32 bytes of key records.
    EXPECT_EQ(fs::file_size(out), 12u + 32u);  // three 10-byte records padded to 32

    RunResult l = RunCli({"keyfile", "list", out});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("Total: 3"), std::string::npos);
    EXPECT_NE(l.out.find("Download check: accepted"), std::string::npos);
    EXPECT_EQ(LastLine(l.out), "Download Ok !");
    // The key digits must not appear on stdout or stderr, from either create or list.
    for (const char* hex : kKeyHex) {
        EXPECT_EQ(c.out.find(hex), std::string::npos);
        EXPECT_EQ(l.out.find(hex), std::string::npos);
        EXPECT_EQ(l.err.find(hex), std::string::npos);
    }
}

TEST_F(CliTest, KeyfileCreateTakesLowerCaseHexAsTheGeneratorDoes) {
    const std::string out = Path("lower.key");
    RunResult c = RunCli({"keyfile", "create", out, "--key", "5=0123456789abcdef"});
    ASSERT_EQ(c.status, 0) << c.err;
    std::map<int, dorvanes::KeyRecord> keys;
    keys[5] = dorvanes::KeyRecord::Make({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 5);
    // The library's own builder, from the same upper-case key, is the reference for the bytes the
    // CLI writes.
    EXPECT_EQ(Read(out), dorvanes::BuildKeyFile(keys));
}

TEST_F(CliTest, KeyfileListEdgeCases) {
    // The last key byte is set to the index so that every record differs.
    auto key = [](int index) {
        return dorvanes::KeyRecord::Make(
            {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, static_cast<std::uint8_t>(index)}, index);
    };
    struct Case {
        std::string label;
        std::vector<int> indexes;
        int status;
        std::string lastLine;
        std::string listed;
        std::string nextIndex;
        std::string check;
    };
    // With a gap at 2, the next index is 4, one past the highest key, not the gap, and the file
    // fails the download check with status 24. An empty map gives an index of 1.
    const Case cases[] = {
        {"index 1 only", {1}, 0, "Download Ok !", "Total: 1\n\nIndex No.:\n001 ", "2", "accepted"},
        {"gap at 2",
         {1, 3},
         24,
         "File Format Error!",
         "Total: 2\n\nIndex No.:\n001, 003 ",
         "4",
         "refused"},
        {"magic only", {}, 24, "File Format Error!", "Total: 0\n", "1", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<int, dorvanes::KeyRecord> keys;
        for (int i : c.indexes)
            keys[i] = key(i);
        Bytes file = dorvanes::BuildKeyFile(keys);
        if (c.indexes.empty()) {
            // An empty file is only its 12-byte magic; this pins what the "magic only" row feeds
            // to the CLI.
            ASSERT_EQ(file, ToBytes("KOVQ14KEY4.0"));
        }
        const std::string path = Write("edge.key", file);
        RunResult r = RunCli({"keyfile", "list", path});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.lastLine);
        EXPECT_NE(r.out.find(c.listed), std::string::npos) << r.out;
        EXPECT_EQ(FieldOf(r.out, "Next Index:"), c.nextIndex);
        EXPECT_EQ(FieldOf(r.out, "Download check:"), c.check);
    }
}

TEST_F(CliTest, KeyfileListJson) {
    std::map<int, dorvanes::KeyRecord> keys;
    keys[1] = dorvanes::KeyRecord::Make({1, 2, 3, 4, 5, 6, 7, 8}, 1);
    keys[3] = dorvanes::KeyRecord::Make({8, 7, 6, 5, 4, 3, 2, 1}, 3);
    const std::string path = Write("gap.key", dorvanes::BuildKeyFile(keys));
    RunResult r = RunCli({"--json", "keyfile", "list", path});
    // The status is 24 and a full document still prints; download_result and result both carry it.
    EXPECT_EQ(r.status, 24);
    auto doc = Document(r);
    EXPECT_EQ(doc["path"], path);
    EXPECT_EQ(doc["total"], 2);
    EXPECT_EQ(doc["indexes"], nlohmann::json::array({1, 3}));
    EXPECT_EQ(doc["next_index"], 4);
    EXPECT_EQ(doc["download_result"], 24);
    EXPECT_EQ(doc["result"], 24);
    EXPECT_EQ(doc["message"], "File Format Error!");
}

TEST_F(CliTest, KeyfileListRefusesWhatTheGeneratorRefuses) {
    Bytes tooLong = ToBytes("KOVQ14KEY4.0");
    // The file is 2049 bytes, one more than the 2048 that list accepts.
    tooLong.resize(2049, 0x5A);
    Bytes wrongMagic = ToBytes("KOVQ14KEY3.0");
    wrongMagic.resize(28, 0);
    struct Case {
        std::string label;
        std::optional<Bytes> content;
        int status;
        std::string lastLine;
        std::string errHas;
    };
    // A missing file exits 2 and an oversized one 24, both with "Key file error !". A wrong magic
    // exits 24 with "File Format Error!" and "not a key file" on stderr.
    const Case cases[] = {
        {"missing", std::nullopt, 2, "Key file error !", "Key file error !"},
        {"over 2048 bytes", tooLong, 24, "Key file error !", "Key file error !"},
        {"wrong magic", wrongMagic, 24, "File Format Error!", "not a key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = c.content ? Write("bad.key", *c.content) : Path("none.key");
        RunResult r = RunCli({"keyfile", "list", path});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(LastLine(r.out), c.lastLine);
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // A refused file must print no download check line.
        EXPECT_EQ(r.out.find("Download check:"), std::string::npos);
    }
}

TEST_F(CliTest, KeyfileCreateRefusesBadKeysAsUsageErrors) {
    // Every set must be a usage error: index 0 or 101, 15 or 17 digits, a non-hex digit, a
    // non-numeric, negative or empty index, no "=", or the same index given twice.
    const std::vector<std::vector<std::string>> keySets = {
        {"0=0123456789ABCDEF"},
        {"101=0123456789ABCDEF"},
        {"1=0123456789ABCDE"},
        {"1=0123456789ABCDEF0"},
        {"1=0123456789ABCDEG"},
        {"x=0123456789ABCDEF"},
        {"1"},
        {"-1=0123456789ABCDEF"},
        {"=0123456789ABCDEF"},
        {"2=0123456789ABCDEF", "2=FEDCBA9876543210"},
    };
    for (const auto& keys : keySets) {
        // The trace shows the last key, which for the duplicate set is the second "2=".
        SCOPED_TRACE(keys.back());
        std::vector<std::string> args{"keyfile", "create", Path("k.key")};
        for (const auto& k : keys) {
            args.push_back("--key");
            args.push_back(k);
        }
        RunResult r = RunCli(args);
        EXPECT_EQ(r.status, 64);
        // Usage errors print nothing on stdout and create no key file.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(fs::exists(Path("k.key")));
    }
}

TEST_F(CliTest, KeyfileCreateReportsAFileItCannotWrite) {
    // The parent directory does not exist, so the write fails; that gives status 2 with the key
    // file message.
    RunResult r =
        RunCli({"keyfile", "create", Path("no-such-dir/k.key"), "--key", "1=0123456789ABCDEF"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(LastLine(r.out), "Key file error !");
    EXPECT_NE(r.err.find("Key file error !"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// settings

TEST_F(CliTest, SettingsShowDefaultsForAMissingFileWithoutCreatingIt) {
    // With no --settings, the run looks for Dorvane.ini in its working directory. That is the
    // empty temp directory, so stderr names the file and says defaults are used.
    RunResult r = RunCli({"settings", "show"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "Download Ok !");
    EXPECT_NE(r.err.find("Dorvane.ini"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("defaults"), std::string::npos) << r.err;
    EXPECT_EQ(FieldOf(r.out, "BaudIndex:"), "6 (115200 baud)");
    EXPECT_EQ(FieldOf(r.out, "PortIndex:"), "0 (COM1)");
    EXPECT_EQ(FieldOf(r.out, "PosModel:"), "0 (Q14-S1)");
    EXPECT_EQ(FieldOf(r.out, "UseUsb:"), "0 (serial port)");
    EXPECT_EQ(FieldOf(r.out, "BlockDivisor:"), "1");
    // Showing the defaults must not write the settings file.
    EXPECT_FALSE(fs::exists(Path("Dorvane.ini")));
}

TEST_F(CliTest, SettingsShowAShortFileAsTheProgramReadsIt) {
    // A 100-byte file sets the first two bytes and a path from offset 2, with the path ended by
    // the zeros that follow it.
    Bytes file(100, 0);
    file[0] = 2;  // LastTab
    file[1] = 3;  // PosModel
    const std::string bios = "/opt/pos/bios.bin";
    std::copy(bios.begin(), bios.end(), file.begin() + 2);
    const std::string path = Write("short.ini", file);
    RunResult r = RunCli({"--settings", path, "settings", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "Download Ok !");
    // stderr mentions the short file's length, 100.
    EXPECT_NE(r.err.find("100"), std::string::npos) << r.err;
    EXPECT_EQ(FieldOf(r.out, "LastTab:"), "2 (System Init)");
    EXPECT_EQ(FieldOf(r.out, "PosModel:"), "3 (Q35/Q28/Q46)");
    EXPECT_EQ(FieldOf(r.out, "BiosFile:"), bios);
    // The bytes a short file lacks stay zero: 9600 baud and the smallest blocks.
    EXPECT_EQ(FieldOf(r.out, "BaudIndex:"), "0 (9600 baud)");
    EXPECT_EQ(FieldOf(r.out, "BlockDivisor:"), "4");
}

TEST_F(CliTest, SettingsShowEveryFieldAndMarksValuesOutOfRange) {
    // At 2478 bytes a file is complete, and stderr stays empty. The offsets pair with the labels
    // asserted below: monitor path 0x099 with its flag at 0x12F, application paths from 0x130
    // every 150 bytes, key list 0x54C with its flag at 0x678, serial parts 0x8D4 and 0x8DE, USB
    // flag 0x8FD, port 0x8FE, baud 0x8FF and keyboard path 0x906.
    Bytes file(2478, 0);
    auto text = [&file](std::size_t off, const std::string& s) {
        std::copy(s.begin(), s.end(), file.begin() + static_cast<long>(off));
    };
    file[0x001] = 7;  // PosModel out of range
    text(0x099, "/opt/pos/monitor.bin");
    file[0x12F] = 1;
    text(0x130, "/apps/first.bin");
    text(0x130 + 150, "/apps/second.dwn");
    text(0x54C, "a.key;b.key;");
    file[0x678] = 2;  // flag out of range
    text(0x8D4, "12345678");
    text(0x8DE, "ABCDEFGHIJKLMNOPQRSTUVW");
    file[0x8FD] = 1;
    file[0x8FE] = 40;  // PortIndex beyond COM32
    file[0x8FF] = 9;   // BaudIndex beyond the table
    // The control byte 0x01 must come out as "\x01" in the report.
    text(0x906, "/kbd/\x01x.drv");
    const std::string path = Write("full.ini", file);

    RunResult r = RunCli({"settings", "show", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(LastLine(r.out), "Download Ok !");
    const std::map<std::string, std::string> expected = {
        {"PosModel:", "7 (out of range)"},
        {"MonitorFile:", "/opt/pos/monitor.bin"},
        {"MonitorEnabled:", "1"},
        {"AppFiles[0]:", "/apps/first.bin"},
        {"AppFiles[1]:", "/apps/second.dwn"},
        {"AppFiles[2]:", ""},
        {"KeyFileList:", "a.key;b.key;"},
        {"KeyEnabled:", "2 (out of range)"},
        {"SerialPart1:", "12345678"},
        {"SerialPart2:", "ABCDEFGHIJKLMNOPQRSTUVW"},
        {"UseUsb:", "1 (USB)"},
        {"PortIndex:", "40 (out of range)"},
        {"BaudIndex:", "9 (out of range)"},
        {"KbdPath:", "/kbd/\\x01x.drv"},
        {"DeleteParamFiles:", "0"},
    };
    // Values shown as "N (out of range)" keep the raw number, so a bad byte never hides as a
    // default.
    for (const auto& [label, value] : expected)
        EXPECT_EQ(FieldOf(r.out, label), value) << label;

    RunResult j = RunCli({"--json", "settings", "show", path});
    ASSERT_EQ(j.status, 0);
    // Only the first line of stdout is parsed for the settings document.
    auto doc = nlohmann::json::parse(j.out.substr(0, j.out.find('\n')));
    EXPECT_EQ(doc["PosModel"], 7);
    // An out-of-range model has no name, which is given as JSON null.
    EXPECT_TRUE(doc["PosModelName"].is_null());
    EXPECT_EQ(doc["PortIndex"], 40);
    EXPECT_EQ(doc["AppFiles"][1], "/apps/second.dwn");
    EXPECT_EQ(doc["SerialPart2"], "ABCDEFGHIJKLMNOPQRSTUVW");
    EXPECT_EQ(doc["result"], 0);
}

TEST_F(CliTest, SettingsShowPortNamesAndRates) {
    struct Case {
        std::uint8_t port;
        std::uint8_t baud;
        std::string portText;
        std::string baudText;
        std::string divisor;
    };
    // Port index n names COM(n + 1), so 31 is COM32 and 32 is out of range. Baud indexes 1, 4 and
    // 5 map to the rates shown, with divisors 4, 2 and 1.
    const Case cases[] = {
        {15, 1, "15 (COM16)", "1 (14400 baud)", "4"},
        {31, 4, "31 (COM32)", "4 (38400 baud)", "2"},
        {32, 5, "32 (out of range)", "5 (57600 baud)", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portText);
        Bytes file(2478, 0);
        file[0x8FE] = c.port;
        file[0x8FF] = c.baud;
        RunResult r = RunCli({"settings", "show", Write("s.ini", file)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(FieldOf(r.out, "PortIndex:"), c.portText);
        EXPECT_EQ(FieldOf(r.out, "BaudIndex:"), c.baudText);
        EXPECT_EQ(FieldOf(r.out, "BlockDivisor:"), c.divisor);
    }
}

// ---------------------------------------------------------------------------------------------
// ports (the machine's own ports come first and vary; the tests look at the names they map)

TEST_F(CliTest, PortsListsMappedNamesOverTheSystemsOwn) {
    // COM1 is mapped twice before the command and once after it, and "com31" is written in lower
    // case. The pty path need not exist for the mapping to be listed.
    RunResult r = RunCli({"--port-map", "COM1=/tmp/first", "--port-map", "com31=" + Path("pty"),
                          "ports", "--port-map", "COM1=/tmp/second"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "Download Ok !");
    // Columns are padded to the longest device; compare with the blanks squeezed.
    auto squeezed = [&r](const std::string& label) {
        // A missing line becomes "(missing)", which fails the comparison with a readable value.
        std::string value = FieldOf(r.out, label).value_or("(missing)");
        // Collapses each run of blanks to one, so "/tmp/second    (--port-map)" becomes
        // "/tmp/second (--port-map)".
        value.erase(std::unique(value.begin(), value.end(),
                                [](char a, char b) { return a == ' ' && b == ' '; }),
                    value.end());
        return value;
    };
    // The last mapping of a name wins.
    EXPECT_EQ(squeezed("COM1 "), "/tmp/second (--port-map)");
    EXPECT_EQ(squeezed("COM31 "), Path("pty") + " (--port-map)");
    // COM1 comes first; COM31 after every name below it.
    EXPECT_EQ(r.out.rfind("COM1 ", 0), 0u) << r.out;
    EXPECT_LT(r.out.find("COM1 "), r.out.find("COM31 "));
    // An overridden mapping must not be shown anywhere.
    EXPECT_EQ(r.out.find("/tmp/first"), std::string::npos);
}

TEST_F(CliTest, PortsJson) {
    RunResult r =
        RunCli({"--json", "--port-map", "COM32=/dev/pts/77", "--port-map", "COM2=/tmp/x", "ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = Document(r);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["message"], "Download Ok !");
    ASSERT_TRUE(doc["ports"].is_array());
    ASSERT_GE(doc["ports"].size(), 2u);
    std::vector<int> numbers;
    // Every entry has four string fields, and each name is "COM" followed by its number.
    for (const auto& p : doc["ports"]) {
        for (const char* key : {"name", "device", "stable_path", "description"})
            EXPECT_TRUE(p[key].is_string()) << key;
        numbers.push_back(std::stoi(p["name"].get<std::string>().substr(3)));
    }
    // The entries must be in ascending port number order, so the highest mapping, COM32, comes
    // last.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    const auto& last = doc["ports"].back();
    EXPECT_EQ(last["name"], "COM32");
    EXPECT_EQ(last["device"], "/dev/pts/77");
    // A mapped entry has an empty stable path and description.
    EXPECT_EQ(last["stable_path"], "");
    EXPECT_EQ(last["description"], "");
    auto com2 = std::find_if(doc["ports"].begin(), doc["ports"].end(),
                             [](const auto& p) { return p["name"] == "COM2"; });
    ASSERT_NE(com2, doc["ports"].end());
    EXPECT_EQ((*com2)["device"], "/tmp/x");
}

TEST_F(CliTest, TraceFileIsCreatedOrRefusedAsAUsageError) {
    RunResult ok = RunCli({"--trace", Path("trace.txt"), "ports"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(fs::exists(Path("trace.txt")));

    const std::string bad = Path("no-such-dir/trace.txt");
    // The --trace option after the command still counts. A trace file that cannot be created is a
    // usage error: status 64, nothing on stdout, and the path on stderr.
    RunResult r = RunCli({"ports", "--trace", bad});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------------
// --json: stdout is one document for every command, on success and on failure

TEST_F(CliTest, JsonIsOneDocumentWithResultAndMessageForEveryCommand) {
    const std::uint32_t load = 0x00620000;
    const std::string bin =
        Write("app.bin", HeaderedBin(load, ImageBody(load, InfoBlock(AppFields{}), 64)));
    const std::string dwn =
        Write("two.dwn", SRec(0, 0, {}) + SRec(1, 0x1000, Bytes(16, 0xA1)) + SRec(9, 0, {}));
    const std::string plain = Write("plain.txt", "abc");
    const std::string packed =
        Write("abc.lz", Bytes{0x00, 0x00, 0x00, 0x03, 0xB0, 0xA8, 0xC2, 0x00});
    const std::string demoKey = std::string(DORVANES_EXAMPLES_DIR) + "/demo.key";
    // Nothing behind this port: the app commands end as a terminal that is not there does.
    const std::string port = Path("no-such-port");
    // none.ini does not exist, so default settings are used and the run does not take USB from a
    // settings file.
    const std::vector<std::string> link = {"--port", port, "--settings", Path("none.ini")};
    auto withLink = [&link](std::vector<std::string> command) {
        command.insert(command.begin(), link.begin(), link.end());
        return command;
    };
    // Every app, driver and sysinit run that has the link must end with this message and status
    // 25.
    const std::string openFailed = "Open serial port[" + port + "] failed !";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
        std::string field;  // a field of the command's own report
    };
    // The status-32 rows name no file to send, or choose a model that does not take the file
    // given, and end before a link is needed.
    const Case cases[] = {
        {{"info", bin}, 0, "Download Ok !", "app_name"},
        {{"info", Path("missing.bin")}, 2, "File does not exist!", "file"},
        {{"convert", dwn}, 0, "Download Ok !", "output"},
        {{"convert", Path("missing.dwn")}, 2, "File does not exist!", "input"},
        {{"compress", plain, Path("out.lz")}, 0, "Download Ok !", "output_size"},
        {{"compress", Path("missing"), Path("out.lz")}, 2, "File does not exist!", "input"},
        {{"decompress", packed, Path("out.txt")}, 0, "Download Ok !", "output_size"},
        {{"decompress", plain, Path("out.txt")}, 24, "File Format Error!", "input"},
        {{"keyfile", "create", Path("k.key"), "--key", "1=0123456789ABCDEF"},
         0,
         "Download Ok !",
         "indexes"},
        {{"keyfile", "create", Path("no-dir/k.key"), "--key", "1=0123456789ABCDEF"},
         2,
         "Key file error !",
         "path"},
        {{"keyfile", "list", demoKey}, 0, "Download Ok !", "indexes"},
        {{"keyfile", "list", Path("none.key")}, 2, "Key file error !", "path"},
        {{"param", "set", Path("p.env"), "A=1"}, 0, "Download Ok !", "appended"},
        {{"param", "show", Path("p.env")}, 0, "Download Ok !", "records"},
        {{"param", "delete", Path("p.env"), "A"}, 0, "Download Ok !", "deleted"},
        {{"param", "show", plain}, 24, "File Format Error!", "path"},
        {{"settings", "show", Path("none.ini")}, 0, "Download Ok !", "BaudRate"},
        {{"ports"}, 0, "Download Ok !", "ports"},
        {withLink({"app", "list"}), 25, openFailed, "applications"},
        {withLink({"app", "delete", "1"}), 25, openFailed, "target"},
        {withLink({"app", "download", "--rebuild"}), 25, openFailed, "result"},
        {{"app", "download"}, 32, "Download File not Selected!", "result"},
        {withLink({"driver", "--model", "Q14-S1", "--driver", bin}), 25, openFailed, "driver"},
        {withLink({"sysinit", "--model", "Q35", "--monitor", bin}), 25, openFailed, "monitor"},
        {{"driver", "--model", "Q23"}, 32, "Download File not Selected!", "model"},
        {{"sysinit", "--model", "Q23-A", "--bios", bin}, 32, "Download File not Selected!", "bios"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // --json always comes first here; other tests cover it after the command.
        args.insert(args.begin(), "--json");
        SCOPED_TRACE(args[1] + " " + args.back());
        // The run happens in dir_, so any lookup of a default settings file meets the empty temp
        // directory.
        const RunResult r = RunCli(args, dir_);
        EXPECT_EQ(r.status, c.status) << r.err;
        const nlohmann::json doc = Document(r);
        // value() with a default is used because doc is const; a missing key then compares as -1
        // or "(none)" and fails with a clear message.
        EXPECT_EQ(doc.value("result", -1), c.status);
        EXPECT_EQ(doc.value("message", std::string("(none)")), c.message);
        EXPECT_TRUE(doc.contains(c.field)) << doc.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// inputs that are not regular files, or larger than the command takes: refused before reading

TEST_F(CliTest, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so each
    // input would stall a command that read it. The ten-second bound below checks that each one is
    // refused first.
    ASSERT_EQ(mkfifo(Path("fifo.bin").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Path("fifo.dwn").c_str(), 0600), 0);
    fs::create_directory(Path("dir.bin"));
    fs::create_directory(Path("dir.dwn"));
    // Names that look like files and lead to a device that never ends.
    fs::create_symlink("/dev/zero", Path("zero.bin"));
    fs::create_symlink("/dev/zero", Path("zero.dwn"));

    struct Input {
        std::string name;  // "NAME.bin" and "NAME.dwn" exist
        std::string kind;
    };
    const Input inputs[] = {
        {"fifo", "not a regular file (a FIFO)"},
        {"dir", "not a regular file (a directory)"},
        {"zero", "not a regular file (a character device)"},
    };
    struct Command {
        std::vector<std::string> args;  // "IN" stands for the input
        std::string ext;
        int status;
        std::string lastLine;
    };
    const Command commands[] = {
        {{"info", "IN"}, ".bin", 2, "File does not exist!"},
        {{"info", "IN"}, ".dwn", 2, "File does not exist!"},
        {{"convert", "IN"}, ".dwn", 2, "File does not exist!"},
        {{"compress", "IN", Path("out")}, ".bin", 2, "File does not exist!"},
        {{"decompress", "IN", Path("out")}, ".bin", 2, "File does not exist!"},
        {{"keyfile", "list", "IN"}, ".bin", 2, "Key file error !"},
        // The defaults are shown, as for any settings file that cannot be read.
        {{"settings", "show", "IN"}, ".bin", 0, "Download Ok !"},
    };
    for (const Input& in : inputs) {
        for (const Command& c : commands) {
            const std::string path = Path(in.name + c.ext);
            std::vector<std::string> args = c.args;
            // Puts the real path in place of the "IN" placeholder.
            std::replace(args.begin(), args.end(), std::string("IN"), path);
            SCOPED_TRACE(args[0] + " " + path);
            const auto start = std::chrono::steady_clock::now();
            const RunResult r = RunCli(args);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(LastLine(r.out), c.lastLine);
            // stderr must name the path and its kind, for example "<path> is not a regular file (a
            // FIFO)".
            EXPECT_NE(r.err.find(path + " is " + in.kind), std::string::npos) << r.err;
            // No command may create the output file for these inputs.
            EXPECT_FALSE(fs::exists(Path("out")));
        }
    }
    // A failed conversion leaves what stands where its ".bin" would go.
    EXPECT_TRUE(fs::is_fifo(Path("fifo.bin")));
    EXPECT_TRUE(fs::is_directory(Path("dir.bin")));
}

TEST_F(CliTest, InputsLargerThanTheCommandTakesAreRefusedUnread) {
    // Sparse files: their length is what counts, and nothing is read to learn it.
    auto sized = [this](const std::string& name, std::uintmax_t size) {
        // resize_file extends the empty file to the given length without writing data, so the
        // files are large but cost little disk.
        const std::string path = Write(name, Bytes{});
        fs::resize_file(path, size);
        return path;
    };
    // Each file is one byte over its command's limit: 6000000 for an image, 48000000 for S-record
    // text, 12000025 for compressed input and 2048 for a key file.
    const std::string image = sized("big.bin", 6000001);
    const std::string dwn = sized("big.dwn", 48000001);
    const std::string packed = sized("big.lz", 12000026);
    const std::string key = sized("big.key", 2049);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string lastLine;
        std::string limit;
    };
    const Case cases[] = {
        {{"info", image}, image, 33, "File Type Error!", "6000000"},
        {{"info", dwn}, dwn, 33, "File Type Error!", "48000000"},
        {{"convert", dwn}, dwn, 33, "File Type Error!", "48000000"},
        {{"compress", image, Path("out")}, image, 2, "File does not exist!", "6000000"},
        {{"decompress", packed, Path("out")}, packed, 2, "File does not exist!", "12000025"},
        {{"keyfile", "list", key}, key, 24, "Key file error !", "2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.input);
        const RunResult r = RunCli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(LastLine(r.out), c.lastLine);
        // stderr must give the path and the exact limit.
        EXPECT_NE(r.err.find(c.input + " is larger than " + c.limit + " bytes"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(Path("out")));
        // The ".bin" a conversion would write stays as it was.
        EXPECT_EQ(fs::file_size(image), 6000001u);
    }
    // At the limit an image is read and judged on its content.
    const RunResult atLimit = RunCli({"info", sized("limit.bin", 6000000)});
    EXPECT_EQ(atLimit.status, 24);
    EXPECT_NE(atLimit.err.find("no header or trailer"), std::string::npos) << atLimit.err;
}

// ---------------------------------------------------------------------------------------------
// command line

TEST_F(CliTest, UsageErrorsExit64WithNothingOnStdout) {
    // Each case is missing an argument, has an extra one, or has a bad option value: a baud rate
    // of 1234, COM0, a mapping without "=", no model, an unknown model, or a font for Q35.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"keyfile"},
        {"keyfile", "create", Path("k.key")},
        {"compress", Path("only-one")},
        {"--baud", "1234", "settings", "show"},
        {"--port-map", "COM0=/dev/ttyUSB0", "settings", "show"},
        {"--port-map", "COM3", "settings", "show"},
        {"info", "a.bin", "extra"},
        {"ports", "extra"},
        {"driver", "--driver", "d.bin"},
        {"driver", "--model", "Q99", "--driver", "d.bin"},
        {"sysinit", "--model", "Q35", "--font", "f.bin"},
        // Under --json too: a usage error prints no document.
        {"--json", "info"},
        {"--json", "keyfile", "create", Path("k.key"), "--key", "0=0123456789ABCDEF"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(no arguments)" : args[0]);
        RunResult r = RunCli(args, dir_);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
    // An unknown command must be named on stderr.
    EXPECT_NE(RunCli({"frobnicate"}).err.find("frobnicate"), std::string::npos);
}

TEST_F(CliTest, UsbWithoutATerminalEndsWithCantOpenAnd25WithinASecond) {
    const RunResult help = RunCli({"--help"});
    const auto usb = help.out.find("--usb");
    ASSERT_NE(usb, std::string::npos) << help.out;
    // Takes the help text from "--usb" to "--port-map". If "--port-map" does not follow, find
    // returns npos, and the substring runs to the end.
    const std::string text = help.out.substr(usb, help.out.find("--port-map", usb) - usb);
    for (const char* says :
         {"usb-ids.txt", "--usb-id", "VID:PID", "Can't open USB device", "exit status 25"})
        EXPECT_NE(text.find(says), std::string::npos) << says << "\n" << text;
    EXPECT_EQ(text.find("Not built"), std::string::npos) << text;

    // No terminal on the bus: from the option, from a settings file that chose USB (unless
    // --port), and with ids of the command line's own. 32 searches a millisecond apart, then
    // the message once.
    Bytes usbSettings(2478, 0);
    // Byte 0x8FD = 1 is the flag that settings show reports as "1 (USB)".
    usbSettings[0x8FD] = 1;
    const std::string chosen = Write("usb.ini", usbSettings);
    const std::vector<std::vector<std::string>> runs = {
        {"--usb", "--settings", Path("none.ini"), "app", "list"},
        {"--settings", chosen, "app", "delete", "1"},
        {"--usb", "--usb-id", "F055:0001", "--settings", Path("none.ini"), "app", "list"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = RunCli(args);
        // The whole run, including its searches, must end within one second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(r.status, 25);
        const std::string message = "ERROR: Can't open USB device";
        const auto at = r.err.find(message);
        EXPECT_NE(at, std::string::npos) << r.err;
        // The message must appear once only, not once per search.
        EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << r.err;
    }
    // "f05:1" is not accepted as an id and gives a usage error.
    EXPECT_EQ(RunCli({"--usb", "--usb-id", "f05:1", "app", "list"}).status, 64);
    // --port overrides the USB choice in the settings file, so the run fails on the serial path
    // and never mentions USB.
    const RunResult serial =
        RunCli({"--settings", chosen, "--port", Path("no-such-port"), "app", "list"});
    EXPECT_EQ(serial.status, 25);
    EXPECT_EQ(serial.err.find("USB"), std::string::npos) << serial.err;
    EXPECT_EQ(LastLine(serial.out), "Open serial port[" + Path("no-such-port") + "] failed !");
}

TEST_F(CliTest, HelpAndGlobalOptions) {
    RunResult help = RunCli({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* cmd : {"info", "convert", "compress", "decompress", "keyfile", "param",
                            "settings", "ports", "driver", "sysinit"})
        EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;

    // System Init serves every model: its help must tell how, not that a model is missing.
    RunResult sysinitHelp = RunCli({"sysinit", "--help"});
    EXPECT_EQ(sysinitHelp.status, 0);
    // The help must not say the command is not built.
    EXPECT_EQ(sysinitHelp.out.find("not built"), std::string::npos) << sysinitHelp.out;
    for (const char* says : {"boot ROM", "POWER-UP", ".dwn", "headered", "33", "24"})
        EXPECT_NE(sysinitHelp.out.find(says), std::string::npos) << says << "\n" << sysinitHelp.out;

    RunResult listHelp = RunCli({"keyfile", "list", "--help"});
    EXPECT_EQ(listHelp.status, 0);
    EXPECT_NE(listHelp.out.find("24"), std::string::npos) << listHelp.out;

    // The link options are accepted before or after the command.
    RunResult r = RunCli({"--port", "COM3", "--baud", "115200", "--usb", "--port-map",
                          "COM3=/dev/ttyUSB0", "--port-map", "com4=/dev/ttyACM0", "--trace",
                          Path("trace.txt"), "settings", "show", "--json"},
                         dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Document(r)["message"], "Download Ok !");
}

}  // namespace
