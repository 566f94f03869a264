/*
 * Checks the key file format: a 12-byte magic followed by record area encrypted with DesBuffer
 * under kKeyFileKey, made of 10-byte records, built by BuildKeyFile and read back in two ways.
 * Editing reads (ParseKeyFileForEditing and its on-disk form) rebuild an index-to-record table
 * plus a record count and next free index. Download reads (ParseKeyFileForDownload) return the
 * records in file order with their index bytes settled. Helpers forge files straight from
 * plaintext records, so shapes BuildKeyFile never writes, such as cut bodies or keys past 200,
 * reach both parsers. The operator-side pieces follow: entry checks, the index summary and
 * KeyTable.
 */
#include "formats/key_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "formats/des.h"
#include "formats/file_io.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Gives eight bytes seed*8+1 to seed*8+8, wrapped to a byte, so each index gets its own key; seed
// 1 gives 9 to 16.
std::array<std::uint8_t, 8> KeyBytes(std::uint8_t seed) {
    std::array<std::uint8_t, 8> k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(seed * 8 + i + 1);
    return k;
}

// Each listed index holds a used record whose key is KeyBytes(index), so tests can rebuild the
// expected record for any index.
std::map<int, KeyRecord> KeysAt(const std::vector<int>& indexes) {
    std::map<int, KeyRecord> keys;
    for (int i : indexes)
        keys[i] = KeyRecord::Make(KeyBytes(static_cast<std::uint8_t>(i)), i);
    return keys;
}

// A key file around a plaintext record area, cut to `bodyLength` bytes after encryption.
Bytes FileFromPlain(const Bytes& plain, std::size_t bodyLength) {
    // The magic is copied as it is; only the record area goes through the cipher.
    Bytes file(kKeyFileMagic, kKeyFileMagic + kKeyFileMagicSize);
    // Encrypting first and cutting afterwards makes a body whose last block is partial, which
    // BuildKeyFile never writes; resize zero-extends instead when bodyLength exceeds the encrypted
    // size.
    Bytes area = DesBuffer(plain, kKeyFileKey, DesMode::Encrypt);
    area.resize(bodyLength);
    file.insert(file.end(), area.begin(), area.end());
    return file;
}
// Keeps the whole encrypted area, at the length DesBufferLength gives for the plaintext size.
Bytes FileFromPlain(const Bytes& plain) {
    return FileFromPlain(plain, DesBufferLength(plain.size()));
}

// Concatenates the 10-byte records in order, so vector position j lands at plaintext offset j*10
// and is read back as file position j+1.
Bytes PlainOf(const std::vector<KeyRecord>& records) {
    Bytes plain;
    for (const auto& r : records)
        plain.insert(plain.end(), r.bytes.begin(), r.bytes.end());
    return plain;
}

// The magic with no record area, which is what BuildKeyFile gives for an empty table.
Bytes MagicOnly() {
    return Bytes(kKeyFileMagic, kKeyFileMagic + kKeyFileMagicSize);
}

// The expected check bytes equal the XOR of the eight key bytes (FF ^ 01 = FE; the first two keys
// cancel to 00), and the index byte is 0x80 + index, so index 100 gives 0xE4.
TEST(KeyRecordTest, MakeStoresKeyCheckAndIndex) {
    struct Case {
        std::array<std::uint8_t, 8> key;
        int index;
        std::uint8_t check;
        std::uint8_t indexByte;
    };
    const Case cases[] = {
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 5, 0x00, 0x85},
        {{0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44}, 1, 0x00, 0x81},
        {{0xFF, 0, 0, 0, 0, 0, 0, 0x01}, 100, 0xFE, 0xE4},
        {{0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}, 3, 0xFF, 0x83},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        KeyRecord r = KeyRecord::Make(c.key, c.index);
        EXPECT_TRUE(std::equal(c.key.begin(), c.key.end(), r.bytes.begin()));
        EXPECT_EQ(r.bytes[8], c.check);
        EXPECT_EQ(r.bytes[9], c.indexByte);
        EXPECT_EQ(r.Index(), c.index);
        EXPECT_TRUE(r.Used());
    }
    // A default record is all zero, which the tests treat as an empty slot rather than a key.
    EXPECT_FALSE(KeyRecord{}.Used());
}

