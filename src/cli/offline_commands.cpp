/*
 * Runs the commands that work on files only, together with the output helpers they share: image
 * information, S-record conversion, compression and decompression, key files and the settings
 * display. Each Run function builds a JSON document as it goes, writes failure reasons to stderr
 * and human lines to stdout through Field, and returns an Outcome from Finish. That outcome's
 * final line is the result message unless the caller supplies one. WriteOutcome then closes stdout
 * with that line, or in JSON mode with the document carrying the result code and message.
 */
#include "cli/offline_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>

#include "formats/app_image.h"
#include "formats/bytes.h"
#include "formats/file_io.h"
#include "formats/key_file.h"
#include "formats/lzari.h"
#include "formats/settings.h"
#include "formats/srecord.h"
#include "jobs/result_messages.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// The text for a result code, or an empty string when ResultMessage has none.
std::string MessageFor(ResultCode code) {
    return ResultMessage(code).value_or(std::string());
}

// Ends a command with its report and the line that closes stdout.
Outcome Finish(json& doc, ResultCode code, std::optional<std::string> finalLine = std::nullopt) {
    // The document is moved into the outcome, so each caller returns right after calling this.
    return Outcome{code, finalLine ? *finalLine : MessageFor(code), std::move(doc)};
}

Outcome Usage(Console& con, const std::string& text) {
    // A usage error has no final line, so WriteOutcome writes nothing more for it.
    con.err << text << '\n';
    return Outcome{kUsageExit, std::nullopt};
}

// A report line in text mode; JSON mode carries the same facts in its document instead.
void Field(Console& con, std::string_view label, std::string_view value, std::size_t column = 14) {
    if (con.json) return;
    std::string padded(label);
    // The label always gets at least one trailing space and is padded to the column. With the
    // default column "File:" (5 characters) becomes 14 wide, and a 16-character label becomes 17.
    padded.resize(std::max(padded.size() + 1, column), ' ');
    con.out << padded << value << '\n';
}

std::string Hex8(std::uint32_t v) {
    // Eight zero-padded upper-case hex digits plus the NUL: 0xABC gives "00000ABC".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string Grouped(std::uint64_t n) {
    // The decimal digits of n, grouped by GroupThousands for text output.
    return GroupThousands(std::to_string(n));
}

std::string WithReason(const std::string& text, const std::string& reason) {
    // The reason is appended after a colon only when there is one.
    return reason.empty() ? text : text + ": " + reason;
}

// Reads a whole input file of at most maxSize bytes; 2 with the reason on stderr when it cannot
// be read, is not a regular file, is larger or is empty, as an unopenable or empty PC file is
// everywhere else.
ResultCode ReadInput(Console& con, const std::string& path, std::uint64_t maxSize,
                     std::vector<std::uint8_t>& bytes) {
    FileError error;
    auto data = ReadWholeFile(path, maxSize, &error);
    if (!data) {
        con.err << DescribeFileError(path, error) << '\n';
        return result::FileNotFound;
    }
    // A successful read of zero bytes is still refused, with its own message but the same code as
    // an unreadable file.
    if (data->empty()) {
        con.err << path << " is empty\n";
        return result::FileNotFound;
    }
    // bytes is assigned only on success; on any failure it keeps whatever it held.
    bytes = std::move(*data);
    return result::Ok;
}

// An image or ".dwn" file refused unread, with the reason on stderr: 33 when it is too large for
// the download, as the download itself says; 2 when it cannot be opened or is not a file.
ResultCode RefuseImageFile(Console& con, const std::string& path, const FileError& error) {
    con.err << DescribeFileError(path, error) << '\n';
    return error.refusal == FileRefusal::TooLarge ? result::FileTypeError : result::FileNotFound;
}

std::string Ratio(std::size_t from, std::size_t to) {
    char text[32];
    // The output size as a percentage of the input, to one decimal place: 4000 bytes compressed to
    // 1000 gives "25.0%". A zero input gives "0.0%" instead of dividing by zero.
    std::snprintf(text, sizeof text, "%.1f%%",
                  from == 0 ? 0.0 : 100.0 * static_cast<double>(to) / static_cast<double>(from));
    return text;
}

}  // namespace

