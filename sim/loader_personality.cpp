#include "sim/loader_personality.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

namespace dorvanes::sim {

namespace {

namespace cmd = loader_command;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kHandshakeD = 0x44;
constexpr std::uint8_t kHandshakeA = 0x41;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kBlockNumberSize = 2;
constexpr std::uint8_t kWriteFailed = 1;
constexpr std::uint8_t kUnknownCommand = 0xFF;
constexpr std::uint8_t kFullyErased = 100;
// A frame whose next byte is this late was abandoned by the tool; its bytes are dropped.
constexpr std::uint64_t kFrameGapUs = 1'000'000;

std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
    std::uint8_t check = 0;
    for (std::uint8_t b : bytes)
        check ^= b;
    return check;
}

// Every frame the loader sends carries one status byte.
Bytes StatusFrame(std::uint8_t command, std::uint8_t status) {
    Bytes frame{kStx, command, 0x00, 0x01, status};
    frame.push_back(Xor(std::span(frame).subspan(1)));
    return frame;
}

// What a command does on a loader of the family, and to which flash area.
struct Meaning {
    enum Kind { Identify, Erase, Block, End, Unknown } kind = Unknown;
    const char* area = nullptr;
};

Meaning MeaningOf(LoaderFamily family, std::uint8_t command) {
    switch (command) {
        case cmd::Identify:
            return {Meaning::Identify};
        case cmd::End:
            return {Meaning::End};
        default:
            break;
    }
    if (family == LoaderFamily::Framed) {
        switch (command) {
            case cmd::EraseDriver:
                return {Meaning::Erase, "driver"};
            case cmd::EraseFont:
                return {Meaning::Erase, "font"};
            case cmd::DriverBlock:
                return {Meaning::Block, "driver"};
            case cmd::FontBlock:
                return {Meaning::Block, "font"};
            default:
                return {};
        }
    }
    switch (command) {
        case cmd::EraseBoot:
            return {Meaning::Erase, "boot"};
        case cmd::BootBlock:
            return {Meaning::Block, "boot"};
        case cmd::EraseDriver:
            return {Meaning::Erase, "monitor"};
        case cmd::DriverBlock:
            return {Meaning::Block, "monitor"};
        default:
            return {};
    }
}

bool Listed(const std::vector<unsigned>& list, unsigned n) {
    return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace

std::vector<std::uint8_t> DefaultEraseSteps() {
    return {0, 25, 50, 75, 100};
}

struct LoaderPersonality::State {
    explicit State(LoaderOptions o) : options(std::move(o)) {
        // A loader that reports nothing has finished at once.
        if (options.eraseSteps.empty()) options.eraseSteps = {kFullyErased};
        snap.areas = options.areas;
    }

    // What one byte makes the loader send, worked out under the lock and sent outside it.
    struct Action {
        Bytes out;                 // "A", or ACK and the reply
        std::vector<Bytes> later;  // progress frames, each after the step's pause
        std::uint8_t command = 0;
        unsigned arrival = 0;  // nonzero: a frame is answered, beforeReply is due first
    };

    Action OnByte(std::uint8_t byte, std::uint64_t nowUs) {
        if (!frame.empty() && nowUs - lastByteUs > kFrameGapUs) frame.clear();
        lastByteUs = nowUs;
        if (frame.empty()) {
            Action action;
            if (byte == kStx) {
                frame.push_back(byte);
            } else if (byte == kHandshakeD && !options.silent) {
                ++snap.handshakes;
                action.out = {kHandshakeA};
            } else if (byte == kAck) {
                ++snap.toolAcks;
            }
            return action;
        }
        frame.push_back(byte);
        if (frame.size() < kHeaderSize) return {};
        const std::size_t length = (std::size_t{frame[2]} << 8) | frame[3];
        if (frame.size() < kHeaderSize + length + 1) return {};
        Bytes whole;
        whole.swap(frame);
        // A frame with a wrong check byte is never acted on, nor acknowledged.
        if (Xor(std::span(whole).subspan(1, length + 3)) != whole.back()) return {};
        return OnFrame(whole[1], std::span(whole).subspan(kHeaderSize, length));
    }

    Action OnFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
        snap.commands.push_back(command);
        const unsigned arrival = ++arrivals[command];
        Action action;
        if (Listed(options.droppedAcks, ++frames)) return action;

        const Meaning meaning = MeaningOf(options.family, command);
        std::uint8_t status = kUnknownCommand;
        switch (meaning.kind) {
            case Meaning::Identify:
                status = options.identifyStatus;
                break;
            case Meaning::Erase:
                Erase(meaning.area);
                status = options.eraseSteps.front();
                for (std::size_t i = 1; i < options.eraseSteps.size(); ++i)
                    action.later.push_back(StatusFrame(command, options.eraseSteps[i]));
                break;
            case Meaning::Block:
                status = WriteBlock(command, meaning.area, data, arrival);
                break;
            case Meaning::End:
                ++snap.ends;
                status = options.endStatus;
                break;
            case Meaning::Unknown:
                break;
        }
        Bytes reply = StatusFrame(command, status);
        // The state has changed all the same, so the tool's resend repeats it.
        if (Listed(options.badCheckReplies, ++replies)) reply.back() ^= 0xFF;
        action.out = {kAck};
        action.out.insert(action.out.end(), reply.begin(), reply.end());
        action.command = command;
        action.arrival = arrival;
        return action;
    }

    void Erase(const std::string& area) {
        snap.areas[area].clear();
        blockStarts[area].clear();
        ++snap.erases[area];
    }

    std::uint8_t WriteBlock(std::uint8_t command, const std::string& area,
                            std::span<const std::uint8_t> data, unsigned arrival) {
        LoaderBlock block;
        block.command = command;
        if (data.size() >= kBlockNumberSize) {
            block.number = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
            block.size = data.size() - kBlockNumberSize;
        }
        block.status = TakeBlock(command, area, data, arrival);
        snap.blocks.push_back(block);
        return block.status;
    }

    std::uint8_t TakeBlock(std::uint8_t command, const std::string& area,
                           std::span<const std::uint8_t> data, unsigned arrival) {
        for (const BlockFault& fault : options.blockFaults) {
            if (fault.command == command && fault.nth == arrival) return fault.status;
        }
        // Flash takes a block only in an area erased in this session.
        auto bytes = snap.areas.find(area);
        if (data.size() < kBlockNumberSize || bytes == snap.areas.end() ||
            blockStarts.count(area) == 0)
            return kWriteFailed;
        const std::size_t number = (std::size_t{data[0]} << 8) | data[1];
        const std::span<const std::uint8_t> content = data.subspan(kBlockNumberSize);
        std::vector<std::size_t>& starts = blockStarts[area];
        Bytes& stored = bytes->second;
        if (number < starts.size()) {
            // A resend of a block already taken: the same bytes' place, so the same size.
            const std::size_t start = starts[number];
            const std::size_t end = number + 1 < starts.size() ? starts[number + 1] : stored.size();
            if (end - start != content.size()) return kWriteFailed;
            std::copy(content.begin(), content.end(),
                      stored.begin() + static_cast<std::ptrdiff_t>(start));
            return 0;
        }
        if (number != starts.size()) return kWriteFailed;  // a block was skipped
        if (stored.size() + content.size() > options.areaSize) return kWriteFailed;
        starts.push_back(stored.size());
        stored.insert(stored.end(), content.begin(), content.end());
        return 0;
    }

    mutable std::mutex mutex;
    LoaderOptions options;
    LoaderSnapshot snap;
    Bytes frame;
    std::uint64_t lastByteUs = 0;
    unsigned frames = 0;   // well-formed frames, answered or not
    unsigned replies = 0;  // status replies sent
    std::map<std::uint8_t, unsigned> arrivals;
    // Where each block taken starts in its area's bytes, by block number.
    std::map<std::string, std::vector<std::size_t>> blockStarts;
};

LoaderPersonality::LoaderPersonality(LoaderOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

LoaderPersonality::~LoaderPersonality() = default;

void LoaderPersonality::OnByte(std::uint8_t byte, Wire& wire) {
    State::Action action;
    {
        std::lock_guard lock(state_->mutex);
        action = state_->OnByte(byte, wire.NowUs());
    }
    // Sent outside the lock, so a test reading the state never waits on the line.
    if (action.arrival != 0 && state_->options.beforeReply)
        state_->options.beforeReply(action.command, action.arrival);
    if (!action.out.empty()) wire.Send(action.out);
    // The erase goes on after the reply; the loader reports each step without waiting for the
    // tool's ACK.
    for (const Bytes& progress : action.later) {
        wire.Hold(static_cast<std::uint32_t>(std::min<std::uint64_t>(
            std::uint64_t{state_->options.eraseStepMs} * 1000, UINT32_MAX)));
        wire.Send(progress);
    }
}

LoaderSnapshot LoaderPersonality::Snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->snap;
}

}  // namespace dorvanes::sim
