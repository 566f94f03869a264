#include "jobs/model_table.h"

#include <array>

#include "boot/q14s1.h"
#include "boot/q23.h"
#include "boot/q35.h"

namespace dorvanes {

namespace {

constexpr std::array kRows{
    ModelRow{.model = PosModel::Q14S1,
             .name = "Q14-S1",
             .driver = {.route = Route::Loader,
                        .handshake = LoaderHandshake,
                        .download = Q14DriverDownload},
             .systemInit = {.route = Route::Downloader, .download = Q14SystemInit}},
    ModelRow{.model = PosModel::Q23,
             .name = "Q23",
             // The Q23's monitor takes key B.
             .driver = {.route = Route::Monitor, .verifyVariant = 1},
             .systemInit = {.route = Route::Downloader, .download = Q23SystemInit}},
    ModelRow{.model = PosModel::Q23A,
             .name = "Q23-A",
             .systemInit = {.route = Route::Loader,
                            .handshake = LoaderHandshake,
                            .download = Q23ASystemInit}},
    ModelRow{.model = PosModel::Q35,
             .name = "Q35/Q28/Q46",
             .systemInit = {.route = Route::Loader,
                            .handshake = Q35Handshake,
                            .download = Q35SystemInit}},
};

// A row out of order would give a model another's steps.
constexpr bool InPosModelOrder() {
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

}  // namespace dorvanes
