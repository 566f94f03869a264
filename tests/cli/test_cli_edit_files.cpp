// dorvanes-cli's `param` commands and `keyfile create --add` run as processes, on parameter files
// written here byte by byte, and what each leaves on disk.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/key_file.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

using dorvanes::test::LastLine;
using dorvanes::test::Lines;
using dorvanes::test::ReadAll;
using dorvanes::test::RunResult;
using dorvanes::test::WriteAll;

// Each run is capped by killAfterMs at 60000 ms, so a command that never ends fails its test
// instead of holding up the suite.
RunResult RunCli(const std::vector<std::string>& args) {
    dorvanes::test::RunOptions options;
    options.killAfterMs = 60000;
    return dorvanes::test::RunProgram(DORVANES_CLI, args, options);
}

// One 128-byte record: the name in 8 bytes, the content in 120, each zero-filled after its text
// (the text may fill its field, without a terminator).
Bytes Record(const std::string& name, const std::string& content) {
    // Starting all zero supplies the padding. For example, "TIP" with "" leaves bytes 3..7 and
    // 8..127 zero, so its content reads as empty.
    Bytes r(128, 0);
    std::copy(name.begin(), name.end(), r.begin());
    std::copy(content.begin(), content.end(), r.begin() + 8);
    return r;
}

// Records are laid end to end in the order given, so k records make exactly 128 * k bytes. An
// empty list makes an empty file.
Bytes Records(const std::vector<std::pair<std::string, std::string>>& records) {
    Bytes file;
    for (const auto& [name, content] : records) {
        const Bytes r = Record(name, content);
        file.insert(file.end(), r.begin(), r.end());
    }
    return file;
}

// n records "P1".."Pn" with contents "value 1".."value n".
Bytes Numbered(std::size_t n) {
    // Every name up to "P500" and every content up to "value 500" stays short of its field.
    // Numbered(500) is 64000 bytes and Numbered(501) is 64128.
    std::vector<std::pair<std::string, std::string>> records;
    for (std::size_t i = 1; i <= n; ++i)
        records.emplace_back("P" + std::to_string(i), "value " + std::to_string(i));
    return Records(records);
}

