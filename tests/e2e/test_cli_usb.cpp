// `dorvanes-cli --usb` as a process through the real libusb, against a terminal umockdev
// emulates at the usbdevfs level, whose bulk pipes the virtual terminal's monitor serves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulated_usb_terminal.h"
#include "formats/file_io.h"
#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "support/installed_app.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;

using test::App;
using test::LastLine;
using test::Lines;
using test::RunResult;

const fs::path kExamples = fs::path(DORVANES_SOURCE_DIR) / "examples";

class CliUsb : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-cli-usb"); }
    void TearDown() override {
        usb_.reset();
        engine_.reset();
        fs::remove_all(dir_);
    }

    // A terminal holding `apps`, attached by USB as `options` says.
    bool Attach(std::vector<sim::InstalledApp> apps, test::EmulatedUsbOptions options) {
        sim::MonitorOptions monitor;
        monitor.apps = std::move(apps);
        auto personality = std::make_unique<sim::MonitorPersonality>(std::move(monitor));
        monitor_ = personality.get();
        sim::EngineOptions line;
        line.pace = false;  // the pipes have no baud rate to keep
        engine_ = std::make_unique<sim::Engine>(std::move(personality), line);
        std::string error;
        if (!engine_->Start(&error)) {
            ADD_FAILURE() << error;
            return false;
        }
        usb_ = std::make_unique<test::EmulatedUsbTerminal>(*engine_, options);
        EXPECT_TRUE(usb_->Ok()) << usb_->Error();
        return usb_->Ok();
    }

    // The CLI over USB, seeing the emulated device; a settings file of no one's.
    RunResult RunCli(std::vector<std::string> args) const {
        args.insert(args.begin(),
                    {"--usb", "--baud", "115200", "--settings", (dir_ / "Dorvane.ini").string()});
        test::RunOptions options;
        options.cwd = dir_.string();
        options.env = usb_->ClientEnvironment();
        options.killAfterMs = 60000;  // a run that hangs fails rather than blocks
        return test::RunProgram(DORVANES_CLI, args, options);
    }

    static UsbId TheTerminal() { return EmbeddedUsbIds().front(); }

    fs::path dir_;
    sim::MonitorPersonality* monitor_ = nullptr;
    std::unique_ptr<sim::Engine> engine_;
    std::unique_ptr<test::EmulatedUsbTerminal> usb_;
};

TEST_F(CliUsb, ListAndDownloadRunOverTheBulkPipes) {
    ASSERT_TRUE(Attach({App(1, "Alpha"), App(4, "Beta")}, {TheTerminal(), true, 0}));

    const RunResult list = RunCli({"app", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Lines(list.out), (std::vector<std::string>{" 1  slot  1  Alpha", " 2  slot  4  Beta",
                                                         "Download Ok !"}));
    // The serial port was never touched, and the bytes went through the pipes.
    EXPECT_EQ(list.err.find("Open serial port"), std::string::npos) << list.err;
    EXPECT_GT(usb_->OutTransfers(), 0u);
    EXPECT_GT(usb_->InTransfers(), 0u);

    const auto image = ReadWholeFile((kExamples / "demo-app.bin").string(), kAnyFileSize);
    ASSERT_TRUE(image);
    const RunResult download =
        RunCli({"app", "download", "--app", (kExamples / "demo-app.bin").string()});
    EXPECT_EQ(download.status, 0) << download.err;
    EXPECT_EQ(LastLine(download.out), "Download Ok !");
    EXPECT_TRUE(monitor_->FindFile("AppFile2", 255));
    EXPECT_GT(usb_->BytesFromTool(), image->size());
    // Listed from the terminal afterwards, over USB again.
    const RunResult after = RunCli({"app", "list"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(Lines(after.out),
              (std::vector<std::string>{" 1  slot  1  Alpha", " 2  slot  2  Dorvanes Demo",
                                        " 3  slot  4  Beta", "Download Ok !"}));

    // The bound driver was detached for each job and attached again at its end, around the
    // interface's claim and release.
    const std::vector<std::string> perJob = {"detach 0", "claim 0", "release 0", "attach 0"};
    std::vector<std::string> expected;
    const auto events = usb_->Events();
    for (std::size_t i = 0; i * perJob.size() < events.size(); ++i)
        expected.insert(expected.end(), perJob.begin(), perJob.end());
    EXPECT_EQ(events, expected);
    EXPECT_GE(events.size(), 2 * perJob.size());
}

TEST_F(CliUsb, AnInterfaceNoDriverHoldsIsClaimedWithoutDetaching) {
    ASSERT_TRUE(Attach({App(1, "Alpha")}, {TheTerminal(), false, 0}));
    const RunResult r = RunCli({"app", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& e : usb_->Events())
        EXPECT_TRUE(e == "claim 0" || e == "release 0") << e;
}

TEST_F(CliUsb, TheTerminalIsFoundByTheIdsGiven) {
    const UsbId other{0x1234, 0xabcd};
    ASSERT_TRUE(Attach({App(3, "Gamma")}, {other, false, 0}));

    const RunResult unknown = RunCli({"app", "list"});
    EXPECT_EQ(unknown.status, 25);
    EXPECT_NE(unknown.err.find("ERROR: Can't open USB device"), std::string::npos) << unknown.err;

    const RunResult named = RunCli({"--usb-id", "1234:ABCD", "app", "list"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(Lines(named.out), (std::vector<std::string>{" 1  slot  3  Gamma", "Download Ok !"}));

    const RunResult ports = RunCli({"--usb-id", "1234:abcd", "ports"});
    EXPECT_EQ(ports.status, 0) << ports.err;
    EXPECT_NE(ports.out.find("USB   bus 1 device 2  1234:abcd\n"), std::string::npos) << ports.out;
    EXPECT_EQ(RunCli({"ports"}).out.find("USB "), std::string::npos);
}

TEST_F(CliUsb, ATerminalUnpluggedMidJobEndsWithTheReceiveFailure) {
    // Gone after the wake-up and the first frame or so.
    ASSERT_TRUE(Attach({App(1, "Alpha")}, {TheTerminal(), false, 12}));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunCli({"app", "list"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.status, -1) << "killed: it hung";
    // libusb's LIBUSB_ERROR_NO_DEVICE and no byte received, once; the session's reopening then
    // finds no terminal.
    const std::string failure = "ERROR: Failed to receive data[Error Code=-4:0]!";
    const auto at = r.err.find(failure);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(failure, at + 1), std::string::npos) << "reported more than once";
    EXPECT_NE(r.err.find("ERROR: Can't open USB device", at), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 25);
    // It ends on the failure rather than waiting out retries on a device that is gone.
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace dorvanes
