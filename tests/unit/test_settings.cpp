/*
 * Tests the fixed-size settings record and its file. LoadSettings fills a SettingsRecord from the
 * file, or writes a file of defaults when none exists, and SaveSettings writes exactly
 * kSettingsSize bytes. Byte, SetByte, Text and SetText reach each field at its settings_offset
 * position. Both calls return 1 on full success and 0 otherwise. A 0 from loading can still leave
 * the record holding a partial read or the defaults, so the program goes on working.
 */
#include "formats/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/file_io.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
namespace off = settings_offset;
using Bytes = std::vector<std::uint8_t>;

// Each TEST_F gets its own fresh directory from test::FreshTestDir, with path_ set to the settings
// file name inside it, and the whole directory is removed afterwards.
class SettingsOnDisk : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::FreshTestDir("dorvanes-settings");
        path_ = SettingsFilePath(dir_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    std::string path_;
};

// With no file, loading returns 1 and writes the defaults both to disk and into the record. The
// defaults are all zeros except bytes 0x8FF (BaudIndex) = 6, 0x900 = 1 and 0x902 = 2. PosModel,
// set to 3 beforehand, ends up 0, so the defaults replace the record outright; baud index 6 then
// gives divisor 1.
TEST_F(SettingsOnDisk, MissingFileIsCreatedWithDefaults) {
    SettingsRecord record;
    record.SetByte(off::PosModel, 3);
    EXPECT_EQ(LoadSettings(path_, record), 1);

    Bytes expected(kSettingsSize, 0);
    expected[0x8FF] = 6;
    expected[0x900] = 1;
    expected[0x902] = 2;
    EXPECT_EQ(ReadFileBytes(path_), expected);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.bytes.begin()));
    EXPECT_EQ(record.BlockDivisor(), 1);
}

// A 100-byte file is copied over the start of the record and loading returns 0. Bytes 100 and up
// keep the record's prior values, 0 for this fresh record, so BaudIndex reads 0 and the divisor is
// 4.
TEST_F(SettingsOnDisk, ShortFileFillsFromTheStartAndReportsIt) {
    ASSERT_TRUE(WriteFileAtomic(path_, Bytes(100, 0xAA)));
    SettingsRecord record;
    EXPECT_EQ(LoadSettings(path_, record), 0);
    EXPECT_EQ(record.Byte(99), 0xAA);
    EXPECT_EQ(record.Byte(100), 0);
    EXPECT_EQ(record.Byte(off::BaudIndex), 0);
    EXPECT_EQ(record.BlockDivisor(), 4);
    EXPECT_EQ(ReadFileBytes(path_)->size(), 100u);  // a short file is not rewritten by loading
}

// The byte pattern i * 7 wraps modulo 256, which makes any misaligned read visible. Only the first
// kSettingsSize bytes are taken, and loading still returns 1.
TEST_F(SettingsOnDisk, LongerFileIsReadToTheRecordSizeOnly) {
    Bytes file(kSettingsSize + 500, 0);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(WriteFileAtomic(path_, file));
    SettingsRecord record;
    EXPECT_EQ(LoadSettings(path_, record), 1);
    EXPECT_TRUE(std::equal(record.bytes.begin(), record.bytes.end(), file.begin()));

    // The next save cuts it to the record.
    EXPECT_EQ(SaveSettings(path_, record), 1);
    EXPECT_EQ(fs::file_size(path_), kSettingsSize);
}

// Saving the same record twice must give byte-identical files, so the file holds nothing but the
// record's bytes.
TEST_F(SettingsOnDisk, TwoSavesWithoutChangeGiveIdenticalFiles) {
    SettingsRecord record = SettingsRecord::Defaults();
    ASSERT_TRUE(record.SetText(off::DriverFile, kPathFieldSize, "/opt/q23/driver.bin"));
    record.SetByte(off::DriverEnabled, 1);
    ASSERT_EQ(SaveSettings(path_, record), 1);
    const auto first = ReadFileBytes(path_);
    ASSERT_EQ(SaveSettings(path_, record), 1);
    EXPECT_EQ(ReadFileBytes(path_), first);
    EXPECT_EQ(first->at(off::DriverEnabled), 1);
}

// The parent folder "no" does not exist, so the file cannot be written and saving returns 0.
TEST_F(SettingsOnDisk, SaveFailureReturnsZero) {
    EXPECT_EQ(SaveSettings((dir_ / "no" / "Dorvane.ini").string(), SettingsRecord::Defaults()), 0);
}

TEST_F(SettingsOnDisk, UnreadableExistingPathIsNotOverwritten) {
    // A folder in the file's place cannot be read; loading must not replace it with defaults.
    fs::create_directories(dir_ / "Dorvane.ini" / "inside");
    SettingsRecord record;
    record.SetByte(off::BaudIndex, 2);
    EXPECT_EQ(LoadSettings(path_, record), 0);
    // BaudIndex was set to 2 before loading and reads 6 afterwards, so a failed read still resets
    // the record to the defaults.
    EXPECT_EQ(record.Byte(off::BaudIndex), 6);  // the program works on with the defaults
    EXPECT_TRUE(fs::is_directory(dir_ / "Dorvane.ini" / "inside"));
}