// Each test gets its own fresh directory, which is removed afterwards. Path only builds a name
// inside it. Write also creates the file and returns the same path.
class CliEditFiles : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = dorvanes::test::FreshTestDir("dorvanes-cli-edit"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Write(const std::string& name, const Bytes& bytes) const {
        WriteAll(dir_ / name, bytes);
        return Path(name);
    }
    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// param set, show, delete

TEST_F(CliEditFiles, SetCreatesReplacesAndAppendsWithoutOldBytesTravelling) {
    // app.env does not exist yet, so the first set has to create it.
    const std::string env = Path("app.env");
    // "TIP=" is accepted with empty content and gives a record whose content bytes are all zero.
    RunResult made = RunCli({"param", "set", env, "TERMID=12345678", "MERCH=Corner shop", "TIP="});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(LastLine(made.out), "Download Ok !");
    EXPECT_EQ(ReadAll(env),
              Records({{"TERMID", "12345678"}, {"MERCH", "Corner shop"}, {"TIP", ""}}));

    // A file from elsewhere: bytes behind a content's terminator, a name filling its field.
    Bytes old = Records({{"TERMID", "12345678"}, {"FULLNAME", "kept"}, {"MERCH", "Corner shop"}});
    // Offset 28 lies in TERMID's content field, past "12345678" and its terminator at 16. Once
    // TERMID is set to "9", that stray 'Z' must be gone. "FULLNAME" fills its 8 bytes with no
    // terminator and must come back untouched.
    old[8 + 20] = 'Z';
    WriteAll(env, old);
    // Replaced records keep their places and the new name goes after the last existing record,
    // which gives the order TERMID, FULLNAME, MERCH, NEW.
    RunResult edited = RunCli({"param", "set", env, "TERMID=9", "NEW=added", "MERCH=Bakery"});
    ASSERT_EQ(edited.status, 0) << edited.err;
    EXPECT_EQ(
        ReadAll(env),
        Records({{"TERMID", "9"}, {"FULLNAME", "kept"}, {"MERCH", "Bakery"}, {"NEW", "added"}}));
    for (const char* line :
         {"Replaced:     TERMID", "Replaced:     MERCH", "Appended:     NEW", "Records:      4"})
        EXPECT_NE(edited.out.find(line), std::string::npos) << line << "\n" << edited.out;
}

TEST_F(CliEditFiles, ShowListsEveryRecordInOrderTheFiveHundredthIncluded) {
    // 500 records is the largest file show accepts; the "64128 bytes" case below is refused.
    Bytes file = Numbered(500);
    // Record 2: a name and a content that fill their fields, shown within them.
    std::fill_n(file.begin() + 128, 128, 'A');
    const std::string env = Write("full.env", file);

    RunResult text = RunCli({"param", "show", env});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto lines = Lines(text.out);
    // Column layout: number right-aligned in three places, then the name, then the content length,
    // then the content.
    ASSERT_EQ(lines.size(), 502u);  // the header, 500 records, the last line
    EXPECT_EQ(lines[1], "  1  P1            7  value 1");
    EXPECT_EQ(lines[2], "  2  AAAAAAAA    120  " + std::string(120, 'A'));
    EXPECT_EQ(lines[500], "500  P500          9  value 500");
    EXPECT_EQ(lines.back(), "Download Ok !");

    RunResult json = RunCli({"--json", "param", "show", env});
    ASSERT_EQ(json.status, 0) << json.err;
    // With --json, stdout holds one JSON document and nothing else, or parse would throw.
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["count"], 500);
    ASSERT_EQ(doc["records"].size(), 500u);
    EXPECT_EQ(doc["records"][499],
              (nlohmann::json{
                  {"number", 500}, {"name", "P500"}, {"content", "value 500"}, {"length", 9}}));
    EXPECT_EQ(doc["records"][1]["name"], "AAAAAAAA");
    EXPECT_EQ(ReadAll(env), file);  // showing changes nothing
}

