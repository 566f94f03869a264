/*
 * Parses the provisioning texts into typed values: a key file naming seven 8-byte keys, and a list
 * of USB vendor:product ids, which can also be formatted back to text. Both line parsers split on
 * '\n', trim each line, skip blank lines and lines starting with '#', and reject the whole text
 * over any bad line. The embedded accessors parse the built-in text once into a function-local
 * static that every later call returns.
 */
#include "formats/provisioning.h"

#include <cctype>
#include <string>

#include "formats/bytes.h"

namespace dorvanes {

namespace {

// Sixteen hex digits fill the eight bytes of one ProvisionedKey.
constexpr std::size_t kKeyDigits = 16;
constexpr std::size_t kKeyCount = 7;  // A-F and BOOT

// std::isspace also matches '\r', so lines ended by CR LF lose their CR here.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// HexToBytes takes any character as a digit; a key must be exactly 16 real ones.
bool IsHexKey(std::string_view digits) {
    if (digits.size() != kKeyDigits) return false;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::optional<ProvisionedKeys> ParseProvisionedKeys(std::string_view text) {
    ProvisionedKeys keys;
    // Indexed like verify (A is 0, F is 5), with BOOT at the last index, 6.
    std::array<bool, kKeyCount> seen{};
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // Once the last line is taken the text is empty and the loop ends; a trailing '\n'
        // therefore adds no extra line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;

        // The name ends at the first space or tab; a line holding only a name has no gap and fails
        // the whole file.
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, gap);
        // Trimming the rest drops the whole run of separators, so several spaces or tabs between
        // name and digits are accepted.
        const std::string_view digits = Trim(line.substr(gap));
        if (!IsHexKey(digits)) return std::nullopt;

        std::size_t index = 0;
        if (name == "BOOT") {
            index = kKeyCount - 1;
        } else if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'F') {
            // For example "C" gives 'C' - 'A' = 2, the third verify key.
            index = static_cast<std::size_t>(name[0] - 'A');
        } else {
            return std::nullopt;
        }
        // A second line for the same key would silently win; refuse the file instead.
        if (seen[index]) return std::nullopt;
        seen[index] = true;
        ProvisionedKey& key = index == kKeyCount - 1 ? keys.boot : keys.verify[index];
        // The digits were already checked to be exactly 16 hex characters, which fill the 8-byte
        // key.
        HexToBytes(digits, key);
    }
    // Each of the seven keys is required; any key never named makes the result nullopt.
    for (bool s : seen) {
        if (!s) return std::nullopt;
    }
    return keys;
}

std::optional<UsbId> ParseUsbId(std::string_view text) {
    constexpr std::size_t kDigits = 4;
    // Exactly nine characters with the colon at index 4, so "f055:0d05" passes and "f055:d05" does
    // not.
    if (text.size() != 2 * kDigits + 1 || text[kDigits] != ':') return std::nullopt;
    const auto half = [](std::string_view digits) -> std::optional<std::uint16_t> {
        unsigned value = 0;
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            // A letter digit is lowered first, so 'D' and 'd' both give 'd' - 'a' + 10 = 13.
            const int d = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            // Four digits reach at most 0xFFFF, so the cast to 16 bits loses nothing.
            value = value * 16 + static_cast<unsigned>(d);
        }
        return static_cast<std::uint16_t>(value);
    };
    const auto vendor = half(text.substr(0, kDigits));
    const auto product = half(text.substr(kDigits + 1));
    if (!vendor || !product) return std::nullopt;
    return UsbId{*vendor, *product};
}

std::string FormatUsbId(UsbId id) {
    constexpr char kHex[] = "0123456789abcdef";
    // Filled with ':' so index 4 keeps the separator while the loop writes the other eight places.
    std::string text(9, ':');
    for (int i = 0; i < 4; ++i) {
        // Round i writes the i-th lowest nibble counting from the right: for vendor 0x1A2B, round
        // 0 puts 'b' at index 3 and round 3 puts '1' at index 0.
        text[static_cast<std::size_t>(3 - i)] = kHex[(id.vendor >> (4 * i)) & 0xF];
        text[static_cast<std::size_t>(8 - i)] = kHex[(id.product >> (4 * i)) & 0xF];
    }
    return text;
}

std::optional<std::vector<UsbId>> ParseUsbIds(std::string_view text) {
    std::vector<UsbId> ids;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto id = ParseUsbId(line);
        if (!id) return std::nullopt;
        ids.push_back(*id);
    }
    // A text with only comments or blank lines gives no ids and is refused.
    if (ids.empty()) return std::nullopt;
    return ids;
}

const std::vector<UsbId>& EmbeddedUsbIds() {
    // Built once on first call; if the text does not parse, the list is empty.
    static const std::vector<UsbId> ids =
        ParseUsbIds(EmbeddedUsbIdsText()).value_or(std::vector<UsbId>{});
    return ids;
}

const ProvisionedKeys& EmbeddedKeys() {
    // The build checked the file, so this always parses; all-zero keys would only be refused.
    static const ProvisionedKeys keys =
        ParseProvisionedKeys(EmbeddedVerifyKeysText()).value_or(ProvisionedKeys{});
    return keys;
}

}  // namespace dorvanes