TEST(KeyFileBuild, LayoutPadsAreaToWholeBlocksWithEmptySlotsAsZeroRecords) {
    struct Case {
        std::vector<int> indexes;
        std::size_t fileSize;
        std::size_t records;
    };
    // The highest index R sets the area to R*10 bytes rounded up to a multiple of eight, after the
    // 12-byte magic: {1} gives 10 -> 16, +12 = 28; {1, 3} gives 30 -> 32, +12 = 44; {100} needs no
    // padding.
    const Case cases[] = {
        {{1}, 28, 1},    {{1, 2}, 36, 2},         {{1, 2, 3, 4, 5, 6, 7, 8}, 92, 8},
        {{1, 3}, 44, 3}, {{100}, 12 + 1000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize);
        const auto keys = KeysAt(c.indexes);
        const Bytes file = BuildKeyFile(keys);
        ASSERT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(std::memcmp(file.data(), kKeyFileMagic, kKeyFileMagicSize), 0);

        // Decrypts everything after the magic with the same key, so the plaintext can be checked
        // record by record.
        const Bytes plain =
            DesBuffer(std::span(file).subspan(kKeyFileMagicSize), kKeyFileKey, DesMode::Decrypt);
        // A position without a key must hold a default, all-zero record, as slot 2 does for {1,
        // 3}.
        for (std::size_t j = 1; j <= c.records; ++j) {
            KeyRecord expected;
            if (auto it = keys.find(static_cast<int>(j)); it != keys.end()) expected = it->second;
            EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(),
                                   plain.begin() + static_cast<std::ptrdiff_t>((j - 1) * 10)))
                << "record " << j;
        }
        // The bytes past the last record are block padding and must be zero in the plaintext.
        EXPECT_TRUE(std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(c.records * 10),
                                plain.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(KeyFileBuild, NoKeysGiveTheMagicAlone) {
    EXPECT_EQ(BuildKeyFile({}), MagicOnly());
    // An all-zero record is an empty slot, not a key, and does not raise R.
    auto keys = KeysAt({2});
    keys[7] = KeyRecord{};
    // Only index 2 counts: 20 bytes round to 24, plus the 12-byte magic.
    EXPECT_EQ(BuildKeyFile(keys).size(), 12u + 24u);
}

TEST(KeyFileEditing, ReopensWhatWasBuiltWithGapsAndNextIndex) {
    struct Case {
        std::vector<int> indexes;
        std::size_t recordCount;
    };
    // The record count follows the highest index, not the number of keys, so {2, 5, 7} reopens as
    // seven records with next index 8.
    const Case cases[] = {
        {{1}, 1}, {{1, 3}, 3}, {{2, 5, 7}, 7}, {{1, 2, 3, 4, 5, 6, 7, 8}, 8}, {{50, 100}, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recordCount);
        const auto keys = KeysAt(c.indexes);
        KeyFileContents out;
        std::string message;
        ASSERT_TRUE(ParseKeyFileForEditing(BuildKeyFile(keys), out, message));
        EXPECT_TRUE(out.hasMagic);
        EXPECT_TRUE(message.empty());
        EXPECT_EQ(out.recordCount, c.recordCount);
        EXPECT_EQ(out.nextIndex, static_cast<int>(c.recordCount) + 1);
        // Gap slots come back as absent entries rather than empty records, so the table has one
        // entry per built key.
        ASSERT_EQ(out.keys.size(), keys.size());
        for (const auto& [index, record] : keys)
            EXPECT_EQ(out.keys.at(index).bytes, record.bytes);
    }
}

TEST(KeyFileEditing, FilesWithoutMagicAreNotKeyFilesAndShowNothing) {
    Bytes wrongMagic = BuildKeyFile(KeysAt({1}));
    // Changes the last of the 12 magic bytes while the rest stays a valid key file.
    wrongMagic[11] = '1';
    const Bytes cases[] = {
        {}, {'K', 'O', 'V'}, Bytes(kKeyFileMagic, kKeyFileMagic + 11), wrongMagic, Bytes(2048, 0)};
    for (const auto& file : cases) {
        SCOPED_TRACE(file.size());
        KeyFileContents out;
        // The table is pre-filled so the test can see a non-key file clear it and reset nextIndex
        // rather than leave the old contents.
        out.keys = KeysAt({4});
        out.nextIndex = 9;
        std::string message;
        // A file without the magic is not an error: the call succeeds with hasMagic false and no
        // message.
        ASSERT_TRUE(ParseKeyFileForEditing(file, out, message));
        EXPECT_FALSE(out.hasMagic);
        EXPECT_TRUE(out.keys.empty());  // the table is emptied before the magic is checked
        EXPECT_EQ(out.nextIndex, 1);
        EXPECT_TRUE(message.empty());
    }
}

TEST(KeyFileEditing, MagicAloneHasNoRecordsAndOffersIndexOne) {
    KeyFileContents out;
    std::string message;
    ASSERT_TRUE(ParseKeyFileForEditing(MagicOnly(), out, message));
    EXPECT_TRUE(out.hasMagic);
    EXPECT_TRUE(out.keys.empty());
    EXPECT_EQ(out.recordCount, 0u);
    EXPECT_EQ(out.nextIndex, 1);
}

TEST(KeyFileEditing, OversizedFileIsRefusedAndLeavesTheTable) {
    Bytes file = MagicOnly();
    // One byte over the limit, filled with junk, so the refusal can only come from the size.
    file.resize(kKeyFileMaxEditBytes + 1, 0x55);
    KeyFileContents out;
    out.keys = KeysAt({4});
    std::string message;
    EXPECT_FALSE(ParseKeyFileForEditing(file, out, message));
    EXPECT_EQ(message, "Key file error !");
    // Unlike the refused record in a later test, an oversized file leaves the pre-filled table as
    // it was.
    EXPECT_EQ(out.keys.size(), 1u);
}

TEST(KeyFileEditing, KeysPastIndexOneHundredAreKeptAndSavedBackUnchanged) {
    // 150 records, as a file made for the key download may hold: opening and saving it again
    // (what the generator does) must give the same file, every key past 100 included.
    std::vector<KeyRecord> records;
    for (int j = 1; j <= 150; ++j)
        records.push_back(KeyRecord::Make(KeyBytes(static_cast<std::uint8_t>(j)), j));
    // Index 120 is zeroed, so reopening must report 149 keys while the record count stays 150.
    records[119] = KeyRecord{};  // an empty slot among them
    const Bytes file = FileFromPlain(PlainOf(records));

    KeyFileContents out;
    std::string message;
    ASSERT_TRUE(ParseKeyFileForEditing(file, out, message));
    EXPECT_EQ(out.recordCount, 150u);
    EXPECT_EQ(out.nextIndex, 151);
    EXPECT_EQ(out.keys.size(), 149u);
    EXPECT_EQ(out.keys.count(120), 0u);
    EXPECT_EQ(out.keys.at(150).bytes, records[149].bytes);
    // Rebuilding from the parsed table must give the input byte for byte: 150 records take 1500
    // bytes, padded to 1504, as in the full-length forged body.
    EXPECT_EQ(BuildKeyFile(out.keys), file);
}

TEST(KeyFileEditing, KeyPastRecordTwoHundredIsRefusedNotDropped) {
    // 2048 bytes: a 2036-byte body, rounded up to 2040 for decryption -> R = 204. A key in
    // record 201 or later cannot be written into any key file, so the file is not opened.
    std::vector<KeyRecord> records(204);
    records[0] = KeyRecord::Make(KeyBytes(1), 1);
    // Position 200 is the 201st record, and it carries index 201, so it is a used key beyond
    // record 200.
    records[200] = KeyRecord::Make(KeyBytes(9), 201);
    const Bytes file = FileFromPlain(PlainOf(records), 2036);
    ASSERT_EQ(file.size(), kKeyFileMaxEditBytes);

    KeyFileContents out;
    out.keys = KeysAt({4});
    std::string message;
    EXPECT_FALSE(ParseKeyFileForEditing(file, out, message));
    EXPECT_EQ(message, "Key file error !");
    // This refusal comes after the table was emptied, unlike the oversized-file case.
    EXPECT_TRUE(out.keys.empty());

    // Two hundred records, the most the key download takes, open with every key.
    records.resize(200);
    records[199] = KeyRecord::Make(KeyBytes(8), 200);
    message.clear();
    ASSERT_TRUE(ParseKeyFileForEditing(FileFromPlain(PlainOf(records)), out, message));
    EXPECT_EQ(out.recordCount, 200u);
    EXPECT_EQ(out.keys.size(), 2u);
    EXPECT_EQ(out.keys.at(200).bytes, records[199].bytes);
}

TEST(KeyFileEditing, BodyNotAMultipleOfEightIsDecryptedFromZeroPadding) {
    // 25 body bytes: the last block is decrypted from zero padding, R = 32 / 10 = 3.
    const auto records =
        std::vector<KeyRecord>{KeyRecord::Make(KeyBytes(1), 1), KeyRecord::Make(KeyBytes(2), 2)};
    const Bytes file = FileFromPlain(PlainOf(records), 25);
    KeyFileContents out;
    std::string message;
    ASSERT_TRUE(ParseKeyFileForEditing(file, out, message));
    // Only the first two records survive the cut intact; the third, decrypted from the zero-padded
    // tail, is not checked, yet it still raises nextIndex to 4.
    EXPECT_EQ(out.recordCount, 3u);
    EXPECT_EQ(out.nextIndex, 4);
    EXPECT_EQ(out.keys.at(1).bytes, records[0].bytes);
    EXPECT_EQ(out.keys.at(2).bytes, records[1].bytes);
}

TEST(KeyFileDownload, RecordsOfABuiltFileComeBackUnchanged) {
    const auto keys = KeysAt({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    std::vector<KeyRecord> records;
    // Records come back in file order, so vector position j holds the key built at index j+1.
    ASSERT_EQ(ParseKeyFileForDownload(BuildKeyFile(keys), records), result::Ok);
    ASSERT_EQ(records.size(), keys.size());
    for (std::size_t j = 0; j < records.size(); ++j)
        EXPECT_EQ(records[j].bytes, keys.at(static_cast<int>(j) + 1).bytes);
}

TEST(KeyFileDownload, IndexByteOf0x80TakesItsPositionOthersStay) {
    std::vector<KeyRecord> plain(4);
    for (int j = 0; j < 4; ++j)
        plain[j] = KeyRecord::Make(KeyBytes(static_cast<std::uint8_t>(j)), 0);
    plain[0].bytes[9] = 0x85;
    plain[3].bytes[9] = 0xFF;
    std::vector<KeyRecord> records;
    ASSERT_EQ(ParseKeyFileForDownload(FileFromPlain(PlainOf(plain)), records), result::Ok);
    ASSERT_EQ(records.size(), 4u);
    // Positions 2 and 3 kept 0x80 and become 0x80 + position; 0x85 and 0xFF are not 0x80 and pass
    // through unchanged.
    const std::uint8_t expected[] = {0x85, 0x82, 0x83, 0xFF};
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(records[j].bytes[9], expected[j]) << "record " << j + 1;
        // Key and check byte are returned as they were; only byte 9 may change.
        EXPECT_TRUE(std::equal(plain[j].bytes.begin(), plain[j].bytes.begin() + 9,
                               records[j].bytes.begin()));
    }
}

TEST(KeyFileDownload, RecordCountIsTheBodyLengthDividedByTen) {
    // 12 + 25 bytes: 2 records, whatever the zero-padded tail decrypts to.
    std::vector<KeyRecord> plain = {KeyRecord::Make(KeyBytes(1), 1),
                                    KeyRecord::Make(KeyBytes(2), 2)};
    std::vector<KeyRecord> records;
    // Where editing rounds the 25-byte body up to 32 and counts 3 records, download counts 25 / 10
    // = 2.
    ASSERT_EQ(ParseKeyFileForDownload(FileFromPlain(PlainOf(plain), 25), records), result::Ok);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].bytes, plain[1].bytes);

    // A 2000-byte area (200 records) is the largest accepted.
    std::vector<KeyRecord> many;
    for (int j = 1; j <= 200; ++j)
        many.push_back(KeyRecord::Make(KeyBytes(1), j % 100 + 1));
    ASSERT_EQ(ParseKeyFileForDownload(FileFromPlain(PlainOf(many)), records), result::Ok);
    EXPECT_EQ(records.size(), 200u);
}

