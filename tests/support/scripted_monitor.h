// A terminal monitor played from a script: it answers the wake-up "Q"s and each whole request
// frame written to a LinkRig's wire with the next queued reply, and remembers every request.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "monitor/frame.h"
#include "support/link_rig.h"

namespace dorvanes::test {

class ScriptedMonitor {
  public:
    using Bytes = std::vector<std::uint8_t>;

    explicit ScriptedMonitor(LinkRig& rig) : rig_(rig) {
        rig.wire->onWrite = [this](std::span<const std::uint8_t> bytes) { Take(bytes); };
    }

    // Answers "R" to the n-th "Q" of the wake-up (counting from 1); 0 never answers.
    int answerQueryAt = 0;
    // Runs on every whole request frame before it is answered.
    std::function<void(const Bytes&)> onRequest;

    // The next request is answered with this status (and these bytes after it), carrying the
    // request's command code.
    void Reply(std::uint8_t status, const Bytes& rest = {}) {
        Bytes data{status};
        data.insert(data.end(), rest.begin(), rest.end());
        replies_.push_back({Kind::Status, data});
    }
    // The next request is answered with exactly these bytes.
    void ReplyRaw(const Bytes& bytes) { replies_.push_back({Kind::Raw, bytes}); }
    // The next `n` requests get no answer.
    void Silence(int n = 1) {
        for (int i = 0; i < n; ++i)
            replies_.push_back({Kind::Silent, {}});
    }

    std::size_t Pending() const { return replies_.size(); }

    std::vector<Bytes> requests;  // every whole request frame, in order
    int queries = 0;              // "Q" bytes seen

  private:
    enum class Kind { Status, Raw, Silent };
    struct Planned {
        Kind kind;
        Bytes bytes;
    };

    void Take(std::span<const std::uint8_t> bytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        while (!pending_.empty()) {
            if (pending_[0] != kStx) {
                if (pending_[0] == 0x51 && ++queries == answerQueryAt) Send({0x52});
                pending_.erase(pending_.begin());
                continue;
            }
            if (pending_.size() < 4) return;
            const std::size_t size = (std::size_t{pending_[2]} << 8 | pending_[3]) + 5;
            if (pending_.size() < size) return;
            Bytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
            requests.push_back(frame);
            if (onRequest) onRequest(frame);
            Answer(frame);
        }
    }

    void Answer(const Bytes& request) {
        if (replies_.empty()) return;
        const Planned next = replies_.front();
        replies_.pop_front();
        if (next.kind == Kind::Status) Send(BuildFrame(request[1], next.bytes));
        if (next.kind == Kind::Raw) Send(next.bytes);
    }

    void Send(const Bytes& bytes) { rig_.wire->Arrive(rig_.clock.NowMs(), bytes); }

    LinkRig& rig_;
    Bytes pending_;
    std::deque<Planned> replies_;
};

}  // namespace dorvanes::test
