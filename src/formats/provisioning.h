// Values only the terminal maker can supply, embedded from provisioning/ at build time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes {

using ProvisionedKey = std::array<std::uint8_t, 8>;

struct ProvisionedKeys {
    // The monitor's verification keys A-F; index 0 is A, and the index of the key a terminal
    // accepts is its TerminalVariant.
    std::array<ProvisionedKey, 6> verify{};
    ProvisionedKey boot{};
};

// Parses lines "A <16 hex>" ... "F <16 hex>" and "BOOT <16 hex>"; blank lines and lines
// starting with '#' are skipped. Nothing (nullopt) unless each of the seven keys is given
// exactly once and no other line is present.
std::optional<ProvisionedKeys> ParseProvisionedKeys(std::string_view text);

// The verify-keys.txt text this program was built with.
std::string_view EmbeddedVerifyKeysText();
// Its keys; the build refuses a file that does not parse, so these are always the file's.
const ProvisionedKeys& EmbeddedKeys();

// The three builds of the downloader the terminal runs in RAM during a system download: A for the
// Q14-S1 through its BIOS, B for the Q14-S1 through its boot ROM, C for the Q23.
enum class DlpgmBuild { A, B, C };
// Its S-record text, as provisioned (checked when the build was configured).
std::string_view EmbeddedDlpgmText(DlpgmBuild build);
// The Q14-S1 boot ROM's relay loader: 26 lines of b-records ended by line feeds.
std::string_view EmbeddedRelayLoaderText();

// A terminal's USB vendor and product id.
struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

// "VID:PID" in hexadecimal, four digits each ("f055:0d05"); nullopt for anything else.
std::optional<UsbId> ParseUsbId(std::string_view text);
// "vvvv:pppp", lower case.
std::string FormatUsbId(UsbId id);
// Lines "VID:PID"; blank lines and lines starting with '#' are skipped. nullopt when a line is
// anything else or no id is given.
std::optional<std::vector<UsbId>> ParseUsbIds(std::string_view text);
// The ids in usb-ids.txt this program was built with (the build refuses a file that does not
// parse).
std::string_view EmbeddedUsbIdsText();
const std::vector<UsbId>& EmbeddedUsbIds();

}  // namespace dorvanes
