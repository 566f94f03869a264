/*
 * Checks how result codes become status texts. ShowResult overwrites the status string with the
 * code's table text, and several codes share a text. Codes without a text of their own become
 * "Other Error[n]!". LinkNotOpened is the one code ResultMessage has no text for, so ShowResult
 * leaves the status, which holds the port message, unchanged.
 */
#include "jobs/result_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvanes {
namespace {

struct MessageCase {
    int code;
    const char* message;
};

// A value-parameterised fixture, so each code/text pair in the table below runs and reports as its
// own test.
class ResultMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(ResultMessageTest, ShowResultWritesTheTableText) {
    const auto& c = GetParam();
    // The status starts out holding a progress text, so a passing case shows ShowResult replaces
    // the string rather than appending to it.
    std::string status = "Downloading program[50%]...";
    ShowResult(static_cast<ResultCode>(c.code), status);
    EXPECT_EQ(status, c.message);
}

// Codes 13 and 36 share one text, as do 24 and 31. Numbers from 27 up to 254 with no entry fall
// back to the "Other Error[n]!" form, with the decimal code inside the brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultMessageTest,
    testing::Values(
        MessageCase{0, "Download Ok !"}, MessageCase{1, "POS has the existing file!"},
        MessageCase{2, "File does not exist!"}, MessageCase{7, "POS - No file syatem!"},
        MessageCase{10, "POS stop loading!"}, MessageCase{11, "Handshake failed !"},
        MessageCase{12, "This service does not support this POS model!"},
        MessageCase{13, "Download Init. Data Error!"},
        MessageCase{36, "Download Init. Data Error!"},
        MessageCase{17, "Loading Boot Loader Error!"}, MessageCase{22, "Loading KEY File Error!"},
        MessageCase{24, "File Format Error!"}, MessageCase{31, "File Format Error!"},
        MessageCase{26, "Open USB Device Error!"}, MessageCase{28, "The task is terminated !"},
        MessageCase{29, "Verification Fail!"}, MessageCase{32, "Download File not Selected!"},
        MessageCase{33, "File Type Error!"}, MessageCase{34, "Too Many POS Applications!"},
        MessageCase{35, "Font Library is Too Large!"},
        MessageCase{37, "Rebuild File System Error!"}, MessageCase{38, "No Application!"},
        MessageCase{39, "Update Super Password Fail!"}, MessageCase{40, "Invalid password!"},
        MessageCase{41, "Update POS CLOCK error!"},
        // Codes without a text of their own.
        MessageCase{27, "Other Error[27]!"}, MessageCase{30, "Other Error[30]!"},
        MessageCase{42, "Other Error[42]!"}, MessageCase{200, "Other Error[200]!"},
        MessageCase{254, "Other Error[254]!"}, MessageCase{255, "Communication failed !"}));

// ResultMessage returns an empty optional for LinkNotOpened, and ShowResult then keeps whatever
// message the caller already wrote.
TEST(ShowResult, LinkNotOpenedKeepsThePortMessage) {
    std::string status = "Open serial port[COM3] failed !";
    ShowResult(result::LinkNotOpened, status);
    EXPECT_EQ(status, "Open serial port[COM3] failed !");
    EXPECT_FALSE(ResultMessage(result::LinkNotOpened).has_value());
}

// Walks all 256 values of a byte-sized code. Code 25 is still looked up but skipped before the
// checks; every other code must give a non-empty text.
TEST(ShowResult, EveryCodeHasAMessageExceptLinkNotOpened) {
    for (int code = 0; code <= 255; ++code) {
        auto message = ResultMessage(static_cast<ResultCode>(code));
        if (code == 25) continue;
        ASSERT_TRUE(message.has_value()) << code;
        EXPECT_FALSE(message->empty()) << code;
    }
}

}  // namespace
}  // namespace dorvanes