void WriteOutcome(Console& con, Outcome outcome) {
    // An outcome without a final line, such as a usage error, writes nothing to stdout.
    if (!outcome.finalLine) return;
    if (con.json) {
        // The result code and message are set last, so they overwrite any keys of the same name
        // that a command set.
        outcome.report["result"] = outcome.exitCode;
        outcome.report["message"] = *outcome.finalLine;
        // Every string is ASCII already; the handler only guards against a slip.
        con.out << outcome.report.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } else {
        con.out << *outcome.finalLine << '\n';
    }
    // Flushed so the final line is out before control returns to the caller.
    con.out.flush();
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Only 0x20..0x7E pass through. Any other byte, including tab, newline and bytes above
        // 0x7E, becomes a four-character escape (a tab becomes \x09), and esc holds those four
        // characters plus the NUL.
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out;
}

std::optional<KeySpec> ParseKeySpec(std::string_view text) {
    auto eq = text.find('=');
    // At most three index digits before the '=', and at least one; the value is range-checked
    // next.
    if (eq == std::string_view::npos || eq == 0 || eq > 3) return std::nullopt;
    KeySpec parsed;
    for (char c : text.substr(0, eq)) {
        if (c < '0' || c > '9') return std::nullopt;
        parsed.index = parsed.index * 10 + (c - '0');
    }
    if (parsed.index < 1 || parsed.index > kKeyMaxIndex) return std::nullopt;
    std::string_view hex = text.substr(eq + 1);
    // Exactly 16 hex digits in either case, so the 8-byte key is filled completely.
    if (hex.size() != 16) return std::nullopt;
    for (char c : hex) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return std::nullopt;
    }
    // HexToBytes runs only after every digit has been checked.
    HexToBytes(hex, parsed.key);
    return parsed;
}

std::optional<PortMapping> ParsePortMapping(std::string_view text) {
    auto eq = text.find('=');
    // The '=' must be present and followed by at least one character, so "COM3=" has no path and
    // fails.
    if (eq == std::string_view::npos || eq + 1 >= text.size()) return std::nullopt;
    // Lowercased so "COM3", "com3" and "Com3" all match. The name must be four or five characters:
    // "com" and one or two digits.
    std::string name = ToLowerAscii(text.substr(0, eq));
    if (name.size() < 4 || name.size() > 5 || name.compare(0, 3, "com") != 0) return std::nullopt;
    PortMapping map;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return std::nullopt;
        map.comNumber = map.comNumber * 10 + (c - '0');
    }
    // "com0" and "com33" pass the digit check but fail this range.
    if (map.comNumber < 1 || map.comNumber > 32) return std::nullopt;
    // The path is kept exactly as given, without case folding.
    map.path = std::string(text.substr(eq + 1));
    return map;
}

