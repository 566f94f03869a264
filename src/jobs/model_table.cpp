/*
 * Holds one constant row per terminal model, stored at the index of its PosModel value and checked
 * at compile time. It answers lookups by value, by tab and by command-line name. A tab entry left
 * at its defaults has Route::None and no files function, which is how a model is marked as not
 * served by that tab.
 */
#include "jobs/model_table.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "boot/q14s1.h"
#include "boot/q23.h"
#include "boot/q35.h"

namespace dorvanes {

namespace {

// Each row differs from the TabSteps and ModelRules defaults only in the fields it names; the
// Q35's Driver entry, for one, also turns Download off.
constexpr std::array kRows{
    ModelRow{.model = PosModel::Q14S1,
             .name = "Q14-S1",
             .cliNames = {"Q14-S1"},
             .driver = {.route = Route::Loader,
                        .handshake = LoaderHandshake,
                        .download = Q14DriverDownload,
                        .files = LoaderDriverFiles,
                        .rules = {.setBase = true}},
             .systemInit = {.route = Route::Downloader,
                            .download = Q14SystemInit,
                            .files = DownloaderSystemFiles}},
    ModelRow{.model = PosModel::Q23,
             .name = "Q23",
             .cliNames = {"Q23"},
             // The Q23's monitor takes key B.
             .driver = {.route = Route::Monitor,
                        .verifyVariant = 1,
                        .files = MonitorDriverFiles,
                        .rules = {.fontOrMonitor = false}},
             .systemInit = {.route = Route::Downloader,
                            .download = Q23SystemInit,
                            .files = DownloaderSystemFiles}},
    // Download stays offered on its Driver tab, which answers 12.
    ModelRow{.model = PosModel::Q23A,
             .name = "Q23-A",
             .cliNames = {"Q23-A"},
             .driver = {.rules = {.fontOrMonitor = false}},
             .systemInit = {.route = Route::Loader,
                            .handshake = LoaderHandshake,
                            .download = Q23ASystemInit,
                            .files = SystemImageFiles,
                            .rules = {.driverOrBios = false}}},
    ModelRow{.model = PosModel::Q35,
             .name = "Q35/Q28/Q46",
             .cliNames = {"Q35", "Q28", "Q46", "Q35/Q28/Q46"},
             .driver = {.rules = {.fontOrMonitor = false, .download = false}},
             .systemInit = {.route = Route::Loader,
                            .handshake = Q35Handshake,
                            .download = Q35SystemInit,
                            .files = BootAndMonitorFiles}},
};

// A row out of order would give a model another's steps.
constexpr bool InPosModelOrder() {
    // Since the assert passes, Q14S1 is 0, Q23 1, Q23A 2 and Q35 3, which lets FindModelRow index
    // the array directly.
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].model) != i) return false;
    }
    return true;
}
static_assert(InPosModelOrder());

}  // namespace

std::span<const ModelRow> ModelRows() {
    return kRows;
}

const ModelRow* FindModelRow(PosModel model) {
    const auto index = static_cast<std::size_t>(model);
    return index < kRows.size() ? &kRows[index] : nullptr;
}

const TabSteps& StepsFor(JobTab tab, PosModel model) {
    // A static object, so the reference returned for an unknown model or tab stays valid after the
    // call.
    static constexpr TabSteps kNone{};
    const ModelRow* row = FindModelRow(model);
    if (row == nullptr) return kNone;
    if (tab == JobTab::Driver) return row->driver;
    if (tab == JobTab::SystemInit) return row->systemInit;
    return kNone;
}

std::optional<PosModel> ModelFromCliName(std::string_view text) {
    // Empty names never match, so the unused slots of cliNames are skipped; equal also compares
    // lengths, so "Q2" does not match "Q23".
    const auto same = [text](std::string_view name) {
        return !name.empty() && std::ranges::equal(text, name, [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) ==
                   std::toupper(static_cast<unsigned char>(b));
        });
    };
    // Rows are searched in order; for example "q28" matches the fourth row's "Q28" and gives
    // PosModel::Q35.
    for (const ModelRow& row : kRows) {
        if (std::ranges::any_of(row.cliNames, same)) return row.model;
    }
    return std::nullopt;
}

std::string CliModelNames(std::string_view separator, std::string_view last) {
    std::string names;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        // `last` goes before the final name and `separator` before the others: with ", " and " or
        // " the result is "Q14-S1, Q23, Q23-A or Q35".
        if (i > 0) names += i + 1 == kRows.size() ? last : separator;
        names += kRows[i].cliNames.front();
    }
    return names;
}

}  // namespace dorvanes
