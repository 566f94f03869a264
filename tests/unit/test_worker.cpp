// The job spine: the job record from the settings, the worker thread and the end step.
#include "jobs/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "jobs/end_step.h"
#include "jobs/steady_clock.h"
#include "monitor/session.h"
#include "support/link_rig.h"
#include "support/recording_host.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::RecordingHost;
using Bytes = std::vector<std::uint8_t>;

// ---- the job record ----

TEST(DownloadJobFromSettings, BringsDamagedValuesIntoRange) {
    namespace at = settings_offset;
    // Each byte below is out of its range, or not 0 or 1. The reader must still build a usable job
    // from them.
    SettingsRecord s = SettingsRecord::Defaults();
    s.SetByte(at::BaudIndex, 9);
    s.SetByte(at::PortIndex, 32);
    s.SetByte(at::PosModel, 4);
    s.SetByte(at::UseUsb, 2);
    s.SetByte(at::KeyEnabled, 0xFF);
    // Thirty characters are stored, but the job keeps only the first 23 of them.
    ASSERT_TRUE(s.SetText(at::SerialPart2, 31, std::string(30, '7')));

    const DownloadJob job = DownloadJobFromSettings(s);
    // Baud index 9 is past the table, so the reader falls back to index 6: 115200 baud with a
    // block divisor of 1.
    EXPECT_EQ(job.baudIndex, 6);
    EXPECT_EQ(job.BaudRate(), 115200u);
    EXPECT_EQ(job.blockDivisor, 1);
    // Port index 32 falls back to 0, which is named COM1.
    EXPECT_EQ(job.portIndex, 0);
    EXPECT_EQ(job.PortName(), "COM1");
    EXPECT_EQ(job.posModel, PosModel::Q14S1);
    // UseUsb 2 and KeyEnabled 0xFF both read as true, so any nonzero byte counts as set.
    EXPECT_TRUE(job.useUsb);
    EXPECT_TRUE(job.keyEnabled);
    EXPECT_EQ(job.serialPart2, std::string(23, '7'));
}

TEST(DownloadJobFromSettings, TakesValidValuesAsStored) {
    namespace at = settings_offset;
    // Every value here is in range, so each must come through unchanged.
    SettingsRecord s = SettingsRecord::Defaults();
    s.SetByte(at::BaudIndex, 1);
    s.SetByte(at::PortIndex, 31);
    s.SetByte(at::PosModel, 3);
    s.SetByte(at::DriverEnabled, 1);
    ASSERT_TRUE(s.SetText(at::DriverFile, kPathFieldSize, "/data/drv.s19"));
    ASSERT_TRUE(s.SetAppFile(0, "/data/app.bin"));
    ASSERT_TRUE(s.SetAppFile(1, "/data/old.bin"));
    ASSERT_TRUE(s.SetText(at::ParamFileList, kListFieldSize, "/p/a.env;/p/b.env;"));
    ASSERT_TRUE(s.SetText(at::SerialPart1, 9, "12345678"));

    const DownloadJob job = DownloadJobFromSettings(s);
    // Baud index 1 gives 14400 baud with a block divisor of 4.
    EXPECT_EQ(job.BaudRate(), 14400u);
    EXPECT_EQ(job.blockDivisor, 4);
    // Port index 31 is named COM32, one above the index.
    EXPECT_EQ(job.PortName(), "COM32");
    EXPECT_EQ(job.posModel, PosModel::Q35);
    EXPECT_STREQ(PosModelName(job.posModel), "Q35/Q28/Q46");
    EXPECT_TRUE(job.driverEnabled);
    EXPECT_EQ(job.driverFile, "/data/drv.s19");
    EXPECT_EQ(job.appFiles[0], "/data/app.bin");
    EXPECT_EQ(job.appFiles[1], "/data/old.bin");
    // The stored "/p/a.env;/p/b.env;" is split at each ";" into two paths.
    EXPECT_EQ(job.paramFiles, (std::vector<std::string>{"/p/a.env", "/p/b.env"}));
    EXPECT_EQ(job.serialPart1, "12345678");
}

// Only text followed by a ";" is an item, so a tail with no separator is dropped and so is a whole
// list without one. The fifth item of "a;b;c;d;e;" is dropped as well.
TEST(SplitFileList, ItemsBeforeEachSemicolonAtMostFour) {
    struct Case {
        std::string stored;
        std::vector<std::string> items;
    };
    for (const Case& c : {Case{"", {}}, Case{"no-separator", {}}, Case{"a;b;tail", {"a", "b"}},
                          Case{"a;b;c;d;e;", {"a", "b", "c", "d"}}}) {
        EXPECT_EQ(SplitFileList(c.stored), c.items) << c.stored;
    }
}

// ---- the end step ----

class EndMonitorJobTest : public ::testing::Test {
  protected:
    void SetUp() override { rig.Open(); }
    LinkRig rig;
};

