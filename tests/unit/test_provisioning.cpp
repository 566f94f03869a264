// The loader images the boot paths send, as this build embedded them.
#include "formats/provisioning.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(UsbIds, OnlyFourHexDigitsEachSideOfAColonAreAnId) {
    struct Case {
        const char* text;
        std::optional<UsbId> id;
    };
    for (const Case& c :
         {Case{"f055:0d05", UsbId{0xF055, 0x0D05}}, Case{"F055:0D05", UsbId{0xF055, 0x0D05}},
          Case{"0000:ffff", UsbId{0, 0xFFFF}}, Case{"f05:0d05", std::nullopt},
          Case{"f055:0d050", std::nullopt}, Case{"f055-0d05", std::nullopt},
          Case{"g055:0d05", std::nullopt}, Case{" f055:0d05", std::nullopt},
          Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseUsbId(c.text), c.id);
    }
    EXPECT_EQ(FormatUsbId({0xF055, 0x0D05}), "f055:0d05");
    EXPECT_EQ(FormatUsbId({0, 0xFFFF}), "0000:ffff");
}

TEST(UsbIds, AListSkipsCommentsAndRefusesAnythingElse) {
    const auto ids = ParseUsbIds("# ids\n\nf055:0d05\r\n  1234:ABCD  \n");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<UsbId>{{0xF055, 0x0D05}, {0x1234, 0xABCD}}));
    EXPECT_FALSE(ParseUsbIds("f055:0d05\nf055 0d05\n"));
    EXPECT_FALSE(ParseUsbIds("# nothing but comments\n\n"));
    // The build refuses a file that does not parse, so the embedded list always has an id.
    EXPECT_EQ(ParseUsbIds(EmbeddedUsbIdsText()), EmbeddedUsbIds());
    EXPECT_FALSE(EmbeddedUsbIds().empty());
}

}  // namespace
}  // namespace dorvanes
