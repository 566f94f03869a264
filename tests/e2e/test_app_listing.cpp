// Refresh and Delete as the window runs them: the real jobs over the real serial link against
// the virtual terminal's monitor on a pseudo-terminal, for every terminal variant.
#include "jobs/app_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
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
    bool AskYesNo(const std::string& /*caption*/, const std::string& question) override {
        std::lock_guard lock(mutex_);
        questions.push_back(question);
        return answer;
    }

    std::vector<std::string> lines;
    int selected = -2;  // never set
    std::vector<std::string> questions;
    bool answer = false;  // what the operator answers a question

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
    ResultCode Repair(TableRebuild* report = nullptr) {
        return RepairAppTableJob(job, context, dir, *link, nullptr, report);
    }
    // The Application tab's Download of `program`, as the window starts it.
    ResultCode Download(const std::string& program) {
        DownloadJob copy = job;
        copy.appFiles[0] = program;
        copy.appEnabled = true;
        EXPECT_TRUE(station.Download(copy, {}));
        station.Wait();
        return station.LastResult();
    }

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

TEST_P(AppJobs, ACutShortApplicationIsListedDamagedAndNotDeletedInsteadOfAnother) {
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
    AppInfoBlock slotOnly;
    slotOnly.SetAppNumber(3);
    EXPECT_EQ(bench.dir.appInfoRecord[1].bytes, slotOnly.bytes);
    EXPECT_EQ(bench.dir.slotOfEntry[2], 7);
    ASSERT_EQ(bench.dir.listLines.size(), 3u);
    EXPECT_EQ(bench.dir.listLines[1], "Error APP -3");
    EXPECT_EQ(bench.dir.listLines[2].substr(0, 5), "Seven");

    // Line 2 shows "Seven": that is what goes, not the damaged application before it.
    EXPECT_EQ(bench.Delete(2), result::Ok);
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

// ---- Programs a download left half-written, and a damaged application table ----

constexpr char kEndMarker[] = "APP CRC OK";

bool AllZero(const Bytes& bytes, std::size_t from, std::size_t count) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](std::uint8_t b) { return b == 0; });
}

bool EndsWithMarker(const Bytes& bytes) {
    const std::size_t n = sizeof(kEndMarker) - 1;
    return bytes.size() >= n &&
           std::equal(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), kEndMarker);
}

// "SysPara" as a terminal holding these applications has it, untouched.
Bytes TableOf(const MonitorOptions& options) {
    MonitorOptions copy = options;
    copy.sysParaKept.reset();
    copy.programKept.clear();
    return MonitorPersonality(std::move(copy)).SysPara();
}

// Removes a file from the terminal through the tool's own commands, outside any job.
void RemoveOnTerminal(Bench& bench, const std::string& name) {
    MonitorSession session = SessionForJob(bench.job, *bench.link, bench.context, nullptr);
    ASSERT_EQ(HandshakeAndIdentify(session, 1), result::Ok);
    ASSERT_EQ(FileDelete(session, name, file_owner::System), result::Ok);
    EndDownload(session);
    bench.link->LinkClose();
}

