// Fixed records the boot ROM paths send: the processor's register set-up in bootstrap mode for
// each model, the Q23's two rate records, and the run record that starts the downloader.
#pragma once

#include <span>
#include <string_view>

namespace dorvanes {

// In the order they are sent. The Q14-S1's record starting with "*" is sent as it stands.
std::span<const std::string_view> Q14RegisterRecords();  // 30 records
std::span<const std::string_view> Q23RegisterRecords();  // 27 records

inline constexpr std::string_view kQ23BaudRecord38400 = "FFFFF9020100";
inline constexpr std::string_view kQ23BaudRecord115200 = "FFFFF9030138";
// Run from 0x300008, where the downloader (and the Q14-S1's relay loader) starts.
inline constexpr std::string_view kRunRecord = "0030000800";
// What the Q14-S1's downloader says once the operator has pressed POWER-UP: the run record's echo
// and "HSOK".
inline constexpr std::string_view kPowerUpAnswer = "0030000800HSOK";

}  // namespace dorvanes
