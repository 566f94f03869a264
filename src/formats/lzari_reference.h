// The plain LZARI encoder and decoder the fast ones must agree with byte for byte. Only the
// tests, the differential fuzz target and the benchmark use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "formats/lzari.h"

namespace dorvanes {

// Same interface and output as LzariEncoder, at the plain algorithm's speed.
class LzariReferenceEncoder {
  public:
    LzariReferenceEncoder();
    ~LzariReferenceEncoder();
    LzariReferenceEncoder(const LzariReferenceEncoder&) = delete;
    LzariReferenceEncoder& operator=(const LzariReferenceEncoder&) = delete;

    std::size_t Encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::vector<std::uint8_t> LzariReferenceEncode(std::span<const std::uint8_t> in);

// Same contract as LzariDecode.
std::optional<std::vector<std::uint8_t>> LzariReferenceDecode(std::span<const std::uint8_t> stream,
                                                              std::size_t maxOutput = 16u << 20);

}  // namespace dorvanes
