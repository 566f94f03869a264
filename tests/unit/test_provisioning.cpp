// The loader images the boot paths send, as this build embedded them.
#include "formats/provisioning.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "formats/srecord.h"

namespace dorvanes {
namespace {

TEST(EmbeddedLoaders, EachDownloaderBuildDecodesToItsImageAlone) {
    struct Case {
        DlpgmBuild build;
        std::size_t imageSize;  // "00300000" and the program bytes
    };
    const Case cases[] = {{DlpgmBuild::A, 12436}, {DlpgmBuild::B, 12358}, {DlpgmBuild::C, 8268}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.build));
        const std::string_view text = EmbeddedDlpgmText(c.build);
        std::vector<std::uint8_t> image;
        std::size_t consumed = 0;
        ASSERT_EQ(SRecordsToImage(text, image, consumed), 0);
        EXPECT_EQ(image.size(), c.imageSize);
        EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "00300000");
        // Nothing follows the terminator, so the decoder never runs on into another build.
        EXPECT_EQ(consumed, text.size());
    }
    EXPECT_NE(EmbeddedDlpgmText(DlpgmBuild::A), EmbeddedDlpgmText(DlpgmBuild::B));
}

TEST(EmbeddedLoaders, RelayLoaderLinesCarryTheirOwnLengths) {
    const std::string_view text = EmbeddedRelayLoaderText();
    EXPECT_EQ(text.size(), 1098u);
    std::istringstream in{std::string(text)};
    std::vector<int> counts;
    for (std::string line; std::getline(in, line);) {
        const int count = std::stoi(line.substr(8, 2), nullptr, 16);
        EXPECT_EQ(line.size(), 10u + 2u * static_cast<std::size_t>(count));
        counts.push_back(count);
    }
    ASSERT_EQ(counts.size(), 26u);
    EXPECT_EQ(counts.front(), 16);
    EXPECT_EQ(counts[24], 16);
    EXPECT_EQ(counts.back(), 6);
    EXPECT_EQ(text.substr(0, 42), "003000001000300008003000082E7C000214082C7C");
}

}  // namespace
}  // namespace dorvanes
