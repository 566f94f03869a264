// The virtual terminal's resident loaders, driven from the tool's end of a real pseudo-terminal
// with hand-built frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/engine.h"
#include "sim/loader_personality.h"
#include "support/hand_frames.h"
#include "support/tool_port.h"

namespace dorvanes::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Cat;
using test::MakeFrame;
using Clock = std::chrono::steady_clock;
namespace cmd = loader_command;

// Prefixes the content with the block number, high byte first, then wraps it in a frame; block 256
// gives the bytes 0x01, 0x00 ahead of the content.
Bytes BlockFrame(std::uint8_t command, std::uint16_t number, const Bytes& content) {
    Bytes data{static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    data.insert(data.end(), content.begin(), content.end());
    return MakeFrame(command, data);
}

// What the loader sends for a frame it takes: ACK, then the status frame.
Bytes AckAndReply(std::uint8_t command, std::uint8_t status) {
    // The ACK is a single byte with nothing after it, and the reply frame carries the status as
    // its only data byte, so a taken frame always answers with seven bytes.
    Bytes out{kAck};
    const Bytes reply = MakeFrame(command, {status});
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
}

// The tool's end of the pseudo-terminal at the loaders' 115200 baud.
class LoaderPort : public test::ToolPort {
  public:
    explicit LoaderPort(const std::string& path) : ToolPort(path, 115200) {}

    // Sends a frame and returns what came back, waiting for `expected` bytes.
    Bytes Exchange(const Bytes& frame, std::size_t expected = 7) {
        // The default of 7 is one ACK plus a six-byte reply frame. Receive gets up to 1000 ms, and
        // a short or empty answer simply fails the caller's comparison.
        Send(frame);
        return Receive(expected, 1000);
    }
};

// A loader on the engine at 115200, with the tool's end open. `onFrame` runs as the loader's
// beforeReply, with the engine at hand.
class Rig {
  public:
    // The loader must exist before the engine, which takes ownership of it. The raw pointer stays
    // valid for as long as the engine does.
    explicit Rig(LoaderOptions options)
        : loader(Wrap(std::move(options))),
          engine(std::unique_ptr<Personality>(loader), EngineOptions{115200, false, {}}) {
        std::string error;
        // A start failure is reported together with the engine's error text, but construction
        // carries on, so the port path may then be unusable.
        EXPECT_TRUE(engine.Start(&error)) << error;
        // The port path is only read once Start has run, so the tool's end opens on the line the
        // engine set up.
        port = std::make_unique<LoaderPort>(engine.PortPath());
    }

    LoaderSnapshot Snap() const { return loader->Snapshot(); }

    // This is empty by default, and the wrapper checks it on every call. A test can set it after
    // construction but before sending any frame.
    std::function<void(std::uint8_t, unsigned, Engine&)> onFrame;
    // The engine owns this pointer; it is kept only so Snap can read the loader's state.
    LoaderPersonality* loader;
    Engine engine;
    // This is declared last, so it is destroyed first: the tool's end closes before the engine and
    // loader go away.
    std::unique_ptr<LoaderPort> port;

  private:
    // The lambda captures this and reads onFrame and engine only when a frame arrives. By then
    // both are constructed, even though engine is not yet built while Wrap runs.
    LoaderPersonality* Wrap(LoaderOptions options) {
        options.beforeReply = [this](std::uint8_t command, unsigned arrival) {
            if (onFrame) onFrame(command, arrival, engine);
        };
        return new LoaderPersonality(std::move(options));
    }
};

// Any test that does not set its own steps gets an erase that reports 100 in its reply and sends
// no later step frames.
LoaderOptions Options(LoaderFamily family = LoaderFamily::Framed) {
    LoaderOptions o;
    o.family = family;
    o.eraseSteps = {100};  // done in the reply, where the steps do not matter
    return o;
}

TEST(LoaderHandshake, AnswersEachDOutsideAFrameAndCountsTheToolsAcks) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        LoaderOptions o = Options();
        o.silent = silent;
        Rig rig(o);
        // There are two 'D' bytes and two ACKs here. The 'x' and the lowercase 'd' are neither, so
        // they must be ignored.
        rig.port->Send({'D', 'x', kAck, 'D', kAck, 'd'});
        const Bytes answers = silent ? Bytes{} : Bytes{'A', 'A'};
        EXPECT_EQ(rig.port->Receive(answers.size(), 5000), answers);
        // A further 150 ms of silence shows that nothing beyond the two answers was sent.
        EXPECT_EQ(rig.port->Receive(1, 150), Bytes{});

        // "D" and ACK bytes inside a frame are its data, not handshakes.
        const Bytes content{'D', kAck, 'D', 0x02};
        // No erase has run yet, so the block is refused with status 1. It is still recorded as a
        // command, and its embedded 'D' and ACK bytes add to neither count.
        EXPECT_EQ(rig.port->Exchange(BlockFrame(cmd::DriverBlock, 0, content)),
                  AckAndReply(cmd::DriverBlock, 1));

        const LoaderSnapshot s = rig.Snap();
        EXPECT_EQ(s.handshakes, silent ? 0u : 2u);
        // The count stays at 2 in both modes: the ACK inside the frame is data, and silence only
        // suppresses the 'A' answers.
        EXPECT_EQ(s.toolAcks, 2u);
        EXPECT_EQ(s.commands, Bytes{cmd::DriverBlock});
    }
}

