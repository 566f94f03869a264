// The base station's parameters as the operator chooses them: the usage, the serial line
// ("Setup:"), the modem's mode, rate and character format; the write that carries them and the
// choice a read answer stands for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dorvanes {

enum class BaseUsage : std::uint8_t { Nac = 0, RemoteDownload = 1, Test = 2, Default = 3 };
enum class ModemMode : std::uint8_t { None, Sync, Async };

inline constexpr int kNoEntry = -1;

inline constexpr std::array<const char*, 4> kBaseUsageNames{"Nac", "Remote Download", "Test",
                                                            "Default"};
// The "Setup:" list: the base station's own serial line.
inline constexpr std::array<std::uint32_t, 4> kBaseSetupRates{9600, 19200, 57600, 115200};
inline constexpr std::array<const char*, 4> kBaseSetupCaptions{
    "9600,   8, n, 1", "19200,  8, n, 1", "57600,  8, n, 1", "115200, 8, n, 1"};
// Serial rate a write carries when no "Setup:" entry is chosen.
inline constexpr std::uint32_t kBaseDefaultSetupRate = 57600;
// The modem's rates; in Sync mode only the first two are offered.
inline constexpr std::array<std::uint32_t, 7> kBaseModemRates{1200, 2400,  4800, 7200,
                                                              9600, 12000, 14400};
inline constexpr std::size_t kSyncModemRates = 2;
inline constexpr std::array<const char*, 6> kBaseDataFormats{"8,N,1", "8,E,1", "8,O,1",
                                                             "7,N,1", "7,E,1", "7,O,1"};

inline constexpr char kBaseInvalidParameter[] = "Invalid Parameter!";

// What the dialog shows chosen; kNoEntry where nothing is.
struct BaseChoice {
    BaseUsage usage = BaseUsage::Nac;
    int setup = kNoEntry;  // into kBaseSetupRates
    ModemMode mode = ModemMode::None;
    int modemBaud = kNoEntry;   // into kBaseModemRates
    int dataFormat = kNoEntry;  // into kBaseDataFormats

    bool operator==(const BaseChoice&) const = default;
};

// Which controls the operator may change for a usage in a modem mode.
struct BaseControls {
    bool setup = false;
    bool mode = false;
    bool modemBaud = false;
    bool dataFormat = false;
};
BaseControls BaseControlsFor(BaseUsage usage, ModemMode mode);

// The values a usage sets when it is chosen: Nac "57600" Sync "2400"; Remote Download and Test
// Async "14400" "8,N,1" without a "Setup:" entry; Default nothing at all.
BaseChoice BaseUsageChoice(BaseUsage usage);

// The mode's effect on the lists: Sync keeps a modem rate only among its two and clears the data
// format; Async chooses "8,N,1".
void SetBaseModemMode(BaseChoice& choice, ModemMode mode);
// The operator's click on "Sync" or "Async": the mode, then "2400" or "14400" when no rate is
// chosen.
void ClickBaseModemMode(BaseChoice& choice, ModemMode mode);

// The read request's data.
std::vector<std::uint8_t> BaseReadRequest();

// The write request's 18 data bytes; nullopt ("Invalid Parameter!", nothing to send) when a
// value the write needs is missing (the modem rate; in Async also the data format), or a value
// is one the usage or mode does not allow: a "Setup:" entry outside Nac, Sync outside Nac and
// Test, a Sync rate past "2400", a data format in Sync, anything chosen for Default.
std::optional<std::vector<std::uint8_t>> BuildBaseWrite(const BaseChoice& choice);

// The choice a read answer stands for, as the dialog shows it. nullopt when the answer is too
// short for the fields it needs (one byte for Default, else 16) or names a modem rate or data
// format past its list.
std::optional<BaseChoice> ApplyBaseParameters(std::span<const std::uint8_t> answer);

}  // namespace dorvanes