TEST(KeyFileDownload, EveryBadShapeIsAFormatError) {
    Bytes wrongMagic = BuildKeyFile(KeysAt({1}));
    wrongMagic[0] = 'k';
    Bytes tooLong = MagicOnly();
    // An area of 2001 bytes, one past the largest accepted.
    tooLong.resize(12 + 2001, 0);
    KeyRecord lowIndex = KeyRecord::Make(KeyBytes(3), 0);
    // 0x7F sits just under 0x80, the value the download parser replaces with the position.
    lowIndex.bytes[9] = 0x7F;
    // Position 128 and beyond cannot carry its own index in 0x80 + index.
    std::vector<KeyRecord> numbered(128, KeyRecord::Make(KeyBytes(1), 0));
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short", Bytes(kKeyFileMagic, kKeyFileMagic + 11)},
        {"wrong magic", wrongMagic},
        {"magic only", MagicOnly()},
        {"area over 2000", tooLong},
        {"gap record", BuildKeyFile(KeysAt({1, 3}))},
        {"index byte below 0x80",
         FileFromPlain(PlainOf({KeyRecord::Make(KeyBytes(2), 1), lowIndex}))},
        {"numbering past 127", FileFromPlain(PlainOf(numbered))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with one record lets the test see that a failed parse leaves the output
        // untouched.
        std::vector<KeyRecord> records(1);
        EXPECT_EQ(ParseKeyFileForDownload(c.file, records), result::FileFormatError);
        EXPECT_EQ(records.size(), 1u);  // left as it was
    }
}

