/*
 * Converts the operator's base-station choices to and from the wire. BaseUsageChoice gives each
 * usage its starting values, SetBaseModemMode and ClickBaseModemMode adjust the rate and format
 * when the mode changes, and BaseControlsFor says which fields stay editable. BuildBaseWrite
 * checks a choice with Writable, then lays an 18-byte write over a fixed modem block.
 * ApplyBaseParameters reads an answer back into a choice built through the same usage and mode
 * steps, so the dialog shows what a click would have produced.
 */
#include "base/base_params.h"

#include <algorithm>

#include "formats/bytes.h"

namespace dorvanes {

namespace {

constexpr std::uint8_t kWriteCommand = 0x09;
constexpr std::uint8_t kReadCommand = 0x08;
constexpr std::size_t kWriteLength = 18;
// Offsets of the write, also used to read the answer. The setup rate fills bytes 2 to 5 and the
// modem block fills 6 to 15, so bytes 12, 13 and 15 lie inside the block and are changed after it
// is copied.
constexpr std::size_t kSetupAt = 2;
constexpr std::size_t kModemAt = 6;
constexpr std::size_t kModeFlagsAt = 12;
constexpr std::size_t kUsageFlagAt = 13;
constexpr std::size_t kAsyncFormatAt = 15;
// The modem block before the choices are put in.
constexpr std::array<std::uint8_t, 10> kModemBlock{0x00, 0x02, 0x20, 0x0A, 0x64,
                                                   0x0A, 0x07, 0x00, 0x01, 0x00};
constexpr std::uint8_t kSync2400 = 0x20;
constexpr std::uint8_t kAsyncFlag = 0x80;
constexpr std::uint8_t kSyncRateBits = 0x60;
constexpr std::uint8_t kRemoteDownload = 0xF0;
// A read answer names these fields up to byte 15.
constexpr std::size_t kAnswerFields = 16;

constexpr int kModem2400 = 1;
constexpr int kModem14400 = 6;
constexpr int kFormat8N1 = 0;
constexpr int kSetup57600 = 2;

// A negative entry is never in a list, and that includes kNoEntry.
bool InList(int entry, std::size_t size) {
    return entry >= 0 && static_cast<std::size_t>(entry) < size;
}

// Whether the choice is one the dialog can hold and a write can carry.
bool Writable(const BaseChoice& c) {
    // Default is writable only as the bare choice, with every index kNoEntry and mode None.
    if (c.usage == BaseUsage::Default) return c == BaseUsageChoice(BaseUsage::Default);
    // kNoEntry passes in any usage. A real Setup index must be in range, and only Nac may carry
    // one.
    if (c.setup != kNoEntry &&
        (c.usage != BaseUsage::Nac || !InList(c.setup, kBaseSetupRates.size())))
        return false;
    switch (c.mode) {
        case ModemMode::Sync:
            // Sync allows only rate indexes 0 and 1 and no format, and is never allowed for Remote
            // Download.
            return c.usage != BaseUsage::RemoteDownload && InList(c.modemBaud, kSyncModemRates) &&
                   c.dataFormat == kNoEntry;
        case ModemMode::Async:
            return InList(c.modemBaud, kBaseModemRates.size()) &&
                   InList(c.dataFormat, kBaseDataFormats.size());
        case ModemMode::None:
            break;
    }
    // Mode None ends here and is never written.
    return false;
}

}  // namespace

BaseControls BaseControlsFor(BaseUsage usage, ModemMode mode) {
    BaseControls controls;
    switch (usage) {
        case BaseUsage::Nac:
            controls = {true, true, true, true};
            break;
        case BaseUsage::RemoteDownload:
            controls = {false, false, true, true};
            break;
        case BaseUsage::Test:
            controls = {false, true, true, true};
            break;
        case BaseUsage::Default:
            // Default turns every control off and skips the format rule below.
            return controls;
    }
    // The character format is the asynchronous line's only.
    if (mode != ModemMode::Async) controls.dataFormat = false;
    return controls;
}

BaseChoice BaseUsageChoice(BaseUsage usage) {
    BaseChoice c;
    c.usage = usage;
    switch (usage) {
        case BaseUsage::Nac:
            c.setup = kSetup57600;
            c.mode = ModemMode::Sync;
            c.modemBaud = kModem2400;
            break;
        case BaseUsage::RemoteDownload:
        case BaseUsage::Test:
            c.mode = ModemMode::Async;
            c.modemBaud = kModem14400;
            c.dataFormat = kFormat8N1;
            break;
        case BaseUsage::Default:
            break;
    }
    return c;
}

void SetBaseModemMode(BaseChoice& choice, ModemMode mode) {
    choice.mode = mode;
    if (mode == ModemMode::Sync) {
        // The rates past the first two leave the list, and a choice among them goes with them.
        if (!InList(choice.modemBaud, kSyncModemRates)) choice.modemBaud = kNoEntry;
        choice.dataFormat = kNoEntry;
    } else if (mode == ModemMode::Async) {
        // This always resets the format to 8,N,1, even over one already chosen.
        choice.dataFormat = kFormat8N1;
    }
}

void ClickBaseModemMode(BaseChoice& choice, ModemMode mode) {
    SetBaseModemMode(choice, mode);
    // Continuing the example, the click refills index 1 (2400). An Async click keeps any rate
    // already chosen.
    if (choice.modemBaud == kNoEntry) {
        if (mode == ModemMode::Sync) choice.modemBaud = kModem2400;
        if (mode == ModemMode::Async) choice.modemBaud = kModem14400;
    }
}

std::vector<std::uint8_t> BaseReadRequest() {
    return {kReadCommand};
}

std::optional<std::vector<std::uint8_t>> BuildBaseWrite(const BaseChoice& c) {
    if (!Writable(c)) return std::nullopt;
    std::vector<std::uint8_t> data(kWriteLength, 0x00);
    data[0] = kWriteCommand;
    if (c.usage == BaseUsage::Default) {
        std::fill(data.begin() + 1, data.end(), std::uint8_t{0xFF});
        return data;
    }
    data[1] = c.usage == BaseUsage::Nac ? 1 : 0;
    // For example, Setup index 2 writes 57600 big-endian into bytes 2 to 5, and no entry writes
    // the default rate.
    const std::uint32_t rate = c.setup == kNoEntry
                                   ? kBaseDefaultSetupRate
                                   : kBaseSetupRates[static_cast<std::size_t>(c.setup)];
    WriteU32Be(rate, &data[kSetupAt]);
    std::copy(kModemBlock.begin(), kModemBlock.end(), data.begin() + kModemAt);
    if (c.mode == ModemMode::Sync) {
        // Index 0 (1200) leaves the flag byte as the block has it.
        if (c.modemBaud == kModem2400) data[kModeFlagsAt] |= kSync2400;
    } else {
        data[kModeFlagsAt] |= kAsyncFlag;
        // Rate and format share one byte. For example, 14400 (index 6) with 8,N,1 (0) gives
        // (6+1)*16+0 = 112.
        data[kAsyncFormatAt] = static_cast<std::uint8_t>((c.modemBaud + 1) * 16 + c.dataFormat);
    }
    if (c.usage == BaseUsage::RemoteDownload) data[kUsageFlagAt] = kRemoteDownload;
    return data;
}

std::optional<BaseChoice> ApplyBaseParameters(std::span<const std::uint8_t> r) {
    if (r.empty()) return std::nullopt;
    // A zero first byte means Default and needs nothing more; any other answer needs all 16 bytes.
    if (r[0] == 0) return BaseUsageChoice(BaseUsage::Default);
    if (r.size() < kAnswerFields) return std::nullopt;

    BaseChoice c = BaseUsageChoice(r[1] != 0 ? BaseUsage::Nac : BaseUsage::Test);
    if (c.usage == BaseUsage::Nac) {
        const std::uint32_t rate = ReadU32Be(&r[kSetupAt]);
        const auto found = std::find(kBaseSetupRates.begin(), kBaseSetupRates.end(), rate);
        // A rate that is not in the list leaves Setup empty instead of failing.
        c.setup = found == kBaseSetupRates.end()
                      ? kNoEntry
                      : static_cast<int>(found - kBaseSetupRates.begin());
    }
    if ((r[kModeFlagsAt] & kAsyncFlag) != 0) {
        SetBaseModemMode(c, ModemMode::Async);
        const std::uint8_t rates = r[kAsyncFormatAt];
        // A byte below 16 keeps the rate the usage set. For example, 112 gives 112/16-1 = 6 and
        // 112%16 = 0, undoing the write. A high nibble of 9 or more gives an index past the list
        // and fails.
        if (rates >= 16) c.modemBaud = rates / 16 - 1;
        c.dataFormat = rates % 16;
        if (!InList(c.modemBaud, kBaseModemRates.size()) ||
            !InList(c.dataFormat, kBaseDataFormats.size()))
            return std::nullopt;
    } else {
        SetBaseModemMode(c, ModemMode::Sync);
        // Only whether a rate bit is set counts: set gives index 1 (2400), clear gives index 0
        // (1200).
        c.modemBaud = (r[kModeFlagsAt] & kSyncRateBits) != 0 ? kModem2400 : 0;
    }
    // Remote Download brings its own values, whatever the modem bytes say.
    if (r[kUsageFlagAt] == kRemoteDownload) c = BaseUsageChoice(BaseUsage::RemoteDownload);
    return c;
}

}  // namespace dorvanes
