// The base station setup as the dialog runs it: the real station object and serial link against
// the virtual base station on a pseudo-terminal, paced at 9600 baud. The window's own rate is
// 115200 with "Use USB" set, so a request that gets an answer went out on the serial port at
// 9600 (at any other rate the line garbles every byte).
#include "jobs/base_station.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/base_personality.h"
#include "sim/engine.h"
#include "support/recording_host.h"
#include "support/terminal_port.h"

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::RecordingHost;

constexpr char kSuccess[] = "Success !";
constexpr char kCommunicationFailed[] = "Communication failed, Pls reset BASE!";

BaseChoice Choice(BaseUsage usage, int setup, ModemMode mode, int baud, int format) {
    return BaseChoice{usage, setup, mode, baud, format};
}

struct BaseRig {
    explicit BaseRig(sim::BaseOptions options = {}, BaseRules rules = {},
                     std::optional<PortTable> ports = std::nullopt)
        : terminal(new sim::BasePersonality(std::move(options))),
          engine(std::unique_ptr<sim::Personality>(terminal), sim::EngineOptions{}),
          started(test::StartTerminal(engine)),
          station(dialog,
                  Options(ports ? std::move(*ports) : test::TerminalOnCom1(engine), rules)) {
        job.portIndex = 0;
        job.baudIndex = 6;  // 115200
        job.useUsb = true;
        job.tab = JobTab::Driver;
        station.SetOnRead([this](const BaseChoice& c) { shown = c; });
    }

    BaseStationOptions Options(PortTable ports, BaseRules rules) {
        BaseStationOptions o;
        o.ports = std::move(ports);
        o.linkHost = &window;
        o.rules = rules;
        return o;
    }

    ResultCode Read() {
        EXPECT_TRUE(station.Read(job));
        station.Wait();
        return station.LastResult();
    }
    ResultCode Write(const BaseChoice& choice) {
        EXPECT_EQ(station.Write(job, choice), BaseStart::Started);
        station.Wait();
        return station.LastResult();
    }
    sim::BaseSnapshot Snap() const { return terminal->Snapshot(); }
    // Waits (on the station's own progress, not a fixed time) until `ready` holds.
    bool WaitFor(const std::function<bool(const sim::BaseSnapshot&)>& ready) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (ready(Snap())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    sim::BasePersonality* terminal;  // owned by the engine
    sim::Engine engine;
    bool started = false;
    RecordingHost dialog;  // the dialog's status line and buttons
    RecordingHost window;  // the main window, where the link's failures go
    BaseStation station;
    DownloadJob job;
    std::optional<BaseChoice> shown;
};

TEST(BaseStationE2e, WritesOfEveryUsageReadBackAsWritten) {
    BaseRig rig;
    ASSERT_TRUE(rig.started);
    const BaseChoice choices[] = {
        Choice(BaseUsage::Nac, 3, ModemMode::Sync, 1, kNoEntry),
        BaseUsageChoice(BaseUsage::RemoteDownload),
        Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 4, 4),
        BaseUsageChoice(BaseUsage::Default),
    };
    unsigned handshakes = 0;
    for (const BaseChoice& c : choices) {
        SCOPED_TRACE(kBaseUsageNames[static_cast<int>(c.usage)]);
        // Only the first write shakes hands: every later one follows a read, which kept the
        // station verified.
        const bool first = handshakes == 0;
        rig.dialog.statuses.clear();
        ASSERT_EQ(rig.Write(c), 0);
        const std::vector<std::string> shaking{kBaseHandshaking, kBaseVerifying, kBaseWaiting,
                                               kSuccess};
        const std::vector<std::string> straight{kBaseWaiting, kSuccess};
        EXPECT_EQ(rig.dialog.statuses, first ? shaking : straight);
        if (first) ++handshakes;
        EXPECT_EQ(rig.Snap().handshakeAnswers, handshakes);
        // A write leaves the station unverified: the read shakes hands again.
        rig.shown.reset();
        rig.dialog.statuses.clear();
        ASSERT_EQ(rig.Read(), 0);
        EXPECT_EQ(rig.dialog.statuses, shaking);
        EXPECT_EQ(rig.Snap().handshakeAnswers, ++handshakes);
        EXPECT_EQ(rig.shown, c);
    }
    // The last write put the factory settings back.
    EXPECT_EQ(rig.Snap().stored, sim::FactoryBaseStored());