TEST(LoaderFrames, AcknowledgesThenRepliesWithTheCommandsStatus) {
    struct Case {
        LoaderFamily family;
        std::uint8_t command;
        std::uint8_t status;
    };
    // Identify and End return the configured statuses, while codes neither family knows, such as
    // 0x77 and 0x00, get 0xFF.
    const Case cases[] = {
        {LoaderFamily::Framed, cmd::Identify, 'T'}, {LoaderFamily::Q35, cmd::Identify, 'T'},
        {LoaderFamily::Framed, cmd::End, 0x07},     {LoaderFamily::Q35, cmd::End, 0x07},
        {LoaderFamily::Framed, 0x77, 0xFF},         {LoaderFamily::Q35, 0x00, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "command " << int{c.command} << " family " << static_cast<int>(c.family));
        LoaderOptions o = Options(c.family);
        o.identifyStatus = 'T';
        o.endStatus = 0x07;
        Rig rig(o);
        // Each command is sent twice, to show the status repeats and that ends counts every End
        // frame.
        EXPECT_EQ(rig.port->Exchange(MakeFrame(c.command, {})), AckAndReply(c.command, c.status));
        EXPECT_EQ(rig.port->Exchange(MakeFrame(c.command, {})), AckAndReply(c.command, c.status));
        const LoaderSnapshot s = rig.Snap();
        EXPECT_EQ(s.ends, c.command == cmd::End ? 2u : 0u);
        EXPECT_EQ(s.commands, (Bytes{c.command, c.command}));
        EXPECT_TRUE(s.areas.empty());
    }
}

