// Refresh and Delete as the window runs them: the real jobs over the real serial link against
// the virtual terminal's monitor on a pseudo-terminal, for every terminal variant.
#include "jobs/app_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "jobs/job_station.h"
#include "jobs/worker.h"
#include "link/terminal_link.h"
#include "monitor/file_commands.h"
#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "support/installed_app.h"
#include "support/recording_host.h"
#include "support/terminal_port.h"

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::InstalledApp;
using sim::MonitorOptions;
using sim::MonitorPersonality;
using sim::Refusal;
using test::RecordingHost;

constexpr std::uint8_t kFastest = 6;  // 115200 keeps the transfers short

InstalledApp App(std::uint8_t slot, const std::string& name,
                 std::vector<std::string> paramFiles = {}) {
    InstalledApp app = test::App(slot, name, std::move(paramFiles));
    const std::string id = "ID-" + std::to_string(slot);
    std::copy(id.begin(), id.end(), app.record.begin() + 32);
    return app;
}

// Records every call as the RecordingHost does, and the application list the window would show.
class ListingHost final : public JobHost {
  public:
    explicit ListingHost(RecordingHost& record) : record_(record) {}

    void SetStatus(const std::string& text) override { record_.SetStatus(text); }
    void SetProgress(int percent) override { record_.SetProgress(percent); }
    void ShowMessage(const std::string& caption, const std::string& text,
                     MessageIcon icon) override {
        record_.ShowMessage(caption, text, icon);
    }
    void DisableControls() override { record_.DisableControls(); }
    void EnableControls() override { record_.EnableControls(); }
    void SetApplicationList(const std::vector<std::string>& lines, int selected) override {
        std::lock_guard lock(mutex_);
        this->lines = lines;
        this->selected = selected;
    }

    std::vector<std::string> lines;
    int selected = -2;  // never set

  private:
    RecordingHost& record_;
    std::mutex mutex_;
};

// The virtual terminal with its monitor, and the tool's side: host, context, link, directory.
struct Bench {
    explicit Bench(MonitorOptions options)
        : Bench(std::make_unique<MonitorPersonality>(std::move(options))) {}

    explicit Bench(std::unique_ptr<sim::Personality> personality)
        : monitor(dynamic_cast<MonitorPersonality*>(personality.get())),
          engine(std::move(personality), sim::EngineOptions{}),
          started(test::StartTerminal(engine)),
          station(list, test::TerminalOnCom1(engine)),
          context(station.Context()),
          link(&station.Link()),
          dir(station.Directory()) {
        job.portIndex = 0;
        job.baudIndex = kFastest;
    }

    ResultCode List() { return ListApplicationsJob(job, context, dir, *link); }
    ResultCode Delete(int line) { return DeleteApplicationJob(job, context, line, dir, *link); }

    std::vector<std::string> FileNames() const {
        std::vector<std::string> names;
        for (const auto& f : monitor->Files())
            names.push_back(f.name + "/" + std::to_string(f.owner));
        std::sort(names.begin(), names.end());
        return names;
    }

    // The end-of-download frame as the tool put it on the line.
    bool EndFrameSent() const {
        const Bytes frame = {0x02, 0x0E, 0x00, 0x00, 0x0E};
        Bytes sent;
        for (const auto& e : engine.Transcript()) {
            if (e.direction == '>') sent.push_back(e.byte);
        }
        return std::search(sent.begin(), sent.end(), frame.begin(), frame.end()) != sent.end();
    }

    std::size_t CommandCount(std::uint8_t command) const {
        const auto commands = monitor->Commands();
        return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
    }

    MonitorPersonality* monitor;
    sim::Engine engine;
    bool started = false;
    RecordingHost host;
    ListingHost list{host};
    JobStation station;
    JobContext& context;
    TerminalLink* link;
    AppDirectory& dir;
    DownloadJob job;
};

class AppJobs : public ::testing::TestWithParam<int> {
  protected:
    MonitorOptions Terminal(std::vector<InstalledApp> apps) const {
        MonitorOptions options;
        options.variant = GetParam();
        options.compress = GetParam() % 2 == 1;  // both write paths for "SysPara"
        options.apps = std::move(apps);
        return options;
    }
};

std::string VariantName(const ::testing::TestParamInfo<int>& info) {
    return "Variant" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, AppJobs, ::testing::Range(0, 6), VariantName);