    // A second read in the same opening goes straight to its frame.
    rig.dialog.statuses.clear();
    ASSERT_TRUE(rig.station.Verified());
    ASSERT_EQ(rig.Read(), 0);
    EXPECT_EQ(rig.dialog.statuses, (std::vector<std::string>{kBaseWaiting, kSuccess}));
    EXPECT_EQ(rig.Snap().handshakes, handshakes);
    EXPECT_EQ(rig.Snap().writes, 4u);
    EXPECT_TRUE(rig.window.statuses.empty());
    EXPECT_TRUE(rig.window.messages.empty());
    // Every request gave the buttons back.
    EXPECT_EQ(rig.dialog.controls.back(), "enable");
}

TEST(BaseStationE2e, EachFailureEndsWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(sim::BaseOptions&)> set;
        bool write;
        ResultCode code;
        const char* text;
        unsigned handshakeRounds = 2000;
    };
    const Case cases[] = {
        {"0x00 answers", [](auto& o) { o.zeroAnswers = true; }, false, 11, "Handshake failed !"},
        {"no answer at all", [](auto& o) { o.silent = true; }, false, 11, "Handshake failed !", 40},
        {"0xC8 after the 6th", [](auto& o) { o.ignoredHandshakes = 5; }, false, 0, kSuccess},
        {"no 0xC9", [](auto& o) { o.noAccessAnswer = true; }, false, 29, "Verification Fail!"},
        {"0xC9 late", [](auto& o) { o.accessDelayMs = 6000; }, false, 29, "Verification Fail!"},
        {"0xC9 soon", [](auto& o) { o.accessDelayMs = 300; }, false, 0, kSuccess},
        {"39 noise bytes", [](auto& o) { o.noiseBytes = 39; }, false, 0, kSuccess},
        {"40 noise bytes", [](auto& o) { o.noiseBytes = 40; }, false, 255, kCommunicationFailed},
        {"ETX 0x04", [](auto& o) { o.badEtx = true; }, false, 0, kSuccess},
        {"bad check", [](auto& o) { o.badCheck = true; }, false, 255, kCommunicationFailed},
        {"short frame", [](auto& o) { o.shortFrame = true; }, false, 255, kCommunicationFailed},
        {"123 bytes", [](auto& o) { o.answerLength = 123; }, false, 0, kSuccess},
        {"196 bytes", [](auto& o) { o.answerLength = 196; }, false, 255, kCommunicationFailed},
        {"10 bytes", [](auto& o) { o.answerLength = 10; }, false, 255, kCommunicationFailed},
        {"one frame", [](auto& o) { o.oneFrameAfterWrite = true; }, true, 255,
         kCommunicationFailed},
    };
    const BaseChoice written = Choice(BaseUsage::Nac, 1, ModemMode::Async, 3, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BaseOptions options;
        // What the station holds: a read that succeeds shows it.
        const Bytes data = *BuildBaseWrite(written);
        options.stored[0] = 0x01;
        std::copy(data.begin() + 1, data.end(), options.stored.begin() + 1);
        c.set(options);
        BaseRules rules;
        rules.handshakeRounds = c.handshakeRounds;
        BaseRig rig(options, rules);
        ASSERT_TRUE(rig.started);
        const ResultCode code = c.write ? rig.Write(BaseUsageChoice(BaseUsage::Test)) : rig.Read();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(rig.dialog.Status(), c.text);
        EXPECT_EQ(rig.dialog.controls, (std::vector<std::string>{"disable", "enable"}));
        // Only a read that went well is shown and keeps the station verified.
        EXPECT_EQ(rig.shown.has_value(), c.code == 0);
        if (rig.shown) {
            EXPECT_EQ(*rig.shown, written);
        }
        EXPECT_EQ(rig.station.Verified(), c.code == 0 && !c.write);
        EXPECT_TRUE(rig.window.messages.empty());
    }
}

