// The Q14-S1's POWER-UP prompt on a scripted line with a virtual clock: the operator pressing
// the key seconds or most of a minute after the prompt, never, or Stop pressed while the tool
// waits, through the boot ROM and through the BIOS.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boot/q14s1.h"
#include "support/link_rig.h"

namespace dorvanes::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kPrompt[] = "Please press POWER-UP key...";
constexpr char kLate[] = "POWER-UP key was not pressed in time!";

// A Q14-S1 from the tool's first byte to the downloader's first commands. Through the boot ROM:
// nothing answered at 19200, then every character of the downloader's records echoed at 115200
// until its run record. Through the BIOS: "D"/"A", "Q"/"H", a challenge taken as answered, "D",
// the raw load with its address and length echoed. Either way the downloader then waits for the
// operator, who presses POWER-UP `pressAfterPromptMs` after the prompt appears (or never): only
// then does it announce itself ("HSOK" through the boot ROM) and answer "Q" with "H". Every
// other command it takes is kept and left unanswered.
class ScriptedQ14 {
  public:
    ScriptedQ14(LinkRig& rig, bool bootRom, std::optional<std::uint32_t> pressAfterPromptMs)
        : rig_(rig), phase_(bootRom ? Phase::Records : Phase::Handshake) {
        rig_.wire->onWrite = [this](std::span<const std::uint8_t> bytes) {
            OnWrite(std::string(bytes.begin(), bytes.end()));
        };
        rig_.host.onStatus = [this, bootRom, pressAfterPromptMs](const std::string& text) {
            if (text != kPrompt) return;
            promptAtMs = rig_.clock.NowMs();
            if (!pressAfterPromptMs) return;
            pressAtMs_ = *promptAtMs + *pressAfterPromptMs;
            if (bootRom) rig_.wire->Arrive(*pressAtMs_, Text("HSOK\r\n"));
        };
    }

    std::optional<std::uint64_t> promptAtMs;
    std::string commands;  // what the downloader took once the key was pressed

  private:
    enum class Phase { Records, Handshake, Bios, Proof, Address, Length, Load, AwaitKey, Running };

    static Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }
    void Reply(std::string_view text) { rig_.wire->Arrive(rig_.clock.NowMs() + 1, Text(text)); }
    bool Fast() const { return rig_.wire->opens.back().baud == 115200; }

    void OnWrite(const std::string& chunk) {
        switch (phase_) {
            case Phase::Records:
                if (!Fast()) return;
                Reply(chunk);
                // The link sends a text's first character alone; the record ends at its space.
                record_ = chunk == " " ? std::string() : record_ + chunk;
                if (record_ == "0030000800") phase_ = Phase::AwaitKey;
                return;
            case Phase::Handshake:
                if (!Fast()) {
                    if (chunk == "D") Reply("A");
                    return;
                }
                phase_ = Phase::Bios;
                [[fallthrough]];
            case Phase::Bios:
                if (chunk == "Q") Reply("H");
                if (chunk == "B") {
                    Reply("12345678");
                    phase_ = Phase::Proof;
                    count_ = 0;
                }
                if (chunk == "D") {
                    Reply("D");
                    phase_ = Phase::Address;
                    count_ = 0;
                }
                return;
            case Phase::Proof:
                count_ += chunk.size();
                if (count_ < 4) return;
                Reply("O");
                phase_ = Phase::Bios;
                return;
            case Phase::Address:
            case Phase::Length:
                Reply(chunk);
                for (char c : chunk) {
                    word_ = (word_ << 8) | static_cast<std::uint8_t>(c);
                    if (++count_ < 4) continue;
                    count_ = 0;
                    if (phase_ == Phase::Length) {
                        length_ = word_;
                        phase_ = Phase::Load;
                    } else {
                        phase_ = Phase::Length;
                    }
                }
                return;
            case Phase::Load:
                count_ += chunk.size();
                if (count_ >= length_) phase_ = Phase::AwaitKey;
                return;
            case Phase::AwaitKey:
                // Before the key nothing listens.
                if (!pressAtMs_ || rig_.clock.NowMs() < *pressAtMs_) return;
                phase_ = Phase::Running;
                [[fallthrough]];
            case Phase::Running:
                commands += chunk;
                if (chunk == "Q") Reply("H");
                return;
        }
    }

    LinkRig& rig_;
    Phase phase_;
    std::string record_;
    std::size_t count_ = 0;
    std::uint32_t word_ = 0;
    std::uint32_t length_ = 0;
    std::optional<std::uint64_t> pressAtMs_;
};

