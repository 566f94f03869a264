// The Q14-S1's base station: its handshake and access check, and the frames that read and write
// the parameters of its serial port and modem, with faults on request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/engine.h"

namespace dorvanes::sim {

inline constexpr std::uint8_t kBaseHandshake = 0xB8;
inline constexpr std::uint8_t kBaseHandshakeAnswer = 0xC8;
inline constexpr std::uint8_t kBaseAccessAnswer = 0xC9;
// What follows the handshake's answer: 0x02, then the phrase without terminator.
inline constexpr char kBaseAccessPhrase[] = "WX3-D8 NODE RLY";
inline constexpr std::uint8_t kBaseRead = 0x08;
inline constexpr std::uint8_t kBaseWrite = 0x09;
// A write carries 0x09 and 17 parameter bytes.
inline constexpr std::size_t kBaseWriteLength = 18;

// What a read answers: byte 0 is 0 while the station holds its factory settings (or after a
// Default write) and 1 once a tool has written them; bytes 1-17 are the last write's parameter
// bytes (0xFF from the factory).
using BaseStored = std::array<std::uint8_t, kBaseWriteLength>;
BaseStored FactoryBaseStored();

struct BaseOptions {
    BaseStored stored = FactoryBaseStored();  // what the station holds at power-up

    // The handshake.
    bool silent = false;             // answers nothing at all
    bool noHandshakeAnswer = false;  // every 0xB8 goes unanswered
    unsigned ignoredHandshakes = 0;  // 0xB8s let pass before each 0xC8
    bool zeroAnswers = false;        // each 0xB8 is answered with 0x00
    // The access check.
    bool noAccessAnswer = false;      // a right phrase gets no 0xC9
    std::uint32_t accessDelayMs = 0;  // the 0xC9 leaves this late
    // Every answer frame.
    std::uint32_t answerDelayMs = 0;  // the line stays quiet this long before it
    std::size_t noiseBytes = 0;       // bytes other than STX sent before its STX
    bool badEtx = false;              // 0x04 where the ETX goes (the check byte counts it)
    bool badCheck = false;            // a check byte that does not match
    bool shortFrame = false;          // the frame stops before its last data byte
    // The read answer's data length: the stored bytes cut or padded with zeros. 0: 18.
    std::size_t answerLength = 0;
    bool oneFrameAfterWrite = false;         // a write is answered with its first frame only
    std::uint32_t secondFrameDelayMs = 100;  // a write's second frame, after the first
};

struct BaseSnapshot {
    BaseStored stored{};
    unsigned handshakes = 0;                          // 0xB8s received
    unsigned handshakeAnswers = 0;                    // 0xC8s sent
    unsigned accessChecks = 0;                        // phrases received, right or wrong
    unsigned accessGranted = 0;                       // right phrases
    bool verified = false;                            // frames are taken now
    std::vector<std::vector<std::uint8_t>> requests;  // the data of every well-formed frame
    unsigned reads = 0;
    unsigned writes = 0;
};

class BasePersonality final : public Personality {
  public:
    explicit BasePersonality(BaseOptions options);
    ~BasePersonality() override;

    void OnByte(std::uint8_t byte, Wire& wire) override;

    // A thread-safe copy of the state.
    BaseSnapshot Snapshot() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dorvanes::sim