TEST(LoaderFrames, IgnoresABadCheckByteAndAFrameAbandonedHalfway) {
    Rig rig(Options());
    Bytes bad = MakeFrame(cmd::Identify, {});
    // Flipping the low bit of the last byte corrupts the check byte. The loader then sends nothing
    // at all, not even an ACK, and records no command.
    bad.back() ^= 0x01;
    rig.port->Send(bad);
    EXPECT_EQ(rig.port->Receive(1, 150), Bytes{});
    // With identifyStatus left at its default, Identify answers 0x53.
    EXPECT_EQ(rig.port->Exchange(MakeFrame(cmd::Identify, {})), AckAndReply(cmd::Identify, 0x53));

    // The tool gave up after the length; its next frame, over a second after those bytes
    // reached the terminal, stands on its own.
    rig.engine.ClearTranscript();
    // The transcript was cleared just before this, so waiting for exactly three events means these
    // bytes reached the terminal. The 1100 ms pause is then measured from their arrival, not from
    // the write.
    rig.port->Send({0x02, cmd::EraseDriver, 0x00});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (rig.engine.Transcript().size() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(rig.engine.Transcript().size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // If the partial frame were still pending, these bytes would be read as its continuation. A
    // correct End reply shows it was dropped.
    EXPECT_EQ(rig.port->Exchange(MakeFrame(cmd::End, {})), AckAndReply(cmd::End, 0));
    EXPECT_EQ(rig.Snap().commands, (Bytes{cmd::Identify, cmd::End}));
    // The abandoned frame named EraseDriver, yet no driver erase was counted.
    EXPECT_EQ(rig.Snap().erases.count("driver"), 0u);
}

TEST(LoaderErase, ReportsEachLaterStepInAFrameOfItsOwnAfterThePause) {
    struct Case {
        std::vector<std::uint8_t> steps;
        std::uint32_t stepMs;
    };
    // The first step always travels in the reply. Each later one waits eraseStepMs and goes out as
    // a frame of its own. The last two cases show the loader reporting a final value that falls
    // short of 100 or goes past it without complaint.
    const Case cases[] = {
        {{0, 25, 50, 75, 100}, 20},
        {{0, 50}, 5},   // goes quiet short of 100
        {{0, 101}, 5},  // reports nonsense
        {{100}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.steps.size() << " steps, last " << int{c.steps.back()});
        LoaderOptions o = Options();
        o.eraseSteps = c.steps;
        o.eraseStepMs = c.stepMs;
        Rig rig(o);
        EXPECT_EQ(rig.port->Exchange(MakeFrame(cmd::EraseFont, {})),
                  AckAndReply(cmd::EraseFont, c.steps[0]));
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            // Each step frame must be ACKed by the tool before the next one is expected, as a real
            // tool would do.
            EXPECT_EQ(rig.port->Receive(6, 1000), MakeFrame(cmd::EraseFont, {c.steps[i]})) << i;
            rig.port->Send({kAck});
        }
        // The window of three step pauses plus 50 ms, for example 110 ms when steps are 20 ms
        // apart, must pass with no further frame.
        EXPECT_EQ(rig.port->Receive(1, 3 * static_cast<int>(c.stepMs) + 50), Bytes{});

        // After the ACK, six-byte frames; each starts a step's pause after the one before, on
        // the line's clock, however late the engine's thread got to write it.
        std::vector<WireEvent> sent;
        for (const WireEvent& e : rig.engine.Transcript()) {
            if (e.direction == '<') sent.push_back(e);
        }
        // The count implies one event per byte sent by the terminal. There is one ACK plus six
        // bytes per step, so five steps give 31.
        ASSERT_EQ(sent.size(), 1 + 6 * c.steps.size());
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            const std::uint64_t previous = sent[1 + 6 * (i - 1)].timeUs;
            // Index 1 + 6i is the first byte of step i's frame: step 1 starts at byte 7, after the
            // reply in bytes 1 to 6. Times are in microseconds, hence stepMs * 1000.
            EXPECT_GE(sent[1 + 6 * i].timeUs - previous, c.stepMs * 1000) << i;
        }

        const LoaderSnapshot s = rig.Snap();
        ASSERT_EQ(s.areas.count("font"), 1u);
        EXPECT_TRUE(s.areas.at("font").empty());
        EXPECT_EQ(s.erases.at("font"), 1u);
        EXPECT_EQ(s.areas.count("driver"), 0u);
        // The tool ACKs only the step frames, not the reply, so a single-step erase leaves zero.
        EXPECT_EQ(s.toolAcks, c.steps.size() - 1);
    }
}

TEST(LoaderErase, AnotherEraseEmptiesTheAreaAndNumberingStartsAgain) {
    Rig rig(Options());
    LoaderPort& port = *rig.port;
    EXPECT_EQ(port.Exchange(MakeFrame(cmd::EraseDriver, {})), AckAndReply(cmd::EraseDriver, 100));
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::DriverBlock, 0, Bytes(8, 0xAA))),
              AckAndReply(cmd::DriverBlock, 0));
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::DriverBlock, 1, Bytes(8, 0xBB))),
              AckAndReply(cmd::DriverBlock, 0));
    // The second erase throws away both blocks and resets the expected number to 0.
    EXPECT_EQ(port.Exchange(MakeFrame(cmd::EraseDriver, {})), AckAndReply(cmd::EraseDriver, 100));
    EXPECT_TRUE(rig.Snap().areas.at("driver").empty());
    // The area is now empty, so block 1 is ahead of the next expected block and is refused with
    // status 1.
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::DriverBlock, 1, Bytes(8, 0xCC))),
              AckAndReply(cmd::DriverBlock, 1));
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::DriverBlock, 0, Bytes(4, 0xDD))),
              AckAndReply(cmd::DriverBlock, 0));
    const LoaderSnapshot s = rig.Snap();
    // Block 0 starts the area over with 4 bytes. Nothing of the earlier 16 bytes survives.
    EXPECT_EQ(s.areas.at("driver"), Bytes(4, 0xDD));
    EXPECT_EQ(s.erases.at("driver"), 2u);
}