// Each test gets a fresh directory and removes it whole afterwards, so files from one test never
// reach another.
class KeyFileOnDisk : public testing::Test {
  protected:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-keyfile"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(KeyFileOnDisk, WriteThenReadInBothModes) {
    const std::string path = Path("keys.key");
    std::string message;
    const auto keys = KeysAt({1, 2, 3});
    ASSERT_TRUE(WriteKeyFile(path, keys, message));
    // WriteKeyFile stores exactly what BuildKeyFile returns.
    EXPECT_EQ(ReadFileBytes(path), BuildKeyFile(keys));

    KeyFileContents edit;
    ASSERT_TRUE(ReadKeyFileForEditing(path, edit, message));
    EXPECT_EQ(edit.keys.size(), 3u);
    EXPECT_EQ(edit.nextIndex, 4);

    std::vector<KeyRecord> records;
    ASSERT_EQ(ReadKeyFileForDownload(path, records), result::Ok);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].bytes, keys.at(3).bytes);
}

TEST_F(KeyFileOnDisk, OpenAndCreateFailures) {
    std::string message;
    KeyFileContents edit;
    EXPECT_FALSE(ReadKeyFileForEditing(Path("missing.key"), edit, message));
    EXPECT_EQ(message, "Key file error !");

    std::vector<KeyRecord> records;
    // Download reads report a missing file with its own code, whereas editing reads give only the
    // message.
    EXPECT_EQ(ReadKeyFileForDownload(Path("missing.key"), records), result::FileNotFound);

    message.clear();
    // The parent directories do not exist, so creating the file fails.
    EXPECT_FALSE(WriteKeyFile(Path("no/dir/k.key"), KeysAt({1}), message));
    EXPECT_EQ(message, "Key file error !");

    // A file larger than the generator opens is refused from disk too.
    const std::string big = Path("big.key");
    Bytes file = MagicOnly();
    // 5000 bytes exceed both the editing size limit and the 2000-byte download area.
    file.resize(5000, 0);
    ASSERT_TRUE(WriteFileAtomic(big, file));
    message.clear();
    EXPECT_FALSE(ReadKeyFileForEditing(big, edit, message));
    EXPECT_EQ(message, "Key file error !");
    EXPECT_EQ(ReadKeyFileForDownload(big, records), result::FileFormatError);
}