struct Way {
    const char* name;
    bool bootRom;
    const char* firstCommand;  // after "Q": the erase the step goes on with
};
constexpr Way kWays[] = {{"boot ROM", true, "e"}, {"BIOS", false, "s"}};

// The step that prompts and the one that follows it, as the System Init job runs them.
ResultCode RunWay(const Way& way, LoaderSession& session) {
    if (way.bootRom) return Q14BiosDownload(session, {});
    const ResultCode code = Q14BiosHandshake(session);
    return code == result::Ok ? Q14MonitorDownload(session, {}) : code;
}

// The key pressed a few seconds or most of a minute after the prompt: the step goes on to the
// downloader's commands (left unanswered here, so it then ends without 14).
TEST(PowerUp, APressWithinAMinuteOfThePromptIsWaitedFor) {
    for (const Way& way : kWays) {
        for (const std::uint32_t pressMs : {6000u, 59000u}) {
            SCOPED_TRACE(std::string(way.name) + " " + std::to_string(pressMs));
            LinkRig r;
            LoaderSession s(r.link, r.context);
            s.portName = "COM1";
            ScriptedQ14 terminal(r, way.bootRom, pressMs);
            const ResultCode code = RunWay(way, s);
            EXPECT_NE(code, result::DlpgmError);
            ASSERT_TRUE(terminal.promptAtMs.has_value());
            EXPECT_EQ(terminal.commands, std::string("Q") + way.firstCommand);
            EXPECT_EQ(std::count(r.host.statuses.begin(), r.host.statuses.end(), kLate), 0);
            // The prompt's own tones, and one more every few seconds while the key was awaited.
            EXPECT_GE(r.host.bells, 8 + static_cast<int>(pressMs / 5000));
            EXPECT_LE(r.host.bells, 8 + static_cast<int>(pressMs / 1000));
        }
    }
}

// Nobody at the key: the prompt rings on for a minute, then the step ends with 14 and says why.
TEST(PowerUp, AKeyNeverPressedEndsAMinuteAfterThePromptWith14) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        LinkRig r;
        LoaderSession s(r.link, r.context);
        s.portName = "COM1";
        ScriptedQ14 terminal(r, way.bootRom, std::nullopt);
        EXPECT_EQ(RunWay(way, s), result::DlpgmError);
        ASSERT_TRUE(terminal.promptAtMs.has_value());
        const std::uint64_t waited = r.clock.NowMs() - *terminal.promptAtMs;
        EXPECT_GE(waited, 60000u);
        EXPECT_LT(waited, 61000u);
        EXPECT_EQ(r.host.Status(), kLate);
        ASSERT_EQ(r.host.messages.size(), 1u);
        EXPECT_EQ(r.host.messages[0].caption, "Remarks");
        EXPECT_EQ(r.host.messages[0].text, kLate);
        EXPECT_EQ(terminal.commands, "");
        EXPECT_GE(r.host.bells, 8 + 60 / 5);
        EXPECT_LE(r.host.bells, 8 + 60);
    }
}

// Stop, or a line that hangs up, 10 s into the wait ends it there and then: 28 for Stop, 14 for
// the line, and neither blamed on the key.
TEST(PowerUp, StopOrAHangUpEndsTheWaitAtOnce) {
    for (const Way& way : kWays) {
        for (const bool hangUp : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (hangUp ? " hang-up" : " Stop"));
            LinkRig r;
            LoaderSession s(r.link, r.context);
            s.portName = "COM1";
            ScriptedQ14 terminal(r, way.bootRom, std::nullopt);
            auto prompted = r.host.onStatus;
            r.host.onStatus = [&](const std::string& text) {
                prompted(text);
                if (text != kPrompt) return;
                const std::uint64_t at = r.clock.NowMs() + 10000;
                if (hangUp) {
                    r.wire->HangUpAt(at);
                } else {
                    r.wire->At(at, [&] { r.context.stopRequested = 1; });
                }
            };
            EXPECT_EQ(RunWay(way, s), hangUp ? result::DlpgmError : result::Stopped);
            ASSERT_TRUE(terminal.promptAtMs.has_value());
            const std::uint64_t waited = r.clock.NowMs() - *terminal.promptAtMs;
            EXPECT_GE(waited, 10000u);
            EXPECT_LT(waited, 10050u);
            EXPECT_EQ(std::count(r.host.statuses.begin(), r.host.statuses.end(), kLate), 0);
            EXPECT_EQ(terminal.commands, "");
        }
    }
}

}  // namespace
}  // namespace dorvanes::test