// A terminal in service: its areas hold their images until one is erased, and a block never
// lands on an area that was not erased first.
TEST(LoaderErase, AreasKeepWhatTheyHeldAtPowerUpUntilErased) {
    LoaderOptions o = Options(LoaderFamily::Q35);
    o.areas = {{"boot", Bytes(40, 0xB0)}, {"monitor", Bytes(30, 0x30)}};
    Rig rig(o);
    LoaderPort& port = *rig.port;
    // The boot area was loaded but never erased, so the block is refused and every area is left
    // exactly as configured.
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::BootBlock, 0, Bytes(8, 0x11))),
              AckAndReply(cmd::BootBlock, 1));
    EXPECT_EQ(rig.Snap().areas, o.areas);
    // In the Q35 family this erase reaches the monitor area, emptying its 30 preloaded bytes.
    EXPECT_EQ(port.Exchange(MakeFrame(cmd::EraseDriver, {})), AckAndReply(cmd::EraseDriver, 100));
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::DriverBlock, 0, Bytes(8, 0x22))),
              AckAndReply(cmd::DriverBlock, 0));
    const LoaderSnapshot s = rig.Snap();
    EXPECT_EQ(s.areas.at("boot"), Bytes(40, 0xB0));
    EXPECT_EQ(s.areas.at("monitor"), Bytes(8, 0x22));
    EXPECT_EQ(s.erases.count("boot"), 0u);
}

// One driver area of 300 bytes through a run of block frames: appended in order, a resend
// rewritten in place, and everything else refused without a byte written.
TEST(LoaderBlocks, TakesTheNextBlockOrAResendAndRefusesTheRest) {
    struct Step {
        const char* what;
        std::uint8_t command;
        Bytes data;  // block number and content, or a raw frame body when shorter
        std::uint8_t status;
    };
    // This builds the same body as BlockFrame without the framing, so a Step can also carry a raw
    // body that is too short to hold a number.
    auto block = [](std::uint16_t number, std::size_t size, std::uint8_t fill) {
        return Cat({{static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)},
                    Bytes(size, fill)});
    };
    // The driver fault fires on the sixth DriverBlock arrival, counting refused ones.
    // Before-erase, block 0, block 1, resend and block 3 are arrivals 1 to 5, so block 2 is the
    // sixth. The single font block never reaches the font fault's fifth arrival, so it gets a
    // plain refusal.
    const Step steps[] = {
        {"before any erase", cmd::DriverBlock, block(0, 100, 0x11), 1},
        {"erase", cmd::EraseDriver, {}, 100},
        {"block 0", cmd::DriverBlock, block(0, 100, 0x21), 0},
        {"block 1", cmd::DriverBlock, block(1, 100, 0x22), 0},
        {"block 0 resent", cmd::DriverBlock, block(0, 100, 0x31), 0},
        {"block 3 after a gap", cmd::DriverBlock, block(3, 10, 0x33), 1},
        {"block 2 hits the fault on the 6th arrival", cmd::DriverBlock, block(2, 100, 0x23), 2},
        {"block 2 past the area", cmd::DriverBlock, block(2, 101, 0x23), 1},
        {"block 1 resent at another size", cmd::DriverBlock, block(1, 50, 0x32), 1},
        {"no block number", cmd::DriverBlock, {0x00}, 1},
        {"block 2 filling the area", cmd::DriverBlock, block(2, 100, 0x24), 0},
        {"a font block into an area never erased", cmd::FontBlock, block(0, 10, 0x44), 1},
        {"block 256 is far ahead", cmd::DriverBlock, block(256, 1, 0x55), 1},
    };
    LoaderOptions o = Options();
    o.areaSize = 300;
    // Arrivals count per command: the font's fault never matches a driver block.
    o.blockFaults = {{cmd::DriverBlock, 6, 2}, {cmd::FontBlock, 5, 2}};
    Rig rig(o);
    std::vector<LoaderBlock> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(rig.port->Exchange(MakeFrame(step.command, step.data)),
                  AckAndReply(step.command, step.status));
        // An erase leaves no block record, so it gets no expectation.
        if (step.command == cmd::EraseDriver) continue;
        LoaderBlock b;
        b.command = step.command;
        // A body shorter than two bytes has no number, so the expectation keeps LoaderBlock's
        // defaults for number and size.
        if (step.data.size() >= 2) {
            b.number = static_cast<std::uint16_t>((step.data[0] << 8) | step.data[1]);
            b.size = step.data.size() - 2;
        }
        b.status = step.status;
        expected.push_back(b);
    }
    const LoaderSnapshot s = rig.Snap();
    // Bytes 0 to 99 hold the 0x31 resend written over the first block 0, bytes 100 to 199 hold
    // block 1, and bytes 200 to 299 hold the block 2 that filled the area.
    EXPECT_EQ(s.areas.at("driver"), Cat({Bytes(100, 0x31), Bytes(100, 0x22), Bytes(100, 0x24)}));
    EXPECT_EQ(s.areas.count("font"), 0u);
    // Every block frame is recorded with its status, whether it was accepted, refused or faulted.
    ASSERT_EQ(s.blocks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.blocks[i].command, expected[i].command);
        EXPECT_EQ(s.blocks[i].number, expected[i].number);
        EXPECT_EQ(s.blocks[i].size, expected[i].size);
        EXPECT_EQ(s.blocks[i].status, expected[i].status);
    }
}