Outcome RunInfo(const std::string& path, Console& con) {
    json doc;
    doc["file"] = Printable(path);
    std::uint32_t loadAddress = 0;
    AppInfoBlock info;
    AppImageKind kind = AppImageKind::Headered;
    std::uint64_t fileSize = 0;

    // Only a ".dwn" extension selects the S-record path; every other name is classified as an
    // image.
    if (HasExtension(path, ".dwn")) {
        // Described as the image the download would convert it into; nothing is written.
        FileError error;
        auto text = ReadWholeFile(path, kMaxDwnFileSize, &error);
        if (!text) {
            // Each failure returns at once, so the report holds only the file name, or also the
            // kind for an image with neither header nor trailer.
            return Finish(doc, RefuseImageFile(con, path, error));
        }
        fileSize = text->size();
        std::vector<std::uint8_t> image;
        std::string message;
        std::string_view chars(reinterpret_cast<const char*>(text->data()), text->size());
        // The converter may fail without a message; then only the code reports the failure.
        ResultCode code = ConvertDwnBytes(chars, image, message);
        if (code != result::Ok) {
            if (!message.empty()) con.err << message << '\n';
            return Finish(doc, code);
        }
        // The converted image is read as headered, and kind keeps its Headered default.
        code = ReadHeaderedAppInfoBytes(image, loadAddress, info);
        if (code != result::Ok) {
            con.err << path << ": the information block does not lie inside the image\n";
            return Finish(doc, code);
        }
    } else {
        // Read once, through the one descriptor that was checked, then judged in memory.
        FileError error;
        auto file = ReadWholeFile(path, kMaxAppImageFileSize, &error);
        if (!file) {
            return Finish(doc, RefuseImageFile(con, path, error));
        }
        fileSize = file->size();
        // Classification looks at the name and the bytes in memory, so the file is not opened
        // again.
        AppClassification c = ClassifyAppImageBytes(path, *file);
        if (c.code != result::Ok) {
            con.err << path << ": not a \".bin\" name, or too short for an application image\n";
            return Finish(doc, c.code);
        }
        kind = c.kind;
        ResultCode code;
        if (kind == AppImageKind::Headered) {
            code = ReadHeaderedAppInfoBytes(*file, loadAddress, info);
        } else if (kind == AppImageKind::Unknown) {
            // The kind is recorded before failing, so the JSON report still says what was found.
            doc["kind"] = AppImageKindName(kind);
            con.err << path << ": no header or trailer\n";
            return Finish(doc, result::FileFormatError);
        } else {
            // Any kind other than Headered and Unknown is read with the trailer reader.
            code = ReadTrailedAppInfoBytes(*file, loadAddress, info);
        }
        if (code != result::Ok) {
            con.err << path << ": the information block does not lie inside the file\n";
            return Finish(doc, code);
        }
    }

    // Every value is formatted once, so the text lines and the JSON keys always agree.
    const std::string kindName = AppImageKindName(kind);
    const std::string name = Printable(info.TrimmedName());
    const std::string appId = Printable(info.AppId());
    const std::string version = Printable(info.Version());
    const std::string provider = Printable(info.Provider());
    const std::string descriptor = Printable(info.Descriptor());
    const std::string loadTime = Printable(FormatLoadTime(info));
    const std::string mainAddr = FormatAddress(info.MainAddress());
    const std::string eventAddr = FormatAddress(info.EventAddress());
    const int appNum = info.AppNumber();

    Field(con, "File:", Printable(path));
    Field(con, "Kind:", kindName);
    Field(con, "Load Address:", Hex8(loadAddress));
    Field(con, "App. Name:", name);
    Field(con, "App. ID:", appId);
    Field(con, "Version:", version);
    Field(con, "Provider:", provider);
    Field(con, "Descriptor:", descriptor);
    Field(con, "Load Time:", loadTime);
    Field(con, "Main Addr:", mainAddr);
    Field(con, "Event Addr:", eventAddr);
    Field(con, "App. Num:", std::to_string(appNum));
    Field(con, "File Size:", Grouped(fileSize));

    doc["kind"] = kindName;
    doc["load_address"] = Hex8(loadAddress);
    doc["app_name"] = name;
    doc["app_id"] = appId;
    doc["version"] = version;
    doc["provider"] = provider;
    doc["descriptor"] = descriptor;
    doc["load_time"] = loadTime;
    doc["main_addr"] = mainAddr;
    doc["event_addr"] = eventAddr;
    doc["app_num"] = appNum;
    doc["file_size"] = fileSize;
    return Finish(doc, result::Ok);
}

Outcome RunConvert(const std::string& dwnPath, Console& con) {
    json doc;
    doc["input"] = Printable(dwnPath);
    std::string binPath;
    std::string message;
    ResultCode code = ConvertDwnToBin(dwnPath, binPath, message);
    // A message from the converter takes precedence; only a bare FileTypeError gets this command's
    // own explanation.
    if (!message.empty()) {
        con.err << message << '\n';
    } else if (code == result::FileTypeError) {
        con.err << dwnPath << ": the name holds no \".dwn\"\n";
    }
    if (code == result::Ok) {
        doc["output"] = Printable(binPath);
        if (!con.json) con.out << Printable(dwnPath) << " -> " << Printable(binPath) << '\n';
    }
    return Finish(doc, code);
}