TEST_P(AppJobs, EmptyTerminalSaysNoApplication) {
    Bench bench(Terminal({}));
    ASSERT_TRUE(bench.started);

    EXPECT_EQ(bench.List(), result::Ok);
    EXPECT_EQ(bench.host.Status(), "No Application!");
    EXPECT_EQ(bench.dir.appCount, 0);
    EXPECT_TRUE(bench.dir.listLines.empty());
    // The file list is not read for an empty directory.
    EXPECT_EQ(bench.CommandCount(monitor_cmd::ReadFileList), 0u);
    EXPECT_TRUE(bench.monitor->EndDownloadSeen());
}

TEST_P(AppJobs, ListsSlotsInSlotOrderWithTheirRecords) {
    Bench bench(Terminal({App(9, "Nine"), App(0, "Manager"), App(3, "Three  ", {"EnvFile"})}));
    ASSERT_TRUE(bench.started);

    ASSERT_EQ(bench.List(), result::Ok);
    const std::vector<std::string> statuses = {"Handshaking ...", "Handshake Ok !",
                                               "Verifying ...",   "Reading application data...",
                                               "Download Ok !",   ""};
    EXPECT_EQ(bench.host.statuses, statuses);
    EXPECT_EQ(bench.host.controls, std::vector<std::string>{"enable"});

    const AppDirectory& dir = bench.dir;
    ASSERT_EQ(dir.appCount, 3);
    ASSERT_EQ(dir.listLines.size(), 3u);
    const std::array<std::uint8_t, 3> slots = {0, 3, 9};
    const std::array<const char*, 3> names = {"Manager", "Three", "Nine"};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dir.slotOfEntry[k], slots[k]);
        EXPECT_EQ(dir.ProgramFileName(k), "AppFile" + std::to_string(slots[k]));
        EXPECT_EQ(TrimTrailingSpaces(dir.listLines[k]), names[k]);
        const AppInfoBlock& record = dir.appInfoRecord[k];
        EXPECT_EQ(record.TrimmedName(), names[k]);
        EXPECT_EQ(record.AppId(), "ID-" + std::to_string(slots[k]));
        // The slot, main and event addresses sit where the record keeps them, whatever the
        // block's layout on this variant.
        EXPECT_EQ(record.AppNumber(), slots[k]);
        EXPECT_EQ(ReadU32Be(record.bytes.data() + 174), ReadU32Be(dir.sysParaEntry[k].data() + 54));
        EXPECT_EQ(ReadU32Be(record.bytes.data() + 178), ReadU32Be(dir.sysParaEntry[k].data() + 58));
        EXPECT_EQ(FormatLoadTime(record).size(), 19u);
    }
    EXPECT_EQ(dir.slotStatus[3], 3);
    EXPECT_EQ(dir.slotStatus[4], 0);
    EXPECT_EQ(dir.selectedLine, 0);
    EXPECT_EQ(bench.list.lines, dir.listLines);
    EXPECT_EQ(bench.list.selected, 0);
    ASSERT_NE(dir.FindFile("EnvFile"), nullptr);
    EXPECT_EQ(dir.FindFile("EnvFile")->Owner(), 3);
    EXPECT_TRUE(bench.monitor->EndDownloadSeen());
}

TEST_P(AppJobs, DeletesTheLastEntryWithItsFilesAndSelectsTheNewLast) {
    Bench bench(Terminal(
        {App(0, "Manager"), App(3, "Three", {"Rates"}), App(9, "Nine", {"EnvFile", "Tips"})}));
    ASSERT_TRUE(bench.started);
    ASSERT_EQ(bench.List(), result::Ok);
    const Bytes before = bench.monitor->SysPara();

    EXPECT_EQ(bench.Delete(2), result::Ok);
    EXPECT_EQ(bench.host.Status(), "Delete Application Complete!");
    const std::vector<std::string> left = {"AppFile0/255", "AppFile3/255", "Rates/3",
                                           "SysPara/255"};
    EXPECT_EQ(bench.FileNames(), left);

    const Bytes after = bench.monitor->SysPara();
    ASSERT_EQ(after.size(), before.size());
    constexpr std::size_t kEntry9 = 61 + 62 * 9;
    EXPECT_EQ(after[36 + 9], 0);
    EXPECT_TRUE(std::all_of(after.begin() + kEntry9, after.begin() + kEntry9 + 62,
                            [](std::uint8_t b) { return b == 0; }));
    // Nothing else in the file changed.
    Bytes expected = before;
    expected[36 + 9] = 0;
    std::fill_n(expected.begin() + kEntry9, 62, 0);
    EXPECT_EQ(after, expected);

    ASSERT_EQ(bench.dir.listLines.size(), 2u);
    EXPECT_EQ(bench.dir.selectedLine, 1);
    EXPECT_EQ(bench.dir.listLines[1], bench.dir.SysParaName(1));
    EXPECT_EQ(bench.list.lines, bench.dir.listLines);
    EXPECT_EQ(bench.list.selected, 1);
    EXPECT_TRUE(bench.monitor->EndDownloadSeen());
}

