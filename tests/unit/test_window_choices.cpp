// The window's rules that need no widget: the application history, what counts as something to
// download, the model rules, the dialogs' names, and the record written to "Dorvane.ini".
#include "jobs/window_choices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvanes {
namespace {

namespace at = settings_offset;

// Puts the given paths into the first slots in order; every later slot is left as a default
// AppFileList has it, so Apps({}) is the untouched default history.
AppFileList Apps(std::vector<std::string> paths) {
    AppFileList list;
    for (std::size_t i = 0; i < paths.size(); ++i)
        list[i] = paths[i];
    return list;
}

// Each case runs InsertAppPath on a copy of the history. A path already listed moves to the front
// and its old slot closes up; a new path is put first and the others shift back. With six filled
// slots, a new path pushes the sixth one out. Paths are compared exactly, so "/App.dwn" and
// "/app.dwn" are two entries.
TEST(WindowChoices, InsertAppPathKeepsEveryEntryOnce) {
    struct Case {
        const char* label;
        AppFileList before;
        std::string path;
        AppFileList after;
    };
    const Case cases[] = {
        {"third moves to the front", Apps({"/a", "/b", "/c", "/d"}), "/c",
         Apps({"/c", "/a", "/b", "/d"})},
        {"first stays", Apps({"/a", "/b"}), "/a", Apps({"/a", "/b"})},
        {"new goes first", Apps({"/a", "/b"}), "/n", Apps({"/n", "/a", "/b"})},
        {"new with six drops the sixth", Apps({"/1", "/2", "/3", "/4", "/5", "/6"}), "/n",
         Apps({"/n", "/1", "/2", "/3", "/4", "/5"})},
        {"sixth moves up", Apps({"/1", "/2", "/3", "/4", "/5", "/6"}), "/6",
         Apps({"/6", "/1", "/2", "/3", "/4", "/5"})},
        {"letter case makes another entry", Apps({"/App.dwn"}), "/app.dwn",
         Apps({"/app.dwn", "/App.dwn"})},
        {"into an empty history", Apps({}), "/a", Apps({"/a"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AppFileList list = c.before;
        // InsertAppPath changes the list it is given, so the case's own "before" stays as it was
        // for the comparison.
        InsertAppPath(list, c.path);
        EXPECT_EQ(list, c.after);
    }
}

TEST(WindowChoices, ChoosingFromTheComboMovesThatEntryFirst) {
    AppFileList list = Apps({"/a", "/b", "/c"});
    // Index 0 is already first, so nothing changes.
    MoveAppFileToFront(list, 0);
    EXPECT_EQ(list, Apps({"/a", "/b", "/c"}));
    // Moving index 2 of {"/a","/b","/c"} puts "/c" first and shifts "/a" and "/b" back one slot
    // each.
    MoveAppFileToFront(list, 2);
    EXPECT_EQ(list, Apps({"/c", "/a", "/b"}));
    MoveAppFileToFront(list, 9);  // no such entry: nothing moves
    EXPECT_EQ(list, Apps({"/c", "/a", "/b"}));
    // The listing stops at the first empty slot, so "/c" after the gap is not offered.
    EXPECT_EQ(ListedAppFiles(Apps({"/a", "", "/c"})), std::vector<std::string>{"/a"});
}

// A file row counts only when it is both ticked and has text. On the Application tab the serial
// and rebuild ticks count with no text at all, but not on the Driver tab. The font row on the
// Driver tab counts on Q14-S1 and not on Q23. The Setting tab never has anything to download.
TEST(WindowChoices, SomethingToDownloadPerTab) {
    struct Case {
        const char* label;
        JobTab tab;
        PosModel model;
        ShownRows rows;
        bool expected;
    };
    // Starts each case from a default ShownRows and lets the case set only the fields it uses.
    auto rows = [](auto fill) {
        ShownRows r;
        fill(r);
        return r;
    };
    const Case cases[] = {
        {"nothing ticked", JobTab::Application, PosModel::Q14S1, ShownRows{}, false},
        {"application ticked without text", JobTab::Application, PosModel::Q14S1,
         rows([](ShownRows& r) { r.app = true; }), false},
        {"application text without tick", JobTab::Application, PosModel::Q14S1,
         rows([](ShownRows& r) { r.appText = "/a.dwn"; }), false},
        {"application", JobTab::Application, PosModel::Q14S1, rows([](ShownRows& r) {
             r.app = true;
             r.appText = "/a.dwn";
         }),
         true},
        {"serial numbers alone", JobTab::Application, PosModel::Q14S1,
         rows([](ShownRows& r) { r.serial = true; }), true},
        {"rebuild alone", JobTab::Application, PosModel::Q14S1,
         rows([](ShownRows& r) { r.rebuild = true; }), true},
        {"key files", JobTab::Application, PosModel::Q14S1, rows([](ShownRows& r) {
             r.key = true;
             r.keyText = "/k;";
         }),
         true},
        {"driver", JobTab::Driver, PosModel::Q23, rows([](ShownRows& r) {
             r.paramDriverOrBios = true;
             r.paramDriverOrBiosText = "/d.elf";
         }),
         true},
        {"driver font on Q14-S1", JobTab::Driver, PosModel::Q14S1, rows([](ShownRows& r) {
             r.fontOrMonitor = true;
             r.fontOrMonitorText = "/f.bin";
         }),
         true},
        {"driver font on Q23 does not count", JobTab::Driver, PosModel::Q23, rows([](ShownRows& r) {
             r.fontOrMonitor = true;
             r.fontOrMonitorText = "/f.bin";
         }),
         false},
        {"serial ticked does not count on the Driver tab", JobTab::Driver, PosModel::Q14S1,
         rows([](ShownRows& r) { r.serial = true; }), false},
        {"monitor", JobTab::SystemInit, PosModel::Q35, rows([](ShownRows& r) {
             r.fontOrMonitor = true;
             r.fontOrMonitorText = "/m.dwn";
         }),
         true},
        {"bios", JobTab::SystemInit, PosModel::Q23A, rows([](ShownRows& r) {
             r.paramDriverOrBios = true;
             r.paramDriverOrBiosText = "/b.dwn";
         }),
         true},
        {"setting tab never", JobTab::Setting, PosModel::Q14S1, rows([](ShownRows& r) {
             r.serial = true;
             r.rebuild = true;
         }),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HasSomethingToDownload(c.tab, c.model, c.rows), c.expected);
    }
}

// One row per tab and model pair: whether the driver-or-BIOS row and the font-or-monitor row are
// shown, whether the base can be set, and whether a download is allowed. For example, Driver on
// Q35 still shows the driver row but allows no download, and System Init on Q23A hides the BIOS
// row.
TEST(WindowChoices, ModelRules) {
    struct Case {
        JobTab tab;
        PosModel model;
        bool row1031, row1029, setBase, download;
    };
    const Case cases[] = {
        {JobTab::Driver, PosModel::Q14S1, true, true, true, true},
        {JobTab::Driver, PosModel::Q23, true, false, false, true},
        {JobTab::Driver, PosModel::Q23A, true, false, false, true},
        {JobTab::Driver, PosModel::Q35, true, false, false, false},
        {JobTab::SystemInit, PosModel::Q14S1, true, true, false, true},
        {JobTab::SystemInit, PosModel::Q23, true, true, false, true},
        {JobTab::SystemInit, PosModel::Q23A, false, true, false, true},
        {JobTab::SystemInit, PosModel::Q35, true, true, false, true},
    };
    for (const Case& c : cases) {
        // Names the tab and model in any failure, since the table rows carry no label.
        SCOPED_TRACE(std::string(c.tab == JobTab::Driver ? "Driver " : "System Init ") +
                     PosModelName(c.model));
        const ModelRules rules = RulesFor(c.tab, c.model);
        EXPECT_EQ(rules.driverOrBios, c.row1031);
        EXPECT_EQ(rules.fontOrMonitor, c.row1029);
        EXPECT_EQ(rules.setBase, c.setBase);
        EXPECT_EQ(rules.download, c.download);
    }
}

TEST(WindowChoices, DialogNamesAndCommandLine) {
    // The ".txt" check ignores letter case, because "apps.TXT" passes.
    EXPECT_TRUE(AppDialogListsConfigFirst("/data/apps.TXT"));
    EXPECT_TRUE(AppDialogListsConfigFirst("/data/list.txt"));
    EXPECT_FALSE(AppDialogListsConfigFirst("/data/app.dwn"));
    EXPECT_FALSE(AppDialogListsConfigFirst("/data/list.txt.bak"));  // ".txt" before the last "."
    EXPECT_FALSE(AppDialogListsConfigFirst(""));

    // The suggested name is the application's directory, up to and including its last "/",
    // followed by the file name of the earlier parameter file. The earlier file's own directory is
    // dropped.
    EXPECT_EQ(ParamDialogInitialName("/apps/pay/pay.dwn", "/old/place/TABLE.DAT"),
              "/apps/pay/TABLE.DAT");
    // With no earlier file only the directory is left, trailing "/" included.
    EXPECT_EQ(ParamDialogInitialName("/apps/pay/pay.dwn", ""), "/apps/pay/");
    // An application path with no "/" gives no directory, so only the earlier file name is left.
    EXPECT_EQ(ParamDialogInitialName("pay.dwn", "/old/TABLE.DAT"), "TABLE.DAT");
    EXPECT_EQ(ParamDialogInitialName("", "TABLE.DAT"), "TABLE.DAT");

    // A space in the path does not matter; only the final ".dwn" is checked.
    EXPECT_TRUE(IsDwnArgument("/home/tech/Pay Demo.dwn"));
    EXPECT_FALSE(IsDwnArgument("/home/tech/pay.bin"));
    EXPECT_FALSE(IsDwnArgument("/home/tech/pay.DWN"));  // compared as given
    EXPECT_FALSE(IsDwnArgument("/home/pay.dwn.old"));
    EXPECT_FALSE(IsDwnArgument(""));
}

// Seeds bytes that no DownloadJob field writes: the keyboard choice, its path and one reserved
// byte. The job is then stored over them, and the test checks that they survive.
TEST(WindowChoices, StoredJobReadsBackAndKeepsTheBytesItDoesNotOwn) {
    SettingsRecord record = SettingsRecord::Defaults();
    record.SetByte(at::KbdSelected, 1);
    record.SetText(at::KbdPath, kPathFieldSize, "/kbd/driver.bin");
    record.SetByte(at::Reserved18 + 5, 0xA5);

    DownloadJob job;
    job.posModel = PosModel::Q23A;
    job.appFiles = Apps({"/a.dwn", "/b.bin"});
    job.appEnabled = true;
    job.fontFile = "/font.bin";
    job.keyFiles = {"/k1", "/k2"};
    job.keyEnabled = true;
    job.paramFiles = {"/p1"};
    job.serialEnabled = true;
    job.serialPart1 = "SN000001";
    job.serialPart2 = "DORVANES-0001";
    job.driverFile = "/drv.elf";
    job.driverEnabled = true;
    job.biosFile = "/bios.dwn";
    job.monitorEnabled = true;
    job.useUsb = true;
    job.portIndex = 20;
    job.baudIndex = 1;
    job.deleteParamFiles = true;

    ASSERT_TRUE(StoreJobInSettings(job, JobTab::Setting, record));
    // Storing with the Setting tab writes 3 as the last tab.
    EXPECT_EQ(record.Byte(at::LastTab), 3);
    // Each key file is followed by ";", the last one too, which is the form SplitFileList reads
    // back.
    EXPECT_EQ(record.Text(at::KeyFileList, kListFieldSize), "/k1;/k2;");
    EXPECT_EQ(record.Byte(at::DriverEnabled), 1);
    EXPECT_EQ(record.Text(at::DriverFile, kPathFieldSize), "/drv.elf");
    EXPECT_EQ(record.Byte(at::KbdSelected), 1);
    EXPECT_EQ(record.Text(at::KbdPath, kPathFieldSize), "/kbd/driver.bin");
    EXPECT_EQ(record.Byte(at::Reserved18 + 5), 0xA5);
    EXPECT_EQ(record.Byte(at::Reserved4), 1);
    EXPECT_EQ(record.Byte(at::Reserved4 + 2), 2);

    // Read back, the parameter files come back but paramEnabled stays false, because the job never
    // set it. baudIndex 1 gives a block divisor of 4.
    const DownloadJob back = DownloadJobFromSettings(record);
    EXPECT_EQ(back.posModel, job.posModel);
    EXPECT_EQ(back.appFiles, job.appFiles);
    EXPECT_EQ(back.keyFiles, job.keyFiles);
    EXPECT_EQ(back.paramFiles, job.paramFiles);
    EXPECT_FALSE(back.paramEnabled);
    EXPECT_EQ(back.serialPart1, job.serialPart1);
    EXPECT_EQ(back.serialPart2, job.serialPart2);
    EXPECT_EQ(back.portIndex, 20);
    EXPECT_EQ(back.baudIndex, 1);
    EXPECT_EQ(back.blockDivisor, 4);
    EXPECT_TRUE(back.useUsb && back.deleteParamFiles && back.monitorEnabled);
    EXPECT_FALSE(back.biosEnabled);

    // The same choices saved again give the same bytes.
    SettingsRecord again = record;
    // Storing the read-back job over a copy must leave every byte the same. This shows the store
    // and the read lose nothing between them.
    ASSERT_TRUE(StoreJobInSettings(back, JobTab::Setting, again));
    EXPECT_EQ(again.bytes, record.bytes);
}

TEST(WindowChoices, TooLongTextsAreRefusedNotCut) {
    // 149 characters fit a path field and 150 do not. In the same way a list field takes 299 and
    // refuses 300.
    EXPECT_TRUE(FitsPathField(std::string(149, 'p')));
    EXPECT_FALSE(FitsPathField(std::string(150, 'p')));
    EXPECT_TRUE(FitsListField(std::string(299, 'l')));
    EXPECT_FALSE(FitsListField(std::string(300, 'l')));

    SettingsRecord record = SettingsRecord::Defaults();
    DownloadJob job;
    job.fontFile = "/kept.bin";
    ASSERT_TRUE(StoreJobInSettings(job, JobTab::Application, record));
    // One "/" and 149 letters make 150 characters, one more than a path field takes.
    job.fontFile = "/" + std::string(149, 'f');
    job.biosFile = "/bios.dwn";
    // False reports that a field did not fit, even though the rest of the job was stored.
    EXPECT_FALSE(StoreJobInSettings(job, JobTab::Application, record));
    // The field that does not fit keeps its old text; the others are still written.
    EXPECT_EQ(record.Text(at::FontFile, kPathFieldSize), "/kept.bin");
    EXPECT_EQ(record.Text(at::BiosFile, kPathFieldSize), "/bios.dwn");
}

}  // namespace
}  // namespace dorvanes