TEST(BaseStationE2e, StopEndsTheHandshakeAndTheWaitForTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(sim::BaseOptions&)> set;
        std::function<bool(const sim::BaseSnapshot&)> running;
    };
    const Case cases[] = {
        {"handshake", [](auto& o) { o.noHandshakeAnswer = true; },
         [](const sim::BaseSnapshot& s) { return s.handshakes >= 3; }},
        {"access check", [](auto& o) { o.noAccessAnswer = true; },
         [](const sim::BaseSnapshot& s) { return s.accessChecks >= 1; }},
        {"answer", [](auto& o) { o.answerDelayMs = 20000; },
         [](const sim::BaseSnapshot& s) { return s.reads >= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BaseOptions options;
        c.set(options);
        BaseRig rig(options);
        ASSERT_TRUE(rig.started);
        ASSERT_TRUE(rig.station.Read(rig.job));
        ASSERT_TRUE(rig.WaitFor(c.running));
        // A second click while busy starts nothing and sends nothing.
        EXPECT_FALSE(rig.station.Read(rig.job));
        EXPECT_EQ(rig.station.Write(rig.job, BaseUsageChoice(BaseUsage::Default)), BaseStart::Busy);
        rig.station.RequestStop();
        rig.station.Wait();
        EXPECT_EQ(rig.station.LastResult(), 28);
        EXPECT_EQ(rig.dialog.Status(), "The task is terminated !");
        EXPECT_EQ(rig.Snap().writes, 0u);
        EXPECT_LE(rig.Snap().reads, 1u);
        EXPECT_FALSE(rig.station.Verified());
    }
}

TEST(BaseStationE2e, AWriteWithAMissingValueSendsNothing) {
    BaseRig rig;
    ASSERT_TRUE(rig.started);
    const BaseChoice missing[] = {
        Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, kNoEntry, 0),
        Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 6, kNoEntry),
        Choice(BaseUsage::RemoteDownload, 0, ModemMode::Async, 6, 0),
    };
    for (const BaseChoice& c : missing)
        EXPECT_EQ(rig.station.Write(rig.job, c), BaseStart::InvalidParameter);
    EXPECT_FALSE(rig.station.Running());
    EXPECT_TRUE(rig.engine.Transcript().empty());
    EXPECT_TRUE(rig.dialog.controls.empty());
}

TEST(BaseStationE2e, APortThatWillNotOpenIsTheMainWindowsMessage) {
    PortTable ports;
    ports.Override(1, "/dev/dorvanes-no-such-port");
    BaseRig rig({}, {}, ports);
    ASSERT_EQ(rig.Read(), 25);
    EXPECT_EQ(rig.window.Status(), "Open serial port[COM1] failed !");
    ASSERT_EQ(rig.window.messages.size(), 1u);
    EXPECT_EQ(rig.window.messages[0].caption, "Remarks");
    // The dialog keeps its last progress text and gets its buttons back.
    EXPECT_EQ(rig.dialog.statuses, std::vector<std::string>{kBaseHandshaking});
    EXPECT_EQ(rig.dialog.controls, (std::vector<std::string>{"disable", "enable"}));
}

TEST(BaseStationE2e, ClosingWhileARequestRunsStopsItAndLeavesTheDialogAlone) {
    sim::BaseOptions options;
    options.noHandshakeAnswer = true;
    BaseRig rig(options);
    ASSERT_TRUE(rig.started);
    ASSERT_TRUE(rig.station.Read(rig.job));
    ASSERT_TRUE(rig.WaitFor([](const sim::BaseSnapshot& s) { return s.handshakes >= 2; }));
    rig.station.Close();
    EXPECT_FALSE(rig.station.Running());
    EXPECT_EQ(rig.station.LastResult(), 28);
    // Nothing reached the dialog after its close: no end text, no buttons.
    EXPECT_EQ(rig.dialog.statuses, std::vector<std::string>{kBaseHandshaking});
    EXPECT_EQ(rig.dialog.controls, std::vector<std::string>{"disable"});
    // And nothing starts on a closed dialog.
    EXPECT_FALSE(rig.station.Read(rig.job));
    const unsigned knocks = rig.Snap().handshakes;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.Snap().handshakes, knocks);
}

}  // namespace
}  // namespace dorvanes
