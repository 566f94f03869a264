/*
 * Tests a parameter file made of fixed-size records, each a name field followed by a content
 * field, and the table of such records the code edits. ParseParamFile fills a full-size table from
 * raw bytes, and SerializeParamTable turns a table back into bytes. SetParamRecord and
 * DeleteParamRecords edit a table in place. ReadParamFile and WriteParamFile add disk access and
 * report failures in a message string. The cases assume 8-byte names and 120-byte contents, so a
 * record is 128 bytes and a file holds at most 500 records when read and 499 when saved.
 */
#include "formats/param_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/file_io.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// n records named "Pnnn" with content "value nnn".
Bytes ParamFileOf(std::size_t n) {
    // The buffer starts zeroed, so every name and content written below is followed by a
    // terminator. Record i=0, for example, gets "P1" at offset 0 and "value 1" at offset
    // kParamNameSize.
    Bytes file(n * kParamRecordSize, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = "P" + std::to_string(i + 1);
        const std::string content = "value " + std::to_string(i + 1);
        auto rec = file.begin() + static_cast<std::ptrdiff_t>(i * kParamRecordSize);
        std::copy(name.begin(), name.end(), rec);
        std::copy(content.begin(), content.end(), rec + kParamNameSize);
    }
    return file;
}

// EXPECT_TRUE makes the test fail if a setter refuses a value. Slots from index named onward stay
// empty.
ParamTable NamedTable(std::size_t named) {
    ParamTable t = EmptyParamTable();
    for (std::size_t i = 0; i < named; ++i) {
        EXPECT_TRUE(t[i].SetName("N" + std::to_string(i + 1)));
        EXPECT_TRUE(t[i].SetContent("content of " + std::to_string(i + 1)));
    }
    return t;
}

// Only slot 0 is named, so a check of "KEEP" shows whether a failed parse or read left the table
// untouched.
ParamTable SentinelTable() {
    ParamTable t = EmptyParamTable();
    t[0].SetName("KEEP");
    return t;
}