// One program of three stopped part-way (or is gone): it is listed as "Error APP -3", shows
// nothing of itself, and Delete removes it and its slot, leaving the others.
TEST(AppJobsDamagedProgram, ListedAsErrorLineAndDeletable) {
    struct Case {
        const char* name;
        std::optional<std::size_t> kept;  // bytes of AppFile3 kept; none: the file is gone
        std::size_t keptFromEnd;          // or this many bytes short of its whole length
        ProgramState state;
    };
    const Case cases[] = {
        {"stopped before its end marker", std::nullopt, 10, ProgramState::Incomplete},
        {"stopped before its information block", 28, 0, ProgramState::Incomplete},
        {"stopped inside its header", 10, 0, ProgramState::Incomplete},
        {"stopped before its first block", 0, 0, ProgramState::Incomplete},
        {"gone", std::nullopt, 0, ProgramState::Missing},
    };
    for (const int variant : {0, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", variant " + std::to_string(variant));
            MonitorOptions options;
            options.variant = variant;
            options.compress = variant % 2 == 1;
            options.apps = {App(1, "One"), App(3, "Three", {"EnvFile"}), App(7, "Seven")};
            const std::size_t whole = sim::BuildProgramFile(variant, options.apps[1]).bytes.size();
            if (c.kept) options.programKept[3] = *c.kept;
            if (c.keptFromEnd != 0) options.programKept[3] = whole - c.keptFromEnd;
            Bench bench(std::move(options));
            ASSERT_TRUE(bench.started);
            if (c.state == ProgramState::Missing) RemoveOnTerminal(bench, "AppFile3");

            ASSERT_EQ(bench.List(), result::Ok);
            EXPECT_EQ(bench.host.Status(), "");
            const std::vector<std::string> lines = {"One", "Error APP -3", "Seven"};
            ASSERT_EQ(bench.dir.listLines.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(TrimTrailingSpaces(bench.dir.listLines[i]), lines[i]);
            EXPECT_EQ(bench.list.lines, bench.dir.listLines);
            EXPECT_EQ(bench.dir.programState[1], c.state);
            EXPECT_FALSE(bench.dir.Damaged(0));
            EXPECT_FALSE(bench.dir.Damaged(2));
            // Nothing of the half-written program shows, not its name, version or time.
            AppInfoBlock slotOnly;
            slotOnly.SetAppNumber(3);
            EXPECT_EQ(bench.dir.appInfoRecord[1].bytes, slotOnly.bytes);
            EXPECT_EQ(bench.dir.SysParaName(1).substr(0, 5), "Three");

            ASSERT_EQ(bench.Delete(1), result::Ok);
            EXPECT_EQ(bench.host.Status(), "Delete Application Complete!");
            EXPECT_EQ(bench.FileNames(),
                      (std::vector<std::string>{"AppFile1/255", "AppFile7/255", "SysPara/255"}));
            const Bytes table = bench.monitor->SysPara();
            EXPECT_EQ(table[36 + 3], 0);
            EXPECT_TRUE(AllZero(table, 61 + 62 * 3, 62));
            ASSERT_EQ(bench.dir.listLines.size(), 2u);
            EXPECT_EQ(bench.dir.listLines[1].substr(0, 5), "Seven");
        }
    }
}

// A replacement that the terminal stops part-way (storage full at its second block): the next
// listing shows nothing installed that is not whole, and the next download of the same
// application installs it whole.
TEST(AppJobsDamagedProgram, AStoppedReplacementIsNeverListedAsInstalledAndCanBeReplaced) {
    const fs::path dir = test::FreshTestDir("dorvanes-listing");
    MonitorOptions options;
    options.variant = 0;
    options.apps = {App(1, "One"), App(2, "Demo", {"EnvFile"})};
    // The new Demo: the terminal's own layout with a header, a new version and 20000 bytes of
    // code, so it goes in several blocks.
    InstalledApp newer = App(2, "Demo");
    const std::string version = "2.0";
    std::copy(version.begin(), version.end(), newer.record.begin() + 48);
    Bytes image = sim::BuildProgramFile(0, newer).bytes;
    image.resize(image.size() - (sizeof(kEndMarker) - 1));
    image.insert(image.end(), 20000, 0x5A);
    const std::string header = "KOVAPP2300620000";
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), image.begin(), image.end());
    const fs::path program = dir / "demo.bin";
    {
        std::ofstream out(program, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    // Storage full at the second block, on every one of its three tries.
    for (unsigned nth : {2u, 3u, 4u})
        options.refusals.push_back(Refusal{monitor_cmd::FileWrite, 3, nth});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);

    ASSERT_EQ(bench.Download(program.string()), 3);
    ASSERT_EQ(bench.List(), result::Ok);
    for (std::size_t line = 0; line < bench.dir.listLines.size(); ++line) {
        SCOPED_TRACE(bench.dir.listLines[line]);
        const std::size_t k = bench.dir.listEntries[line];
        if (bench.dir.Damaged(k)) {
            EXPECT_EQ(bench.dir.listLines[line],
                      "Error APP -" + std::to_string(bench.dir.slotOfEntry[k]));
            continue;
        }
        const auto stored = bench.monitor->FindFile(bench.dir.ProgramFileName(k), 255);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(EndsWithMarker(stored->bytes)) << "listed as installed, but cut short";
    }

    ASSERT_EQ(bench.Download(program.string()), result::Ok) << bench.host.Status();
    ASSERT_EQ(bench.List(), result::Ok);
    const int line = FindListLine(bench.dir, "Demo");
    ASSERT_GE(line, 0);
    const std::size_t k = bench.dir.listEntries[static_cast<std::size_t>(line)];
    EXPECT_FALSE(bench.dir.Damaged(k));
    EXPECT_EQ(bench.dir.appInfoRecord[k].Version(), "2.0");
    for (const auto& text : bench.dir.listLines)
        EXPECT_EQ(text.find(kErrorAppMarker), std::string::npos) << text;
    fs::remove_all(dir);
}

