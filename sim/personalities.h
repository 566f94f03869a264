// Simple personalities to test the line against; the monitor and the loaders live beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/engine.h"

namespace dorvanes::sim {

// Sends every byte straight back.
class EchoPersonality final : public Personality {
  public:
    void OnByte(std::uint8_t byte, Wire& wire) override;
};

// Collects monitor frames (STX, command, length, data, check) and answers each complete one with
// a frame of the same command whose data the handler returns (status byte first). Bytes before
// an STX and frames with a wrong check byte are ignored, as the terminal does.
class FramePersonality final : public Personality {
  public:
    using Handler = std::function<std::vector<std::uint8_t>(std::uint8_t command,
                                                            std::span<const std::uint8_t>)>;
    // The default handler answers status 0 followed by the request's data.
    explicit FramePersonality(Handler handler = {});
    void OnByte(std::uint8_t byte, Wire& wire) override;

  private:
    Handler handler_;
    std::vector<std::uint8_t> frame_;
};

}  // namespace dorvanes::sim
