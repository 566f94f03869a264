/*
 * Tests for the program-image reader: sorting files into kinds, finding the information block in
 * headered and trailed images, loading whole images, and the block's field layout. Images are
 * built in memory by small helpers (noise, a headered prefix, a branch target with a trailer, a
 * bare trailer). Most cases run twice, once on the bytes and once on the same bytes written into a
 * TempDir, and both must give the same result. Offsets in the tables follow two rules: a headered
 * block starts at pointer minus load address plus 16, and a trailed block starts at 16 plus four
 * times the branch target. In both forms the block is 256 bytes.
 */
#include "formats/app_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The seed is fixed, so equal lengths always give equal bytes and a failing case repeats exactly.
// Each byte is the low eight bits of one generator output.
Bytes Noise(std::size_t n) {
    std::mt19937 gen(12345);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

// Nothing here checks bounds; callers keep `at + text.size()` within the buffer.
void PutText(Bytes& b, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// A headered image of `size` bytes (cut to `size` even below the header) whose information
// pointer is `infoAddress`; the rest is noise so a block read from the wrong place shows.
Bytes Headered(std::string_view loadChars, std::uint32_t infoAddress, std::size_t size) {
    // The buffer is at least 24 bytes long, so the header writes below always land inside it; the
    // cut to `size` comes afterwards.
    Bytes b = Noise(std::max<std::size_t>(size, 24));
    PutText(b, 0, "KOVAPP23");
    // Eight load characters at bytes 8-15, which the reader parses as hex; bytes 16-19 stay noise.
    PutText(b, 8, loadChars);
    // The pointer goes into bytes 20-23 big-endian, so 0x600100 becomes 00 60 01 00.
    for (int i = 0; i < 4; ++i)
        b[20 + i] = static_cast<std::uint8_t>(infoAddress >> (24 - 8 * i));
    // Cutting after the writes lets images below 24 bytes keep their magic and partial header.
    b.resize(size);
    return b;
}

// A trailed image whose bytes 8-10 hold the branch target `n` (little-endian).
Bytes Trailed(std::uint32_t n, std::size_t size, std::string_view trailer = "KOV-Q35-MAPP") {
    // At least 12 bytes so bytes 0-11 can be written before the cut.
    Bytes b = Noise(std::max<std::size_t>(size, 12));
    PutText(b, 0, "BOOT");  // never the headered magic
    b[8] = static_cast<std::uint8_t>(n);
    b[9] = static_cast<std::uint8_t>(n >> 8);
    b[10] = static_cast<std::uint8_t>(n >> 16);
    b[11] = 0xEA;
    b.resize(size);
    // The trailer is added only when it cannot overlap bytes 0-11, so the branch target always
    // survives; a 24-byte image is the smallest with both.
    if (size >= 12 + 12) PutText(b, size - 12, trailer);
    return b;
}

// Zero-filled file ending in `trailer`.
Bytes WithTrailer(std::size_t size, std::string_view trailer) {
    Bytes b(size, 0);
    // The trailer must fit in `size`; the zero fill keeps the prefix free of any headered magic.
    PutText(b, size - trailer.size(), trailer);
    return b;
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns one fresh directory under the system temporary path and deletes it, with everything in it,
// when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "dorvanes-app-XXXXXX").string();
        // `mkdtemp` fills in the X's in place and creates the directory; on failure `dir_` stays
        // empty and `ok()` is false.
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~TempDir() {
        // The error-code overload of `remove_all` keeps the destructor from throwing.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    bool ok() const { return !dir_.empty(); }
    // Creates or overwrites the file. The temporary stream is closed at the end of the statement,
    // so the bytes are on disk before the path is returned.
    std::string Write(const std::string& name, const Bytes& content) const {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }
    // Builds a path without creating anything; used for missing files and for folders the test
    // makes itself.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

TEST(ClassifyAppImage, KindsByNameSizeMagicAndTrailer) {
    using K = AppImageKind;
    constexpr ResultCode kOk = result::Ok;
    constexpr ResultCode kBad = result::HeaderInconsistent;
    // A valid headered image whose last 12 bytes also carry a Q35 main trailer, to show the header
    // is checked first.
    Bytes headeredWithTrailer = Headered("00600000", 0x600100, 0x400);
    PutText(headeredWithTrailer, 0x400 - 12, "KOV-Q35-MAPP");
    // Only seven of the eight magic characters, so the image must fall through to its trailer.
    Bytes almostMagic = WithTrailer(64, "KOV-Q35-SAPP");
    PutText(almostMagic, 0, "KOVAPP2");
    struct Case {
        const char* what;
        std::string name;
        Bytes file;
        ResultCode code;
        AppImageKind kind;
    };
    // Rules the table pins down: only a final ".bin" suffix, in any case, is accepted. Files under
    // 16 bytes are refused. Q23SA magic is the last 10 bytes. Q28 and Q46 count as Q35 for main
    // and sub images but not for monitors. Unmatched bytes are Unknown with code Ok.
    const Case kCases[] = {
        {"Q23SA main", "a.bin", WithTrailer(64, "\x12\x34Q23SA-MAPP"), kOk, K::Q23saMain},
        {"Q23SA sub", "a.bin", WithTrailer(64, "zzQ23SA-SAPP"), kOk, K::Q23saSub},
        {"Q35 main", "a.bin", WithTrailer(64, "KOV-Q35-MAPP"), kOk, K::Q35Main},
        {"Q28 main", "a.bin", WithTrailer(64, "KOV-Q28-MAPP"), kOk, K::Q35Main},
        {"Q46 main", "a.bin", WithTrailer(64, "KOV-Q46-MAPP"), kOk, K::Q35Main},
        {"Q35 sub", "a.bin", WithTrailer(64, "KOV-Q35-SAPP"), kOk, K::Q35Sub},
        {"Q28 sub", "a.bin", WithTrailer(64, "KOV-Q28-SAPP"), kOk, K::Q35Sub},
        {"Q46 sub", "a.bin", WithTrailer(64, "KOV-Q46-SAPP"), kOk, K::Q35Sub},
        {"Q35 monitor", "a.bin", WithTrailer(64, "KOV-Q35-MONI"), kOk, K::Q35Monitor},
        {"Q28 monitor is not recognised", "a.bin", WithTrailer(64, "KOV-Q28-MONI"), kOk,
         K::Unknown},
        {"Q46 monitor is not recognised", "a.bin", WithTrailer(64, "KOV-Q46-MONI"), kOk,
         K::Unknown},
        {"trailer compared case-sensitively", "a.bin", WithTrailer(64, "kov-q35-mapp"), kOk,
         K::Unknown},
        {"Q23SA magic must end the file", "a.bin", WithTrailer(64, "Q23SA-MAPPxx"), kOk,
         K::Unknown},
        {"raw image", "a.bin", Noise(300), kOk, K::Unknown},
        {"headered wins over its trailer", "a.bin", headeredWithTrailer, kOk, K::Headered},
        {"seven magic characters are no header", "a.bin", almostMagic, kOk, K::Q35Sub},
        {"upper-case extension", "APP.BIN", WithTrailer(64, "KOV-Q35-MAPP"), kOk, K::Q35Main},
        {"\".bin\" before the name's last suffix", "a.bin.old", headeredWithTrailer, kBad,
         K::Unknown},
        {"\".bin\" in a folder's name", "old.bin/app", headeredWithTrailer, kBad, K::Unknown},
        {"the last suffix decides", "a.dwn.bin", Noise(64), kOk, K::Unknown},
        {"not a .bin name", "a.dwn", headeredWithTrailer, kBad, K::Unknown},
        {"extension without its dot", "abin", headeredWithTrailer, kBad, K::Unknown},
        {"empty file", "a.bin", {}, kBad, K::Unknown},
        {"15 bytes, even headered", "a.bin", Headered("0060000", 0, 15), kBad, K::Unknown},
        {"16 bytes classified by the last 12", "a.bin", WithTrailer(16, "KOV-Q35-MAPP"), kOk,
         K::Q35Main},
        {"23 bytes classified by the last 12", "a.bin", WithTrailer(23, "zzQ23SA-SAPP"), kOk,
         K::Q23saSub},
        {"16 bytes with the magic", "a.bin", Headered("00600000", 0, 16), kOk, K::Headered},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The "old.bin/app" case writes into this folder, so it must exist before the loop.
    fs::create_directory(dir.Path("old.bin"));
    for (const auto& c : kCases) {
        AppClassification inMemory = ClassifyAppImageBytes(c.name, c.file);
        EXPECT_EQ(inMemory.code, c.code) << c.what;
        // The kind is compared only on success, since a refused file's kind is not specified here.
        if (c.code == kOk) {
            EXPECT_EQ(inMemory.kind, c.kind) << c.what;
        }

        // Writing each case to disk and classifying the path must give the same answer as the
        // in-memory call.
        AppClassification onDisk = ClassifyAppImage(dir.Write(c.name, c.file));
        EXPECT_EQ(onDisk.code, c.code) << c.what << " (file)";
        if (c.code == kOk) {
            EXPECT_EQ(onDisk.kind, c.kind) << c.what << " (file)";
        }
    }
}

TEST(ClassifyAppImage, AFileThatCannotBeOpenedIsCodeTwoNotAKind) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir.Path("folder.bin"));
    // A folder named like a ".bin" file is refused the same way as a missing file, not classified.
    for (const std::string name : {"missing.bin", "missing.txt", "folder.bin"}) {
        AppClassification c = ClassifyAppImage(dir.Path(name));
        EXPECT_EQ(c.code, result::FileNotFound) << name;
        EXPECT_NE(c.kind, AppImageKind::Q23saSub) << name;
    }
}

TEST(ReadHeaderedAppInfo, LocatesTheBlockFromTheInfoPointerAndRefusesOutsideOffsets) {
    struct Case {
        const char* what;
        Bytes file;
        std::optional<std::size_t> offset;  // nullopt: 31
        std::uint32_t load;
    };
    // Offset is pointer minus load address plus 16; for example, 0x600100 minus 0x600000 plus 0x10
    // gives 0x110. The 256-byte block must end inside the file, so a 0x210-byte file is just long
    // enough and 0x20F is not.
    const Case kCases[] = {
        {"pointer 0x100 past the load address", Headered("00600000", 0x600100, 0x400), 0x110,
         0x600000},
        {"lower-case load digits", Headered("00a00000", 0xA00020, 0x200), 0x30, 0xA00000},
        {"non-hex load digit counts as F", Headered("0060000G", 0x60002F, 0x200), 0x30, 0x60000F},
        {"block ends at the end of the file", Headered("00600000", 0x600100, 0x210), 0x110,
         0x600000},
        {"pointer 16 below the load address: offset 0", Headered("00600000", 0x5FFFF0, 0x100), 0,
         0x600000},
        {"block one byte past the end", Headered("00600000", 0x600100, 0x20F), std::nullopt, 0},
        {"pointer more than 16 below the load address", Headered("00600000", 0x5FFFEF, 0x400),
         std::nullopt, 0},
        {"load address above every pointer", Headered("FFFFFFFF", 0, 0x400), std::nullopt, 0},
        {"pointer far beyond the file", Headered("00000000", 0xFFFFFFFF, 0x400), std::nullopt, 0},
        {"shorter than the 24 header bytes", Headered("00600000", 0x5FFFF0, 23), std::nullopt, 0},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& c : kCases) {
        // The pure offset function and both readers must agree case by case.
        EXPECT_EQ(HeaderedAppInfoOffset(c.file), c.offset) << c.what;
        std::string path = dir.Write("h.bin", c.file);
        for (bool onDisk : {false, true}) {
            // Starting from a sentinel shows that the reader really stores the parsed load
            // address.
            std::uint32_t load = 0xDEADBEEF;
            AppInfoBlock info;
            ResultCode rc = onDisk ? ReadHeaderedAppInfo(path, load, info)
                                   : ReadHeaderedAppInfoBytes(c.file, load, info);
            // Whenever the offset is refused, both readers must answer HeaderInconsistent.
            if (!c.offset) {
                EXPECT_EQ(rc, result::HeaderInconsistent) << c.what << " file " << onDisk;
                continue;
            }
            ASSERT_EQ(rc, result::Ok) << c.what << " file " << onDisk;
            EXPECT_EQ(load, c.load) << c.what;
            EXPECT_TRUE(std::equal(info.bytes.begin(), info.bytes.end(),
                                   c.file.begin() + static_cast<std::ptrdiff_t>(*c.offset)))
                << c.what << " file " << onDisk;
        }
    }
}

TEST(ReadTrailedAppInfo, LocatesTheBlockFromTheBranchTarget) {
    struct Case {
        const char* what;
        Bytes file;
        std::optional<std::size_t> offset;
    };
    // Offset is 16 plus 4 times bytes 8-10 read little-endian; for example, 0x10 gives 16 + 64 =
    // 80. The largest target, 0xFFFFFF, points far past a 0x400-byte file.
    const Case kCases[] = {
        {"bytes 8-10 = 10 00 00: offset 80", Trailed(0x10, 0x400), 80},
        {"middle byte", Trailed(0x100, 0x800), 16 + 4 * 0x100},
        {"high byte", Trailed(0x10000, 16 + 4 * 0x10000 + 256), 16 + 4 * 0x10000},
        {"block ends at the end of the file", Trailed(0x10, 80 + 256), 80},
        {"block one byte past the end", Trailed(0x10, 80 + 255), std::nullopt},
        {"largest branch target", Trailed(0xFFFFFF, 0x400), std::nullopt},
        {"12 bytes only", Trailed(0, 12), std::nullopt},
        {"shorter than 12 bytes", Trailed(0, 11), std::nullopt},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& c : kCases) {
        EXPECT_EQ(TrailedAppInfoOffset(c.file), c.offset) << c.what;
        std::string path = dir.Write("t.bin", c.file);
        for (bool onDisk : {false, true}) {
            std::uint32_t load = 0xDEADBEEF;
            AppInfoBlock info;
            ResultCode rc = onDisk ? ReadTrailedAppInfo(path, load, info)
                                   : ReadTrailedAppInfoBytes(c.file, load, info);
            if (!c.offset) {
                EXPECT_EQ(rc, result::HeaderInconsistent) << c.what << " file " << onDisk;
                continue;
            }
            ASSERT_EQ(rc, result::Ok) << c.what << " file " << onDisk;
            // A trailed image carries no load address, so the reader sets it to zero.
            EXPECT_EQ(load, 0u) << c.what;
            EXPECT_TRUE(std::equal(info.bytes.begin(), info.bytes.end(),
                                   c.file.begin() + static_cast<std::ptrdiff_t>(*c.offset)))
                << c.what << " file " << onDisk;
        }
    }
}

TEST(AppInfoReaders, MissingFilesAreCodeTwo) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::uint32_t load = 0;
    AppInfoBlock info;
    EXPECT_EQ(ReadHeaderedAppInfo(dir.Path("none.bin"), load, info), result::FileNotFound);
    EXPECT_EQ(ReadTrailedAppInfo(dir.Path("none.bin"), load, info), result::FileNotFound);
}

// A sparse file of several gigabytes: the file forms must seek, not read it whole.
TEST(AppInfoReaders, AHugeFileIsReadOnlyWhereNeeded) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Six gibibytes, far more than a test could read into memory in reasonable time.
    const std::uint64_t size = 6ull << 30;
    Bytes head = Trailed(0x10, 80 + 256);
    std::string path = dir.Write("huge.bin", head);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // `ftruncate` grows the file with a hole, and `pwrite` puts a Q35 sub trailer in the last 12
    // bytes; the branch-target head written first stays at the start.
    bool grown = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                 ::pwrite(fd, "KOV-Q35-SAPP", 12, static_cast<off_t>(size - 12)) == 12;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "no room for a sparse file here";

    AppClassification c = ClassifyAppImage(path);
    EXPECT_EQ(c.code, result::Ok);
    EXPECT_EQ(c.kind, AppImageKind::Q35Sub);
    std::uint32_t load = 1;
    AppInfoBlock info;
    ASSERT_EQ(ReadTrailedAppInfo(path, load, info), result::Ok);
    // The block at offset 80 comes from the 336-byte head, reached without reading the hole.
    EXPECT_TRUE(std::equal(info.bytes.begin(), info.bytes.end(), head.begin() + 80));
}

// One read of the whole file gives the bytes, the kind and the block the job judges and the
// download sends.
TEST(LoadProgramImage, ReadsClassifiesAndFindsTheBlockOnce) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The pointer is 64 past the load address, so the block sits at 64 + 16 = 80, well inside 600
    // bytes.
    const Bytes headered = Headered("00620000", 0x00620000 + 64, 600);
    // A target of 10 puts the block at 16 + 40 = 56, and 56 + 256 fits inside 700 bytes.
    const Bytes trailed = Trailed(10, 700, "KOV-Q35-SAPP");
    struct Case {
        const char* what;
        std::string path;
        std::optional<AppImageKind> given;
        ResultCode code;
        AppImageKind kind;
        ResultCode infoCode;
        std::size_t infoAt;  // where the block lies in the file, when infoCode is 0
    };
    // A failed block lookup leaves the load itself successful: a monitor has no block, and a block
    // at 516 + 256 overruns 600 bytes. The ".tmp" case passes only because a given kind skips
    // classification.
    const Case cases[] = {
        {"headered", dir.Write("h.bin", headered), std::nullopt, result::Ok, AppImageKind::Headered,
         result::Ok, 64 + 16},
        {"trailed", dir.Write("t.BIN", trailed), std::nullopt, result::Ok, AppImageKind::Q35Sub,
         result::Ok, 16 + 4 * 10},
        {"a monitor has no block", dir.Write("m.bin", WithTrailer(400, "KOV-Q35-MONI")),
         std::nullopt, result::Ok, AppImageKind::Q35Monitor, result::HeaderInconsistent, 0},
        {"block past the end", dir.Write("p.bin", Headered("00620000", 0x00620000 + 500, 600)),
         std::nullopt, result::Ok, AppImageKind::Headered, result::HeaderInconsistent, 0},
        {"not a .bin", dir.Write("h.img", headered), std::nullopt, result::HeaderInconsistent,
         AppImageKind::Unknown, result::HeaderInconsistent, 0},
        {"kind given: not classified", dir.Write("converted.tmp", headered), AppImageKind::Headered,
         result::Ok, AppImageKind::Headered, result::Ok, 64 + 16},
        {"missing", dir.Path("none.bin"), std::nullopt, result::FileNotFound, AppImageKind::Unknown,
         result::HeaderInconsistent, 0},
        {"a folder", dir.Path(""), std::nullopt, result::FileNotFound, AppImageKind::Unknown,
         result::HeaderInconsistent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramImage image;
        EXPECT_EQ(LoadProgramImage(c.path, c.given, image), c.code);
        EXPECT_EQ(image.kind, c.kind);
        EXPECT_EQ(image.infoCode, c.infoCode);
        if (c.code == result::Ok) {
            EXPECT_EQ(image.bytes, ReadAll(c.path));
        }
        if (c.infoCode == result::Ok) {
            const Bytes file = ReadAll(c.path);
            EXPECT_TRUE(std::equal(image.info.bytes.begin(), image.info.bytes.end(),
                                   file.begin() + static_cast<std::ptrdiff_t>(c.infoAt)));
        }
    }

    // Over the download limit: refused as too large before a byte is read.
    const std::string huge = dir.Path("huge.bin");
    { std::ofstream(huge, std::ios::binary).write("KOVAPP23", 8); }
    std::error_code ec;
    // The file becomes sparse, one byte over the limit, with only the magic written.
    fs::resize_file(huge, kMaxAppImageFileSize + 1, ec);
    if (ec) GTEST_SKIP() << "no room for a sparse file here";
    ProgramImage image;
    EXPECT_EQ(LoadProgramImage(huge, std::nullopt, image), result::FileTypeError);
    // Refusing on size alone leaves the image's byte buffer untouched and empty.
    EXPECT_TRUE(image.bytes.empty());
}

TEST(AppInfoBlock, TextFieldsStopAtTheirZeroByteOrTheirWidth) {
    AppInfoBlock full;
    // Every byte outside the six fields is 'x', so a field that read past its width would pick one
    // up.
    std::fill(full.bytes.begin(), full.bytes.end(), std::uint8_t{'x'});
    std::fill_n(full.bytes.begin() + 0, 32, std::uint8_t{'N'});
    std::fill_n(full.bytes.begin() + 32, 16, std::uint8_t{'I'});
    std::fill_n(full.bytes.begin() + 48, 16, std::uint8_t{'V'});
    std::fill_n(full.bytes.begin() + 64, 32, std::uint8_t{'P'});
    std::fill_n(full.bytes.begin() + 96, 64, std::uint8_t{'D'});
    std::fill_n(full.bytes.begin() + 160, 14, std::uint8_t{'7'});
    EXPECT_EQ(full.Name(), std::string(32, 'N'));
    EXPECT_EQ(full.AppId(), std::string(16, 'I'));
    EXPECT_EQ(full.Version(), std::string(16, 'V'));
    EXPECT_EQ(full.Provider(), std::string(32, 'P'));
    EXPECT_EQ(full.Descriptor(), std::string(64, 'D'));
    EXPECT_EQ(full.LoadTimeDigits(), std::string(14, '7'));

    AppInfoBlock info;
    auto put = [&](std::size_t at, std::string_view text) {
        std::copy(text.begin(), text.end(), info.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // The name ends at its first zero byte, keeping trailing spaces; only TrimmedName drops them.
    put(0, std::string_view("Demo  \0junk", 11));
    put(32, "ID1");
    put(48, "1.02");
    put(64, "Acme");
    put(96, "Demo program");
    // These expectations rely on a fresh block holding a zero after each short text.
    put(160, std::string_view("2024\0", 5));
    EXPECT_EQ(info.Name(), "Demo  ");
    EXPECT_EQ(info.TrimmedName(), "Demo");
    EXPECT_EQ(info.AppId(), "ID1");
    EXPECT_EQ(info.Version(), "1.02");
    EXPECT_EQ(info.Provider(), "Acme");
    EXPECT_EQ(info.Descriptor(), "Demo program");
    EXPECT_EQ(info.LoadTimeDigits(), "2024");

    // Thirty-two spaces with no zero byte trim to an empty name.
    put(0, std::string(32, ' '));
    EXPECT_EQ(info.TrimmedName(), "");
}

TEST(AppInfoBlock, StampedFieldsLandAtTheirOffsets) {
    AppInfoBlock info;
    // Bytes the setters leave alone keep 0xCC, which shows where each field starts and ends.
    std::fill(info.bytes.begin(), info.bytes.end(), std::uint8_t{0xCC});
    info.SetLoadTime("20240131235959");
    const std::array<std::uint8_t, 4> main{0x00, 0x60, 0x01, 0x00};
    const std::array<std::uint8_t, 4> event{0x00, 0x60, 0x01, 0x04};
    info.SetMainAddress(main);
    info.SetEventAddress(event);
    info.SetAppNumber(7);
    EXPECT_EQ(info.LoadTimeDigits(), "20240131235959");
    EXPECT_EQ(info.MainAddress(), main);
    EXPECT_EQ(info.EventAddress(), event);
    EXPECT_EQ(info.AppNumber(), 7);
    // Layout proved by these checks: stamp at 160-173, main address at 174-177, event address at
    // 178-181, app number at 182. Byte 174 is 0 here because the address starts with 0x00.
    EXPECT_EQ(info.bytes[159], 0xCC);
    EXPECT_EQ(info.bytes[160], '2');
    EXPECT_EQ(info.bytes[174], 0x00);
    EXPECT_EQ(info.bytes[176], 0x01);
    EXPECT_EQ(info.bytes[181], 0x04);
    EXPECT_EQ(info.bytes[182], 7);
    EXPECT_EQ(info.bytes[183], 0xCC);

    info.SetLoadTime("2024");  // a short stamp is zero-terminated
    EXPECT_EQ(info.LoadTimeDigits(), "2024");
    EXPECT_EQ(info.bytes[164], 0);
    // A stamp longer than 14 digits is cut to 14, leaving byte 174 onward unchanged.
    info.SetLoadTime("2024013123595999");  // a long one never reaches the main address
    EXPECT_EQ(info.LoadTimeDigits(), "20240131235959");
    EXPECT_EQ(info.MainAddress(), main);
}

// A structured block carries two more bytes before its addresses: stamped 2 bytes further on,
// and its record for the listing is the 256-byte layout again.
TEST(StructuredInfoBlock, StampsTwoBytesFurtherOnAndCompactsToTheRecord) {
    StructuredInfoBlock block;
    // Each byte holds its own index (mod 256), so a byte's value shows where it came from.
    for (std::size_t i = 0; i < block.bytes.size(); ++i)
        block.bytes[i] = static_cast<std::uint8_t>(i);
    block.SetLoadTime("20240131235959");
    const std::array<std::uint8_t, 4> main{0xA0, 0xA1, 0xA2, 0xA3};
    const std::array<std::uint8_t, 4> event{0xB0, 0xB1, 0xB2, 0xB3};
    block.SetMainAddress(main);
    block.SetEventAddress(event);
    block.SetAppNumber(9);
    // Structured layout: two untouched bytes at 174-175, then main 176-179, event 180-183, app
    // number 184.
    EXPECT_EQ(block.bytes[174], 174);  // the two extra bytes stay as they were
    EXPECT_EQ(block.bytes[175], 175);
    EXPECT_EQ(block.bytes[176], 0xA0);
    EXPECT_EQ(block.bytes[183], 0xB3);
    EXPECT_EQ(block.bytes[184], 9);
    EXPECT_EQ(block.bytes[185], 185);

    // The record keeps bytes 0-173 and takes each later byte from two places further on: record
    // byte 183 is block byte 185, and record byte 255 is block byte 257.
    const AppInfoBlock record = block.Record();
    EXPECT_EQ(record.LoadTimeDigits(), "20240131235959");
    EXPECT_EQ(record.MainAddress(), main);
    EXPECT_EQ(record.EventAddress(), event);
    EXPECT_EQ(record.AppNumber(), 9);
    EXPECT_EQ(record.bytes[159], 159);
    EXPECT_EQ(record.bytes[183], 185);
    EXPECT_EQ(record.bytes[255], 257 & 0xFF);
}

TEST(StructuredInfoOffset, BranchTargetInBytesEightToTenTimesFourPlusSixteen) {
    const std::array<std::uint8_t, 11> head{0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x02, 0x01};
    // 03 02 01 read little-endian is 0x010203; the offset is 16 plus four times that.
    EXPECT_EQ(StructuredInfoOffset(head), 16u + 4u * 0x010203u);
    const std::array<std::uint8_t, 11> top{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(StructuredInfoOffset(top), 16u + 4u * 0xFFFFFFu);  // no 32-bit wrap
}

TEST(StoredImageInfoOffset, PointerMinusLoadAddressNeverBeforeTheImage) {
    std::array<std::uint8_t, 20> head{};
    // Bytes 4-7 hold the pointer big-endian, here 0x00620120.
    head[4] = 0x00, head[5] = 0x62, head[6] = 0x01, head[7] = 0x20;
    EXPECT_EQ(StoredImageInfoOffset(head, 0x00620000), 0x0120u);
    EXPECT_EQ(StoredImageInfoOffset(head, 0x00620120), 0u);
    // Unlike the headered rule, no 16 is added, and a pointer below the load address gives no
    // offset.
    EXPECT_FALSE(StoredImageInfoOffset(head, 0x00620121).has_value());
}

TEST(AppInfoBlock, LoadTimeAndAddressFormats) {
    struct Case {
        std::string digits;
        const char* shown;
    };
    // Separators are inserted only as far as the digits go: eight digits give the date alone, ten
    // add the hour, five stop at "2024/0".
    const Case kCases[] = {
        {"20240131235959", "2024/01/31 23:59:59"},
        {"19991231000000", "1999/12/31 00:00:00"},
        {"20240131", "2024/01/31"},
        {"2024013123", "2024/01/31 23"},
        {"20240", "2024/0"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        AppInfoBlock info;
        info.SetLoadTime(c.digits);
        EXPECT_EQ(FormatLoadTime(info), c.shown) << c.digits;
    }
    const std::array<std::uint8_t, 4> a{0x00, 0x60, 0x0A, 0xFF};
    // Eight upper-case hex digits, most significant byte first.
    EXPECT_EQ(FormatAddress(a), "00600AFF");
}

TEST(AppImageKindName, NamesEveryKind) {
    struct Case {
        AppImageKind kind;
        const char* name;
    };
    const Case kCases[] = {
        {AppImageKind::Headered, "KindHeadered"}, {AppImageKind::Q23saMain, "KindQ23saMain"},
        {AppImageKind::Q23saSub, "KindQ23saSub"}, {AppImageKind::Q35Monitor, "KindQ35Monitor"},
        {AppImageKind::Q35Main, "KindQ35Main"},   {AppImageKind::Q35Sub, "KindQ35Sub"},
        {AppImageKind::Unknown, "KindUnknown"},   {static_cast<AppImageKind>(9), "KindUnknown"},
    };
    // A value outside the enumerators also maps to "KindUnknown".
    for (const auto& c : kCases)
        EXPECT_STREQ(AppImageKindName(c.kind), c.name);
}

}  // namespace
}  // namespace dorvanes