Outcome RunCompress(const std::string& inPath, const std::string& outPath, bool font,
                    Console& con) {
    json doc;
    doc["input"] = Printable(inPath);
    doc["output"] = Printable(outPath);
    doc["font"] = font;
    std::vector<std::uint8_t> in;
    // The input must be nonempty and within kMaxCompressInputSize; on failure the report already
    // names both paths and the font flag.
    if (ResultCode code = ReadInput(con, inPath, kMaxCompressInputSize, in); code != result::Ok)
        return Finish(doc, code);

    // The whole input is encoded in memory. With font, WrapCompressedFont puts the font library
    // layout around the stream; otherwise the stream is written as it is.
    std::vector<std::uint8_t> stream = LzariEncode(in);
    std::vector<std::uint8_t> out = font ? WrapCompressedFont(stream) : std::move(stream);
    std::string reason;
    // Any reason from WriteFileAtomic follows the path after a colon, and a write failure exits as
    // FileNotFound.
    if (!WriteFileAtomic(outPath, out, &reason)) {
        con.err << WithReason(outPath + " could not be created", reason) << '\n';
        return Finish(doc, result::FileNotFound);
    }
    Field(con, "Input:", Printable(inPath) + " (" + Grouped(in.size()) + " bytes)");
    Field(con, "Output:",
          Printable(outPath) + " (" + Grouped(out.size()) + " bytes" +
              (font ? ", font library layout)" : ")"));
    // The ratio is output size over input size, so a value above 100% means the encoding grew.
    Field(con, "Ratio:", Ratio(in.size(), out.size()));
    doc["input_size"] = in.size();
    doc["output_size"] = out.size();
    return Finish(doc, result::Ok);
}

Outcome RunDecompress(const std::string& inPath, const std::string& outPath, Console& con) {
    json doc;
    doc["input"] = Printable(inPath);
    doc["output"] = Printable(outPath);
    std::vector<std::uint8_t> in;
    if (ResultCode code = ReadInput(con, inPath, kMaxDecompressInputSize, in); code != result::Ok)
        return Finish(doc, code);

    // The stream starts as the whole input and narrows to the inner stream when the font wrapper
    // is found.
    std::span<const std::uint8_t> stream(in);
    // A file counts as wrapped only when it begins with the full kCompressedFontMagic; a file
    // shorter than the magic is treated as plain.
    const bool wrapped =
        in.size() >= std::strlen(kCompressedFontMagic) &&
        std::memcmp(in.data(), kCompressedFontMagic, std::strlen(kCompressedFontMagic)) == 0;
    doc["font"] = wrapped;
    if (wrapped) {
        auto inner = UnwrapCompressedFont(in);
        // A wrapper whose header claims more data than follows is refused before any decoding.
        if (!inner) {
            con.err << inPath << ": the font library header announces more than the file holds\n";
            return Finish(doc, result::FileFormatError);
        }
        stream = *inner;
    }
    // A stream the decoder refuses is a format error, and nothing is written.
    auto out = LzariDecode(stream);
    if (!out) {
        con.err << inPath << ": the compressed stream was refused\n";
        return Finish(doc, result::FileFormatError);
    }
    std::string reason;
    // The output is written only after decoding has succeeded completely.
    if (!WriteFileAtomic(outPath, *out, &reason)) {
        con.err << WithReason(outPath + " could not be created", reason) << '\n';
        return Finish(doc, result::FileNotFound);
    }
    Field(con, "Input:",
          Printable(inPath) + " (" + Grouped(in.size()) + " bytes" +
              (wrapped ? ", font library layout)" : ")"));
    Field(con, "Output:", Printable(outPath) + " (" + Grouped(out->size()) + " bytes)");
    doc["input_size"] = in.size();
    doc["output_size"] = out->size();
    return Finish(doc, result::Ok);
}