// The end frame goes out for codes 0, 11 and 254, but not for 255 or 28. When it is sent, the
// clock shows a 20 ms settle and then the 10 ms of the close. Without it, only the close's 10 ms
// pass.
TEST_F(EndMonitorJobTest, EndFrameOnlyWhenTheTerminalIsStillListening) {
    struct Case {
        ResultCode code;
        bool frameSent;
        const char* status;
    };
    for (const Case c :
         {Case{0, true, "Download Ok !"}, Case{11, true, "Handshake failed !"},
          Case{254, true, "Other Error[254]!"}, Case{255, false, "Communication failed !"},
          Case{28, false, "The task is terminated !"}}) {
        SCOPED_TRACE(int{c.code});
        // Each case uses a fresh rig, so its writes, purges and clock start from zero.
        LinkRig r;
        r.Open();
        // The flag is set first so that the test can check the end step clears it.
        r.context.stopRequested.store(1);

        MonitorSession session(r.link, r.context);
        EndMonitorJob(c.code, session);

        EXPECT_EQ(r.host.Status(), c.status);
        Bytes sent;
        // A frame may be written in several pieces, so all writes are joined before comparing.
        for (const auto& w : r.wire->writes)
            sent.insert(sent.end(), w.bytes.begin(), w.bytes.end());
        if (c.frameSent) {
            EXPECT_EQ(sent, (Bytes{0x02, 0x0E, 0x00, 0x00, 0x0E}));
            ASSERT_EQ(r.wire->purges.size(), 2u);  // the open's, then the end step's
            EXPECT_EQ(r.wire->purges[1], kPurgeTxClear | kPurgeRxClear);
            EXPECT_EQ(r.clock.NowMs(), 20u + 10u);  // settle after the frame, then the close
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(r.clock.NowMs(), 10u);
        }
        EXPECT_EQ(r.context.stopRequested.load(), 0u);
        EXPECT_FALSE(r.link.IsOpen());
        EXPECT_EQ(r.host.controls, (std::vector<std::string>{"enable"}));
    }
}

// When the window is closing, the controls are not touched, but the link is still closed.
TEST_F(EndMonitorJobTest, ClosingWindowGetsNoControlCalls) {
    rig.context.closing.store(true);
    MonitorSession session(rig.link, rig.context);
    EndMonitorJob(0, session);
    EXPECT_TRUE(rig.host.controls.empty());
    EXPECT_FALSE(rig.link.IsOpen());
}

TEST_F(EndMonitorJobTest, LinkNotOpenedKeepsThePortMessage) {
    LinkRig r;  // never opened
    r.host.SetStatus("Open serial port[COM3] failed !");
    MonitorSession session(r.link, r.context);
    // When the link never opened, the end step sets no status of its own, so the port message
    // stays the only one. It still enables the controls.
    EndMonitorJob(result::LinkNotOpened, session);
    EXPECT_EQ(r.host.Status(), "Open serial port[COM3] failed !");
    EXPECT_EQ(r.host.statuses.size(), 1u);
    EXPECT_EQ(r.host.controls, (std::vector<std::string>{"enable"}));
}

// ---- the worker ----

class JobRunnerTest : public ::testing::Test {
  protected:
    // A job that polls the stop flag the way every wait on the terminal does.
    static ResultCode PollUntilStopped(const DownloadJob&, JobContext& ctx) {
        // Each poll waits 1 ms on the context's clock. The clock is a SteadyClock here, so this is
        // real time.
        while (!ctx.StopRequested())
            ctx.clock.SleepMs(1);
        return result::Stopped;
    }

    SteadyClock clock;
    RecordingHost host;
    // context keeps references to host and clock, so those two are declared before it and are
    // built first.
    JobContext context{host, clock};
};

TEST_F(JobRunnerTest, JobRunsOnACopyOfTheChoices) {
    DownloadJob choices;
    choices.fontFile = "/fonts/first.fnt";
    // The job blocks on this gate until the test has changed its own choices.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::string seen;

    JobRunner runner(context);
    ASSERT_TRUE(runner.Start(choices, [&](const DownloadJob& job, JobContext&) {
        released.wait();
        seen = job.fontFile;
        return ResultCode{7};
    }));
    // This change comes after Start has returned but before the job reads its file name. The job
    // must therefore be seeing a copy made by Start.
    choices.fontFile = "/fonts/changed.fnt";
    go.set_value();
    runner.Wait();

    EXPECT_EQ(seen, "/fonts/first.fnt");
    EXPECT_EQ(runner.LastResult(), 7);
    EXPECT_FALSE(runner.Running());
    // Start disabled the controls, and nothing in the runner enabled them again.
    EXPECT_EQ(host.controls, (std::vector<std::string>{"disable"}));
}

TEST_F(JobRunnerTest, SecondStartIsRefusedWhileOneRuns) {
    JobRunner runner(context);
    // This job runs until the stop flag is set, so the runner stays busy for the second Start
    // below.
    ASSERT_TRUE(runner.Start(DownloadJob{}, PollUntilStopped));
    EXPECT_TRUE(runner.Running());

    std::atomic<bool> secondRan{false};
    EXPECT_FALSE(runner.Start(DownloadJob{}, [&](const DownloadJob&, JobContext&) {
        secondRan = true;
        return ResultCode{0};
    }));

    // Sets the shared stop flag, and the polling job returns Stopped.
    runner.RequestStop();
    runner.Wait();
    EXPECT_EQ(runner.LastResult(), result::Stopped);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(host.controls.size(), 1u);  // only the first start disabled the controls

    // Once the first has returned, the next job may start.
    context.stopRequested.store(0);
    // RequestStop left the flag at 1 and no end step ran to clear it, so it is cleared here by
    // hand before the next job.
    ASSERT_TRUE(
        runner.Start(DownloadJob{}, [](const DownloadJob&, JobContext&) { return ResultCode{0}; }));
    runner.Wait();
    EXPECT_EQ(runner.LastResult(), 0);
}

// The runner goes out of scope while its job is still polling. Its destructor must set the stop
// flag and join the thread, or `returned` would still be false below.
TEST_F(JobRunnerTest, DestructorStopsAndJoinsARunningJob) {
    std::atomic<bool> returned{false};
    {
        JobRunner runner(context);
        ASSERT_TRUE(runner.Start(DownloadJob{}, [&](const DownloadJob& job, JobContext& ctx) {
            const ResultCode code = PollUntilStopped(job, ctx);
            returned = true;
            return code;
        }));
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(context.stopRequested.load(), 1u);  // the job's end step is what clears it
}

}  // namespace
}  // namespace dorvanes
