// The virtual base station, driven from the tool's end of a real pseudo-terminal with hand-built
// bytes: its handshake and access check, its read and write frames, and its faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/base_personality.h"
#include "sim/engine.h"
#include "support/hand_frames.h"
#include "support/tool_port.h"

namespace dorvanes::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// STX, L div 100, L mod 100 in BCD, data, `etx`, XOR of everything after the STX.
Bytes HandFrame(const Bytes& data, std::uint8_t etx = 0x03) {
    const std::size_t n = data.size();
    Bytes f{0x02, static_cast<std::uint8_t>(n / 100),
            static_cast<std::uint8_t>((n % 100 / 10) << 4 | (n % 10))};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(etx);
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        check ^= f[i];
    f.push_back(check);
    return f;
}

Bytes Phrase() {
    Bytes p{0x02};
    p.insert(p.end(), kBaseAccessPhrase, kBaseAccessPhrase + sizeof kBaseAccessPhrase - 1);
    return p;
}

Bytes Stored(std::uint8_t state, std::uint8_t fill) {
    Bytes b(kBaseWriteLength, fill);
    b[0] = state;
    return b;
}

const Bytes kRead{0x02, 0x00, 0x01, 0x08, 0x03, 0x0A};

class Rig {
  public:
    explicit Rig(BaseOptions options)
        : station(new BasePersonality(std::move(options))),
          engine(std::unique_ptr<Personality>(station), EngineOptions{9600, false, {}}) {
        std::string error;
        EXPECT_TRUE(engine.Start(&error)) << error;
        port = std::make_unique<test::ToolPort>(engine.PortPath(), 9600);
    }

    Bytes Exchange(const Bytes& out, std::size_t expected, int timeoutMs = 2000) {
        port->Send(out);
        return port->Receive(expected, timeoutMs);
    }
    // The handshake and the access check, as the tool makes them.
    void Verify() {
        ASSERT_EQ(Exchange({kBaseHandshake}, 1), Bytes{kBaseHandshakeAnswer});
        ASSERT_EQ(Exchange(Phrase(), 1), Bytes{kBaseAccessAnswer});
    }
    bool Quiet(int ms = 200) { return port->Receive(1, ms).empty(); }

    BasePersonality* station;  // owned by the engine
    Engine engine;
    std::unique_ptr<test::ToolPort> port;
};

