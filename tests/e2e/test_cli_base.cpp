// `dorvanes-cli base read` and `base write` as a process against an in-process virtual base
// station: what stdout holds, the exit status, and what the station ends up holding.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/base_personality.h"
#include "sim/engine.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using test::LastLine;
using test::Lines;
using test::RunResult;

// Each test gets a fresh directory and a virtual base station. station_ points into the
// personality the engine owns, so its Snapshot shows what the station holds after each run.
class CliBase : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-cli-base"); }
    void TearDown() override { fs::remove_all(dir_); }

    // Start follows the same pattern as the app fixture: the pointer is taken before the move, and
    // a failed start records the engine's error.
    bool Start(sim::BaseOptions options = {}) {
        auto personality = std::make_unique<sim::BasePersonality>(std::move(options));
        station_ = personality.get();
        engine_ = std::make_unique<sim::Engine>(std::move(personality), sim::EngineOptions{});
        std::string error;
        const bool ok = engine_->Start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // dorvanes-cli --port SIM --baud 115200 --usb COMMAND...: the base station ignores both.
    RunResult Run(std::vector<std::string> command, bool json = false, bool interrupt = false) {
        // The settings file sits inside the test directory. Under "--usb", the station ignores
        // both port and baud, as the comment above says.
        std::vector<std::string> args = {"--port",
                                         engine_->PortPath(),
                                         "--baud",
                                         "115200",
                                         "--usb",
                                         "--settings",
                                         (dir_ / "Dorvane.ini").string()};
        // Inserting at the front puts --json ahead of every global option.
        if (json) args.insert(args.begin(), "--json");
        args.insert(args.end(), command.begin(), command.end());
        test::RunOptions options;
        // With the test directory as the working directory, relative paths the CLI uses resolve
        // inside what TearDown removes.
        options.cwd = dir_.string();
        // A run that hangs is killed after two minutes and fails instead of blocking.
        options.killAfterMs = 120000;
        if (interrupt) {
            // SIGINT goes out once stderr shows "Handshaking ...", which catches the CLI while it
            // waits for the station.
            options.cue = "Handshaking ...";
            options.onCue = test::SendInterrupt;
        }
        return test::RunProgram(DORVANES_CLI, args, options);
    }

    fs::path dir_;
    sim::BasePersonality* station_ = nullptr;  // owned by the engine
    std::unique_ptr<sim::Engine> engine_;
};

TEST_F(CliBase, WriteThenReadPrintsTheParametersOnePerLine) {
    ASSERT_TRUE(Start());
    RunResult r =
        Run({"base", "write", "--usage", "test", "--modem-baud", "9600", "--format", "7E1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A write prints only its result line on stdout.
    EXPECT_EQ(r.out, "Success !\n");
    // Stored bytes 12 and 15 must hold these fixed values after the write.
    EXPECT_EQ(station_->Snapshot().stored[12], 0x87);
    EXPECT_EQ(station_->Snapshot().stored[15], 0x54);

    r = Run({"base", "read"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Usage:        Test", "Setup:        none",
                                                      "Modem mode:   Async", "Modem baud:   9600",
                                                      "Data format:  7,E,1", "Success !"}));
    // The progress went to stderr.
    EXPECT_NE(r.err.find("Please wait a moment ..."), std::string::npos);

    // This write gives only usage and setup. The JSON read that follows still shows mode "sync",
    // modem_baud 2400 and a null format.
    r = Run({"base", "write", "--usage", "nac", "--setup", "115200"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"base", "read"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"usage":"nac","setup":115200,"mode":"sync",
        "modem_baud":2400,"format":null,"result":0,"message":"Success !"})"));
    // Each run is a new opening: the handshake every time.
    EXPECT_EQ(station_->Snapshot().handshakeAnswers, 4u);
}

// A hurried technician's writes: refused before the port is opened.
TEST_F(CliBase, WritesTheUsageOrModeDoesNotOfferSendNothing) {
    // Each refused combination exits 64 with "Invalid Parameter!". The two usage errors after it
    // exit 64 with empty stdout, and the empty transcript at the end covers all eight runs.
    ASSERT_TRUE(Start());
    const std::vector<std::vector<std::string>> refused = {
        {"--usage", "remote", "--setup", "9600"},
        {"--usage", "nac", "--format", "7E1"},
        {"--usage", "remote", "--mode", "sync"},
        {"--usage", "test", "--mode", "sync", "--modem-baud", "4800"},
        {"--usage", "default", "--modem-baud", "1200"},
        {"--usage", "test", "--setup", "57600"},
    };
    for (const auto& options : refused) {
        std::vector<std::string> command{"base", "write"};
        command.insert(command.end(), options.begin(), options.end());
        // The trace label is the usage value and the next option, for example "remote --setup".
        SCOPED_TRACE(options[1] + " " + options[2]);
        const RunResult r = Run(command);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "Invalid Parameter!\n");
    }
    // A value no list has, or no usage at all, is a usage error.
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"--usage", "test", "--modem-baud", "3000"}, {"--setup", "9600"}}) {
        std::vector<std::string> command{"base", "write"};
        command.insert(command.end(), options.begin(), options.end());
        const RunResult r = Run(command);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(engine_->Transcript().empty());
}

TEST_F(CliBase, ExitStatusIsTheRequestsResult) {
    struct Case {
        const char* name;
        std::function<void(sim::BaseOptions&)> set;
        int status;
        const char* last;
    };
    // Each fault set on the station maps to one exit status and one stdout line. The bad check
    // gives 255 with a reset request.
    const Case cases[] = {
        {"0x00 answers", [](auto& o) { o.zeroAnswers = true; }, 11, "Handshake failed !"},
        {"no 0xC9", [](auto& o) { o.noAccessAnswer = true; }, 29, "Verification Fail!"},
        {"bad check", [](auto& o) { o.badCheck = true; }, 255,
         "Communication failed, Pls reset BASE!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BaseOptions options;
        c.set(options);
        // Starting again replaces the engine, so each fault applies to its own station.
        ASSERT_TRUE(Start(options));
        const RunResult r = Run({"base", "read"});
        EXPECT_EQ(r.status, c.status);
        // Nothing read, so nothing but the status line.
        EXPECT_EQ(r.out, std::string(c.last) + "\n");
    }

    sim::BaseOptions deaf;
    deaf.noHandshakeAnswer = true;
    ASSERT_TRUE(Start(deaf));
    // The third argument asks for SIGINT at the "Handshaking ..." cue. The deaf station never
    // answers, so only the interrupt ends the run, with 28.
    const RunResult stopped = Run({"base", "read"}, false, true);
    EXPECT_EQ(stopped.status, 28);
    EXPECT_EQ(LastLine(stopped.out), "The task is terminated !");

    // RunProgram is called directly because Run would add the engine's port. With neither baud nor
    // settings given, the missing port still yields 25 and its message.
    test::RunOptions here;
    here.cwd = dir_.string();
    const RunResult missing = test::RunProgram(
        DORVANES_CLI, {"--port", (dir_ / "no-port").string(), "base", "read"}, here);
    EXPECT_EQ(missing.status, 25);
    EXPECT_EQ(missing.out, "Open serial port[" + (dir_ / "no-port").string() + "] failed !\n");
}

}  // namespace
}  // namespace dorvanes
