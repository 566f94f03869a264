// System Init for the Q14-S1 and the Q23 as the window runs it: the real job over the real serial
// link against the virtual terminal's boot ROM, BIOS and downloader on a pseudo-terminal, judged
// by what its flash holds afterwards, the downloader it was given and the rates it was spoken to
// at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/settings.h"
#include "jobs/driver_job.h"
#include "jobs/job_station.h"
#include "jobs/result_messages.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"
#include "support/dwn_text.h"
#include "support/file_bytes.h"
#include "support/recording_host.h"
#include "support/station_rig.h"
#include "support/terminal_port.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using sim::BootModel;
using sim::BootOptions;
using sim::BootPersonality;
using sim::BootStage;
using sim::BootStart;
using sim::StageRate;
using test::Content;
using test::Dwn;
using test::RecordingHost;
using test::WriteAll;

struct Rig : test::StationRig<BootPersonality> {
    explicit Rig(BootOptions options) : StationRig(std::move(options), 19200) {
        job.tab = JobTab::SystemInit;
    }
    ResultCode Run() { return StationRig::Run(JobTab::SystemInit); }
    // Bytes of the tool's that reached the terminal at a rate it was not listening at. Two kinds
    // cross the terminal's switch of rate by design, and the terminal drops them: the zero sent
    // after the Q23's rate record, and a handshake character repeated because the answer to the
    // one before came late on a busy machine.
    std::size_t GarbledFromTool() const {
        const auto events = engine.Transcript();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](auto& e) {
            return e.garbled && e.direction == '>' && e.byte != 0x00 && e.byte != 'D' &&
                   e.byte != 'U';
        }));
    }
};

BootOptions Terminal(BootModel model, BootStart start) {
    BootOptions options;
    options.model = model;
    options.start = start;
    options.challengeSeed = 7;
    return options;
}

class SystemInit : public ::testing::Test {
  public:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-sysinit"); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Put(const std::string& name, const std::string& text) {
        WriteAll(dir_ / name, text);
        return (dir_ / name).string();
    }
    // A BIOS and a monitor as ".dwn" files, and the data each must leave in flash.
    void Files(std::size_t biosBytes, std::size_t monitorBytes) {
        bios = Content(biosBytes, 11);
        monitor = Content(monitorBytes, 12);
        biosFile = Put("bios.dwn", Dwn(0x00400000, bios));
        monitorFile = Put("monitor.DWN", Dwn(0x00480000, monitor));
    }

    fs::path dir_;
    Bytes bios;
    Bytes monitor;
    std::string biosFile;
    std::string monitorFile;
};

// Which way in, what was chosen, and what the terminal must have seen.
struct Way {
    const char* name;
    BootModel model;
    BootStart start;
    bool bios;
    bool monitor;
    DlpgmBuild build;
    std::vector<StageRate> rates;
    std::vector<std::string> statuses;
};