TEST_P(AppJobs, DeletesAnApplicationWhoseProgramFileIsAlreadyGone) {
    Bench bench(Terminal({App(2, "Two", {"Rates"}), App(5, "Five")}));
    ASSERT_TRUE(bench.started);
    ASSERT_EQ(bench.List(), result::Ok);

    // Someone removes the program file between the listing and the deletion.
    {
        MonitorSession session = SessionForJob(bench.job, *bench.link, bench.context, nullptr);
        ASSERT_EQ(HandshakeAndIdentify(session, 1), result::Ok);
        ASSERT_EQ(FileDelete(session, "AppFile2", file_owner::System), result::Ok);
        EndDownload(session);
        bench.link->LinkClose();
    }

    EXPECT_EQ(bench.Delete(0), result::Ok);
    EXPECT_EQ(bench.host.Status(), "Delete Application Complete!");
    EXPECT_EQ(bench.FileNames(), (std::vector<std::string>{"AppFile5/255", "SysPara/255"}));
    EXPECT_EQ(bench.monitor->SysPara()[36 + 2], 0);
    ASSERT_EQ(bench.dir.listLines.size(), 1u);
    EXPECT_EQ(bench.dir.slotOfEntry[0], 5);
    EXPECT_EQ(bench.dir.selectedLine, 0);
}

TEST_P(AppJobs, ForcesTheDeletionOfAnOpenParameterFile) {
    MonitorOptions options = Terminal({App(4, "Four", {"Rates"})});
    // The first delete finds the file open.
    options.refusals.push_back(Refusal{monitor_cmd::FileDelete, 9, 1});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    ASSERT_EQ(bench.List(), result::Ok);
    const std::size_t opensBefore = bench.CommandCount(monitor_cmd::FileOpen);

    EXPECT_EQ(bench.Delete(0), result::Ok);
    EXPECT_EQ(bench.host.Status(), "Delete Application Complete!");
    EXPECT_EQ(bench.FileNames(), std::vector<std::string>{"SysPara/255"});
    EXPECT_EQ(bench.CommandCount(monitor_cmd::FileDelete), 3u);  // refused, forced, program
    EXPECT_GT(bench.CommandCount(monitor_cmd::FileOpen), opensBefore);
}

TEST_P(AppJobs, ARefusedParameterDeletionEndsTheJobAndKeepsTheSlot) {
    MonitorOptions options = Terminal({App(4, "Four", {"Rates"})});
    options.refusals.push_back(Refusal{monitor_cmd::FileDelete, 3, 1});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    ASSERT_EQ(bench.List(), result::Ok);

    EXPECT_EQ(bench.Delete(0), 3);
    EXPECT_EQ(bench.host.Status(), "POS storage is full!");
    EXPECT_EQ(bench.monitor->SysPara()[36 + 4], 3);
    EXPECT_EQ(bench.FileNames(),
              (std::vector<std::string>{"AppFile4/255", "Rates/4", "SysPara/255"}));
    EXPECT_TRUE(bench.monitor->EndDownloadSeen());
}

TEST_P(AppJobs, AnUnreadableApplicationIsNotListedAndNotDeletedInsteadOfAnother) {
    // Slot 3's program file ends inside its information block.
    const InstalledApp broken = App(3, "Broken");
    sim::ProgramFile program = sim::BuildProgramFile(GetParam(), broken);
    program.bytes.resize(program.infoOffset + 100);
    MonitorOptions options = Terminal({App(1, "One"), broken, App(7, "Seven", {"Rates"})});
    options.files.push_back({"AppFile3", 255, 1, program.bytes});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);

    ASSERT_EQ(bench.List(), result::Ok);
    EXPECT_EQ(bench.dir.appCount, 3);
    EXPECT_EQ(bench.dir.appInfoRecord[1].bytes, AppInfoBlock{}.bytes);
    EXPECT_EQ(bench.dir.slotOfEntry[2], 7);
    ASSERT_EQ(bench.dir.listLines.size(), 2u);
    EXPECT_EQ(bench.dir.listLines[1].substr(0, 5), "Seven");

    // Line 1 shows "Seven": that is what goes, not the unlisted application before it.
    EXPECT_EQ(bench.Delete(1), result::Ok);
    EXPECT_EQ(bench.FileNames(),
              (std::vector<std::string>{"AppFile1/255", "AppFile3/255", "SysPara/255"}));
    const Bytes sysPara = bench.monitor->SysPara();
    EXPECT_EQ(sysPara[36 + 3], 3);
    EXPECT_EQ(sysPara[36 + 7], 0);
}

