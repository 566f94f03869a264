// Feeds arbitrary text to both S-record decoders and checks what they claim about their output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats/srecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorvanes;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<std::uint8_t> bin;
    std::string message;
    ResultCode rc = ConvertDwnBytes(text, bin, message);
    if (rc == result::Ok) {
        // Empty, or the magic and eight address characters before the data.
        if (!bin.empty() && (bin.size() < 16 || std::memcmp(bin.data(), "KOVAPP23", 8) != 0))
            std::abort();
        if (!message.empty()) std::abort();
    } else if (rc != result::FileTypeError || message != "File Format Error!" || !bin.empty()) {
        std::abort();
    }

    std::vector<std::uint8_t> image;
    std::size_t consumed = 0;
    constexpr std::size_t kCapacity = 40000;
    int r = SRecordsToImage(text, image, consumed, kCapacity);
    if (r == 0) {
        if (consumed > size || image.size() > kCapacity) std::abort();
        if (!image.empty() && image.size() < 8) std::abort();
        // The image ends at the terminator: decoding just the consumed text gives the same.
        std::vector<std::uint8_t> again;
        std::size_t consumedAgain = 0;
        if (SRecordsToImage(text.substr(0, consumed), again, consumedAgain, kCapacity) != 0 ||
            again != image || consumedAgain != consumed)
            std::abort();
    } else if (r != 1) {
        std::abort();
    }
    return 0;
}