TEST_F(KeyFileOnDisk, KeyOutsideTheTableIsRefusedNotDropped) {
    const std::string path = Path("k.key");
    std::string message;
    auto keys = KeysAt({1});
    keys[201] = KeyRecord::Make(KeyBytes(9), 201);
    EXPECT_FALSE(WriteKeyFile(path, keys, message));
    EXPECT_EQ(message, "Key file error !");
    // The key at 201 is refused before anything is written, so no file is left behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST(KeyInfoSummaryTest, TenIndexesToALinePaddedToTen) {
    const std::string blank = "       ";
    auto blanks = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += blank;
        return s;
    };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i)
            v.push_back(i);
        return v;
    };
    struct Case {
        std::vector<int> indexes;
        std::string text;
    };
    // Indexes print as three digits joined by ", ", with a line break after every tenth and a
    // trailing space after the last. A short single line is filled to ten slots with seven-space
    // blanks, so {2, 5, 7} gets seven blanks and an empty list ten, while a short later line is
    // left unpadded.
    const Case cases[] = {
        {{}, "Total: 0\n\nIndex No.:\n" + blanks(10)},
        {{2, 5, 7}, "Total: 3\n\nIndex No.:\n002, 005, 007 " + blanks(7)},
        {{100}, "Total: 1\n\nIndex No.:\n100 " + blanks(9)},
        {range(1, 10),
         "Total: 10\n\nIndex No.:\n001, 002, 003, 004, 005, 006, 007, 008, 009, 010 \n"},
        {range(1, 11),
         "Total: 11\n\nIndex No.:\n001, 002, 003, 004, 005, 006, 007, 008, 009, 010, \n011 "},
        {range(1, 23),
         "Total: 23\n\nIndex No.:\n"
         "001, 002, 003, 004, 005, 006, 007, 008, 009, 010, \n"
         "011, 012, 013, 014, 015, 016, 017, 018, 019, 020, \n"
         "021, 022, 023 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.indexes.size());
        EXPECT_EQ(KeyInfoSummary(c.indexes), c.text);
    }
}