Outcome RunKeyfileCreate(const std::string& outPath, const std::vector<std::string>& keySpecs,
                         Console& con) {
    if (keySpecs.empty()) return Usage(con, "keyfile create: at least one --key INDEX=HEX16");
    // A map keeps the keys ordered by index, so the written file and the listed indexes come out
    // ascending in whatever order --key was given.
    std::map<int, KeyRecord> keys;
    for (const std::string& text : keySpecs) {
        auto parsed = ParseKeySpec(text);
        if (!parsed) {
            return Usage(con, "--key " + Printable(text) +
                                  ": expected INDEX=HEX16, an index from 1 to 100 and exactly "
                                  "16 hexadecimal digits");
        }
        // A second value for an index would silently replace the first: refuse it.
        if (keys.count(parsed->index) != 0) {
            return Usage(con, "--key: index " + std::to_string(parsed->index) + " given twice");
        }
        // Each record is built from the parsed key and its index.
        keys.emplace(parsed->index, KeyRecord::Make(parsed->key, parsed->index));
    }

    json doc;
    doc["path"] = Printable(outPath);
    std::string message;
    // OUT is written with just the keys given; whatever it held before is never read.
    if (!WriteKeyFile(outPath, keys, message)) {
        con.err << (message.empty() ? std::string(kKeyFileErrorText) : message) << '\n';
        return Finish(doc, result::FileNotFound, std::string(kKeyFileErrorText));
    }
    std::vector<int> indexes;
    for (const auto& [index, record] : keys)
        indexes.push_back(index);
    if (!con.json) {
        std::string summary = KeyInfoSummary(indexes);
        con.out << summary;
        if (summary.empty() || summary.back() != '\n') con.out << '\n';
    }
    doc["total"] = indexes.size();
    doc["indexes"] = indexes;
    return Finish(doc, result::Ok);
}

Outcome RunKeyfileList(const std::string& path, Console& con) {
    json doc;
    doc["path"] = Printable(path);
    // The generator's limit: a longer file is refused unread.
    FileError error;
    auto bytes = ReadWholeFile(path, kKeyFileMaxEditBytes, &error);
    if (!bytes) {
        // The reason comes first, then the generic key file text, which is also the final line.
        con.err << DescribeFileError(path, error) << '\n' << kKeyFileErrorText << '\n';
        return Finish(
            doc,
            error.refusal == FileRefusal::TooLarge ? result::FileFormatError : result::FileNotFound,
            std::string(kKeyFileErrorText));
    }
    KeyFileContents contents;
    std::string message;
    // A file the editing parser refuses reports the parser's message, or the generic key file text
    // when the message is empty.
    if (!ParseKeyFileForEditing(*bytes, contents, message)) {
        con.err << (message.empty() ? std::string(kKeyFileErrorText) : message) << '\n';
        return Finish(doc, result::FileFormatError, std::string(kKeyFileErrorText));
    }
    if (!contents.hasMagic) {
        con.err << path << ": not a key file\n";
        return Finish(doc, result::FileFormatError);
    }
    // More records than kKeyMaxIndex only earns a warning; listing goes on with the indexes the
    // parser returned.
    if (contents.recordCount > static_cast<std::size_t>(kKeyMaxIndex)) {
        con.err << path << " holds " << contents.recordCount << " records; those past index "
                << kKeyMaxIndex << " are not listed\n";
    }

    std::vector<int> indexes;
    for (const auto& [index, record] : contents.keys) {
        if (record.Used()) indexes.push_back(index);
    }
    std::vector<KeyRecord> records;
    // The download check runs on the same bytes, so both verdicts judge identical content.
    const ResultCode check = ParseKeyFileForDownload(*bytes, records);

    if (!con.json) {
        std::string summary = KeyInfoSummary(indexes);
        con.out << summary;
        if (summary.empty() || summary.back() != '\n') con.out << '\n';
        con.out << "Next Index: " << contents.nextIndex << '\n';
        con.out << "Download check: " << (check == result::Ok ? "accepted" : "refused") << '\n';
    }
    doc["total"] = indexes.size();
    doc["indexes"] = indexes;
    doc["records"] = contents.recordCount;
    doc["next_index"] = contents.nextIndex;
    doc["download_result"] = check;
    doc["download_accepted"] = check == result::Ok;
    // The exit code is the download verdict, not the editing parse.
    return Finish(doc, check);
}