TEST_F(CliEditFiles, DeleteMovesLaterRecordsUpAndLeavesAFileWithoutTheNameAsItWas) {
    // B appears twice and E is last, so this checks that every match is removed and that the end
    // of the file is handled.
    Bytes file = Records({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"B", "4"}, {"E", "5"}});
    const std::string env = Write("d.env", file);
    RunResult r = RunCli({"param", "delete", env, "B", "E"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(env), Records({{"A", "1"}, {"C", "3"}}));
    EXPECT_NE(r.out.find("Deleted:      B (2 records)"), std::string::npos) << r.out;

    // The result of the first delete becomes the baseline that the unknown-name run must leave
    // alone.
    file = ReadAll(env);
    // An unknown name is not an error. Status stays 0, stderr carries a warning, the JSON lists
    // the name under not_found, and no byte changes.
    RunResult none = RunCli({"--json", "param", "delete", env, "NOPE"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.err.find("No record named \"NOPE\""), std::string::npos) << none.err;
    EXPECT_EQ(nlohmann::json::parse(none.out)["not_found"], nlohmann::json::array({"NOPE"}));
    EXPECT_EQ(ReadAll(env), file);
}

TEST_F(CliEditFiles, RefusalsNameTheProblemAndChangeNothing) {
    Bytes odd = Numbered(1);
    // 128 bytes plus two 'x' makes 130, which is not a whole number of records.
    odd.resize(130, 'x');
    const Bytes full = Numbered(500);
    const Bytes almost = Numbered(499);
    // A key file picked by mistake: never a whole number of records.
    std::map<int, dorvanes::KeyRecord> keys;
    keys[1] = dorvanes::KeyRecord::Make({1, 2, 3, 4, 5, 6, 7, 8}, 1);
    const Bytes keyFile = dorvanes::BuildKeyFile(keys);
    struct Case {
        const char* label;
        std::optional<Bytes> content;  // nullopt: no such file
        std::vector<std::string> command;
        int status;
        std::string lastLine;  // "PATH" stands for the file's path
        std::string errHas;
    };
    // show opens 500 records, but set refuses to save 500, whether the file already holds them or
    // an append would reach them.
    const Case cases[] = {
        {"show missing", std::nullopt, {"show"}, 2, "PATH could not be created", "No such file"},
        {"delete missing", std::nullopt, {"delete", "A"}, 2, "PATH could not be created", ""},
        {"130 bytes", odd, {"show"}, 24, "File Format Error!", "130 bytes"},
        {"set on 130 bytes", odd, {"set", "A=1"}, 24, "File Format Error!", "128-byte"},
        {"key file", keyFile, {"set", "A=1"}, 24, "File Format Error!", "28 bytes"},
        {"64128 bytes", Numbered(501), {"show"}, 24, "File Format Error!", "64000"},
        {"500 records saved", full, {"set", "P7=x"}, 24, "File Format Error!", "\"P500\""},
        {"a 500th appended", almost, {"set", "NEW=x"}, 24, "File Format Error!", "499"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The file is removed first so the nullopt cases start with nothing on disk, whatever an
        // earlier case wrote.
        const std::string env = Path("f.env");
        fs::remove(env);
        if (c.content) WriteAll(env, *c.content);
        // The file path goes right after the subcommand, and the remaining words follow it.
        std::vector<std::string> args = {"param", c.command[0], env};
        args.insert(args.end(), c.command.begin() + 1, c.command.end());
        const RunResult r = RunCli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string last = c.lastLine;
        // rfind with position 0 is a prefix test. Only the leading four characters are replaced
        // with the real path.
        if (last.rfind("PATH", 0) == 0) last.replace(0, 4, env);
        EXPECT_EQ(LastLine(r.out), last);
        // An empty errHas always matches, because find("") returns 0. "delete missing" therefore
        // only checks the status and the last line.
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // A refusal must leave existing bytes identical and must not create a missing file.
        if (c.content) {
            EXPECT_EQ(ReadAll(env), *c.content);
        } else {
            EXPECT_FALSE(fs::exists(env));
        }
    }
    // A file that cannot be created: its folder is missing.
    const RunResult r = RunCli({"param", "set", Path("no-dir/x.env"), "A=1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(LastLine(r.out), Path("no-dir/x.env") + " could not be created");
}

// A usage error refuses the whole command before the file is read or written, including any valid
// assignments next to the bad one.
TEST_F(CliEditFiles, UsageErrorsExit64AndTouchNothing) {
    const Bytes file = Numbered(2);
    const std::string env = Write("u.env", file);
    const std::vector<std::vector<std::string>> cases = {
        {"param"},
        {"param", "show"},
        {"param", "set", env},
        {"param", "set", env, "NOEQUALS"},
        {"param", "set", env, "=content"},
        {"param", "set", env, "EIGHTCH8=x"},
        {"param", "set", env, "A=" + std::string(120, 'c')},
        {"param", "set", env, "A=1", "A=2"},
        {"param", "set", env, "P1=ok", "TOOLONGNAME=x"},
        {"param", "delete", env},
        {"param", "delete", env, "NINECHARS"},
        {"--json", "param", "set", env, "=x"},
    };
    for (const auto& args : cases) {
        // The trace carries the last argument, for example "=x" or "param".
        SCOPED_TRACE(args.back());
        const RunResult r = RunCli(args);
        EXPECT_EQ(r.status, 64);
        // Not even --json puts anything on stdout here.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(ReadAll(env), file);
    }
    // The limits themselves are accepted.
    const RunResult r = RunCli({"param", "set", env, "SEVEN77=" + std::string(119, 'c')});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------------------------------------
// keyfile create --add

std::array<std::uint8_t, 8> KeyOf(std::uint8_t seed) {
    // Byte i is seed * 16 + i, taken modulo 256 by the cast. Seed 9 gives 0x90..0x97, and seed 150
    // gives 0x60..0x67.
    std::array<std::uint8_t, 8> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return key;
}

std::string Hex(const std::array<std::uint8_t, 8>& key) {
    // Uppercase, high nibble first, two characters per byte: KeyOf(9) becomes "9091929394959697".
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : key) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST_F(CliEditFiles, AddPutsKeysIntoTheFileReplacingAndKeepingTheRest) {
    // The file holds keys at 1, 3 and 150 (past what the generator offers, kept all the same).
    std::map<int, dorvanes::KeyRecord> held;
    for (int index : {1, 3, 150})
        held[index] = dorvanes::KeyRecord::Make(KeyOf(static_cast<std::uint8_t>(index)), index);
    const std::string key = Write("k.key", dorvanes::BuildKeyFile(held));

    // With --add, index 3 is overwritten, index 2 is new, and 1 and 150 are carried over.
    RunResult r = RunCli({"keyfile", "create", key, "--add", "--key", "3=" + Hex(KeyOf(9)), "--key",
                          "2=" + Hex(KeyOf(8))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("The key at index 3 was replaced"), std::string::npos) << r.err;
    // Indices are listed in ascending order, zero-padded to three digits.
    EXPECT_NE(r.out.find("Total: 4\n\nIndex No.:\n001, 002, 003, 150 "), std::string::npos)
        << r.out;
    // Building the expectation with the same BuildKeyFile makes the comparison byte-exact.
    auto expected = held;
    expected[2] = dorvanes::KeyRecord::Make(KeyOf(8), 2);
    expected[3] = dorvanes::KeyRecord::Make(KeyOf(9), 3);
    EXPECT_EQ(ReadAll(key), dorvanes::BuildKeyFile(expected));

    // Without --add the file is written anew with the keys given alone.
    r = RunCli({"keyfile", "create", key, "--key", "2=" + Hex(KeyOf(8))});
    ASSERT_EQ(r.status, 0) << r.err;
    // Index 2's key equals expected.at(2) because it came from the same KeyOf(8) and index.
    EXPECT_EQ(ReadAll(key), dorvanes::BuildKeyFile({{2, expected.at(2)}}));

    // --add to no file makes one.
    const std::string fresh = Path("fresh.key");
    r = RunCli({"--json", "keyfile", "create", fresh, "--add", "--key", "1=" + Hex(KeyOf(1))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["replaced"], nlohmann::json::array());
    // KeyOf(1) at index 1 rebuilds exactly held.at(1).
    EXPECT_EQ(ReadAll(fresh), dorvanes::BuildKeyFile({{1, held.at(1)}}));
}

TEST_F(CliEditFiles, CreateRefusesAFileTheGeneratorWouldNotOpenAndLeavesIt) {
    // One byte over kKeyFileMaxEditBytes, with the leading bytes copied over the zeros. The
    // refusal this case expects is the size one, naming 2048.
    Bytes tooLong(dorvanes::kKeyFileMaxEditBytes + 1, 0);
    const Bytes magic = {'K', 'O', 'V', 'Q', '1', '4', 'K', 'E', 'Y', '4', '.', '0'};
    std::copy(magic.begin(), magic.end(), tooLong.begin());
    struct Case {
        const char* label;
        Bytes content;
        std::string lastLine;
        std::string errHas;
    };
    const Case cases[] = {
        {"a parameter file picked by mistake", Numbered(3), "File Format Error!", "not a key file"},
        {"over 2048 bytes", tooLong, "Key file error !", "2048"},
    };
    for (const Case& c : cases) {
        for (bool add : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (add ? ", --add" : ""));
            const std::string path = Write("wrong.key", c.content);
            std::vector<std::string> args = {"keyfile", "create", path, "--key",
                                             "1=0123456789ABCDEF"};
            if (add) args.push_back("--add");
            const RunResult r = RunCli(args);
            EXPECT_EQ(r.status, 24);
            EXPECT_EQ(LastLine(r.out), c.lastLine);
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
            EXPECT_EQ(ReadAll(path), c.content);
        }
    }
}

}  // namespace