TEST(BaseStation, ReadAnswersStoredParametersAndAWriteIsKeptForTheNextRead) {
    Rig rig({});
    rig.Verify();
    const Bytes factory = HandFrame(Stored(0x00, 0xFF));
    EXPECT_EQ(rig.Exchange(kRead, factory.size()), factory);
    // A read leaves the station verified: a second one needs no handshake.
    EXPECT_EQ(rig.Exchange(kRead, factory.size()), factory);

    Bytes write(kBaseWriteLength, 0x00);
    write[0] = kBaseWrite;
    write[1] = 0x01;
    write[12] = 0x27;
    const Bytes answers = test::Cat({HandFrame({0x09}), HandFrame({0x09, 0x00})});
    EXPECT_EQ(rig.Exchange(HandFrame(write), answers.size()), answers);

    // After a write frames are ignored until the next handshake.
    rig.port->Send(kRead);
    EXPECT_TRUE(rig.Quiet());
    rig.Verify();
    Bytes kept = write;
    kept[0] = 0x01;
    EXPECT_EQ(rig.Exchange(kRead, kept.size() + 5), HandFrame(kept));

    // A Default write (seventeen FF) puts the factory settings back.
    Bytes reset(kBaseWriteLength, 0xFF);
    reset[0] = kBaseWrite;
    EXPECT_EQ(rig.Exchange(HandFrame(reset), answers.size()), answers);
    rig.Verify();
    EXPECT_EQ(rig.Exchange(kRead, factory.size()), factory);

    const BaseSnapshot s = rig.station->Snapshot();
    EXPECT_EQ(s.reads, 4u);
    EXPECT_EQ(s.writes, 2u);
    EXPECT_EQ(s.handshakes, 3u);
    EXPECT_EQ(s.accessGranted, 3u);
    EXPECT_EQ(s.stored, (BaseStored{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BaseStation, FramesBeforeTheAccessCheckOrWithAWrongCheckGetNoAnswer) {
    Rig rig({});
    rig.port->Send(kRead);
    EXPECT_TRUE(rig.Quiet());

    // A wrong phrase: no 0xC9, and no frame is taken.
    Bytes wrong = Phrase();
    wrong[5] ^= 0x20;
    EXPECT_EQ(rig.Exchange({kBaseHandshake}, 1), Bytes{kBaseHandshakeAnswer});
    rig.port->Send(wrong);
    EXPECT_TRUE(rig.Quiet());
    rig.port->Send(kRead);
    EXPECT_TRUE(rig.Quiet());

    rig.Verify();
    Bytes bad = kRead;
    bad.back() ^= 0x01;
    rig.port->Send(bad);
    EXPECT_TRUE(rig.Quiet());
    // The station does not insist on the ETX's value, only on the check byte.
    const Bytes odd = HandFrame({0x08}, 0x04);
    EXPECT_EQ(rig.Exchange(odd, 23).size(), 23u);
    EXPECT_EQ(rig.station->Snapshot().reads, 1u);
}

TEST(BaseStation, HandshakeAndAccessFaults) {
    struct Case {
        const char* name;
        BaseOptions options;
        Bytes handshakeAnswers;  // to three 0xB8s in a row, each waited for in turn
        Bytes accessAnswer;      // to the phrase after them
    };
    auto with = [](auto set) {
        BaseOptions o;
        set(o);
        return o;
    };
    const Case cases[] = {
        {"silent", with([](BaseOptions& o) { o.silent = true; }), {}, {}},
        {"no 0xC8", with([](BaseOptions& o) { o.noHandshakeAnswer = true; }), {}, {}},
        {"0x00 answers", with([](BaseOptions& o) { o.zeroAnswers = true; }), {0, 0, 0}, {}},
        {"0xC8 at the third",
         with([](BaseOptions& o) { o.ignoredHandshakes = 2; }),
         {kBaseHandshakeAnswer},
         {kBaseAccessAnswer}},
        {"no 0xC9",
         with([](BaseOptions& o) { o.noAccessAnswer = true; }),
         {kBaseHandshakeAnswer, kBaseHandshakeAnswer, kBaseHandshakeAnswer},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.options);
        Bytes answers;
        for (int i = 0; i < 3; ++i) {
            const Bytes got = rig.Exchange({kBaseHandshake}, 1, 150);
            answers.insert(answers.end(), got.begin(), got.end());
        }
        EXPECT_EQ(answers, c.handshakeAnswers);
        EXPECT_EQ(rig.Exchange(Phrase(), 1, 300), c.accessAnswer);
        EXPECT_EQ(rig.station->Snapshot().handshakes, 3u);
    }
}

TEST(BaseStation, AnswerFrameFaults) {
    const Bytes stored = Stored(0x01, 0x11);
    const Bytes good = HandFrame(stored);
    struct Case {
        const char* name;
        void (*set)(BaseOptions&);
        Bytes expected;
    };
    Bytes noisy(3, 0xA5);
    noisy.insert(noisy.end(), good.begin(), good.end());
    Bytes cut(good.begin(), good.end() - 3);
    Bytes badCheck = good;
    badCheck.back() ^= 0x5A;
    Bytes long123 = stored;
    long123.resize(123, 0x00);
    const Case cases[] = {
        {"noise", [](BaseOptions& o) { o.noiseBytes = 3; }, noisy},
        {"ETX 0x04", [](BaseOptions& o) { o.badEtx = true; }, HandFrame(stored, 0x04)},
        {"bad check", [](BaseOptions& o) { o.badCheck = true; }, badCheck},
        {"short", [](BaseOptions& o) { o.shortFrame = true; }, cut},
        {"123 bytes", [](BaseOptions& o) { o.answerLength = 123; }, HandFrame(long123)},
        {"cut to 10", [](BaseOptions& o) { o.answerLength = 10; },
         HandFrame(Bytes(stored.begin(), stored.begin() + 10))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BaseOptions o;
        std::copy(stored.begin(), stored.end(), o.stored.begin());
        c.set(o);
        Rig rig(o);
        rig.Verify();
        EXPECT_EQ(rig.Exchange(kRead, c.expected.size() + 1, 400), c.expected);
    }
    // 123 data bytes: the length goes out as 01 23.
    EXPECT_EQ(HandFrame(long123)[1], 0x01);
    EXPECT_EQ(HandFrame(long123)[2], 0x23);

    BaseOptions one;
    one.oneFrameAfterWrite = true;
    Rig rig(one);
    rig.Verify();
    Bytes write(kBaseWriteLength, 0x00);
    write[0] = kBaseWrite;
    const Bytes first = HandFrame({0x09});
    EXPECT_EQ(rig.Exchange(HandFrame(write), first.size() + 1, 400), first);
}

}  // namespace
}  // namespace dorvanes::sim