// A record read the terminal refuses once is read again; one it refuses on every try is shown
// as damaged. Either way the application is not left out of a listing that ends "Download Ok !".
TEST(AppJobsDamagedProgram, ARefusedRecordReadIsTriedAgain) {
    struct Case {
        const char* name;
        std::vector<unsigned> refusedOpens;  // arrivals of FileOpen: 1 "SysPara", 2 AppFile1, ...
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"refused once", {3}, {"One", "Three"}},
        {"refused on every try", {3, 4, 5}, {"One", "Error APP -3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorOptions options;
        options.variant = 2;
        options.apps = {App(1, "One"), App(3, "Three")};
        for (unsigned nth : c.refusedOpens)
            options.refusals.push_back(Refusal{monitor_cmd::FileOpen, 8, nth});
        Bench bench(std::move(options));
        ASSERT_TRUE(bench.started);

        ASSERT_EQ(bench.List(), result::Ok);
        EXPECT_EQ(bench.host.statuses.at(bench.host.statuses.size() - 2), "Download Ok !");
        ASSERT_EQ(bench.dir.listLines.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(TrimTrailingSpaces(bench.dir.listLines[i]), c.lines[i]);
        if (c.refusedOpens.size() == 1) {
            EXPECT_EQ(bench.dir.appInfoRecord[1].TrimmedName(), "Three");
        } else {
            EXPECT_EQ(bench.dir.programState[1], ProgramState::Unreadable);
        }
    }
}

// "SysPara" emptied on the terminal: every job used to end "Communication failed !". Refresh
// now says the table is damaged and, when the operator agrees, rebuilds it from the programs
// on the terminal: the applications, their parameter files and the font come back as they were.
TEST(AppJobsDamagedTable, RefreshOffersARebuildThatKeepsTheApplications) {
    for (const int variant : {0, 3}) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        MonitorOptions options;
        options.variant = variant;
        options.compress = variant % 2 == 1;
        options.apps = {App(0, "Manager"), App(1, "One"), App(3, "Three", {"EnvFile"}),
                        App(12, "Twelve")};
        options.files.push_back({"FontLib", 255, 2, Bytes(400, 0x33)});
        options.sysParaKept = 0;
        Bytes expected = TableOf(options);
        const std::string font = "FontLib";
        std::copy(font.begin(), font.end(), expected.begin() + 1611);
        expected[1629] = 0x50;
        Bench bench(std::move(options));
        ASSERT_TRUE(bench.started);
        const auto filesBefore = bench.FileNames();

        // The operator declines: nothing is written, and the job says what is wrong.
        EXPECT_EQ(bench.List(), kAppTableDamaged);
        EXPECT_EQ(bench.host.Status(), kAppTableDamagedText);
        EXPECT_EQ(bench.list.questions.size(), 1u);
        EXPECT_TRUE(bench.EndFrameSent());
        EXPECT_EQ(bench.CommandCount(monitor_cmd::FileWrite), 0u);
        EXPECT_TRUE(bench.monitor->FindFile("SysPara", 255)->bytes.empty());

        bench.list.answer = true;
        ASSERT_EQ(bench.List(), result::Ok);
        EXPECT_EQ(bench.list.questions.size(), 2u);
        EXPECT_EQ(bench.host.Status(), kAppTableRebuiltText);
        EXPECT_EQ(bench.monitor->SysPara(), expected);
        EXPECT_EQ(bench.FileNames(), filesBefore);
        EXPECT_TRUE(bench.host.messages.empty());

        // The next jobs find the terminal whole: a listing, then a deletion.
        ASSERT_EQ(bench.List(), result::Ok);
        EXPECT_EQ(bench.list.questions.size(), 2u);
        const std::vector<std::string> lines = {"Manager", "One", "Three", "Twelve"};
        ASSERT_EQ(bench.dir.listLines.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(TrimTrailingSpaces(bench.dir.listLines[i]), lines[i]);
        ASSERT_EQ(bench.Delete(2), result::Ok);
        EXPECT_FALSE(bench.monitor->FindFile("EnvFile", 3));
        EXPECT_EQ(bench.monitor->SysPara()[36 + 3], 0);
    }
}

// A table cut short keeps what was still there (the serial numbers), and registers again the
// programs whose entries were lost.
TEST(AppJobsDamagedTable, ARebuildKeepsWhatTheShortTableStillHeld) {
    MonitorOptions options;
    options.variant = 1;
    options.apps = {App(2, "Two"), App(20, "Twenty")};
    Bytes table = TableOf(options);
    const std::string serial = "SN000123";
    std::copy(serial.begin(), serial.end(), table.begin());
    options.files.push_back({"SysPara", 255, 5, table});
    options.sysParaKept = 700;  // slot 2's entry still whole, slot 20's gone
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);

    TableRebuild report;
    ASSERT_EQ(bench.Repair(&report), result::Ok);
    EXPECT_EQ(bench.host.Status(), kAppTableRebuiltText);
    EXPECT_TRUE(report.rebuilt);
    ASSERT_EQ(report.registered.size(), 2u);
    EXPECT_TRUE(report.leftOut.empty());
    EXPECT_EQ(bench.monitor->SysPara(), table);
    ASSERT_EQ(bench.dir.listLines.size(), 2u);
    EXPECT_EQ(bench.dir.listLines[1].substr(0, 6), "Twenty");
}

// A deletion whose rewrite of "SysPara" fails after the terminal emptied the file (storage full
// on every write) leaves the table empty; the rebuild brings back the applications that are
// still there, and the next download works.
TEST(AppJobsDamagedTable, ARewriteThatStoppedAfterItsOpenIsRepaired) {
    MonitorOptions options;
    options.variant = 0;
    options.apps = {App(1, "One", {"Rates"}), App(4, "Four"), App(6, "Six")};
    for (unsigned nth : {1u, 2u, 3u})
        options.refusals.push_back(Refusal{monitor_cmd::FileWrite, 3, nth});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    ASSERT_EQ(bench.List(), result::Ok);

    EXPECT_EQ(bench.Delete(1), 3);
    ASSERT_TRUE(bench.monitor->FindFile("SysPara", 255)->bytes.empty());

    bench.list.answer = true;
    ASSERT_EQ(bench.List(), result::Ok);
    EXPECT_EQ(bench.host.Status(), kAppTableRebuiltText);
    ASSERT_EQ(bench.dir.listLines.size(), 2u);
    EXPECT_EQ(TrimTrailingSpaces(bench.dir.listLines[0]), "One");
    EXPECT_EQ(TrimTrailingSpaces(bench.dir.listLines[1]), "Six");
    EXPECT_NE(bench.dir.FindFile("Rates"), nullptr);
    ASSERT_EQ(bench.Delete(0), result::Ok);
    EXPECT_EQ(bench.FileNames(), (std::vector<std::string>{"AppFile6/255", "SysPara/255"}));
}

// A program that stopped part-way is not registered by a rebuild (it would be listed as
// installed): it is named to the operator and left on the terminal untouched.
TEST(AppJobsDamagedTable, ARebuildLeavesOutAnIncompleteProgramAndSaysSo) {
    MonitorOptions options;
    options.variant = 4;
    options.apps = {App(1, "One"), App(5, "Five")};
    const std::size_t whole = sim::BuildProgramFile(4, options.apps[1]).bytes.size();
    options.programKept[5] = whole - 10;
    options.sysParaKept = 0;
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    const Bytes cut = bench.monitor->FindFile("AppFile5", 255)->bytes;

    TableRebuild report;
    ASSERT_EQ(bench.Repair(&report), result::Ok);
    ASSERT_EQ(report.registered.size(), 1u);
    EXPECT_EQ(report.registered[0].slot, 1);
    ASSERT_EQ(report.leftOut.size(), 1u);
    EXPECT_EQ(report.leftOut[0].file, "AppFile5");
    ASSERT_EQ(bench.host.messages.size(), 1u);
    EXPECT_NE(bench.host.messages[0].text.find("AppFile5"), std::string::npos);
    EXPECT_EQ(bench.monitor->FindFile("AppFile5", 255)->bytes, cut);
    EXPECT_EQ(bench.monitor->SysPara()[36 + 5], 0);
    ASSERT_EQ(bench.dir.listLines.size(), 1u);
    EXPECT_EQ(TrimTrailingSpaces(bench.dir.listLines[0]), "One");
}

// Only the lost table knew a headered program's load address: the rebuild finds it where the
// program's information block carries its own slot, time stamp and addresses.
TEST(AppJobsDamagedTable, ARebuildFindsTheLoadAddressOfAHeaderedProgram) {
    struct Case {
        const char* name;
        std::uint32_t load;
    };
    const Case cases[] = {
        {"on a 64 KiB boundary", 0x00620000},
        {"on a 256-byte boundary", 0x00623700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorOptions options;
        options.variant = 0;
        options.apps = {App(8, "Eight")};
        // The simulator's layout moved to the case's load address: the pointers at 0 and 4, the
        // entry table at 16 and the addresses stamped in the block at 32.
        Bytes program = sim::BuildProgramFile(0, options.apps[0]).bytes;
        const std::uint32_t shift = c.load - 0x00620000;
        for (std::size_t at : {0u, 4u, 16u, 20u, 32u + 174u, 32u + 178u})
            WriteU32Be(ReadU32Be(program.data() + at) + shift, program.data() + at);
        options.files.push_back({"AppFile8", 255, 1, program});
        options.sysParaKept = 0;
        Bench bench(std::move(options));
        ASSERT_TRUE(bench.started);

        ASSERT_EQ(bench.Repair(), result::Ok);
        const Bytes table = bench.monitor->SysPara();
        constexpr std::size_t kEntry = 61 + 62 * 8;
        EXPECT_EQ(table[36 + 8], 3);
        EXPECT_EQ(ReadU32Be(table.data() + kEntry + 50), c.load);
        EXPECT_EQ(ReadU32Be(table.data() + kEntry + 54), c.load + 288);
        EXPECT_EQ(ReadU32Be(table.data() + kEntry + 58), c.load + 292);
        ASSERT_EQ(bench.dir.listLines.size(), 1u);
        EXPECT_FALSE(bench.dir.Damaged(0));
        EXPECT_EQ(bench.dir.appInfoRecord[0].TrimmedName(), "Eight");
    }
}

// The repair run by mistake on a terminal whose table is whole changes nothing on it.
TEST(AppJobsDamagedTable, ARepairOfAWholeTableWritesNothing) {
    MonitorOptions options;
    options.variant = 0;
    options.apps = {App(1, "One")};
    // An entry no program file backs: a rebuild would drop it, so none may happen.
    options.files.push_back({"AppFile9", 255, 1, Bytes(5, 1)});
    Bench bench(std::move(options));
    ASSERT_TRUE(bench.started);
    const Bytes before = bench.monitor->SysPara();

    TableRebuild report;
    ASSERT_EQ(bench.Repair(&report), result::Ok);
    EXPECT_FALSE(report.rebuilt);
    EXPECT_EQ(bench.host.Status(), kAppTableIntactText);
    EXPECT_EQ(bench.monitor->SysPara(), before);
    EXPECT_EQ(bench.CommandCount(monitor_cmd::FileWrite), 0u);
    EXPECT_EQ(bench.dir.listLines.size(), 1u);
}

}  // namespace
}  // namespace dorvanes