namespace {

// Settings labels are longer than the information dialog's.
constexpr std::size_t kSettingsColumn = 20;

// The settings record shown field by field, each value as stored, with what it stands for.
class SettingsPrinter {
  public:
    // Holds references only, so the console, document and record must outlive the printer, as the
    // locals of RunSettingsShow do.
    SettingsPrinter(Console& con, json& doc, const SettingsRecord& rec)
        : con_(con), doc_(doc), rec_(rec) {}

    void Text(const char* name, std::size_t offset, std::size_t width) {
        // The fixed-width field is escaped, then printed and stored under its name in the
        // document.
        std::string value = Printable(rec_.Text(offset, width));
        Field(con_, std::string(name) + ":", value, kSettingsColumn);
        doc_[name] = value;
    }

    void Flag(const char* name, std::size_t offset) {
        std::uint8_t v = rec_.Byte(offset);
        // Values above 1 are flagged in the text only; the JSON key keeps the raw byte.
        Field(con_, std::string(name) + ":", std::to_string(v) + (v > 1 ? " (out of range)" : ""),
              kSettingsColumn);
        doc_[name] = v;
    }

    // A byte with a name for each value in range; others shown as stored.
    // Returns whether the stored value is in range.
    bool Choice(const char* name, std::size_t offset, const std::vector<std::string>& names,
                const char* jsonNameKey) {
        std::uint8_t v = rec_.Byte(offset);
        // names[v] is read only when v is in range: a UseUsb byte of 2 against two names prints "2
        // (out of range)".
        bool inRange = v < names.size();
        Field(con_, std::string(name) + ":",
              std::to_string(v) + (inRange ? " (" + names[v] + ")" : " (out of range)"),
              kSettingsColumn);
        doc_[name] = v;
        // A null name in JSON marks a stored value that is out of range.
        doc_[jsonNameKey] = inRange ? json(names[v]) : json(nullptr);
        return inRange;
    }

  private:
    Console& con_;
    json& doc_;
    const SettingsRecord& rec_;
};

}  // namespace