TEST(KeyEntryTest, FieldsAreCheckedInTheGeneratorsOrder) {
    const std::string key = "0123456789abcdef";
    struct Case {
        const char* label;
        std::string first, second, index;
        const char* message;  // nullptr: accepted
    };
    // Checks run in this order: both fields 16 characters long, then equal including letter case,
    // then hexadecimal, then an index from 1 to 100; the first failure sets the message.
    const Case cases[] = {
        {"accepted, lower case", key, key, "7", nullptr},
        {"accepted, upper case", "0123456789ABCDEF", "0123456789ABCDEF", "100", nullptr},
        {"first short", "0123456789abcde", key, "1", "Length Error !"},
        {"second long", key, key + "0", "1", "Length Error !"},
        {"both empty", "", "", "1", "Length Error !"},
        {"differ in case", key, "0123456789ABCDEF", "1", "Input Error !"},
        {"differ", key, "0123456789abcdee", "1", "Input Error !"},
        {"not hexadecimal", "0123456789abcdeG", "0123456789abcdeG", "1", "Input Error !"},
        {"blank inside", "01234567 9abcdef", "01234567 9abcdef", "1", "Input Error !"},
        {"index empty", key, key, "", "Input Error !"},
        {"index negative", key, key, "-5", "Input Error !"},
        {"index zero", key, key, "0", "Input Error !"},
        {"index past the table", key, key, "101", "Input Error !"},
        {"length before index", "0", "0", "", "Length Error !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string message;
        const auto entry = CheckKeyEntry(c.first, c.second, c.index, message);
        // A null message marks an accepted case, whose key must parse to 01 23 45 67 89 AB CD EF
        // whatever the letter case.
        if (c.message == nullptr) {
            ASSERT_TRUE(entry.has_value()) << message;
            EXPECT_EQ(entry->index, std::stoi(c.index));
            EXPECT_EQ(entry->key, (std::array<std::uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                                                               0xCD, 0xEF}));
        } else {
            EXPECT_FALSE(entry.has_value());
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(KeyEntryTest, IndexFieldIsEmptiedForZeroAndPastOneHundred) {
    struct Case {
        const char* text;
        int number;
        bool kept;
    };
    // The number is read as a leading integer: blanks and a sign may precede it and parsing stops
    // at the first non-digit, so "12x" is 12 and "abc" is 0. The field is cleared only for 0 or
    // above 100; -5 stays and is rejected later by CheckKeyEntry.
    const Case cases[] = {
        {"1", 1, true},      {"100", 100, true}, {"101", 101, false}, {"0", 0, false},
        {"", 0, false},      {"abc", 0, false},  {"-5", -5, true},    {"+7", 7, true},
        {"12x", 12, true},   {" 42", 42, true},  {"007", 7, true},    {"-", 0, false},
        {"999", 999, false}, {"-0", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KeyIndexFieldNumber(c.text), c.number);
        EXPECT_EQ(KeyIndexFieldKeeps(c.text), c.kept);
    }
}

TEST(KeyTableTest, StoreAddsReplacesAndKeepsWhatAFileHeld) {
    // Opened with keys at 2 and 150; the operator adds 1, replaces 2, and cannot reach 150.
    KeyTable table(KeysAt({2, 150}));
    const KeyEntry added{1, KeyBytes(40)};
    const KeyEntry replaced{2, KeyBytes(41)};
    // A new index grows the count; storing at an existing index replaces it without changing the
    // count.
    EXPECT_EQ(table.Store(added), KeyTable::Put::Added);
    EXPECT_EQ(table.Count(), 3u);
    EXPECT_EQ(table.Store(replaced), KeyTable::Put::Replaced);
    EXPECT_EQ(table.Count(), 3u);
    // 150 is outside the 1 to 100 an operator may store, so it is refused even though the table
    // already holds it; 0 is refused too.
    EXPECT_EQ(table.Store(KeyEntry{150, KeyBytes(42)}), KeyTable::Put::Refused);
    EXPECT_EQ(table.Store(KeyEntry{0, KeyBytes(42)}), KeyTable::Put::Refused);
    EXPECT_EQ(table.Indexes(), (std::vector<int>{1, 2, 150}));

    auto expected = KeysAt({150});
    expected[1] = KeyRecord::Make(added.key, 1);
    expected[2] = KeyRecord::Make(replaced.key, 2);
    // FileBytes keeps the unreachable key at 150, so saving does not lose what the file held.
    EXPECT_EQ(table.FileBytes(), BuildKeyFile(expected));

    EXPECT_FALSE(table.Full());
    std::vector<int> all(200);
    std::iota(all.begin(), all.end(), 1);
    // A table with a key at every index from 1 to 200 is Full; the three-key table is not.
    EXPECT_TRUE(KeyTable(KeysAt(all)).Full());
    table.Clear();
    EXPECT_EQ(table.Count(), 0u);
    // After Clear the table saves as the magic alone.
    EXPECT_EQ(table.FileBytes(), MagicOnly());
}

}  // namespace
}  // namespace dorvanes
