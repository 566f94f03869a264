// The application job's own decisions: the next serial number, reading a configuration list,
// and which installed application a new program replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jobs/app_directory.h"
#include "jobs/application_job.h"

namespace dorvanes {
namespace {

using Lines = std::vector<std::vector<std::string>>;

// Only the run of digits at the end counts: "12A7" gives "12A8". A carry out of that run is
// dropped and never reaches the letter, so "A9" gives "A0" and "999" gives "000". Text with no
// trailing digits, and empty text, come back unchanged.
TEST(IncrementSerialText, AddsOneToTheTrailingDigitsKeepingTheirWidth) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"0099", "0100"}, {"ABC0099", "ABC0100"}, {"A9", "A0"},
        {"999", "000"},   {"ABC", "ABC"},         {"", ""},
        {"12A7", "12A8"}, {"X19", "X20"},         {"SN-00000009", "SN-00000010"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IncrementSerialText(c.in), c.out) << c.in;
    }
}

// A number that repeats one already given is one whose increment rolled over or left it as it
// was; an empty part is never written.
TEST(IncrementSerialText, TellsWhenTheNextNumberRepeatsOne) {
    struct Case {
        const char* in;
        const char* next;
        bool repeats;
    };
    // A repeat is flagged for a rollover to zeros ("SN-99" to "SN-00", and even a single "9"). It
    // is also flagged for text without trailing digits ("ABCDEFGH", "SN-"), which comes back as it
    // was. A carry that stays inside the digits, as "9A09" to "9A10", is no repeat.
    const Case cases[] = {
        {"SN-99", "SN-00", true},
        {"99999999", "00000000", true},
        {"ABCDEFGH", "ABCDEFGH", true},
        {"A9", "A0", true},
        {"9", "0", true},
        {"SN-", "SN-", true},
        {"SN-98", "SN-99", false},
        {"0099", "0100", false},
        {"9A09", "9A10", false},
        {"X19", "X20", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IncrementSerialText(c.in), c.next) << c.in;
        EXPECT_EQ(SerialIncrementRepeats(c.in), c.repeats) << c.in;
    }
}

TEST(ParseConfigurationList, FieldsSeparatedByControlBytesAndBlankLinesSkipped) {
    // Fields split at spaces, tabs and other control bytes such as 0x01 and 0x1F. Leading blanks
    // are dropped, the CR before an LF is removed, and lines of only blanks give no entry.
    // Relative names get the folder and a slash in front, while "/abs/app2.DWN" is kept as
    // written.
    const std::string text =
        "app1.bin p1.env\tp2.txt\r\n"
        "\n"
        "   \t \r\n"
        "  /abs/app2.DWN\x01rates\x1f"
        "more\n"
        "caf\xc3\xa9.bin";  // bytes above 0x7f belong to the name; no line end at the end
    const Lines expected = {
        {"/lists/app1.bin", "/lists/p1.env", "/lists/p2.txt"},
        {"/abs/app2.DWN", "/lists/rates", "/lists/more"},
        {"/lists/caf\xc3\xa9.bin"},
    };
    EXPECT_EQ(ParseConfigurationList(text, "/lists"), expected);
}

TEST(ParseConfigurationList, RelativeNamesStayAsTheyAreWithoutAFolder) {
    // An empty folder leaves names untouched, while a relative folder such as "rel/dir" is still
    // joined to the name with a slash.
    EXPECT_EQ(ParseConfigurationList("a.bin sub/b.env\n", ""), (Lines{{"a.bin", "sub/b.env"}}));
    EXPECT_EQ(ParseConfigurationList("a.bin\n", "rel/dir"), (Lines{{"rel/dir/a.bin"}}));
}

