/*
 * Loads, edits and saves parameter tables made of fixed 128-byte records. Parsing copies each
 * record in the file into a fresh table of 500 slots, and the slots after the file's records stay
 * zero. A record whose first name byte is zero counts as empty throughout. Setting and deleting
 * leave a 500-record table whenever they change it. Saving writes only the named records, at most
 * 499 of them, in table order, and CompactParamTable builds the table that such a save reads back
 * as.
 */
#include "formats/param_file.h"

#include <algorithm>
#include <cstring>

#include "formats/file_io.h"

namespace dorvanes {

namespace {

// Up to the first zero byte; a field with none is shown whole and no further.
template <std::size_t N>
std::string FieldText(const std::array<char, N>& field) {
    // A full field has no zero byte, so an 8-byte name comes back as all 8 characters.
    const auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

template <std::size_t N>
bool SetFieldText(std::array<char, N>& field, std::string_view text) {
    // N - 1 keeps one trailing zero: a 7-character name fits and an 8-character one is refused.
    if (text.size() > N - 1) return false;
    std::copy(text.begin(), text.end(), field.begin());
    std::fill(field.begin() + static_cast<std::ptrdiff_t>(text.size()), field.end(), '\0');
    return true;
}

bool Named(const ParamRecord& record) {
    return record.name[0] != '\0';
}

}  // namespace

std::string ParamFileErrorText(const std::string& path) {
    return path + " could not be created";
}

std::string ParamRecord::Name() const {
    return FieldText(name);
}
std::string ParamRecord::Content() const {
    return FieldText(content);
}
bool ParamRecord::SetName(std::string_view text) {
    return SetFieldText(name, text);
}
bool ParamRecord::SetContent(std::string_view text) {
    return SetFieldText(content, text);
}

ParamTable EmptyParamTable() {
    return ParamTable(kParamMaxReadRecords);
}

bool ParseParamFile(std::span<const std::uint8_t> file, ParamTable& table, std::string& message) {
    // For example, 256 bytes give two records, while 130 bytes or 64128 bytes are refused; `table`
    // changes only on success, because the records are built in `loaded` first.
    if (file.size() % kParamRecordSize != 0 ||
        file.size() > kParamMaxReadRecords * kParamRecordSize) {
        message = kParamFormatErrorText;
        return false;
    }
    ParamTable loaded = EmptyParamTable();
    const std::size_t count = file.size() / kParamRecordSize;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* src = file.data() + i * kParamRecordSize;
        std::memcpy(loaded[i].name.data(), src, kParamNameSize);
        std::memcpy(loaded[i].content.data(), src + kParamNameSize, kParamContentSize);
    }
    table = std::move(loaded);
    return true;
}

bool ReadParamFile(const std::string& path, ParamTable& table, std::string& message) {
    FileError error;
    // The read is capped at 64000 bytes, so an oversized file is reported as a format error; any
    // other failure reports the path.
    auto file = ReadWholeFile(path, kParamMaxReadRecords * kParamRecordSize, &error);
    if (!file) {
        message = error.refusal == FileRefusal::TooLarge ? std::string(kParamFormatErrorText)
                                                         : ParamFileErrorText(path);
        return false;
    }
    return ParseParamFile(*file, table, message);
}

std::size_t NamedRecordCount(const ParamTable& table) {
    return static_cast<std::size_t>(std::count_if(table.begin(), table.end(), Named));
}

std::optional<std::size_t> FirstUnsavedRecord(const ParamTable& table) {
    std::size_t named = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!Named(table[i])) continue;
        // If all 500 slots are named, this returns 499, the index of the 500th named record.
        if (++named > kParamMaxWriteRecords) return i;
    }
    return std::nullopt;
}

ParamTable CompactParamTable(const ParamTable& table) {
    ParamTable compact = EmptyParamTable();
    std::size_t next = 0;
    for (const ParamRecord& record : table) {
        // If the input has more than 500 named records, the extra ones are dropped.
        if (Named(record) && next < compact.size()) compact[next++] = record;
    }
    return compact;
}

std::vector<std::uint8_t> SerializeParamTable(const ParamTable& table) {
    std::vector<std::uint8_t> out;
    std::size_t saved = 0;
    for (const ParamRecord& record : table) {
        if (!Named(record)) continue;
        // The 500th named record stops the loop, so the output is at most 499 × 128 = 63872 bytes;
        // copying raw bytes depends on the record being exactly 128 bytes, with the name first and
        // the content after it.
        if (saved++ == kParamMaxWriteRecords) break;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        out.insert(out.end(), bytes, bytes + kParamRecordSize);
    }
    return out;
}

bool WriteParamFile(const std::string& path, const ParamTable& table, std::string& message) {
    if (!WriteFileAtomic(path, SerializeParamTable(table))) {
        message = ParamFileErrorText(path);
        return false;
    }
    return true;
}

ParamSetResult SetParamRecord(ParamTable& table, std::string_view name, std::string_view content) {
    if (name.empty() || name.size() >= kParamNameSize) return ParamSetResult::BadName;
    if (content.size() >= kParamContentSize) return ParamSetResult::BadContent;
    table.resize(kParamMaxReadRecords);
    bool replaced = false;
    // The loop keeps going after the first match so that every duplicate gets the new content.
    for (ParamRecord& record : table) {
        if (Named(record) && record.Name() == name) {
            record.SetContent(content);
            replaced = true;
        }
    }
    if (replaced) return ParamSetResult::Replaced;
    if (NamedRecordCount(table) >= kParamMaxWriteRecords) return ParamSetResult::Full;
    // Nameless records are never saved: when the last slot is taken, closing them up makes room.
    if (Named(table.back())) table = CompactParamTable(table);
    const auto last = std::find_if(table.rbegin(), table.rend(), Named);
    // rend() - last is one past the last named index; for example, a last name at index 4 gives
    // slot 5, and a table with no names gives 0.
    ParamRecord& added = table[static_cast<std::size_t>(table.rend() - last)];
    added = ParamRecord{};
    added.SetName(name);
    added.SetContent(content);
    return ParamSetResult::Appended;
}

std::size_t DeleteParamRecords(ParamTable& table, std::string_view name) {
    ParamTable kept = EmptyParamTable();
    std::size_t next = 0;
    std::size_t removed = 0;
    for (const ParamRecord& record : table) {
        if (Named(record) && record.Name() == name) {
            ++removed;
        } else if (next < kept.size()) {
            kept[next++] = record;
        }
    }
    // When nothing matches, the table is left exactly as it was, including its size.
    if (removed != 0) table = std::move(kept);
    return removed;
}

}  // namespace dorvanes