TEST(ParamFileParse, LengthDecidesAcceptance) {
    struct Case {
        std::size_t length;
        bool ok;
    };
    // Lengths that are whole multiples of 128, from 0 up to 64000 (500 records), are accepted. 127
    // and 130 are not multiples, 64128 is 501 records, and 64001 is both too long and not a
    // multiple.
    const Case cases[] = {{0, true},     {128, true},   {130, false},   {127, false},
                          {64000, true}, {63872, true}, {64128, false}, {64001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Whole records are built and then padded with 'x' up to the exact length. For 130, that
        // is one record plus two 'x' bytes.
        Bytes file = ParamFileOf(c.length / kParamRecordSize);
        file.resize(c.length, 'x');
        ParamTable table = SentinelTable();
        std::string message;
        ASSERT_EQ(ParseParamFile(file, table, message), c.ok);
        // The table keeps its full size whether the parse succeeds or fails.
        ASSERT_EQ(table.size(), kParamMaxReadRecords);
        if (!c.ok) {
            EXPECT_EQ(message, "File Format Error!");
            EXPECT_EQ(table[0].Name(), "KEEP");
            continue;
        }
        const std::size_t n = c.length / kParamRecordSize;
        // Slots past the file's records must come back cleared. Length 0, for example, wipes the
        // KEEP sentinel.
        for (std::size_t i = 0; i < kParamMaxReadRecords; ++i) {
            if (i < n) {
                ASSERT_EQ(
                    std::memcmp(&table[i], file.data() + i * kParamRecordSize, kParamRecordSize), 0)
                    << "record " << i + 1;
            } else {
                ASSERT_EQ(table[i].name[0], '\0') << "record " << i + 1;
                ASSERT_EQ(table[i].content[0], '\0') << "record " << i + 1;
            }
        }
    }
}

// With no terminator in either field, Name() stops at 8 bytes and Content() at 120 bytes, and
// neither reads into the next field.
TEST(ParamFileParse, FieldsWithoutTerminatorAreShownWithinTheField) {
    Bytes file(kParamRecordSize, 'A');
    std::memset(file.data(), 'N', kParamNameSize);
    ParamTable table;
    std::string message;
    ASSERT_TRUE(ParseParamFile(file, table, message));
    EXPECT_EQ(table[0].Name(), std::string(8, 'N'));
    EXPECT_EQ(table[0].Content(), std::string(120, 'A'));
}

// Each setter keeps one byte for the terminator, so a name holds at most 7 characters and a
// content at most 119. A refused value leaves the old one in place.
TEST(ParamRecordTest, SettersRefuseWhatDoesNotFitAndZeroTheTail) {
    ParamRecord r;
    EXPECT_TRUE(r.SetName("ABCDEFG"));
    EXPECT_FALSE(r.SetName("ABCDEFGH"));
    EXPECT_EQ(r.Name(), "ABCDEFG");
    EXPECT_TRUE(r.SetName("XY"));
    EXPECT_EQ(r.Name(), "XY");
    // What the operator deleted does not travel on behind the terminator.
    EXPECT_EQ(std::string(r.name.data(), kParamNameSize), std::string("XY\0\0\0\0\0\0", 8));

    EXPECT_TRUE(r.SetContent(std::string(119, 'c')));
    EXPECT_FALSE(r.SetContent(std::string(120, 'd')));
    EXPECT_EQ(r.Content(), std::string(119, 'c'));
    EXPECT_TRUE(r.SetContent("short"));
    EXPECT_EQ(std::string(r.content.data(), kParamContentSize),
              "short" + std::string(kParamContentSize - 5, '\0'));
    EXPECT_EQ(r.Name(), "XY");  // the content never spills into the name or past the record
}

// Clearing the name of record 3 leaves 4 records to save, and the later records move up one slot,
// so N4 lands at index 2.
TEST(ParamFileSerialize, NamelessRecordsAreLeftOutAndTheRestMoveUp) {
    ParamTable gap = NamedTable(5);
    gap[2].SetName("");  // its content stays in the table but is not saved
    const Bytes saved = SerializeParamTable(gap);
    ASSERT_EQ(saved.size(), 4 * kParamRecordSize);
    ParamTable back;
    std::string message;
    ASSERT_TRUE(ParseParamFile(saved, back, message));
    EXPECT_EQ(back[1].Name(), "N2");
    EXPECT_EQ(back[2].Name(), "N4");
    EXPECT_EQ(back[3].Content(), "content of 5");
    EXPECT_EQ(NamedRecordCount(gap), 4u);
    // The parsed file must match the compacted table byte for byte across all 500 slots.
    EXPECT_EQ(std::memcmp(&CompactParamTable(gap)[0], &back[0], 500 * kParamRecordSize), 0);

    // An empty table saves as zero bytes, a length the parser accepts.
    EXPECT_EQ(SerializeParamTable(EmptyParamTable()).size(), 0u);
}

TEST(ParamFileSerialize, AtMost499RecordsAndTheFirstLeftOutIsNamed) {
    struct Case {
        std::size_t named;
        std::size_t emptied;  // a name cleared among them, 0 none
        std::size_t size;
        std::optional<std::size_t> firstUnsaved;
    };
    // 499 named records fill 63872 bytes. With 500 named, index 499 is the first record left out.
    // Clearing record 17 brings the count back to 499, so nothing is left out.
    const Case cases[] = {
        {499, 0, 63872, std::nullopt},
        {500, 0, 63872, 499},
        {500, 17, 63872, std::nullopt},  // one cleared name makes room for record 500
        {3, 0, 384, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        ParamTable table = NamedTable(c.named);
        // emptied counts from 1, so 17 clears index 16.
        if (c.emptied != 0) table[c.emptied - 1].SetName("");
        EXPECT_EQ(SerializeParamTable(table).size(), c.size);
        EXPECT_EQ(FirstUnsavedRecord(table), c.firstUnsaved);
    }
}

TEST(ParamFileSerialize, SavedRecordsParseBackByteForByte) {
    ParamTable table = NamedTable(40);
    table[7].SetName("LONGNAM");
    // Shortening the name from LONGNAM to S zeroes the tail, so the whole-record comparison below
    // can pass.
    table[7].SetName("S");
    // Bytes a file held behind a terminator are kept while the field is not edited.
    table[9].content[100] = 'Z';
    const Bytes file = SerializeParamTable(table);
    ASSERT_EQ(file.size(), 40 * kParamRecordSize);
    ParamTable back;
    std::string message;
    ASSERT_TRUE(ParseParamFile(file, back, message));
    for (std::size_t i = 0; i < 40; ++i)
        EXPECT_EQ(std::memcmp(&back[i], &table[i], kParamRecordSize), 0) << "record " << i + 1;
    EXPECT_EQ(back[9].content[100], 'Z');
    // Index 40 lies past the 40 saved records, so the parser leaves it cleared.
    EXPECT_EQ(back[40].Name(), "");
}

// N1 now names slots 0 and 3, and slot 1 is nameless. A new name goes after the last named slot
// (3), into slot 4, not into the gap at slot 1. An empty name and an 8-character name are both
// BadName.
TEST(ParamEditTest, SetReplacesEveryRecordOfTheNameOrAppendsAfterTheLast) {
    ParamTable table = NamedTable(4);
    table[3].SetName("N1");  // a second record called N1
    table[1].SetName("");    // a nameless record among them
    struct Step {
        const char* name;
        std::string content;
        ParamSetResult result;
    };
    const Step steps[] = {
        {"N1", "one", ParamSetResult::Replaced},
        {"NEW", "appended", ParamSetResult::Appended},
        {"", "x", ParamSetResult::BadName},
        {"EIGHTCH8", "x", ParamSetResult::BadName},
        {"N3", std::string(119, 'c'), ParamSetResult::Replaced},
        {"N3", std::string(120, 'c'), ParamSetResult::BadContent},
    };
    for (const auto& step : steps)
        EXPECT_EQ(SetParamRecord(table, step.name, step.content), step.result) << step.name;
    EXPECT_EQ(table[0].Content(), "one");
    EXPECT_EQ(table[3].Content(), "one");
    EXPECT_EQ(table[4].Name(), "NEW");
    EXPECT_EQ(table[4].Content(), "appended");
    EXPECT_EQ(table[2].Content(), std::string(119, 'c'));
    // The one append used only slot 4.
    EXPECT_EQ(table[5].Name(), "");
}

// 499 named records are already the most a save can hold, so appending fails, while replacing a
// record still works.
TEST(ParamEditTest, SetMakesRoomOnlyWhereASaveHasIt) {
    ParamTable full = NamedTable(499);
    EXPECT_EQ(SetParamRecord(full, "MORE", "x"), ParamSetResult::Full);
    EXPECT_EQ(SetParamRecord(full, "N499", "changed"), ParamSetResult::Replaced);

    // The last slot is taken but a nameless record lies before it: the table closes up.
    ParamTable last = NamedTable(500);
    last[10].SetName("");
    last[11].SetName("");
    ASSERT_EQ(SetParamRecord(last, "MORE", "x"), ParamSetResult::Appended);
    EXPECT_EQ(last[10].Name(), "N13");
    EXPECT_EQ(last[498].Name(), "MORE");
    EXPECT_EQ(NamedRecordCount(last), 499u);
}

TEST(ParamEditTest, DeleteMovesTheLaterRecordsUpInOrder) {
    ParamTable table = NamedTable(6);
    // Two records are now called N2, at slots 1 and 4.
    table[4].SetName("N2");
    const Bytes before = SerializeParamTable(table);
    // A name that matches nothing deletes 0 records and leaves the saved bytes unchanged.
    EXPECT_EQ(DeleteParamRecords(table, "NONE"), 0u);
    EXPECT_EQ(SerializeParamTable(table), before);

    // Both N2 records go, and the survivors keep their order.
    EXPECT_EQ(DeleteParamRecords(table, "N2"), 2u);
    const std::vector<std::string> names = {"N1", "N3", "N4", "N6", ""};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(table[i].Name(), names[i]) << i;
    EXPECT_EQ(table[3].Content(), "content of 6");
    EXPECT_EQ(table[4].Content(), "");  // the freed slots are zero
    EXPECT_EQ(table.size(), kParamMaxReadRecords);
}

// Each test gets a fresh directory, which TearDown removes along with anything left in it.
class ParamFileOnDisk : public testing::Test {
  protected:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-param"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(ParamFileOnDisk, WriteThenRead) {
    const std::string path = Path("app.env");
    std::string message;
    ASSERT_TRUE(WriteParamFile(path, NamedTable(3), message));
    // 3 records of 128 bytes each give 384 bytes.
    EXPECT_EQ(fs::file_size(path), 3 * kParamRecordSize);
    ParamTable table;
    ASSERT_TRUE(ReadParamFile(path, table, message));
    EXPECT_EQ(table[2].Name(), "N3");
    EXPECT_EQ(table[2].Content(), "content of 3");
    EXPECT_EQ(table[3].Name(), "");
}

// A failed read reports the same "could not be created" wording as a failed write, and it leaves
// the table as it was.
TEST_F(ParamFileOnDisk, FailuresNameThePath) {
    std::string message;
    ParamTable table = SentinelTable();
    const std::string missing = Path("missing.env");
    EXPECT_FALSE(ReadParamFile(missing, table, message));
    EXPECT_EQ(message, missing + " could not be created");
    EXPECT_EQ(table[0].Name(), "KEEP");

    const std::string noDir = Path("no/dir/x.env");
    EXPECT_FALSE(WriteParamFile(noDir, NamedTable(1), message));
    EXPECT_EQ(message, noDir + " could not be created");

    const std::string big = Path("big.env");
    // The 501 records are written directly, without the 499-record save cap, so reading fails on
    // length.
    ASSERT_TRUE(WriteFileAtomic(big, ParamFileOf(501)));
    EXPECT_FALSE(ReadParamFile(big, table, message));
    EXPECT_EQ(message, "File Format Error!");
}

TEST_F(ParamFileOnDisk, FailedWriteLeavesTheOldFileIntact) {
    const std::string path = Path("keep.env");
    std::string message;
    ASSERT_TRUE(WriteParamFile(path, NamedTable(2), message));
    const auto before = ReadFileBytes(path);

    // A file-size limit makes the 63872-byte write fail part-way, even for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that passing the limit makes the write fail instead of killing the
    // test process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = 4096;
    // 4096 bytes is far below the 63872 that 499 records need.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool ok = WriteParamFile(path, NamedTable(499), message);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(message, path + " could not be created");
    // The old file is unchanged byte for byte.
    EXPECT_EQ(ReadFileBytes(path), before);
    // The directory holds only the one file, so no partial or temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace dorvanes
