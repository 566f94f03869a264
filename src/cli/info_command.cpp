/*
 * Reports the application information of an image. RunInfo picks ReadDwnInfo for a ".dwn" name and
 * ReadBinInfo otherwise. Each fills an ImageInfo, or returns a failure code with the reason
 * already on stderr. On success every field is formatted once into a string, printed as an aligned
 * line by Field in text mode, and stored under a matching key in the JSON document that Finish
 * closes. AddInfoCommand binds the FILE argument to a string held by the registry for the handler
 * to read.
 */
#include "cli/info_command.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>
#include <vector>

#include "formats/app_image.h"
#include "formats/file_io.h"
#include "formats/srecord.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// Eight zero-padded upper-case hex digits: 0x1A2B becomes "00001A2B". The nine-byte buffer holds
// the eight digits and the terminating NUL.
std::string Hex8(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// An image or ".dwn" file refused unread, with the reason on stderr: 33 when it is too large for
// the download, as the download itself says; 2 when it cannot be opened or is not a file.
ResultCode RefuseImageFile(Console& con, const std::string& path, const FileError& error) {
    con.err << DescribeFileError(path, error) << '\n';
    return error.refusal == FileRefusal::TooLarge ? result::FileTypeError : result::FileNotFound;
}

// What `info` reports of an image besides its name.
struct ImageInfo {
    std::uint32_t loadAddress = 0;
    AppInfoBlock info;
    // Stays Headered for a ".dwn" file, because ReadDwnInfo reads the converted image as headered
    // and never sets the kind.
    AppImageKind kind = AppImageKind::Headered;
    // The bytes read from disk; for a ".dwn" file this is the size of its text, not of the image
    // it converts into.
    std::uint64_t fileSize = 0;
};

// Described as the image the download would convert it into; nothing is written.
ResultCode ReadDwnInfo(const std::string& path, Console& con, ImageInfo& image) {
    FileError error;
    // The kMaxDwnFileSize limit makes an oversized file fail here, before any conversion, and
    // RefuseImageFile turns that into a FileTypeError.
    auto text = ReadWholeFile(path, kMaxDwnFileSize, &error);
    if (!text) {
        return RefuseImageFile(con, path, error);
    }
    image.fileSize = text->size();
    std::vector<std::uint8_t> bytes;
    std::string message;
    // The file bytes are viewed as characters without copying, because the S-record converter
    // takes text.
    std::string_view chars(reinterpret_cast<const char*>(text->data()), text->size());
    ResultCode code = ConvertDwnBytes(chars, bytes, message);
    if (code != result::Ok) {
        // The converter may fail without a message; then only the returned code reports the
        // failure.
        if (!message.empty()) con.err << message << '\n';
        return code;
    }
    code = ReadHeaderedAppInfoBytes(bytes, image.loadAddress, image.info);
    if (code != result::Ok) {
        con.err << path << ": the information block does not lie inside the image\n";
    }
    return code;
}

// Read once, through the one descriptor that was checked, then judged in memory.
ResultCode ReadBinInfo(const std::string& path, Console& con, json& doc, ImageInfo& image) {
    FileError error;
    auto file = ReadWholeFile(path, kMaxAppImageFileSize, &error);
    if (!file) {
        return RefuseImageFile(con, path, error);
    }
    image.fileSize = file->size();
    // Classification works on the name and the bytes already in memory, so the file is not opened
    // a second time.
    AppClassification c = ClassifyAppImageBytes(path, *file);
    if (c.code != result::Ok) {
        con.err << path << ": not a \".bin\" name, or too short for an application image\n";
        return c.code;
    }
    image.kind = c.kind;
    ResultCode code;
    if (image.kind == AppImageKind::Headered) {
        code = ReadHeaderedAppInfoBytes(*file, image.loadAddress, image.info);
    } else if (image.kind == AppImageKind::Unknown) {
        // The kind is recorded before failing, so a JSON report still says what was found.
        doc["kind"] = AppImageKindName(image.kind);
        con.err << path << ": no header or trailer\n";
        return result::FileFormatError;
    } else {
        // Any kind other than Headered and Unknown is read with the trailer reader.
        code = ReadTrailedAppInfoBytes(*file, image.loadAddress, image.info);
    }
    if (code != result::Ok) {
        con.err << path << ": the information block does not lie inside the file\n";
    }
    return code;
}

}  // namespace

Outcome RunInfo(const std::string& path, Console& con) {
    json doc;
    doc["file"] = Printable(path);
    ImageInfo image;
    // Only a ".dwn" extension selects the S-record path. Every other name goes to ReadBinInfo,
    // whose classification refuses names that are not ".bin".
    const ResultCode code = HasExtension(path, ".dwn") ? ReadDwnInfo(path, con, image)
                                                       : ReadBinInfo(path, con, doc, image);
    // On failure the report carries only the file name, plus the kind when ReadBinInfo recorded
    // one.
    if (code != result::Ok) return Finish(doc, code);
    const std::uint32_t loadAddress = image.loadAddress;
    const AppInfoBlock& info = image.info;
    const std::uint64_t fileSize = image.fileSize;

    // Each value is formatted once, so the text lines and the JSON keys always show the same
    // strings. Printable escapes any byte outside printable ASCII.
    const std::string kindName = AppImageKindName(image.kind);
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
    // The application number is text here but stays a number in the JSON document, as does the
    // file size, which is grouped only for text.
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

void AddInfoCommand(CommandRegistry& commands) {
    // The path is held by the registry, not on this function's stack, because the handler reads it
    // after this function has returned and CLI11 has parsed the command line.
    auto& path = commands.Hold<std::string>();
    auto* info = commands.App().add_subcommand(
        "info", "Show the application information of a \".bin\" image or a \".dwn\" file");
    info->add_option("FILE", path, "Application image")->required();
    commands.Add(info, [&path](const GlobalOptions&, Console& con) { return RunInfo(path, con); });
}

}  // namespace dorvanes::cli