TEST(LoaderFaults, ABadCheckReplyStillTakesTheBlockAndTheResendRepeatsIt) {
    LoaderOptions o = Options();
    // The second frame's reply is corrupted; the erase here is the first frame.
    o.badCheckReplies = {2};
    Rig rig(o);
    EXPECT_EQ(rig.port->Exchange(MakeFrame(cmd::EraseDriver, {})),
              AckAndReply(cmd::EraseDriver, 100));

    const Bytes frame = BlockFrame(cmd::DriverBlock, 0, Bytes(10, 0x5A));
    const Bytes broken = rig.port->Exchange(frame);
    Bytes good = AckAndReply(cmd::DriverBlock, 0);
    ASSERT_EQ(broken.size(), good.size());
    EXPECT_NE(broken.back(), good.back());
    // Only the check byte differs: the ACK, command and status are still correct.
    EXPECT_EQ(Bytes(broken.begin(), broken.end() - 1), Bytes(good.begin(), good.end() - 1));
    EXPECT_EQ(rig.Snap().areas.at("driver"), Bytes(10, 0x5A));

    // The tool resends after the bad check. The resend of block 0 at the same size rewrites in
    // place, so the area stays at 10 bytes rather than 20.
    EXPECT_EQ(rig.port->Exchange(frame), good);
    const LoaderSnapshot s = rig.Snap();
    EXPECT_EQ(s.areas.at("driver"), Bytes(10, 0x5A));
    ASSERT_EQ(s.blocks.size(), 2u);
    EXPECT_EQ(s.blocks[1].status, 0);
}

TEST(LoaderFaults, ADroppedFrameGetsNoAckAndChangesNothing) {
    LoaderOptions o = Options();
    // The second frame, which is EraseFont here, is dropped whole: no ACK, no reply and no effect.
    o.droppedAcks = {2};
    Rig rig(o);
    EXPECT_EQ(rig.port->Exchange(MakeFrame(cmd::Identify, {})), AckAndReply(cmd::Identify, 0x53));
    rig.port->Send(MakeFrame(cmd::EraseFont, {}));
    EXPECT_EQ(rig.port->Receive(1, 150), Bytes{});
    EXPECT_EQ(rig.Snap().areas.count("font"), 0u);

    EXPECT_EQ(rig.port->Exchange(MakeFrame(cmd::EraseFont, {})), AckAndReply(cmd::EraseFont, 100));
    const LoaderSnapshot s = rig.Snap();
    EXPECT_EQ(s.erases.at("font"), 1u);
    // The dropped erase still appears among the commands, so that list records arrivals, not
    // actions.
    EXPECT_EQ(s.commands, (Bytes{cmd::Identify, cmd::EraseFont, cmd::EraseFont}));
}

