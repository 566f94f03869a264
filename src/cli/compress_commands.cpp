/*
 * Implements compress and decompress as two matching pipelines that read a bounded input file,
 * transform it, write the result atomically and report the sizes. RunCompress encodes the input
 * with LZARI and can wrap the stream in the font library layout. RunDecompress recognises that
 * layout by its leading magic, unwraps it, and then decodes. Both start the JSON report before any
 * step can fail and return through Finish, so the result code picks the closing line.
 * AddCompressCommands binds both subcommands to one held Files value, which the handlers read
 * after parsing.
 */
#include "cli/compress_commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <vector>

#include "formats/file_io.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

std::string WithReason(const std::string& text, const std::string& reason) {
    // An empty reason leaves the text as it is, rather than ending it in ": ".
    return reason.empty() ? text : text + ": " + reason;
}

// Reads a whole input file of at most maxSize bytes; 2 with the reason on stderr when it cannot
// be read, is not a regular file, is larger or is empty, as an unopenable or empty PC file is
// everywhere else.
ResultCode ReadInput(Console& con, const std::string& path, std::uint64_t maxSize,
                     std::vector<std::uint8_t>& bytes) {
    FileError error;
    // maxSize bounds the read; an oversized or unreadable file fails here, with its reason in
    // `error`.
    auto data = ReadWholeFile(path, maxSize, &error);
    if (!data) {
        con.err << DescribeFileError(path, error) << '\n';
        // Every read failure maps to FileNotFound, the same code an empty file gets below.
        return result::FileNotFound;
    }
    if (data->empty()) {
        con.err << path << " is empty\n";
        return result::FileNotFound;
    }
    bytes = std::move(*data);
    return result::Ok;
}

std::string Ratio(std::size_t from, std::size_t to) {
    char text[32];
    // Gives the output size as a percentage of the input: 1000 bytes in and 420 out show "42.0%".
    // A zero input shows 0.0% instead of dividing by zero.
    std::snprintf(text, sizeof text, "%.1f%%",
                  from == 0 ? 0.0 : 100.0 * static_cast<double>(to) / static_cast<double>(from));
    return text;
}

}  // namespace

Outcome RunCompress(const std::string& inPath, const std::string& outPath, bool font,
                    Console& con) {
    json doc;
    // The paths go into the report first, so every early return still names them.
    doc["input"] = Printable(inPath);
    doc["output"] = Printable(outPath);
    doc["font"] = font;
    std::vector<std::uint8_t> in;
    if (ResultCode code = ReadInput(con, inPath, kMaxCompressInputSize, in); code != result::Ok)
        return Finish(doc, code);

    std::vector<std::uint8_t> stream = LzariEncode(in);
    // In the plain case the encoded stream is moved into `out` rather than copied.
    std::vector<std::uint8_t> out = font ? WrapCompressedFont(stream) : std::move(stream);
    std::string reason;
    // Written only after encoding; on failure the error goes to stderr and no report lines are
    // printed.
    if (!WriteFileAtomic(outPath, out, &reason)) {
        con.err << WithReason(outPath + " could not be created", reason) << '\n';
        return Finish(doc, result::FileNotFound);
    }
    Field(con, "Input:", Printable(inPath) + " (" + Grouped(in.size()) + " bytes)");
    Field(con, "Output:",
          Printable(outPath) + " (" + Grouped(out.size()) + " bytes" +
              (font ? ", font library layout)" : ")"));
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

    std::span<const std::uint8_t> stream(in);
    // A file counts as wrapped only if it is at least as long as the magic and begins with it;
    // anything else is decoded as a bare stream.
    const bool wrapped =
        in.size() >= std::strlen(kCompressedFontMagic) &&
        std::memcmp(in.data(), kCompressedFontMagic, std::strlen(kCompressedFontMagic)) == 0;
    doc["font"] = wrapped;
    if (wrapped) {
        // Unwrapping fails when the header announces more bytes than the file holds.
        auto inner = UnwrapCompressedFont(in);
        if (!inner) {
            con.err << inPath << ": the font library header announces more than the file holds\n";
            return Finish(doc, result::FileFormatError);
        }
        stream = *inner;
    }
    // A stream the decoder refuses is reported as a format error, not a file error.
    auto out = LzariDecode(stream);
    if (!out) {
        con.err << inPath << ": the compressed stream was refused\n";
        return Finish(doc, result::FileFormatError);
    }
    std::string reason;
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

void AddCompressCommands(CommandRegistry& commands) {
    CLI::App& app = commands.App();
    struct Files {
        std::string in;
        std::string out;
        bool font = false;
    };
    // Both subcommands read into this one held value; the registry keeps it alive past parsing,
    // which the lambdas' capture by reference relies on.
    auto& files = commands.Hold<Files>();

    auto* compress = app.add_subcommand("compress", "Compress a file as the terminal decodes it");
    compress->add_flag("--font", files.font, "Write the compressed font library layout");
    compress->add_option("IN", files.in, "File to compress")->required();
    compress->add_option("OUT", files.out, "Compressed file")->required();
    commands.Add(compress, [&files](const GlobalOptions&, Console& con) {
        return RunCompress(files.in, files.out, files.font, con);
    });

    auto* decompress =
        app.add_subcommand("decompress", "Decompress a compressed file or compressed font library");
    decompress->add_option("IN", files.in, "Compressed file")->required();
    decompress->add_option("OUT", files.out, "Decompressed file")->required();
    commands.Add(decompress, [&files](const GlobalOptions&, Console& con) {
        return RunDecompress(files.in, files.out, con);
    });
}

}  // namespace dorvanes::cli