TEST_F(SystemInit, EveryWayInWritesTheChosenImages) {
    Files(3000, 5000);
    const std::vector<StageRate> q14Rom = {
        {BootStage::BootRom, 19200}, {BootStage::RelayLoader, 115200}, {BootStage::Dlpgm, 115200}};
    const std::vector<StageRate> q14Bios = {
        {BootStage::Bios, 19200}, {BootStage::Bios, 115200}, {BootStage::Dlpgm, 115200}};
    const std::vector<StageRate> q23Rom = {{BootStage::BootRom, 19200},
                                           {BootStage::BootRom, 38400},
                                           {BootStage::BootRom, 115200},
                                           {BootStage::Dlpgm, 115200}};
    const std::vector<StageRate> q23Bios = {
        {BootStage::Bios, 19200}, {BootStage::Bios, 115200}, {BootStage::Dlpgm, 115200}};
    const std::vector<std::string> romSteps = {
        "Handshaking ...",          "Loading Init. Data...",
        "Loading DLPGM Program...", "Running...",
        "Erasing FLASH...",         "Loading BIOS[0%]...",
        "Loading BIOS[100%]...",    "Please wait a moment ...",
        "Writing FLASH...",         "Download Ok !"};
    const Way ways[] = {
        {"Q14-S1 BIOS and monitor", BootModel::Q14S1, BootStart::BootRom, true, true, DlpgmBuild::B,
         q14Rom, romSteps},
        {"Q14-S1 BIOS only",
         BootModel::Q14S1,
         BootStart::BootRom,
         true,
         false,
         DlpgmBuild::B,
         q14Rom,
         {"Please press POWER-UP key...", "Checking DLPGM Program..."}},
        {"Q14-S1 monitor only",
         BootModel::Q14S1,
         BootStart::Bios,
         false,
         true,
         DlpgmBuild::A,
         q14Bios,
         {"Handshaking ...", "Checking DLPGM Program...", "Verifying ...",
          "Loading DLPGM Program...", "Please press POWER-UP key...", "Erasing FLASH...",
          "Loading MONITOR[100%]...", "Writing FLASH...", "Download Ok !"}},
        {"Q23 BIOS and monitor", BootModel::Q23, BootStart::BootRom, true, true, DlpgmBuild::C,
         q23Rom, romSteps},
        {"Q23 BIOS only",
         BootModel::Q23,
         BootStart::BootRom,
         true,
         false,
         DlpgmBuild::C,
         q23Rom,
         {"Erasing FLASH[100%]..."}},
        {"Q23 monitor only",
         BootModel::Q23,
         BootStart::Bios,
         false,
         true,
         DlpgmBuild::C,
         q23Bios,
         {"Handshaking ...", "Loading DLPGM Program...", "Erasing FLASH...",
          "Loading MONITOR[100%]...", "Download Ok !"}},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        Rig rig(Terminal(w.model, w.start));
        rig.job.posModel = w.model == BootModel::Q14S1 ? PosModel::Q14S1 : PosModel::Q23;
        rig.job.biosEnabled = w.bios;
        rig.job.biosFile = biosFile;
        rig.job.monitorEnabled = w.monitor;
        rig.job.monitorFile = monitorFile;
        EXPECT_EQ(rig.Run(), result::Ok);
        const auto snap = rig.terminal->Snapshot();
        EXPECT_EQ(snap.bios.bytes, w.bios ? bios : Bytes{});
        EXPECT_EQ(snap.monitor.bytes, w.monitor ? monitor : Bytes{});
        ASSERT_TRUE(snap.dlpgmBuild.has_value());
        EXPECT_EQ(*snap.dlpgmBuild, w.build);
        EXPECT_EQ(snap.rates, w.rates);
        EXPECT_EQ(rig.GarbledFromTool(), 0u);
        if (w.bios) {
            EXPECT_TRUE(snap.registersSet);
            ASSERT_FALSE(snap.headers.empty());
            EXPECT_EQ(snap.headers.front().address, "00400000");
            EXPECT_EQ(snap.headers.front().length, bios.size());
        }
        for (const std::string& text : w.statuses)
            EXPECT_TRUE(rig.StatusSeen(text)) << text;
        EXPECT_EQ(rig.host.Status(), "Download Ok !");
        // The converted files lie beside the chosen ones.
        EXPECT_TRUE(fs::exists(dir_ / (w.bios ? "bios.bin" : "monitor.bin")));
    }
}

// A monitor's kind is its own name's extension: a ".dwn" in a folder called "old.bin", with
// ".bin" earlier in its name too, is converted and written like any other.
TEST_F(SystemInit, AMonitorDwnIsConvertedWhateverItsFolderIsCalled) {
    monitor = Content(4000, 13);
    fs::create_directory(dir_ / "old.bin");
    const std::string path = Put("old.bin/monitor.bin.dwn", Dwn(0x00480000, monitor));
    Rig rig(Terminal(BootModel::Q23, BootStart::Bios));
    rig.job.posModel = PosModel::Q23;
    rig.job.monitorEnabled = true;
    rig.job.monitorFile = path;
    EXPECT_EQ(rig.Run(), result::Ok);
    EXPECT_EQ(rig.terminal->Snapshot().monitor.bytes, monitor);
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
    EXPECT_TRUE(fs::exists(dir_ / "old.bin" / "monitor.bin.bin"));
}

