/*
 * Runs the `convert` subcommand. ConvertDwnToBin writes the ".bin" beside the given ".dwn" and
 * reports the path it chose. RunConvert puts any reason on stderr and records both paths in the
 * JSON report. AddConvertCommand binds the FILE argument to a registry-held string, and the
 * handler reads that string when the command runs.
 */
#include "cli/convert_command.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <ostream>

#include "formats/srecord.h"

namespace dorvanes::cli {

Outcome RunConvert(const std::string& dwnPath, Console& con) {
    nlohmann::json doc;
    doc["input"] = Printable(dwnPath);
    std::string binPath;
    std::string message;
    ResultCode code = ConvertDwnToBin(dwnPath, binPath, message);
    // A message from the converter takes precedence; only a bare FileTypeError with no message
    // gets this command's own explanation.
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

void AddConvertCommand(CommandRegistry& commands) {
    auto& path = commands.Hold<std::string>();
    auto* convert = commands.App().add_subcommand(
        "convert", "Convert a \".dwn\" S-record file into the \".bin\" beside it");
    convert->add_option("FILE", path, "The \".dwn\" file")->required();
    commands.Add(convert,
                 [&path](const GlobalOptions&, Console& con) { return RunConvert(path, con); });
}

}  // namespace dorvanes::cli
