// One request to the base station: the handshake and access check (once while the station stays
// verified), the request frame, and the one answer frame of a read or the two of a write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/base_params.h"
#include "common/job_context.h"
#include "common/result.h"

namespace dorvanes {

class TerminalLink;

inline constexpr std::uint32_t kBaseBaud = 9600;
inline constexpr std::uint8_t kBaseHandshake = 0xB8;
inline constexpr std::uint8_t kBaseHandshakeAnswer = 0xC8;
inline constexpr std::uint8_t kBaseAccessGranted = 0xC9;
inline constexpr char kBaseAccessPhrase[] = "WX3-D8 NODE RLY";

// The status texts of a request as it goes.
inline constexpr char kBaseHandshaking[] = "Handshaking ...";
inline constexpr char kBaseVerifying[] = "Varify password!";
inline constexpr char kBaseWaiting[] = "Please wait a moment ...";

// How long the handshake and the access check keep trying.
struct BaseRules {
    unsigned handshakeRounds = 2000;  // each a 0xB8 and a 50 ms wait for 0xC8
    unsigned accessRounds = 150;      // each a 10 ms wait for 0xC9
};

// One opening of the dialog (or one command line run) with the base station.
struct BaseSession {
    BaseSession(TerminalLink& l, JobContext& c) : link(l), context(c) {}

    TerminalLink& link;
    JobContext& context;  // the host for the status texts, the clock and the stop flag
    std::string portName;
    BaseRules rules;
    // BaseVerified: the access check succeeded and a read has kept it since, so the next
    // request goes straight to its frame.
    bool baseVerified = false;
};

// Connects the serial port at 9600 8N1 (never USB), makes the handshake and access check when
// the session is not verified, sends `request` and receives its answer: one frame to a read,
// whose data becomes `*readChoice`, two to a write. 0; 25 when the port did not open (the link
// has reported why); 11, 29, 255 or 28 as BaseResultText says. The link stays open; the caller
// ends the request.
ResultCode RunBaseRequest(BaseSession& session, std::span<const std::uint8_t> request,
                          std::optional<BaseChoice>* readChoice = nullptr);

// The dialog's status for a request's end: "Success !", "Handshake failed !", "Verification
// Fail!", "Communication failed, Pls reset BASE!", "The task is terminated !"; empty for the
// rest (25: the link's own message stays).
std::string BaseResultText(ResultCode code);

}  // namespace dorvanes