TEST_F(SystemInit, TheTerminalMisbehavingEndsWithItsCode) {
    Files(600, 700);
    struct Case {
        const char* name;
        BootModel model;
        BootStart start;
        std::function<void(BootOptions&)> fault;
        ResultCode expected;
    };
    const Case cases[] = {
        {"Q23 register record echoed wrongly", BootModel::Q23, BootStart::BootRom,
         [](BootOptions& o) { o.registerEcho.record = 5; }, result::InitDataError},
        {"Q23 downloader record echoed short", BootModel::Q23, BootStart::BootRom,
         [](BootOptions& o) {
             o.recordEcho.record = 3;
             o.recordEcho.dropped = true;
         },
         result::DlpgmError},
        {"E during the erase", BootModel::Q23, BootStart::BootRom,
         [](BootOptions& o) { o.eraseFails = true; }, result::EraseFlashError},
        {"a refused challenge", BootModel::Q14S1, BootStart::Bios,
         [](BootOptions& o) { o.refuseChallenge = true; }, result::VerificationFail},
        {"no OK after the Q23 BIOS's raw load", BootModel::Q23, BootStart::Bios,
         [](BootOptions& o) { o.noLoadOk = true; }, result::DlpgmError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions options = Terminal(c.model, c.start);
        c.fault(options);
        Rig rig(options);
        rig.job.posModel = c.model == BootModel::Q14S1 ? PosModel::Q14S1 : PosModel::Q23;
        rig.job.biosEnabled = c.start == BootStart::BootRom;
        rig.job.biosFile = biosFile;
        rig.job.monitorEnabled = true;
        rig.job.monitorFile = monitorFile;
        EXPECT_EQ(rig.Run(), c.expected);
        EXPECT_EQ(rig.host.Status(), *ResultMessage(c.expected));
        const auto snap = rig.terminal->Snapshot();
        EXPECT_TRUE(snap.bios.bytes.empty());
        EXPECT_TRUE(snap.monitor.bytes.empty());
    }
}

TEST_F(SystemInit, StopAndHangUpEndPromptly) {
    Files(600, 700);
    struct Case {
        const char* name;
        sim::BootStep step;
        bool hangUp;
        ResultCode expected;
    };
    const Case cases[] = {
        {"stop while the downloader loads", sim::BootStep::Record, false, result::Stopped},
        {"hang-up while the downloader loads", sim::BootStep::Record, true, result::NoReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions options = Terminal(BootModel::Q23, BootStart::BootRom);
        Rig* self = nullptr;
        options.beforeReply = [&self, &c](sim::BootStep step, unsigned n) {
            if (step != c.step || n != 5) return;
            if (c.hangUp) {
                self->engine.HangUp();
            } else {
                self->station.RequestStop();
            }
        };
        Rig rig(options);
        self = &rig;
        rig.job.posModel = PosModel::Q23;
        rig.job.biosEnabled = true;
        rig.job.biosFile = biosFile;
        const auto start = std::chrono::steady_clock::now();
        const ResultCode code = rig.Run();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        if (c.hangUp) {
            EXPECT_NE(code, result::Ok);
        } else {
            EXPECT_EQ(code, c.expected);
            EXPECT_EQ(rig.host.Status(), "The task is terminated !");
        }
        EXPECT_TRUE(rig.terminal->Snapshot().bios.bytes.empty());
    }
}

TEST_F(SystemInit, StopEndsASilentHandshake) {
    BootOptions options = Terminal(BootModel::Q14S1, BootStart::Bios);
    options.silent = true;
    Rig rig(options);
    Files(100, 100);
    rig.job.posModel = PosModel::Q14S1;
    rig.job.monitorEnabled = true;
    rig.job.monitorFile = monitorFile;
    ASSERT_TRUE(rig.station.SystemInit(rig.job));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rig.station.RequestStop();
    rig.station.Wait();
    EXPECT_EQ(rig.station.LastResult(), result::Stopped);
    EXPECT_EQ(rig.host.Status(), "The task is terminated !");
}

// ---- The downloader's echoes ----

// A hex record (or the Q23's run record) that the terminal echoes with one character changed
// arrived changed: the job ends with 14 before the run record goes, and nothing is erased.
TEST_F(SystemInit, AChangedDownloaderEchoEndsTheJobBeforeTheDownloaderRuns) {
    Files(600, 700);
    struct Case {
        const char* name;
        BootModel model;
        std::function<void(BootOptions&)> fault;
        unsigned runRecords;  // the relay loader's included
        bool dlpgmStarted;
    };
    const Case cases[] = {
        {"Q14-S1 record 2 changed", BootModel::Q14S1,
         [](BootOptions& o) { o.recordEcho.record = 2; }, 1, false},
        {"Q23 record 3 changed", BootModel::Q23, [](BootOptions& o) { o.recordEcho.record = 3; }, 0,
         false},
        {"Q23 run record changed", BootModel::Q23, [](BootOptions& o) { o.runEcho.record = 1; }, 1,
         true},
        // The relay loader's own run record goes unechoed; the downloader's comes back changed,
        // and a terminal that ran from a changed address announces nothing, key or no key.
        {"Q14-S1 run record changed", BootModel::Q14S1,
         [](BootOptions& o) {
             o.runEcho.record = 2;
             o.powerUpPressed = false;
         },
         2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions options = Terminal(c.model, BootStart::BootRom);
        c.fault(options);
        std::atomic<unsigned> runs{0};
        options.beforeReply = [&runs](sim::BootStep step, unsigned) {
            if (step == sim::BootStep::Run) ++runs;
        };
        Rig rig(options);
        rig.job.posModel = c.model == BootModel::Q14S1 ? PosModel::Q14S1 : PosModel::Q23;
        rig.job.biosEnabled = true;
        rig.job.biosFile = biosFile;
        rig.job.monitorEnabled = true;
        rig.job.monitorFile = monitorFile;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.Run(), result::DlpgmError);
        // Judged when the echo came, not after the minute the POWER-UP key is given.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
        EXPECT_EQ(rig.host.Status(), "Download DLPGM Program Error!");
        const auto snap = rig.terminal->Snapshot();
        EXPECT_EQ(runs.load(), c.runRecords);
        EXPECT_EQ(snap.dlpgmStarted, c.dlpgmStarted);
        // A downloader that runs gets the end step's frame, but no erase, data or write.
        EXPECT_EQ(snap.commands.find_first_of("esdbm"), std::string::npos) << snap.commands;
        EXPECT_EQ(snap.flashErases, 0u);
        EXPECT_EQ(snap.monitorErases, 0u);
        EXPECT_TRUE(snap.bios.bytes.empty());
        EXPECT_TRUE(snap.monitor.bytes.empty());
    }
}

// ---- POWER-UP ----

// The Q14-S1's two ways in, each with the moment its downloader starts, which is when the
// simulated operator's delay counts from: 500 ms before the prompt through the boot ROM, at
// the prompt through the BIOS.
struct PowerUpWay {
    const char* name;
    BootStart start;
    std::uint32_t promptAfterStartMs;
};
constexpr PowerUpWay kPowerUpWays[] = {
    {"boot ROM", BootStart::BootRom, 500},
    {"BIOS", BootStart::Bios, 0},
};
constexpr char kPowerUpPrompt[] = "Please press POWER-UP key...";

// A technician who takes 3 s to reach the key (the old limit was about 2 s) still gets the
// download.
TEST_F(SystemInit, PowerUpPressedSecondsAfterThePromptLoads) {
    Files(600, 700);
    for (const PowerUpWay& w : kPowerUpWays) {
        SCOPED_TRACE(w.name);
        BootOptions options = Terminal(BootModel::Q14S1, w.start);
        options.powerUpDelayMs = w.promptAfterStartMs + 3000;
        Rig rig(options);
        rig.job.posModel = PosModel::Q14S1;
        rig.job.biosEnabled = w.start == BootStart::BootRom;
        rig.job.biosFile = biosFile;
        rig.job.monitorEnabled = true;
        rig.job.monitorFile = monitorFile;
        EXPECT_EQ(rig.Run(), result::Ok);
        EXPECT_EQ(rig.host.Status(), "Download Ok !");
        EXPECT_TRUE(rig.StatusSeen(kPowerUpPrompt));
        EXPECT_GE(rig.host.bells, 8);
        const auto snap = rig.terminal->Snapshot();
        EXPECT_EQ(snap.powerUps.size(), 1u);
        EXPECT_EQ(snap.monitor.bytes, monitor);
        EXPECT_EQ(snap.bios.bytes, w.start == BootStart::BootRom ? bios : Bytes{});
    }
}

// Stop while the prompt waits for a key nobody presses ends the job at once, nothing erased.
TEST_F(SystemInit, StopEndsThePowerUpWaitAtOnce) {
    Files(600, 700);
    for (const PowerUpWay& w : kPowerUpWays) {
        SCOPED_TRACE(w.name);
        BootOptions options = Terminal(BootModel::Q14S1, w.start);
        options.powerUpPressed = false;
        Rig rig(options);
        std::atomic<bool> prompted{false};
        rig.host.onStatus = [&prompted](const std::string& text) {
            if (text == kPowerUpPrompt) prompted = true;
        };
        rig.job.posModel = PosModel::Q14S1;
        rig.job.biosEnabled = w.start == BootStart::BootRom;
        rig.job.biosFile = biosFile;
        rig.job.monitorEnabled = true;
        rig.job.monitorFile = monitorFile;
        ASSERT_TRUE(rig.station.SystemInit(rig.job));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!prompted && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(prompted);
        // Past the old limit, so the job is still waiting only because it now waits longer.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_TRUE(rig.station.Running());
        const auto stop = std::chrono::steady_clock::now();
        rig.station.RequestStop();
        rig.station.Wait();
        // A minute of waiting was left; Stop is seen within a receive slice.
        EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
        EXPECT_EQ(rig.station.LastResult(), result::Stopped);
        EXPECT_EQ(rig.host.Status(), "The task is terminated !");
        const auto snap = rig.terminal->Snapshot();
        EXPECT_EQ(snap.commands, "");
        EXPECT_TRUE(snap.bios.bytes.empty());
        EXPECT_TRUE(snap.monitor.bytes.empty());
    }
}

}  // namespace
}  // namespace dorvanes