TEST(ParseConfigurationList, LongLinesAreReadIn999CharacterPieces) {
    const std::string a999(999, 'a');
    struct Case {
        const char* what;
        std::string text;
        Lines expected;
    };
    // Traced: 995 spaces and "abcd" fill exactly 999 characters, so the first piece ends mid-field
    // and "efgh" opens the next piece. 998 characters and the newline fit one piece, so no blank
    // piece follows.
    const Case cases[] = {
        // The line end falls into a piece of its own, which is blank.
        {"exactly 999", a999 + "\nb.bin\n", {{a999}, {"b.bin"}}},
        {"one more character", a999 + "x\n", {{a999}, {"x"}}},
        {"a field cut in two",
         std::string(995, ' ') + "abcdefgh p.env\n",
         {{"abcd"}, {"efgh", "p.env"}}},
        {"998 then the line end",
         std::string(998, 'c') + "\nd\n",
         {{std::string(998, 'c')}, {"d"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseConfigurationList(c.text, ""), c.expected) << c.what;
    }
}

// A directory as a listing leaves it: one entry per (slot, registered name, record name).
struct Installed {
    std::uint8_t slot;
    const char* registered;  // "SysPara" entry offset 17, 32 bytes
    const char* record;      // information record offset 0; "" for an unreadable program
};

// Entries are added in list order, so the k-th listed app is entry k. Each one marks its slot
// used, maps the entry to that slot, and copies at most 32 bytes of each name with no terminating
// zero.
AppDirectory DirectoryOf(const std::vector<Installed>& apps) {
    AppDirectory dir;
    for (const Installed& app : apps) {
        const std::size_t k = dir.appCount++;
        dir.slotStatus[app.slot] = 1;
        dir.slotOfEntry[k] = app.slot;
        std::memcpy(dir.sysParaEntry[k].data() + 17, app.registered,
                    std::min<std::size_t>(std::strlen(app.registered), 32));
        std::memcpy(dir.appInfoRecord[k].bytes.data(), app.record,
                    std::min<std::size_t>(std::strlen(app.record), 32));
    }
    return dir;
}

TEST(FindInstalledApplication, NamesMatchWithTrailingSpacesRemovedOnBothSides) {
    // Results are entry indexes, not slots: "Demo2" in slot 2 is entry 1. Padding is ignored, but
    // the match is otherwise exact and case-sensitive, so "Dem", "Demo23" and "lost" give -1.
    const AppDirectory dir = DirectoryOf({
        {1, "Demo                            ", "Demo            "},
        {2, "Demo2", "Demo2"},
        {4, "Lost", ""},  // unreadable program: the registered name gives the length
    });
    struct Case {
        const char* name;
        int entry;
    };
    const Case cases[] = {
        {"Demo", 0},    {"Demo      ", 0}, {"Dem", -1},  {"Demo2", 1},
        {"Demo23", -1}, {"Lost", 2},       {"lost", -1}, {"Other", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindInstalledApplication(dir, c.name, AppImageKind::Headered), c.entry) << c.name;
    }
}

TEST(FindInstalledApplication, ManagerAndSubImagesFollowTheirOwnRules) {
    // As the cases show, a main image matches only when the first "Shell" entry is in slot 0. A
    // sub image passes over an entry in slot 0 and takes the one in slot 3 as entry 1.
    const AppDirectory managerInstalled =
        DirectoryOf({{0, "Shell", "Shell"}, {3, "Shell", "Shell"}, {5, "Shell", "Shell"}});
    const AppDirectory noManager = DirectoryOf({{2, "Shell", "Shell"}, {3, "Shell", "Shell"}});
    const AppDirectory otherManager = DirectoryOf({{0, "Boot", "Boot"}, {3, "Shell", "Shell"}});
    struct Case {
        const char* what;
        const AppDirectory* dir;
        AppImageKind kind;
        int entry;
    };
    const Case cases[] = {
        {"headered: the first match", &managerInstalled, AppImageKind::Headered, 0},
        {"sub: passes over the manager", &managerInstalled, AppImageKind::Q35Sub, 1},
        {"sub: no manager in slot 0", &noManager, AppImageKind::Q23saSub, 0},
        {"main: the manager itself", &managerInstalled, AppImageKind::Q35Main, 0},
        {"main: an application of that name is no manager", &noManager, AppImageKind::Q23saMain,
         -1},
        {"main: the first match decides", &otherManager, AppImageKind::Q35Main, -1},
        {"sub: found beside another manager", &otherManager, AppImageKind::Q35Sub, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindInstalledApplication(*c.dir, "Shell", c.kind), c.entry) << c.what;
    }
}

}  // namespace
}  // namespace dorvanes