// Which area each erase and block command reaches, and which codes a family does not know.
TEST(LoaderFamilies, EachFamilyMapsItsCommandsToItsAreas) {
    struct Case {
        LoaderFamily family;
        std::uint8_t erase;
        std::uint8_t block;
        std::string area;
    };
    // Framed knows driver and font, while Q35 knows boot and monitor, reaching the monitor with
    // the driver codes.
    const Case cases[] = {
        {LoaderFamily::Framed, cmd::EraseDriver, cmd::DriverBlock, "driver"},
        {LoaderFamily::Framed, cmd::EraseFont, cmd::FontBlock, "font"},
        {LoaderFamily::Q35, cmd::EraseBoot, cmd::BootBlock, "boot"},
        {LoaderFamily::Q35, cmd::EraseDriver, cmd::DriverBlock, "monitor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        Rig rig(Options(c.family));
        EXPECT_EQ(rig.port->Exchange(MakeFrame(c.erase, {})), AckAndReply(c.erase, 100));
        EXPECT_EQ(rig.port->Exchange(BlockFrame(c.block, 0, {1, 2, 3})), AckAndReply(c.block, 0));
        const LoaderSnapshot s = rig.Snap();
        ASSERT_EQ(s.areas.size(), 1u);
        EXPECT_EQ(s.areas.at(c.area), (Bytes{1, 2, 3}));
        EXPECT_EQ(s.erases.at(c.area), 1u);
    }

    struct Unknown {
        LoaderFamily family;
        std::uint8_t command;
    };
    const Unknown unknowns[] = {
        {LoaderFamily::Framed, cmd::EraseBoot},
        {LoaderFamily::Framed, cmd::BootBlock},
        {LoaderFamily::Q35, cmd::EraseFont},
        {LoaderFamily::Q35, cmd::FontBlock},
    };
    for (const Unknown& u : unknowns) {
        SCOPED_TRACE(testing::Message() << "unknown " << int{u.command});
        Rig rig(Options(u.family));
        // Erase codes go out bare, and block codes go out with a well-formed block. The 0xFF then
        // comes from the unknown code itself, not from a missing number.
        EXPECT_EQ(rig.port->Exchange(u.command == cmd::EraseBoot || u.command == cmd::EraseFont
                                         ? MakeFrame(u.command, {})
                                         : BlockFrame(u.command, 0, {1})),
                  AckAndReply(u.command, 0xFF));
        const LoaderSnapshot s = rig.Snap();
        // An unknown code leaves nothing behind: no area, erase or block record.
        EXPECT_TRUE(s.areas.empty());
        EXPECT_TRUE(s.erases.empty());
        EXPECT_TRUE(s.blocks.empty());
    }
}

TEST(LoaderBeforeReply, SeesEachArrivalAndCanStallOrHangUpBeforeTheAck) {
    Rig rig(Options());
    std::vector<std::pair<std::uint8_t, unsigned>> seen;
    rig.onFrame = [&seen](std::uint8_t command, unsigned arrival, Engine& engine) {
        seen.emplace_back(command, arrival);
        // The stall happens before the ACK, so the whole exchange takes at least 80 ms.
        if (command == cmd::Identify) engine.Stall(80);
        // Arrival counts are kept per command, so the second driver block is arrival 2 even though
        // other commands came before it.
        if (command == cmd::DriverBlock && arrival == 2) engine.HangUp();
    };
    LoaderPort& port = *rig.port;

    const auto start = Clock::now();
    EXPECT_EQ(port.Exchange(MakeFrame(cmd::Identify, {})), AckAndReply(cmd::Identify, 0x53));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));

    EXPECT_EQ(port.Exchange(MakeFrame(cmd::EraseDriver, {})), AckAndReply(cmd::EraseDriver, 100));
    EXPECT_EQ(port.Exchange(BlockFrame(cmd::DriverBlock, 0, {7})),
              AckAndReply(cmd::DriverBlock, 0));
    port.Send(BlockFrame(cmd::DriverBlock, 1, {8}));
    pollfd pfd{port.fd(), POLLIN, 0};
    // The hang-up must show within a second as readable activity on the tool's end.
    ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    std::uint8_t byte = 0;
    const ssize_t n = ::read(port.fd(), &byte, 1);
    // Either sign of a closed line is accepted: POLLHUP from poll, or EIO from the read.
    EXPECT_TRUE((pfd.revents & POLLHUP) != 0 || (n < 0 && errno == EIO))
        << "revents " << pfd.revents << ", read " << n;
    // A positive count would mean a byte, the ACK, left before the hang-up.
    EXPECT_LE(n, 0) << "the ACK went out";

    // The block was taken before the line dropped; its reply never left.
    EXPECT_EQ(rig.Snap().areas.at("driver"), (Bytes{7, 8}));
    const std::vector<std::pair<std::uint8_t, unsigned>> expected{
        {cmd::Identify, 1}, {cmd::EraseDriver, 1}, {cmd::DriverBlock, 1}, {cmd::DriverBlock, 2}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace dorvanes::sim