Outcome RunSettingsShow(const std::string& path, Console& con) {
    namespace off = settings_offset;
    json doc;
    doc["file"] = Printable(path);
    SettingsRecord rec;  // all zero: a short file leaves the rest as the program starts with
    // Only the record is read: a longer file's extra bytes are ignored anyway.
    InputFile file(path, kAnyFileSize);
    // ReadHead returns at most kSettingsSize bytes, fewer for a shorter file, and nothing when the
    // file cannot be read.
    auto bytes = file.ReadHead(kSettingsSize);
    if (!bytes) {
        // Any read failure shows the defaults instead of zeros.
        rec = SettingsRecord::Defaults();
        std::error_code ec;
        // exists separates a missing file from one that is present but unreadable; an error from
        // exists itself counts as missing.
        if (!std::filesystem::exists(path, ec)) {
            con.err << path << " does not exist; showing the defaults a new file would hold\n";
        } else {
            con.err << DescribeFileError(path, file.error()) << "; showing the defaults\n";
        }
        doc["defaults"] = true;
        doc["short"] = false;
    } else {
        LoadSettingsBytes(*bytes, rec);
        // A short read keeps what LoadSettingsBytes filled in and leaves the remaining fields at
        // zero.
        if (bytes->size() < kSettingsSize) {
            con.err << path << " holds " << bytes->size() << " of " << kSettingsSize
                    << " bytes; the fields it lacks show as zero\n";
        } else if (file.size() > kSettingsSize) {
            con.err << path << " is longer than " << kSettingsSize
                    << " bytes; the extra bytes are ignored\n";
        }
        doc["defaults"] = false;
        doc["short"] = bytes->size() < kSettingsSize;
    }

    Field(con, "File:", Printable(path), kSettingsColumn);
    SettingsPrinter p(con, doc, rec);
    // Fields are printed in record order, and each Choice list names stored values 0, 1 and so on:
    // a LastTab byte of 2 shows "2 (System Init)".
    p.Choice("LastTab", off::LastTab,
             {"Application", "Driver", "System Init", "Setting", "Edit Files"}, "LastTabName");
    p.Choice("PosModel", off::PosModel, {"Q14-S1", "Q23", "Q23-A", "Q35/Q28/Q46"}, "PosModelName");
    p.Text("BiosFile", off::BiosFile, kPathFieldSize);
    p.Flag("BiosEnabled", off::BiosEnabled);
    p.Text("MonitorFile", off::MonitorFile, kPathFieldSize);
    p.Flag("MonitorEnabled", off::MonitorEnabled);
    json appFiles = json::array();
    for (std::size_t i = 0; i < kAppFileCount; ++i) {
        std::string value = Printable(rec.AppFile(i));
        Field(con, "AppFiles[" + std::to_string(i) + "]:", value, kSettingsColumn);
        appFiles.push_back(value);
    }
    doc["AppFiles"] = appFiles;
    p.Flag("AppEnabled", off::AppEnabled);
    p.Text("FontFile", off::FontFile, kPathFieldSize);
    p.Flag("FontEnabled", off::FontEnabled);
    p.Text("KeyFileList", off::KeyFileList, kListFieldSize);
    p.Flag("KeyEnabled", off::KeyEnabled);
    p.Text("ParamFileList", off::ParamFileList, kListFieldSize);
    p.Flag("ParamEnabled", off::ParamEnabled);
    p.Text("DriverFile", off::DriverFile, kPathFieldSize);
    p.Flag("DriverEnabled", off::DriverEnabled);
    p.Text("DriverFontFile", off::DriverFontFile, kPathFieldSize);
    p.Flag("DriverFontEnabled", off::DriverFontEnabled);
    // Each serial text field runs from its offset up to the next field's offset, so its width
    // follows the layout constants.
    p.Text("SerialPart1", off::SerialPart1, off::SerialEnabled - off::SerialPart1);
    p.Flag("SerialEnabled", off::SerialEnabled);
    p.Text("SerialPart2", off::SerialPart2, off::UseUsb - off::SerialPart2);
    p.Choice("UseUsb", off::UseUsb, {"serial port", "USB"}, "UseUsbName");
    std::vector<std::string> ports;
    // PortIndex 0 names COM1, and 31 names COM32.
    for (int i = 1; i <= 32; ++i)
        ports.push_back("COM" + std::to_string(i));
    p.Choice("PortIndex", off::PortIndex, ports, "PortName");
    std::vector<std::string> rates;
    for (std::uint32_t rate : kBaudRates)
        rates.push_back(std::to_string(rate) + " baud");
    // When the index is in range, the JSON BaudRate is replaced by the numeric rate from
    // kBaudRates instead of the "... baud" label.
    if (p.Choice("BaudIndex", off::BaudIndex, rates, "BaudRate"))
        doc["BaudRate"] = kBaudRates[rec.Byte(off::BaudIndex)];
    // Shown as the number BlockDivisor returns, with no range check here.
    Field(con, "BlockDivisor:", std::to_string(rec.BlockDivisor()), kSettingsColumn);
    doc["BlockDivisor"] = rec.BlockDivisor();
    p.Flag("DeleteParamFiles", off::DeleteParamFiles);
    p.Flag("KbdSelected", off::KbdSelected);
    p.Text("KbdPath", off::KbdPath, kPathFieldSize);
    // The command succeeds whatever it read, even when it fell back to the defaults.
    return Finish(doc, result::Ok);
}

}  // namespace dorvanes::cli
