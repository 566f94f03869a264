#include "formats/param_file.h"

#include <algorithm>
#include <cstring>

#include "formats/file_io.h"

namespace dorvanes {

namespace {

constexpr char kFormatErrorText[] = "File Format Error!";

std::string CannotCreate(const std::string& path) {
    return path + " could not be created";
}

// Up to the first zero byte; a field with none is shown whole and no further.
template <std::size_t N>
std::string FieldText(const std::array<char, N>& field) {
    const auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

// Bytes behind the new terminator keep their old values, as the editor leaves them.
template <std::size_t N>
bool SetFieldText(std::array<char, N>& field, std::string_view text) {
    if (text.size() > N - 1) return false;
    std::copy(text.begin(), text.end(), field.begin());
    field[text.size()] = '\0';
    return true;
}

}  // namespace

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
    if (file.size() % kParamRecordSize != 0 ||
        file.size() > kParamMaxReadRecords * kParamRecordSize) {
        message = kFormatErrorText;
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
    auto file = ReadWholeFile(path, kParamMaxReadRecords * kParamRecordSize, &error);
    if (!file) {
        message = error.refusal == FileRefusal::TooLarge ? std::string(kFormatErrorText)
                                                         : CannotCreate(path);
        return false;
    }
    return ParseParamFile(*file, table, message);
}

std::vector<std::uint8_t> SerializeParamTable(const ParamTable& table) {
    std::vector<std::uint8_t> out;
    const std::size_t limit = std::min(table.size(), kParamMaxWriteRecords);
    for (std::size_t i = 0; i < limit && table[i].name[0] != '\0'; ++i) {
        const auto* name = reinterpret_cast<const std::uint8_t*>(table[i].name.data());
        const auto* content = reinterpret_cast<const std::uint8_t*>(table[i].content.data());
        out.insert(out.end(), name, name + kParamNameSize);
        out.insert(out.end(), content, content + kParamContentSize);
    }
    return out;
}

bool WriteParamFile(const std::string& path, const ParamTable& table, std::string& message) {
    if (!WriteFileAtomic(path, SerializeParamTable(table))) {
        message = CannotCreate(path);
        return false;
    }
    return true;
}

}  // namespace dorvanes