TEST_F(SettingsOnDisk, EveryFieldRoundTripsAtItsOffset) {
    struct Field {
        const char* name;
        std::size_t offset;
        std::size_t width;  // 1 for a byte field
    };
    // Offsets and widths of every field, in file order. Widths above 1 are text fields whose last
    // byte is kept for the terminator.
    const Field fields[] = {
        {"LastTab", 0x000, 1},          {"PosModel", 0x001, 1},
        {"BiosFile", 0x002, 150},       {"BiosEnabled", 0x098, 1},
        {"MonitorFile", 0x099, 150},    {"MonitorEnabled", 0x12F, 1},
        {"AppFiles", 0x130, 900},       {"AppEnabled", 0x4B4, 1},
        {"FontFile", 0x4B5, 150},       {"FontEnabled", 0x54B, 1},
        {"KeyFileList", 0x54C, 300},    {"KeyEnabled", 0x678, 1},
        {"ParamFileList", 0x679, 300},  {"ParamEnabled", 0x7A5, 1},
        {"DriverFile", 0x7A6, 150},     {"DriverEnabled", 0x83C, 1},
        {"DriverFontFile", 0x83D, 150}, {"DriverFontEnabled", 0x8D3, 1},
        {"SerialPart1", 0x8D4, 9},      {"SerialEnabled", 0x8DD, 1},
        {"SerialPart2", 0x8DE, 31},     {"UseUsb", 0x8FD, 1},
        {"PortIndex", 0x8FE, 1},        {"BaudIndex", 0x8FF, 1},
        {"Reserved4", 0x900, 4},        {"DeleteParamFiles", 0x904, 1},
        {"KbdSelected", 0x905, 1},      {"KbdPath", 0x906, 150},
        {"Reserved18", 0x99C, 18},
    };
    // The table tiles the record exactly: each field starts where the previous one ends.
    std::size_t next = 0;
    // Each field must start where the previous one ended. For example, BiosFile at 0x002 plus 150
    // ends at 0x098, where BiosEnabled begins. The last field, Reserved18 at 0x99C, ends at 0x9AE,
    // which must equal kSettingsSize.
    for (const auto& f : fields) {
        EXPECT_EQ(f.offset, next) << f.name;
        next = f.offset + f.width;
    }
    EXPECT_EQ(next, kSettingsSize);
    const std::size_t named[] = {off::LastTab,       off::PosModel,         off::BiosFile,
                                 off::BiosEnabled,   off::MonitorFile,      off::MonitorEnabled,
                                 off::AppFiles,      off::AppEnabled,       off::FontFile,
                                 off::FontEnabled,   off::KeyFileList,      off::KeyEnabled,
                                 off::ParamFileList, off::ParamEnabled,     off::DriverFile,
                                 off::DriverEnabled, off::DriverFontFile,   off::DriverFontEnabled,
                                 off::SerialPart1,   off::SerialEnabled,    off::SerialPart2,
                                 off::UseUsb,        off::PortIndex,        off::BaudIndex,
                                 off::Reserved4,     off::DeleteParamFiles, off::KbdSelected,
                                 off::KbdPath,       off::Reserved18};
    // Equal counts make a field missing from either list fail here, rather than letting the index
    // loop read past one array.
    ASSERT_EQ(std::size(named), std::size(fields));
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(named[i], fields[i].offset) << fields[i].name;

    // Each field filled to its last byte survives save and load, and touches nothing else.
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        SettingsRecord record;
        // A byte field gets 0xA5. A text field gets width - 1 'p' characters, the longest text
        // SetText accepts, so the terminator lands in the field's last byte.
        if (f.width == 1) {
            record.SetByte(f.offset, 0xA5);
        } else {
            const std::string text(f.width - 1, 'p');
            ASSERT_TRUE(record.SetText(f.offset, f.width, text));
        }
        ASSERT_EQ(SaveSettings(path_, record), 1);
        SettingsRecord back;
        ASSERT_EQ(LoadSettings(path_, back), 1);
        const auto file = ReadFileBytes(path_);
        for (std::size_t b = 0; b < kSettingsSize; ++b) {
            // For text fields the last byte is outside the 'p' range and must read 0. For
            // SerialPart1 at 0x8D4 with width 9, bytes 0x8D4 to 0x8DB hold 'p' and 0x8DC holds 0.
            // Every byte outside the field must also be 0.
            const bool inside = b >= f.offset && b < f.offset + f.width - (f.width > 1 ? 1 : 0);
            ASSERT_EQ(file->at(b), inside ? (f.width == 1 ? 0xA5 : 'p') : 0) << "byte " << b;
        }
        if (f.width > 1) {
            EXPECT_EQ(back.Text(f.offset, f.width), std::string(f.width - 1, 'p'));
        }
    }
}

