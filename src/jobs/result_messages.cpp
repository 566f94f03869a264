/*
 * Maps a result code to its status-line text through a table indexed by code, after two codes that
 * are handled on their own, and applies that text to a status line.
 */
#include "jobs/result_messages.h"

#include <array>
#include <string_view>

namespace dorvanes {

namespace {

// Index = code; an empty entry has no text of its own and falls back to "Other Error[%d]!".
constexpr std::array<std::string_view, 42> kMessages = {
    "Download Ok !",                                  // 0
    "POS has the existing file!",                     // 1
    "File does not exist!",                           // 2
    "POS storage is full!",                           // 3
    "POS has too many files!",                        // 4
    "POS - Invalid file handle!",                     // 5
    "POS - Invalid file open mode!",                  // 6
    "POS - No file syatem!",                          // 7 (sic: the terminals' own wording)
    "Cannot open POS file!",                          // 8
    "POS file has opened!",                           // 9
    "POS stop loading!",                              // 10
    "Handshake failed !",                             // 11
    "This service does not support this POS model!",  // 12
    "Download Init. Data Error!",                     // 13
    "Download DLPGM Program Error!",                  // 14
    "Erasing FLASH Error!",                           // 15
    "Writing FLASH Error!",                           // 16
    "Loading Boot Loader Error!",                     // 17
    "Loading Monitor Error!",                         // 18
    "Loading Application Error!",                     // 19
    "Loading FONT Library Error!",                    // 20
    "Loading Parameter File Error!",                  // 21
    "Loading KEY File Error!",                        // 22
    "Loading Driver Error!",                          // 23
    "File Format Error!",                             // 24
    "",                                               // 25: link-open message stays
    "Open USB Device Error!",                         // 26
    "",                                               // 27
    "The task is terminated !",                       // 28
    "Verification Fail!",                             // 29
    "",                                               // 30
    "File Format Error!",                             // 31
    "Download File not Selected!",                    // 32
    "File Type Error!",                               // 33
    "Too Many POS Applications!",                     // 34
    "Font Library is Too Large!",                     // 35
    "Download Init. Data Error!",                     // 36
    "Rebuild File System Error!",                     // 37
    "No Application!",                                // 38
    "Update Super Password Fail!",                    // 39
    "Invalid password!",                              // 40
    "Update POS CLOCK error!",                        // 41
};

}  // namespace

// Codes 24 and 31 share one text, as do 13 and 36, so the text alone does not tell them apart.
std::optional<std::string> ResultMessage(ResultCode code) {
    // NoReply is tested before the table, so it gets its text whatever its value. LinkNotOpened
    // yields no text at all, so the caller keeps the message already shown.
    if (code == result::NoReply) return std::string("Communication failed !");
    if (code == result::LinkNotOpened) return std::nullopt;
    // A code is looked up only when it lies inside the table and its entry is not empty. Code 30
    // (empty) and code 50 (past the 42 entries) both reach the fallback, giving "Other Error[30]!"
    // and "Other Error[50]!".
    if (code < kMessages.size() && !kMessages[code].empty()) return std::string(kMessages[code]);
    return "Other Error[" + std::to_string(code) + "]!";
}

void ShowResult(ResultCode code, std::string& statusLine) {
    // With no message the status line is left untouched; otherwise the text is moved in, replacing
    // what was there.
    if (auto message = ResultMessage(code)) statusLine = std::move(*message);
}

}  // namespace dorvanes
