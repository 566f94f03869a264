#include "sim/base_personality.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

namespace dorvanes::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kWrongEtx = 0x04;
constexpr std::uint8_t kNoise = 0xA5;
constexpr std::size_t kPhraseLength = sizeof kBaseAccessPhrase - 1;
constexpr std::size_t kLengthBytes = 2;
// Bytes that come more than this apart belong to a request the tool abandoned.
constexpr std::uint64_t kGapUs = 1'000'000;

std::uint32_t Us(std::uint32_t ms) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{ms} * 1000, UINT32_MAX));
}

// STX, the length as L div 100 and the BCD of L mod 100, data, ETX, XOR of all but the STX.
Bytes AnswerFrame(std::span<const std::uint8_t> data, const BaseOptions& options) {
    const std::size_t length = data.size();
    const std::size_t tens = length % 100 / 10;
    const std::size_t units = length % 10;
    Bytes frame(options.noiseBytes, kNoise);
    const std::size_t stx = frame.size();
    frame.push_back(kStx);
    frame.push_back(static_cast<std::uint8_t>(length / 100));
    frame.push_back(static_cast<std::uint8_t>(tens << 4 | units));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(options.badEtx ? kWrongEtx : kEtx);
    std::uint8_t check = 0;
    for (std::size_t i = stx + 1; i < frame.size(); ++i)
        check ^= frame[i];
    frame.push_back(options.badCheck ? static_cast<std::uint8_t>(check ^ 0x5A) : check);
    // Cut before the last data byte: the ETX and the check byte never come either.
    if (options.shortFrame) frame.resize(frame.size() - (length > 0 ? 3 : 2));
    return frame;
}

}  // namespace

BaseStored FactoryBaseStored() {
    BaseStored stored;
    stored.fill(0xFF);
    stored[0] = 0x00;
    return stored;
}

struct BasePersonality::State {
    explicit State(BaseOptions o) : options(std::move(o)) { snap.stored = options.stored; }

    // What goes out, each part after the line was quiet for its hold.
    struct Part {
        std::uint32_t holdUs = 0;
        Bytes bytes;
    };
    using Action = std::vector<Part>;

    enum class Stage { Idle, Phrase, Verified };

    Action OnByte(std::uint8_t byte, std::uint64_t nowUs) {
        if (!pending.empty() && nowUs - lastByteUs > kGapUs) pending.clear();
        lastByteUs = nowUs;
        if (options.silent) {
            if (byte == kBaseHandshake) ++snap.handshakes;
            return {};
        }
        // A 0xB8 outside a request starts the handshake again, whatever came before.
        if (pending.empty() && byte == kBaseHandshake) return Handshake();
        switch (stage) {
            case Stage::Idle:
                return {};
            case Stage::Phrase:
                pending.push_back(byte);
                return pending.size() == kPhraseLength + 1 ? AccessCheck() : Action{};
            case Stage::Verified:
                if (pending.empty() && byte != kStx) return {};
                pending.push_back(byte);
                return FrameByte();
        }
        return {};
    }

    Action Handshake() {
        ++snap.handshakes;
        snap.verified = false;
        stage = Stage::Idle;
        if (options.noHandshakeAnswer) return {};
        if (options.zeroAnswers) return {Part{0, {0x00}}};
        if (letPass++ < options.ignoredHandshakes) return {};
        letPass = 0;
        ++snap.handshakeAnswers;
        stage = Stage::Phrase;
        return {Part{0, {kBaseHandshakeAnswer}}};
    }

    Action AccessCheck() {
        ++snap.accessChecks;
        const bool right = pending[0] == kStx &&
                           std::memcmp(pending.data() + 1, kBaseAccessPhrase, kPhraseLength) == 0;
        pending.clear();
        stage = right ? Stage::Verified : Stage::Idle;
        if (!right) return {};
        ++snap.accessGranted;
        snap.verified = true;
        if (options.noAccessAnswer) return {};
        return {Part{Us(options.accessDelayMs), {kBaseAccessAnswer}}};
    }

    Action FrameByte() {
        if (pending.size() < 1 + kLengthBytes) return {};
        const std::size_t length =
            std::size_t{pending[1]} * 100 + (pending[2] >> 4) * 10 + (pending[2] & 0x0F);
        // STX, two length bytes, data, ETX, check.
        if (pending.size() < length + 5) return {};
        Bytes frame;
        frame.swap(pending);
        std::uint8_t check = 0;
        for (std::size_t i = 1; i + 1 < frame.size(); ++i)
            check ^= frame[i];
        if (check != frame.back()) return {};
        return OnRequest(std::span(frame).subspan(1 + kLengthBytes, length));
    }

    Action OnRequest(std::span<const std::uint8_t> data) {
        snap.requests.emplace_back(data.begin(), data.end());
        const std::uint32_t delay = Us(options.answerDelayMs);
        if (data.size() == 1 && data[0] == kBaseRead) {
            ++snap.reads;
            Bytes answer(snap.stored.begin(), snap.stored.end());
            if (options.answerLength != 0) answer.resize(options.answerLength, 0x00);
            return {Part{delay, AnswerFrame(answer, options)}};
        }
        if (data.size() != kBaseWriteLength || data[0] != kBaseWrite) return {};
        ++snap.writes;
        const bool factory =
            std::all_of(data.begin() + 1, data.end(), [](std::uint8_t b) { return b == 0xFF; });
        snap.stored[0] = factory ? 0x00 : 0x01;
        std::copy(data.begin() + 1, data.end(), snap.stored.begin() + 1);
        // The station restarts its line after a write: the next request needs a handshake.
        stage = Stage::Idle;
        snap.verified = false;
        Action action{Part{delay, AnswerFrame(Bytes{kBaseWrite}, options)}};
        if (!options.oneFrameAfterWrite) {
            action.push_back(Part{Us(options.secondFrameDelayMs),
                                  AnswerFrame(Bytes{kBaseWrite, 0x00}, options)});
        }
        return action;
    }

    mutable std::mutex mutex;
    BaseOptions options;
    BaseSnapshot snap;
    Stage stage = Stage::Idle;
    Bytes pending;  // the phrase or the frame received so far
    std::uint64_t lastByteUs = 0;
    unsigned letPass = 0;  // 0xB8s let pass since the last 0xC8
};

BasePersonality::BasePersonality(BaseOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

BasePersonality::~BasePersonality() = default;

void BasePersonality::OnByte(std::uint8_t byte, Wire& wire) {
    State::Action action;
    {
        std::lock_guard lock(state_->mutex);
        action = state_->OnByte(byte, wire.NowUs());
    }
    // Sent outside the lock, so a test reading the state never waits on the line.
    for (const State::Part& part : action) {
        if (part.holdUs != 0) wire.Hold(part.holdUs);
        wire.Send(part.bytes);
    }
}

BaseSnapshot BasePersonality::Snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->snap;
}

}  // namespace dorvanes::sim