// SetText needs room for the terminator: 149 characters fit a 150-byte field, 150 are refused, and
// a refused call leaves the field's old text in place. The enable byte that follows each field
// stays 0, so a full-length text does not spill into it.
TEST(SettingsRecordTest, TextFieldsRefuseWhatDoesNotFit) {
    SettingsRecord record;
    const std::string ok(149, 'a');
    EXPECT_TRUE(record.SetText(off::BiosFile, kPathFieldSize, ok));
    EXPECT_FALSE(record.SetText(off::BiosFile, kPathFieldSize, std::string(150, 'b')));
    EXPECT_EQ(record.Text(off::BiosFile, kPathFieldSize), ok);
    EXPECT_EQ(record.Byte(off::BiosEnabled), 0);

    EXPECT_TRUE(record.SetText(off::SerialPart1, 9, "12345678"));
    EXPECT_FALSE(record.SetText(off::SerialPart1, 9, "123456789"));
    EXPECT_EQ(record.Byte(off::SerialEnabled), 0);

    // A field reaching past the record is refused; reading one stops at the record's end.
    EXPECT_FALSE(record.SetText(kSettingsSize - 2, 4, "x"));
    EXPECT_FALSE(record.SetText(kSettingsSize, 1, ""));
    EXPECT_FALSE(record.SetText(0, 0, ""));
    std::fill(record.bytes.begin(), record.bytes.end(), 'z');
    // Only 3 bytes remain from kSettingsSize - 3, so a 150-wide read yields "zzz". An offset past
    // the end yields "".
    EXPECT_EQ(record.Text(kSettingsSize - 3, 150), "zzz");
    EXPECT_EQ(record.Text(kSettingsSize + 10, 5), "");
    // A field without a terminator reads as its whole width and no further.
    EXPECT_EQ(record.Text(off::SerialPart1, 9), std::string(9, 'z'));
}

// The six application slots sit at AppFiles + i * 150, and 6 × 150 = 900 is the AppFiles field's
// width. Index 6 is refused on write and reads as "".
TEST(SettingsRecordTest, AppFilesAreSixFieldsOf150) {
    SettingsRecord record;
    for (std::size_t i = 0; i < kAppFileCount; ++i)
        ASSERT_TRUE(record.SetAppFile(i, std::string(149, static_cast<char>('a' + i))));
    EXPECT_FALSE(record.SetAppFile(6, "x"));
    EXPECT_FALSE(record.SetAppFile(0, std::string(150, 'x')));
    for (std::size_t i = 0; i < kAppFileCount; ++i) {
        EXPECT_EQ(record.AppFile(i), std::string(149, static_cast<char>('a' + i)));
        EXPECT_EQ(record.Byte(off::AppFiles + i * 150), 'a' + i);
    }
    EXPECT_EQ(record.AppFile(6), "");
    EXPECT_EQ(record.Byte(off::AppEnabled), 0);
}

TEST(SettingsRecordTest, BlockDivisorFollowsBaudIndex) {
    // Divisor by baud index: indexes 0–1 give 4, 2–4 give 2, and 5 and up give 1. The check at 255
    // shows out-of-table indexes also give 1.
    const std::uint8_t expected[] = {4, 4, 2, 2, 2, 1, 1, 1, 1};
    for (std::uint8_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(BlockDivisorFor(i), expected[i]) << int(i);
        SettingsRecord record;
        record.SetByte(off::BaudIndex, i);
        EXPECT_EQ(record.BlockDivisor(), expected[i]);
    }
    EXPECT_EQ(BlockDivisorFor(255), 1);
}

// LoadSettingsBytes returns 0 for input shorter than the record or empty, and copies only what it
// has. It returns 1 for input of at least kSettingsSize bytes and ignores any extra.
TEST(SettingsRecordTest, LoadFromBytes) {
    SettingsRecord record = SettingsRecord::Defaults();
    EXPECT_EQ(LoadSettingsBytes(Bytes(10, 9), record), 0);
    EXPECT_EQ(record.Byte(9), 9);
    EXPECT_EQ(record.Byte(10), 0);
    EXPECT_EQ(record.Byte(off::BaudIndex), 6);  // bytes the input lacks stay as they were
    EXPECT_EQ(LoadSettingsBytes(Bytes(kSettingsSize + 1, 3), record), 1);
    EXPECT_EQ(record.Byte(kSettingsSize - 1), 3);
    EXPECT_EQ(LoadSettingsBytes({}, record), 0);
}

// Exactly one '/' separates the folder from the name, even when the folder already ends in one. An
// empty folder gives the bare name.
TEST(SettingsFilePathTest, JoinsWithoutDoublingTheSeparator) {
    EXPECT_EQ(SettingsFilePath("/"), "/Dorvane.ini");
    EXPECT_EQ(SettingsFilePath("/a/b"), "/a/b/Dorvane.ini");
    EXPECT_EQ(SettingsFilePath("/a/b/"), "/a/b/Dorvane.ini");
    EXPECT_EQ(SettingsFilePath(""), "Dorvane.ini");
}

}  // namespace
}  // namespace dorvanes
