/*
 * Turns what a terminal personality holds into named byte areas, hashes them and writes them into
 * a folder alongside a sha256sum-style list. HeldAreas chooses the areas by the personality's
 * concrete type, and Summarize records each area's size and hash. WriteDump then writes the areas,
 * then the list, then removes files that only the previous list named. PrepareDumpFolder is meant
 * to run first. WriteDump pairs areas and summaries by index, so the summaries must come from
 * Summarize of the same vector.
 */
#include "sim/dump.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "formats/file_io.h"
#include "formats/sha256.h"
#include "sim/base_personality.h"
#include "sim/boot_personality.h"
#include "sim/loader_personality.h"
#include "sim/monitor_personality.h"

namespace dorvanes::sim {

namespace fs = std::filesystem;

namespace {

// Only these characters pass through unchanged; '/' is always escaped, so an escaped name never
// adds a path component.
bool SafeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string Escaped(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (SafeCharacter(c)) {
            out += c;
            continue;
        }
        // Going through unsigned char keeps the shift right for bytes above 0x7F. '%' is escaped
        // too (0x25 becomes "%25"), so two different names never escape to the same text.
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

// The names an earlier dump listed; only plain names inside the folder count.
std::set<std::string> ListedNames(const fs::path& list) {
    std::set<std::string> names;
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        // sha256sum separates hash and name with two spaces, and hex never contains a space, so
        // everything after the first gap is the name. A missing list file reads as no lines, which
        // gives an empty set.
        const std::size_t gap = line.find("  ");
        if (gap == std::string::npos) continue;
        const std::string name = line.substr(gap + 2);
        // These filters keep a later removal inside the folder and stop it from deleting the list
        // itself.
        if (name.empty() || name == "." || name == ".." || name == kDumpList ||
            name.find('/') != std::string::npos)
            continue;
        names.insert(name);
    }
    return names;
}

}  // namespace

std::string DumpFileName(std::uint8_t owner, std::string_view name) {
    return "file-" + std::to_string(owner) + "-" + Escaped(name);
}

std::vector<HeldArea> HeldAreas(const Personality& personality) {
    std::vector<HeldArea> areas;
    // The first cast that matches decides the areas; any other personality gives an empty vector.
    if (const auto* loader = dynamic_cast<const LoaderPersonality*>(&personality)) {
        for (const auto& [name, bytes] : loader->Snapshot().areas)
            areas.push_back({Escaped(name) + ".bin", bytes});
    } else if (const auto* boot = dynamic_cast<const BootPersonality*>(&personality)) {
        const BootSnapshot snap = boot->Snapshot();
        areas.push_back({"bios.bin", snap.bios.bytes});
        areas.push_back({"monitor.bin", snap.monitor.bytes});
    } else if (const auto* monitor = dynamic_cast<const MonitorPersonality*>(&personality)) {
        const MonitorSnapshot snap = monitor->Snapshot();
        if (!snap.flash.empty()) areas.push_back({"flash.bin", snap.flash});
        for (const TerminalFile& file : snap.files)
            areas.push_back({DumpFileName(file.owner, file.name), file.bytes});
    } else if (const auto* base = dynamic_cast<const BasePersonality*>(&personality)) {
        const BaseStored stored = base->Snapshot().stored;
        areas.push_back({"base-parameters.bin", {stored.begin(), stored.end()}});
    }
    return areas;
}

bool PrepareDumpFolder(const std::string& folder, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = folder + ": " + why;
        return false;
    };
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // With an error_code, a missing path shows up as not_found instead of throwing.
    // create_directories returns false without an error when the folder already exists.
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directories(folder, ec) && ec) return fail(ec.message());
        return true;
    }
    if (ec) return fail(ec.message());
    if (!fs::is_directory(status)) return fail("not a folder");
    // A folder that holds a list counts as an earlier dump and is reused as it is.
    if (fs::exists(fs::path(folder) / kDumpList, ec)) return true;
    fs::directory_iterator entries(folder, ec);
    if (ec) return fail(ec.message());
    // Any entry at all, even a hidden one, makes the folder unsafe to write into.
    if (entries != fs::directory_iterator())
        return fail("holds files that are not a dump of the simulator; give a new or empty folder");
    return true;
}

std::vector<AreaSummary> Summarize(const std::vector<HeldArea>& areas) {
    std::vector<AreaSummary> summaries;
    for (const HeldArea& area : areas)
        summaries.push_back({area.name, area.bytes.size(), Sha256Hex(Sha256Of(area.bytes))});
    return summaries;
}

std::string SummaryLine(const AreaSummary& summary) {
    return summary.name + " " + std::to_string(summary.size) + " bytes sha256 " + summary.sha256;
}

bool WriteDump(const std::string& folder, const std::vector<HeldArea>& areas,
               const std::vector<AreaSummary>& summaries, std::string* error) {
    const fs::path dir(folder);
    const std::set<std::string> earlier = ListedNames(dir / kDumpList);
    std::set<std::string> now;
    std::string list;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const fs::path path = dir / areas[i].name;
        std::string why;
        // The first failure stops the dump. The old list stays in place and nothing is removed.
        if (!WriteFileAtomic(path.string(), areas[i].bytes, &why)) {
            if (error) *error = path.string() + ": " + why;
            return false;
        }
        now.insert(areas[i].name);
        list += summaries[i].sha256 + "  " + summaries[i].name + "\n";
    }
    std::string why;
    const fs::path listPath = dir / kDumpList;
    // The list goes last, so it only names area files that were written successfully.
    if (!WriteFileAtomic(listPath.string(),
                         std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()),
                         &why)) {
        if (error) *error = listPath.string() + ": " + why;
        return false;
    }
    // A name both dumps share is kept. A failed removal is ignored, because the error_code
    // overload does not throw.
    for (const std::string& name : earlier) {
        if (now.count(name) != 0) continue;
        std::error_code ec;
        fs::remove(dir / name, ec);
    }
    return true;
}

}  // namespace dorvanes::sim
