/*
 * Tests S-record decoding on two paths. ConvertDwnBytes and ConvertDwnToBin turn a whole .dwn text
 * into a headered image: "KOVAPP23", the first data record's address as eight characters, then
 * every data byte packed back to back, with zero padding only for a section marked at load address
 * 0x600000. SRecordsToImage decodes one program up to its first terminator into the eight address
 * characters and the data bytes, and reports how much text it consumed. The helpers build records
 * with correct counts and check bytes, so each case varies a single thing. A fixture gives each
 * file test its own temporary folder.
 */
#include "formats/srecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/app_image.h"

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Two upper-case hex digits of the value's low byte, so 0x1A5 gives "A5".
std::string Hex2(unsigned v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

// A well-formed record: count, address and data bytes, the check byte, CR LF. `checkDelta`
// spoils the check byte.
std::string Rec(char type, unsigned address, int addressBytes, const Bytes& data,
                int checkDelta = 0) {
    // Builds the address big-endian in addressBytes bytes, then appends the data. The count covers
    // the address, the data and the check byte. The check byte is 0xFF minus the low byte of the
    // sum of the count and body bytes. For an S1 at 0x1000 with data 11 22: count 5, sum 0x48,
    // check 0xB7; a checkDelta of 5 makes it 0xBC.
    Bytes body;
    for (int i = addressBytes - 1; i >= 0; --i)
        body.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    unsigned count = static_cast<unsigned>(body.size()) + 1;
    unsigned sum = count;
    std::string out = std::string("S") + type + Hex2(count);
    for (std::uint8_t b : body) {
        sum += b;
        out += Hex2(b);
    }
    // checkDelta is added after the complement, and Hex2 keeps only the low byte, so a delta that
    // overflows wraps rather than widening the field.
    out += Hex2(0xFFu - (sum & 0xFFu) + static_cast<unsigned>(checkDelta));
    return out + "\r\n";
}

std::string S1(unsigned a, const Bytes& d) {
    return Rec('1', a, 2, d);
}
std::string S2(unsigned a, const Bytes& d) {
    return Rec('2', a, 3, d);
}
std::string S3(unsigned a, const Bytes& d) {
    return Rec('3', a, 4, d);
}
// Fixed records with correct check bytes: an S0 header with an empty address, and S7, S8 and S9
// terminators whose zero addresses are 4, 3 and 2 bytes wide.
const std::string kS0 = "S0030000FC\r\n";
const std::string kS7 = "S70500000000FA\r\n";
const std::string kS8 = "S804000000FB\r\n";
const std::string kS9 = "S9030000FC\r\n";

// Byte i is start + i cut to 8 bits, so a sequence wraps after 0xFF.
Bytes Seq(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// The expected image prefix: the literal tag followed by the address exactly as the converter
// writes it.
Bytes Header(std::string_view address) {
    return Cat({Text("KOVAPP23"), Text(address)});
}

// An image at 0x600000 with a second section at 0x600100, as a linker writes it.
std::string SectionedImage() {
    // Four records fill data offsets 0x00 to 0x3F. The second kS0 marks a section whose record
    // sits at 0x600100, so the converter pads with zeros up to data offset 0x100 before the
    // section's 16 bytes.
    return kS0 + S3(0x600000, Seq(16)) + S3(0x600010, Seq(16, 16)) + S3(0x600020, Seq(16, 32)) +
           S3(0x600030, Seq(16, 48)) + kS0 + S3(0x600100, Seq(16, 0xA0)) + kS7;
}

TEST(DwnToBinPath, ReplacesTheNamesOwnDwnKeepingTheRestOfThePath) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the file name's final suffix counts: ".dwn" in any case becomes lower-case ".bin", and
    // anything else yields "".
    const Case kCases[] = {
        {"/data/Apps/Demo.DWN", "/data/Apps/Demo.bin"},
        {"demo.dwn", "demo.bin"},
        {"Demo.Dwn", "Demo.bin"},
        {"a.dwn.dwn", "a.dwn.bin"},
        {"boot.bin.dwn", "boot.bin.bin"},
        {"/old.dwn/Demo.dwn", "/old.dwn/Demo.bin"},
        // A folder's ".dwn", or one before the name's last suffix, is not the file's kind: the
        // ".bin" would land in another folder, or under another name.
        {"/x.dwn/app", ""},
        {"old.dwn/x.txt", ""},
        {"a.dwn.txt", ""},
        {".dwn", ""},  // a hidden file's name
        {"demo.bin", ""},
        {"", ""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(DwnToBinPath(c.in), c.out) << c.in;
}

// What may never go raw into a flash area, and what may: a table of texts and images.
TEST(IsSRecordText, RecordsInPrintableLinesAreSRecordTextWhateverTheirCount) {
    // The image mixes S1, S3 and S9 records, so mixed address widths must not affect the verdict.
    const std::string image = kS0 + S1(0x1000, Seq(16)) + S3(0x600000, Seq(8)) + kS9;
    struct Case {
        const char* what;
        Bytes bytes;
        bool srecords;
    };
    // Printable lines starting with 'S' and a digit qualify, after optional spaces or tabs, with
    // any line ending and no final one. Blank lines are allowed, and a 0x1A mark is accepted only
    // as the last byte. Binary bytes, other lines, a trailing bare 'S', or input with no record at
    // all do not qualify.
    const Case kCases[] = {
        {"a whole .dwn", Text(image), true},
        {"LF line ends", Text("S0030000FC\nS9030000FC\n"), true},
        {"CR line ends, no final one", Text("S0030000FC\rS9030000FC"), true},
        {"blank lines and an end-of-file mark", Cat({Text("\r\n" + image + "\r\n"), {0x1A}}), true},
        {"indented records", Text("  S0030000FC\r\n\tS9030000FC\r\n"), true},
        {"cut short in a record", Text(image.substr(0, image.size() / 2)), true},
        {"a lone record type", Text("S5"), true},
        {"lower-case s is no record", Text("s0030000FC\r\n"), false},
        {"S without a digit", Text("SX030000FC\r\n"), false},
        {"S at the very end", Text("S0030000FC\r\nS"), false},
        {"a line of something else", Text(kS0 + "hello\r\n" + kS9), false},
        {"a binary byte inside", Cat({Text(kS0), {0x00}, Text(kS9)}), false},
        {"a high byte inside", Cat({Text(kS0), {0xC8}, Text(kS9)}), false},
        {"an end-of-file mark inside", Cat({Text(kS0), {0x1A}, Text(kS9)}), false},
        {"a headered image", Cat({Header("00600000"), Seq(64)}), false},
        {"a raw image starting with S1", Cat({Text("S1"), Seq(64)}), false},
        {"empty", {}, false},
        {"only blank lines", Text("\r\n\r\n"), false},
        {"only an end-of-file mark", {0x1A}, false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(IsSRecordText(c.bytes), c.srecords) << c.what;
}

TEST(ConvertDwnBytes, ConvertsRecordsIntoAHeaderedImage) {
    // Written by hand: count 05, address "0abc", data "dE" and "ff", check "00". The expected
    // header keeps the lower-case address characters, zero-widened to eight. The data decodes as
    // 0xDE 0xFF, and the check byte does not stop conversion.
    std::string lowerCase = "S1050abcdEff00\r\n" + kS9;
    // Check byte off by 5, to show conversion does not verify it.
    std::string badCheck = Rec('1', 0x1000, 2, {0x11, 0x22}, 5) + kS9;
    struct Case {
        const char* what;
        std::string text;
        Bytes bin;
    };
    // Records are appended in file order whatever their addresses. Only the first data record's
    // address reaches the header, and S0 records between data records pad only when the load
    // address is 0x600000 and the next record lies above the bytes written so far.
    const Case kCases[] = {
        {"header and terminator only", kS0 + kS9, {}},
        {"empty text", "", {}},
        {"two S1 records placed back to back whatever their addresses",
         kS0 + S1(0x1000, Seq(16)) + S1(0x2000, Seq(16, 16)) + kS9,
         Cat({Header("00001000"), Seq(32)})},
        {"S2 address widened to eight characters", S2(0x123456, {1, 2}) + kS8,
         Cat({Header("00123456"), {1, 2}})},
        {"S3 address as it is", S3(0x00700000, {7}) + kS7, Cat({Header("00700000"), {7}})},
        {"lower-case digits decoded, address characters kept", lowerCase,
         Cat({Header("00000abc"), {0xDE, 0xFF}})},
        {"wrong check byte accepted", badCheck, Cat({Header("00001000"), {0x11, 0x22}})},
        {"records after a terminator still converted", S1(0x1000, {1}) + kS9 + S1(0x1001, {2}),
         Cat({Header("00001000"), {1, 2}})},
        {"data record without data bytes", S1(0x1000, {}) + kS9, Header("00001000")},
        {"S0 before the first data record never pads", kS0 + S3(0x600000, {1, 2, 3, 4}) + kS9,
         Cat({Header("00600000"), {1, 2, 3, 4}})},
        {"section marker pads to the section's offset", SectionedImage(),
         Cat({Header("00600000"), Seq(0x40), Bytes(0xC0, 0), Seq(16, 0xA0)})},
        {"section already reached: nothing appended",
         S3(0x600000, Seq(0x20)) + kS0 + S3(0x600008, {0xEE}) + kS9,
         Cat({Header("00600000"), Seq(0x20), {0xEE}})},
        {"section below the load address: nothing appended",
         S3(0x600000, {1}) + kS0 + S1(0x1000, {2}) + kS9, Cat({Header("00600000"), {1, 2}})},
        {"section announced by an S2 record", S3(0x600000, {1}) + kS0 + S2(0x600008, {2}) + kS9,
         Cat({Header("00600000"), {1}, Bytes(7, 0), {2}})},
        {"other load addresses never pad", S3(0x700000, {1}) + kS0 + S3(0x700100, {2}) + kS9,
         Cat({Header("00700000"), {1, 2}})},
        {"last record without its line end", S1(0x1000, {1}) + "S9030000FC",
         Cat({Header("00001000"), {1}})},
        {"last record with half its line end", S1(0x1000, {1}) + "S9030000FC\r",
         Cat({Header("00001000"), {1}})},
        {"one character after the last record ignored", S1(0x1000, {1}) + kS9 + "\x1A",
         Cat({Header("00001000"), {1}})},
    };
    for (const auto& c : kCases) {
        // Starting from a non-empty image and a stale message shows the converter replaces both.
        // On success the message ends up empty.
        Bytes bin{0x55};
        std::string message = "stale";
        EXPECT_EQ(ConvertDwnBytes(c.text, bin, message), result::Ok) << c.what;
        EXPECT_EQ(bin, c.bin) << c.what;
        EXPECT_EQ(message, "") << c.what;
    }
}

// The header is 16 bytes (8 for the tag, 8 address characters). The data is 0x40 bytes plus 0xC0
// padding, so the section starts at data offset 0x100, which is file offset 0x110. The total is
// 0x110 + 16 = 0x120, and bin[0x10F] is the last padding byte.
TEST(ConvertDwnBytes, SectionPaddingPutsTheSectionAtItsFileOffset) {
    Bytes bin;
    std::string message;
    ASSERT_EQ(ConvertDwnBytes(SectionedImage(), bin, message), result::Ok);
    ASSERT_EQ(bin.size(), 0x120u);
    EXPECT_EQ(bin[0x10F], 0);
    EXPECT_EQ(bin[0x110], 0xA0);
}

TEST(ConvertDwnBytes, MalformedOrCutShortTextIsAFormatError) {
    std::string lfOnly = "S1041000AA41\nS9030000FC\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // Line ends must be CR LF here, although IsSRecordText accepts LF. The count must cover the
    // address and the check byte: S3 needs at least 5, so 4 is refused. A section marker must be
    // followed by a data record, and padding to 0xFFFFFF00 is refused.
    const Case kCases[] = {
        {"LF-only line ends", lfOnly},
        {"type 4", "S4030000FC\r\n"},
        {"type 5", "S5030000FC\r\n"},
        {"type 6", "S6030000FC\r\n"},
        {"type letter", "SA030000FC\r\n"},
        {"type blank", "S 030000FC\r\n"},
        {"lower-case s", "s1041000AA41\r\n"},
        {"not a record", "hello world\r\n"},
        {"blank line after the terminator", S1(0x1000, {1}) + kS9 + "\r\n"},
        {"S1 count too small for its address", "S10210ED\r\n" + kS9},
        {"S2 count too small for its address", "S203100000EC\r\n" + kS9},
        {"S3 count 3", "S303100000EC\r\n"},
        {"S3 count 4", "S30410000000EB\r\n"},
        {"data cut short", "S1131000000102"},
        {"count digits only", "S113"},
        {"three characters", "S11"},
        {"header cut short", "S00600004844"},
        {"section marker before the terminator", S3(0x600000, {1}) + kS0 + kS9},
        {"section marker at the end", S3(0x600000, {1}) + kS0},
        {"section marker before text", S3(0x600000, {1}) + kS0 + "xx"},
        {"section marker before a cut-short record", S3(0x600000, {1}) + kS0 + "S3090060"},
        {"section far beyond any terminal memory",
         S3(0x600000, {1}) + kS0 + S3(0xFFFFFF00u, {2}) + kS9},
    };
    // Every failure returns FileTypeError with "File Format Error!" and leaves the image empty,
    // even though it started holding 0x55.
    for (const auto& c : kCases) {
        Bytes bin{0x55};
        std::string message;
        EXPECT_EQ(ConvertDwnBytes(c.text, bin, message), result::FileTypeError) << c.what;
        EXPECT_EQ(message, "File Format Error!") << c.what;
        EXPECT_TRUE(bin.empty()) << c.what;
    }
}

// Each prefix sits in a buffer of its own size, so a read past its end trips the sanitizers.
TEST(ConvertDwnBytes, EveryTruncationIsAFormatErrorOrAPrefixOfTheImage) {
    // Each prefix must either fail or convert to the start of the full image, never to different
    // bytes.
    const std::string full = SectionedImage();
    Bytes whole;
    std::string message;
    ASSERT_EQ(ConvertDwnBytes(full, whole, message), result::Ok);
    for (std::size_t len = 0; len <= full.size(); ++len) {
        std::vector<char> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        Bytes bin;
        ResultCode rc = ConvertDwnBytes(std::string_view(cut.data(), cut.size()), bin, message);
        ASSERT_TRUE(rc == result::Ok || rc == result::FileTypeError) << len;
        if (rc == result::Ok) {
            ASSERT_LE(bin.size(), whole.size()) << len;
            EXPECT_TRUE(std::equal(bin.begin(), bin.end(), whole.begin())) << len;
        }
    }
}

// Two programs stored back to back, as the tool carries them.
std::string ProgramA() {
    // 16 + 5 = 21 data bytes at 0x300000, ended by an S8 terminator.
    return kS0 + S2(0x300000, Seq(16)) + S2(0x300010, Seq(5, 16)) + kS8;
}
std::string ProgramB() {
    return kS0 + S2(0x300000, {9, 9}) + kS8;
}

// consumed counts the terminator's CR LF, so a.size() is exactly where the second program begins.
// The second call decodes that program alone, replacing the image from the first call.
TEST(SRecordsToImage, StopsAtTheFirstTerminatorAndCountsItsLineEnd) {
    const std::string a = ProgramA();
    std::vector<std::uint8_t> image;
    std::size_t consumed = 0;
    ASSERT_EQ(SRecordsToImage(a + ProgramB(), image, consumed), 0);
    EXPECT_EQ(image, Cat({Text("00300000"), Seq(21)}));
    EXPECT_EQ(consumed, a.size());

    ASSERT_EQ(SRecordsToImage(ProgramB(), image, consumed), 0);
    EXPECT_EQ(image, Cat({Text("00300000"), {9, 9}}));
}

TEST(SRecordsToImage, AddressWidthsAndATerminatorAtTheEndOfTheText) {
    struct Case {
        const char* what;
        std::string text;
        Bytes image;
        std::size_t consumed;
    };
    const std::string s1 = S1(0xABCD, {1}) + kS9;
    const std::string s3 = S3(0x12345678, {2}) + kS7;
    const std::string bare = S1(0x10, {3}) + "S9030000FC";
    // Short addresses widen to eight upper-case hex characters, so 0xABCD gives "0000ABCD". A
    // terminator with no data before it gives an empty image and consumes only kS9, leaving "junk"
    // unread.
    const Case kCases[] = {
        {"S1", s1, Cat({Text("0000ABCD"), {1}}), s1.size()},
        {"S3", s3, Cat({Text("12345678"), {2}}), s3.size()},
        {"terminator without line end", bare, Cat({Text("00000010"), {3}}), bare.size()},
        {"terminator only", kS9 + "junk", {}, kS9.size()},
    };
    for (const auto& c : kCases) {
        std::vector<std::uint8_t> image;
        std::size_t consumed = 0;
        EXPECT_EQ(SRecordsToImage(c.text, image, consumed), 0) << c.what;
        EXPECT_EQ(image, c.image) << c.what;
        EXPECT_EQ(consumed, c.consumed) << c.what;
    }
}

// Every case must return 1, including text that simply stops before a terminator.
TEST(SRecordsToImage, FormatErrorsAndCutShortTextReturnOne) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case kCases[] = {
        {"empty", ""},
        {"no terminator", kS0 + S2(0x300000, {1})},
        {"type 5", kS0 + "S5030000FC\r\n" + kS9},
        {"not an S", "X9030000FC\r\n"},
        {"LF-only line ends", "S1041000AA41\nS9030000FC\n"},
        {"count too small", "S10210ED\r\n" + kS9},
        {"data cut short", "S2140030000001"},
    };
    for (const auto& c : kCases) {
        std::vector<std::uint8_t> image;
        std::size_t consumed = 0;
        EXPECT_EQ(SRecordsToImage(c.text, image, consumed), 1) << c.what;
    }
}

// The capacity limit covers the address characters plus the data.
TEST(SRecordsToImage, RefusesAnImageBeyondCapacity) {
    const std::string a = ProgramA();  // 8 address characters and 21 data bytes
    std::vector<std::uint8_t> image;
    std::size_t consumed = 0;
    // ProgramA fills exactly 8 + 21 = 29 bytes, so 29 is accepted and 28 is refused.
    EXPECT_EQ(SRecordsToImage(a, image, consumed, 29), 0);
    EXPECT_EQ(SRecordsToImage(a, image, consumed, 28), 1);
    EXPECT_EQ(SRecordsToImage(a, image, consumed, 7), 1);
    EXPECT_EQ(SRecordsToImage(a, image, consumed, 0), 1);

    // The callers' 40000-byte buffer: 2500 records of 16 bytes plus the address overflow it.
    std::string big;
    for (unsigned i = 0; i < 2500; ++i)
        big += S2(0x300000 + 16 * i, Seq(16));
    EXPECT_EQ(SRecordsToImage(big + kS8, image, consumed), 1);
    EXPECT_EQ(SRecordsToImage(big + kS8, image, consumed, 40008), 0);
    EXPECT_EQ(image.size(), 40008u);
}

// Because the terminator comes last, success is possible only for prefixes that contain it. So any
// prefix that decodes must give the whole image, and it must not consume more than it was given.
TEST(SRecordsToImage, EveryTruncationFailsOrYieldsTheWholeImage) {
    const std::string a = ProgramA();
    std::vector<std::uint8_t> whole;
    std::size_t consumed = 0;
    ASSERT_EQ(SRecordsToImage(a, whole, consumed), 0);
    for (std::size_t len = 0; len <= a.size(); ++len) {
        std::vector<char> cut(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(len));
        std::vector<std::uint8_t> image;
        int rc = SRecordsToImage(std::string_view(cut.data(), cut.size()), image, consumed);
        ASSERT_TRUE(rc == 0 || rc == 1) << len;
        if (rc == 0) {
            EXPECT_EQ(image, whole) << len;
            EXPECT_LE(consumed, len);
        }
    }
}

class ConvertDwnToBinFiles : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl then holds the folder it created.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dorvanes-srec-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // Removal uses the error_code overload, so a failed cleanup cannot throw out of TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static void Write(const std::string& path, std::string_view content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Counts the folder's entries, so a test can tell that no temporary or stray file was left
    // behind.
    std::size_t EntryCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
};

// The ".bin" is written beside the ".DWN", replacing the old file's contents. Its 48 bytes are the
// 16-byte header plus the 32 data bytes of two records placed back to back.
TEST_F(ConvertDwnToBinFiles, WritesTheBinBesideTheDwnKeepingThePathsCase) {
    const std::string dwn = Path("Demo.DWN");
    Write(dwn, kS0 + S1(0x1000, Seq(16)) + S1(0x2000, Seq(16, 16)) + kS9);
    Write(Path("Demo.bin"), "old contents to be replaced");
    std::string binPath, message = "stale";
    ASSERT_EQ(ConvertDwnToBin(dwn, binPath, message), result::Ok);
    EXPECT_EQ(binPath, Path("Demo.bin"));
    EXPECT_EQ(message, "");
    Bytes bin = Read(binPath);
    EXPECT_EQ(bin.size(), 48u);
    EXPECT_EQ(bin, Cat({Header("00001000"), Seq(32)}));
    EXPECT_EQ(EntryCount(), 2u);  // no temporary file left behind
}

// A cut-short second record fails the whole conversion. The existing "app.bin" keeps its bytes and
// no extra file appears.
TEST_F(ConvertDwnToBinFiles, AFormatErrorLeavesAnExistingBinUntouched) {
    const std::string dwn = Path("app.dwn");
    const std::string good = "KOVAPP2300001000\x01\x02";
    Write(Path("app.bin"), good);
    Write(dwn, S1(0x1000, Seq(16)) + "S113100000");  // second record cut short
    std::string binPath, message;
    EXPECT_EQ(ConvertDwnToBin(dwn, binPath, message), result::FileTypeError);
    EXPECT_EQ(message, "File Format Error!");
    EXPECT_EQ(Read(Path("app.bin")), Text(good));
    EXPECT_EQ(EntryCount(), 2u);
}

// A name without a ".dwn" suffix gives FileTypeError with an empty message and an empty bin path,
// and nothing is written.
TEST_F(ConvertDwnToBinFiles, ANameWithoutDwnIsRefusedSilently) {
    const std::string txt = Path("app.txt");
    Write(txt, kS0 + kS9);
    std::string binPath, message;
    EXPECT_EQ(ConvertDwnToBin(txt, binPath, message), result::FileTypeError);
    EXPECT_EQ(message, "");
    EXPECT_EQ(binPath, "");
    EXPECT_EQ(EntryCount(), 1u);
}

// A ".dwn" that is a folder's name converts nothing and writes nothing in a folder beside it.
TEST_F(ConvertDwnToBinFiles, AFoldersDwnIsNotTheFilesKind) {
    // "old.bin" exists as an empty folder. If the folder's ".dwn" were taken as the file's suffix,
    // output would land under it, so is_empty shows nothing went there.
    fs::create_directory(Path("old.dwn"));
    fs::create_directory(Path("old.bin"));
    const std::string txt = Path("old.dwn/x.txt");
    Write(txt, S1(0x1000, {1}) + kS9);
    std::string binPath, message;
    EXPECT_EQ(ConvertDwnToBin(txt, binPath, message), result::FileTypeError);
    EXPECT_EQ(binPath, "");
    EXPECT_TRUE(fs::is_empty(Path("old.bin")));
}

// Both an unopenable source and an uncreatable ".bin" report FileNotFound. The message begins with
// the path (rfind at 0 tests for that prefix), and for the create failure binPath is already set.
TEST_F(ConvertDwnToBinFiles, OpenAndCreateFailuresNameThePath) {
    std::string binPath, message;
    const std::string missing = Path("missing.dwn");
    EXPECT_EQ(ConvertDwnToBin(missing, binPath, message), result::FileNotFound);
    EXPECT_EQ(message.rfind(missing + " could not be opened", 0), 0u) << message;
    EXPECT_EQ(EntryCount(), 0u);

    // A folder where the ".bin" belongs cannot be replaced (even with root's rights).
    const std::string dwn = Path("app.dwn");
    Write(dwn, S1(0x1000, {1}) + kS9);
    fs::create_directory(Path("app.bin"));
    EXPECT_EQ(ConvertDwnToBin(dwn, binPath, message), result::FileNotFound);
    EXPECT_EQ(binPath, Path("app.bin"));
    EXPECT_EQ(message.rfind(binPath + " could not be created", 0), 0u) << message;
    EXPECT_TRUE(fs::is_directory(Path("app.bin")));
    EXPECT_EQ(EntryCount(), 2u);
}

// A header and terminator with no data yield a 0-byte ".bin". ReadHeaderedAppInfo then reports
// HeaderInconsistent, since the file holds no header to read.
TEST_F(ConvertDwnToBinFiles, HeaderAndTerminatorOnlyGiveAnEmptyBinWithoutInformation) {
    const std::string dwn = Path("empty.dwn");
    Write(dwn, kS0 + kS9);
    std::string binPath, message;
    ASSERT_EQ(ConvertDwnToBin(dwn, binPath, message), result::Ok);
    ASSERT_TRUE(fs::exists(binPath));
    EXPECT_EQ(fs::file_size(binPath), 0u);
    std::uint32_t load = 0;
    AppInfoBlock info;
    EXPECT_EQ(ReadHeaderedAppInfo(binPath, load, info), result::HeaderInconsistent);
}

}  // namespace
}  // namespace dorvanes
