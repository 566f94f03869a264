// Shared by the monitor's command builders: the retry rule every command follows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "monitor/frame.h"
#include "monitor/session.h"

namespace dorvanes {

inline constexpr std::uint16_t kSmallReplyCapacity = 10;

// How many times a command is sent at most, and how long its reply may take.
struct CommandTiming {
    int tries;
    std::uint32_t timeoutMs;
};

// Exchanges `request` up to `tries` times, again only while the terminal does not answer (255):
// a status it sent or a Stop is final. `reply` is sized for `capacity`.
// `meanwhile` runs after each send, before its reply is awaited (see MonitorExchange).
inline ResultCode ExchangeTries(MonitorSession& session, std::span<const std::uint8_t> request,
                                int tries, std::uint32_t timeoutMs, std::uint16_t capacity,
                                std::vector<std::uint8_t>& reply,
                                const std::function<void()>& meanwhile = {}) {
    reply.assign(std::size_t{capacity} + 8, 0);
    ResultCode code = result::NoReply;
    for (int i = 0; i < tries; ++i) {
        code = MonitorExchange(session.link, session.context, request, reply, capacity, timeoutMs,
                               meanwhile);
        if (code != result::NoReply) break;
    }
    return code;
}

inline ResultCode ExchangeTries(MonitorSession& session, std::span<const std::uint8_t> request,
                                int tries, std::uint32_t timeoutMs) {
    std::vector<std::uint8_t> reply;
    return ExchangeTries(session, request, tries, timeoutMs, kSmallReplyCapacity, reply);
}

inline ResultCode ExchangeTries(MonitorSession& session, std::span<const std::uint8_t> request,
                                CommandTiming timing, std::uint16_t capacity,
                                std::vector<std::uint8_t>& reply) {
    return ExchangeTries(session, request, timing.tries, timing.timeoutMs, capacity, reply);
}

inline ResultCode ExchangeTries(MonitorSession& session, std::span<const std::uint8_t> request,
                                CommandTiming timing) {
    return ExchangeTries(session, request, timing.tries, timing.timeoutMs);
}

}  // namespace dorvanes