TEST_P(AppJobs, ATerminalRefusingEveryKeyFailsVerification) {
    MonitorOptions options = Terminal({App(1, "One")});
    options.refusals.push_back(Refusal{monitor_cmd::VerifyTool, 1, 0});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);

    EXPECT_EQ(bench.List(), result::VerificationFail);
    EXPECT_EQ(bench.host.Status(), "Verification Fail!");
    // Three rounds of handshake and six keys.
    EXPECT_EQ(std::count(bench.host.statuses.begin(), bench.host.statuses.end(), "Verifying ..."),
              3);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::SetBaud), 3u);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::VerifyTool), 18u);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::FileOpen), 0u);
    EXPECT_TRUE(bench.monitor->EndDownloadSeen());

    // The deletion tries one round only and touches nothing.
    bench.dir.listLines = {"One"};
    bench.dir.listEntries = {0};
    bench.dir.appInfoRecord[0].SetAppNumber(1);
    EXPECT_EQ(bench.Delete(0), result::VerificationFail);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::SetBaud), 4u);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::VerifyTool), 24u);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::FileDelete), 0u);
}

// A line the terminal marks as a damaged application names the slot to free after its "-".
TEST(AppJobsDamagedLine, ErrorAppLineNamesTheSlotUpTo24) {
    struct Case {
        const char* name;
        std::uint8_t freedSlot;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"Error APP -6", 6, {"AppFile6/255", "Rates/4", "SysPara/255"}},
        {"Error APP -30", 4, {"AppFile6/255", "SysPara/255", "Tips/6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorOptions options;
        options.variant = 2;
        options.apps = {App(4, c.name, {"Rates"}), App(6, "Six", {"Tips"})};
        Bench bench(std::move(options));
        ASSERT_TRUE(bench.started);
        ASSERT_EQ(bench.List(), result::Ok);
        ASSERT_EQ(TrimTrailingSpaces(bench.dir.listLines[0]), c.name);

        EXPECT_EQ(bench.Delete(0), result::Ok);
        // The program file is always the listed entry's own.
        EXPECT_EQ(bench.FileNames(), c.left);
        const Bytes sysPara = bench.monitor->SysPara();
        EXPECT_EQ(sysPara[36 + c.freedSlot], 0);
        EXPECT_EQ(sysPara[36 + (c.freedSlot == 6 ? 4 : 6)], 3);
    }
}

// Answers the wake-up and nothing after it.
class WakeOnly final : public sim::Personality {
  public:
    void OnByte(std::uint8_t byte, sim::Wire& wire) override {
        if (byte != 'Q') return;
        const std::uint8_t r = 'R';
        wire.Send(std::span(&r, 1));
    }
};

TEST(AppJobsSilentTerminal, NoReplyFailsCommunicationWithoutAnEndFrame) {
    Bench bench(std::make_unique<WakeOnly>());
    ASSERT_TRUE(bench.started);

    EXPECT_EQ(bench.List(), result::NoReply);
    EXPECT_EQ(bench.host.Status(), "Communication failed !");
    EXPECT_EQ(std::count(bench.host.statuses.begin(), bench.host.statuses.end(), "Verifying ..."),
              3);
    EXPECT_FALSE(bench.EndFrameSent());
    EXPECT_FALSE(bench.link->IsOpen());
    EXPECT_EQ(bench.host.controls, std::vector<std::string>{"enable"});
}

TEST(AppJobsStop, StopEndsTheListingEmptiesTheListAndSendsNoEndFrame) {
    MonitorOptions options;
    options.apps = {App(1, "One")};
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    bench.dir.listLines = {"Old"};
    bench.dir.listEntries = {0};

    bench.context.stopRequested.store(1);
    EXPECT_EQ(bench.List(), result::Stopped);
    EXPECT_EQ(bench.host.Status(), "The task is terminated !");
    EXPECT_TRUE(bench.dir.listLines.empty());
    EXPECT_TRUE(bench.list.lines.empty());
    EXPECT_EQ(bench.list.selected, -1);
    EXPECT_EQ(bench.context.stopRequested.load(), 0u);
    EXPECT_FALSE(bench.EndFrameSent());
}

TEST(AppJobsSelection, DeleteWithNothingSelectedOpensNothing) {
    MonitorOptions options;
    options.apps = {App(1, "One")};
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);

    EXPECT_EQ(bench.Delete(0), result::NoApplication);
    EXPECT_EQ(bench.host.Status(), "No Application!");
    EXPECT_TRUE(bench.engine.Transcript().empty());
    EXPECT_EQ(bench.FileNames(), (std::vector<std::string>{"AppFile1/255", "SysPara/255"}));
}

