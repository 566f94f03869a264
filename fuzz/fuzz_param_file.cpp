// The parameter file reader on arbitrary bytes; what it accepts must save and reload unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "formats/param_file.h"

using namespace dorvanes;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ParamTable table;
    std::string message;
    if (!ParseParamFile(std::span(data, size), table, message)) {
        Check(message == "File Format Error!" && table.empty());
        return 0;
    }
    Check(table.size() == kParamMaxReadRecords);
    for (const auto& r : table)
        Check(r.Name().size() <= kParamNameSize && r.Content().size() <= kParamContentSize);

    // A save writes the named records in order, nameless ones left out, at most 499.
    const auto saved = SerializeParamTable(table);
    Check(saved.size() % kParamRecordSize == 0 && saved.size() <= size);
    const std::size_t m = saved.size() / kParamRecordSize;
    Check(m == std::min(NamedRecordCount(table), kParamMaxWriteRecords));
    Check(FirstUnsavedRecord(table).has_value() == (NamedRecordCount(table) > m));
    const ParamTable compact = CompactParamTable(table);

    ParamTable again;
    Check(ParseParamFile(saved, again, message));
    for (std::size_t i = 0; i < kParamMaxReadRecords; ++i) {
        if (i < m) {
            Check(std::memcmp(&again[i], &compact[i], kParamRecordSize) == 0);
        } else {
            Check(again[i].Name().empty() && again[i].Content().empty());
        }
    }
    return 0;
}
