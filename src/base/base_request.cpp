#include "base/base_request.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/base_frame.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

constexpr std::uint32_t kHandshakeWaitMs = 50;
constexpr std::uint32_t kAccessWaitMs = 10;
constexpr std::uint8_t kWriteCommand = 0x09;

// 0xB8 until the station answers 0xC8: 0, 28 or 11.
ResultCode Handshake(BaseSession& s) {
    const std::uint8_t knock = kBaseHandshake;
    for (unsigned round = 0; round < s.rules.handshakeRounds; ++round) {
        if (s.context.StopRequested()) return result::Stopped;
        s.link.LinkSend(std::span(&knock, 1));
        std::uint8_t answer = 0;
        if (s.link.LinkReceive(std::span(&answer, 1), kHandshakeWaitMs) == 1 &&
            answer == kBaseHandshakeAnswer)
            return result::Ok;
    }
    return s.context.StopRequested() ? result::Stopped : result::HandshakeFailed;
}

// 0x02 and the access phrase, then the wait for 0xC9: 0, 28 or 29.
ResultCode AccessCheck(BaseSession& s) {
    s.context.host.SetStatus(kBaseVerifying);
    const std::uint8_t stx = kBaseStx;
    s.link.LinkSend(std::span(&stx, 1));
    std::array<std::uint8_t, sizeof kBaseAccessPhrase - 1> phrase{};
    std::memcpy(phrase.data(), kBaseAccessPhrase, phrase.size());
    s.link.LinkSend(phrase);
    for (unsigned round = 0; round < s.rules.accessRounds; ++round) {
        if (s.context.StopRequested()) return result::Stopped;
        std::uint8_t answer = 0;
        if (s.link.LinkReceive(std::span(&answer, 1), kAccessWaitMs) == 1 &&
            answer == kBaseAccessGranted)
            return result::Ok;
    }
    return s.context.StopRequested() ? result::Stopped : result::VerificationFail;
}

// The answer frames: one to a read (its data applied), two to a write.
ResultCode ReceiveAnswer(BaseSession& s, bool write, std::optional<BaseChoice>* readChoice) {
    std::vector<std::uint8_t> data;
    if (const ResultCode code = ReceiveBaseFrame(s.link, s.context, data); code != result::Ok)
        return code;
    if (write) return ReceiveBaseFrame(s.link, s.context, data);
    // An answer too short for its fields, or naming entries no list has, is a broken frame.
    const std::optional<BaseChoice> choice = ApplyBaseParameters(data);
    if (!choice) return result::NoReply;
    if (readChoice != nullptr) *readChoice = choice;
    return result::Ok;
}

}  // namespace

ResultCode RunBaseRequest(BaseSession& s, std::span<const std::uint8_t> request,
                          std::optional<BaseChoice>* readChoice) {
    const bool write = !request.empty() && request[0] == kWriteCommand;
    // The base station is always on the serial port, whatever the window's rate or USB choice.
    if (!s.baseVerified) s.context.host.SetStatus(kBaseHandshaking);
    if (s.link.LinkConnect(s.portName, kBaseBaud, false) == 0) return result::LinkNotOpened;

    if (!s.baseVerified) {
        if (const ResultCode code = Handshake(s); code != result::Ok) return code;
        if (const ResultCode code = AccessCheck(s); code != result::Ok) return code;
        s.baseVerified = true;
    }
    s.context.host.SetStatus(kBaseWaiting);
    SendBaseFrame(s.link, request);
    const ResultCode code = ReceiveAnswer(s, write, readChoice);
    // Only a read that went well keeps the station verified.
    if (code != result::Ok || write) s.baseVerified = false;
    return code;
}

std::string BaseResultText(ResultCode code) {
    switch (code) {
        case result::Ok:
            return "Success !";
        case result::HandshakeFailed:
            return "Handshake failed !";
        case result::VerificationFail:
            return "Verification Fail!";
        case result::Stopped:
            return "The task is terminated !";
        case result::NoReply:
            return "Communication failed, Pls reset BASE!";
        default:
            return {};
    }
}

}  // namespace dorvanes