// One damaged reply to a file read, at each read of a deletion in turn: the other applications
// keep their files and their "SysPara" entries whatever the job reports.
TEST(AppJobsDamagedRead, DeleteTakesOnlyItsOwnApplication) {
    struct Damage {
        std::atomic<bool> armed{false};
        std::atomic<unsigned> reads{0};
        unsigned target = 0;  // 0: count only
        sim::Engine* engine = nullptr;
    };
    auto run = [](unsigned target, unsigned* readsSeen) {
        auto damage = std::make_shared<Damage>();
        damage->target = target;
        MonitorOptions options;
        options.apps = {App(1, "Payments", {"EnvFile"}), App(3, "Loyalty", {"RATES"}),
                        App(5, "Tips")};
        options.beforeReply = [damage](std::uint8_t command, unsigned) {
            if (command != monitor_cmd::FileRead || !damage->armed) return;
            if (++damage->reads == damage->target) damage->engine->FlipBit(6, 0);
        };
        Bench bench(std::move(options));
        ASSERT_TRUE(bench.started);
        damage->engine = &bench.engine;
        ASSERT_EQ(bench.List(), result::Ok);
        ASSERT_EQ(bench.dir.listLines.at(1).substr(0, 7), "Loyalty");
        const auto before = bench.monitor->Files();
        const Bytes sysBefore = bench.monitor->SysPara();

        damage->armed = true;
        const ResultCode code = bench.Delete(1);
        if (readsSeen != nullptr) *readsSeen = damage->reads;

        for (const auto& was : before) {
            if (was.name == "SysPara" || was.name == "AppFile3" || was.name == "RATES") continue;
            const auto now = bench.monitor->FindFile(was.name, was.owner);
            ASSERT_TRUE(now) << was.name << " is gone";
            EXPECT_EQ(now->bytes, was.bytes) << was.name;
        }
        Bytes expected = sysBefore;
        if (code == result::Ok) {
            expected[36 + 3] = 0;
            std::fill_n(expected.begin() + 61 + 62 * 3, 62, 0);
            EXPECT_FALSE(bench.monitor->FindFile("AppFile3", 255));
        }
        EXPECT_EQ(bench.monitor->SysPara(), expected);
        EXPECT_EQ(code, result::Ok) << bench.host.Status();
    };

    unsigned reads = 0;
    run(0, &reads);
    ASSERT_GE(reads, 4u);
    for (unsigned target = 1; target <= reads; ++target) {
        SCOPED_TRACE("read " + std::to_string(target) + " of " + std::to_string(reads));
        run(target, nullptr);
    }
}

TEST(AppJobsWorker, RefreshThenDeleteRunOnTheJobStation) {
    MonitorOptions options;
    options.variant = 3;
    options.apps = {App(6, "Six", {"EnvFile"}), App(8, "Eight")};
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    JobStation& station = bench.station;

    ASSERT_TRUE(station.List(bench.job));
    station.Wait();
    ASSERT_EQ(station.LastResult(), result::Ok);
    ASSERT_EQ(bench.dir.listLines.size(), 2u);
    ASSERT_EQ(FindListLine(bench.dir, "Six   "), 0);

    ASSERT_TRUE(station.Delete(bench.job, FindListLine(bench.dir, "Six")));
    station.Wait();
    EXPECT_EQ(station.LastResult(), result::Ok);
    EXPECT_EQ(bench.FileNames(), (std::vector<std::string>{"AppFile8/255", "SysPara/255"}));
    EXPECT_EQ(bench.host.controls,
              (std::vector<std::string>{"disable", "enable", "disable", "enable"}));
}

}  // namespace
}  // namespace dorvanes
