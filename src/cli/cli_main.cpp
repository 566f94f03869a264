// dorvanes-cli: parses the command line and hands the command it names to its handler; the exit
// status is the command's result code.
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/app_commands.h"
#include "cli/base_commands.h"
#include "cli/command_outcome.h"
#include "cli/command_registry.h"
#include "cli/compress_commands.h"
#include "cli/convert_command.h"
#include "cli/info_command.h"
#include "cli/keyfile_commands.h"
#include "cli/link_commands.h"
#include "cli/param_commands.h"
#include "cli/settings_command.h"
#include "cli/system_commands.h"

int main(int argc, char** argv) {
    using namespace dorvanes::cli;

    CLI::App app{
        "Dorvanes: downloads applications, fonts, parameters, keys, drivers, BIOS and monitor "
        "images to EFT POS terminals, and inspects the files involved."};
    app.footer(
        "Exit status: the command's result code (0 is \"Download Ok !\"); 64 for a usage "
        "error.\nThe last line on stdout is the result message (with --json, the document's "
        "\"message\").");
    // Global options are also accepted after the command.
    app.fallthrough();
    app.require_subcommand(1);

    GlobalOptions g;
    AddGlobalOptions(app, g);
    CommandRegistry commands(app);
    // In the order --help lists them.
    for (auto add :
         {AddInfoCommand, AddConvertCommand, AddCompressCommands, AddKeyfileCommands,
          AddParamCommands, AddAppCommands, AddSystemCommands, AddPortsCommand, AddSettingsCommand})
        add(commands);
    AddBaseCommands(commands);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A mistyped command otherwise reads only as "A subcommand is required".
        auto rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty())
            std::cerr << "Unknown command: " << rest.front() << '\n';
        std::cerr << e.what() << "\nRun with --help for more information.\n";
        return kUsageExit;
    }

    Console con{std::cout, std::cerr, g.json};
    Outcome outcome = commands.Run(g, con);
    const int exitCode = outcome.exitCode;
    WriteOutcome(con, std::move(outcome));
    return exitCode;
}
