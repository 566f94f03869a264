// dorvanes-cli: parses the command line and hands each command to the core through
// the command functions; the exit status is the command's result code.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app_commands.h"
#include "cli/link_commands.h"
#include "cli/offline_commands.h"
#include "cli/system_commands.h"
#include "formats/settings.h"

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
    app.add_option("--port", g.port, "Serial port: COMn or a device path");
    std::vector<std::uint32_t> rates(dorvanes::kBaudRates.begin(), dorvanes::kBaudRates.end());
    app.add_option("--baud", g.baud, "Baud rate")->check(CLI::IsMember(rates));
    app.add_flag("--usb", g.usb,
                 "Use the terminal's USB link instead of a serial port. Not built yet: an app "
                 "command with --usb (or with UseUsb in the settings file and no --port) stops "
                 "at once with \"ERROR: Can't open USB device\" on stderr and exit status 25, "
                 "sending nothing; other commands ignore it. A USB-serial adapter is a serial "
                 "port: use --port");
    app.add_option("--port-map", g.portMaps, "Map a port name to a device: COMn=PATH (repeatable)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return ParsePortMapping(text) ? std::string()
                                              : "expected COMn=PATH with n from 1 to 32";
            },
            "COMn=PATH"));
    app.add_option("--settings", g.settings, "Settings file (read only)")->capture_default_str();
    app.add_option("--trace", g.trace, "Write the bytes exchanged with the terminal to FILE");
    app.add_flag("--json", g.json,
                 "Machine-readable output: stdout is exactly one JSON document (one line) "
                 "holding the command's report, \"result\" (the exit status) and \"message\" "
                 "(the last line otherwise printed); status texts stay on stderr, and a usage "
                 "error (64) prints nothing on stdout");

    std::string path;
    std::string outPath;
    bool font = false;
    std::vector<std::string> keySpecs;

    auto* info = app.add_subcommand(
        "info", "Show the application information of a \".bin\" image or a \".dwn\" file");
    info->add_option("FILE", path, "Application image")->required();

    auto* convert = app.add_subcommand(
        "convert", "Convert a \".dwn\" S-record file into the \".bin\" beside it");
    convert->add_option("FILE", path, "The \".dwn\" file")->required();

    auto* compress = app.add_subcommand("compress", "Compress a file as the terminal decodes it");
    compress->add_flag("--font", font, "Write the compressed font library layout");
    compress->add_option("IN", path, "File to compress")->required();
    compress->add_option("OUT", outPath, "Compressed file")->required();

    auto* decompress =
        app.add_subcommand("decompress", "Decompress a compressed file or compressed font library");
    decompress->add_option("IN", path, "Compressed file")->required();
    decompress->add_option("OUT", outPath, "Decompressed file")->required();

    auto* keyfile = app.add_subcommand("keyfile", "Create or inspect key files");
    keyfile->require_subcommand(1);
    auto* keyCreate = keyfile->add_subcommand("create", "Write a key file");
    keyCreate->add_option("OUT", outPath, "Key file to write")->required();
    keyCreate
        ->add_option("--key", keySpecs,
                     "INDEX=HEX16: a key index from 1 to 100 and its 16 hexadecimal digits "
                     "(repeatable)")
        ->required();
    auto* keyList = keyfile->add_subcommand(
        "list", "List the key indexes of a key file and check it as the key download would");
    keyList->add_option("FILE", path, "Key file")->required();
    keyList->footer(
        "Exit status: 0 when the key download would accept the file; 24 when it would refuse "
        "it or it is not a key file; 2 when it cannot be opened.");

    std::string target;
    auto* appCommand =
        app.add_subcommand("app", "List, delete or download the applications on the terminal");
    appCommand->require_subcommand(1);
    auto* appList = appCommand->add_subcommand(
        "list", "List the terminal's applications: position, slot and name");
    auto* appDelete = appCommand->add_subcommand(
        "delete", "Delete an application with its parameter files (listing the terminal first)");
    appDelete->add_option("POSITION|NAME", target, "Its position in the list (from 1) or its name")
        ->required();
    auto* appRepair = appCommand->add_subcommand(
        "repair",
        "Rebuild a damaged application table (\"SysPara\") from the programs on the terminal, "
        "keeping the installed applications; a table that is not damaged is left as it is");
    appRepair->footer(
        "Exit status: the job's result code. A damaged table makes every other app command end "
        "with 24 and \"POS application table is damaged!\".");

    AppDownloadOptions download;
    auto* appDownload = appCommand->add_subcommand(
        "download",
        "Download to the terminal in one session: rebuild, program, font, serial numbers, "
        "parameter files, key files (in that order)");
    appDownload->add_option("--app", download.app,
                            "Application program (.bin, .dwn) or configuration list (.txt)");
    appDownload->add_option("--font", download.font, "Font library");
    appDownload->add_option("--param", download.params, "Parameter file (repeatable, at most 4)");
    appDownload->add_option("--key", download.keys, "Key file (repeatable, at most 4)");
    appDownload->add_option("--serial", download.serial, "The two serial number texts")
        ->expected(2)
        ->type_name("PART1 PART2");
    appDownload->add_flag("--rebuild", download.rebuild,
                          "Rebuild the terminal's file system first");
    appDownload->add_flag("--delete-files", download.deleteFiles,
                          "Delete a replaced application's parameter files");
    appDownload->add_option("--owner", download.owner,
                            "The parameter files' application when the program does not tell: "
                            "its position (from 1) or name");
    appDownload->add_option("--password-file", download.passwordFile,
                            "Read the super password for key files from the first line of FILE "
                            "(otherwise it is asked for without echo)");
    appDownload->footer(
        "Exit status: the job's result code; 28 when the parameter files' application or the "
        "super password was not given, or on Ctrl-C.");

    // The model names the Driver and System Init tabs offer; the Q35 family by any member.
    const auto modelName = CLI::Validator(
        [](std::string& text) -> std::string {
            return ParsePosModel(text) ? std::string() : "expected Q14-S1, Q23, Q23-A or Q35";
        },
        "Q14-S1|Q23|Q23-A|Q35");
    std::string model;

    DriverOptions driver;
    auto* driverCommand = app.add_subcommand(
        "driver",
        "Download a driver (and, for the Q14-S1, a font library) as the Driver tab does: the "
        "Q14-S1 through its resident loader at 115200 baud, the Q23 into flash through its "
        "monitor at --baud; the other models are not served (12, nothing sent)");
    driverCommand->add_option("--model", model, "Terminal model")->required()->check(modelName);
    driverCommand->add_option("--driver", driver.driver, "Driver image (.bin)");
    driverCommand->add_option("--font", driver.font, "Font library (Q14-S1 only)");
    driverCommand->footer(
        "Exit status: the job's result code; 32 when nothing the model takes was given (nothing "
        "is sent), 12 for a model this job does not serve, 28 on Ctrl-C.");

    SystemInitOptions init;
    auto* sysinitCommand = app.add_subcommand(
        "sysinit",
        "Write the terminal's system software as the System Init tab does: for the Q14-S1 and "
        "the Q23 a BIOS (.dwn, converted beside it) through the boot ROM and the monitor after "
        "it, or a monitor alone through the resident BIOS (the Q14-S1 asks for its POWER-UP key "
        "on stderr); the Q23-A's system image (--monitor) through its resident loader; the Q35 "
        "family's boot image and monitor through theirs");
    sysinitCommand->add_option("--model", model, "Terminal model")->required()->check(modelName);
    sysinitCommand->add_option("--bios", init.bios,
                               "BIOS (boot) image: a .dwn for the Q14-S1 and Q23, a .bin for the "
                               "Q35 family");
    sysinitCommand->add_option("--monitor", init.monitor,
                               "Monitor image: a .dwn or a headered .bin for the Q14-S1 and Q23; "
                               "for the Q23-A the system image (.bin)");
    sysinitCommand->footer(
        "Exit status: the job's result code; 32 when nothing was given (or, for the Q23-A, no "
        "--monitor), 2 for a missing file, 28 on Ctrl-C. For the Q14-S1 and Q23 both files are "
        "checked before the terminal is touched: 33 for a BIOS that is no complete .dwn (a .bin "
        "included) or a cut-short .dwn monitor, 24 for a .bin monitor without its header; "
        "nothing is sent for these.");

    auto* ports = app.add_subcommand(
        "ports", "List the port names COM1 ... COM32 with the devices behind them");

    auto* settings = app.add_subcommand("settings", "Inspect the settings file");
    settings->require_subcommand(1);
    auto* settingsShow = settings->add_subcommand("show", "Show every field of the settings file");
    settingsShow->add_option("FILE", path, "Settings file (default: --settings)");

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
    Outcome outcome{kUsageExit, std::nullopt};
    if (info->parsed()) {
        outcome = RunInfo(path, con);
    } else if (convert->parsed()) {
        outcome = RunConvert(path, con);
    } else if (compress->parsed()) {
        outcome = RunCompress(path, outPath, font, con);
    } else if (decompress->parsed()) {
        outcome = RunDecompress(path, outPath, con);
    } else if (keyCreate->parsed()) {
        outcome = RunKeyfileCreate(outPath, keySpecs, con);
    } else if (keyList->parsed()) {
        outcome = RunKeyfileList(path, con);
    } else if (settingsShow->parsed()) {
        outcome = RunSettingsShow(path.empty() ? g.settings : path, con);
    } else if (appList->parsed()) {
        outcome = RunAppList(g, con);
    } else if (appRepair->parsed()) {
        outcome = RunAppRepair(g, con);
    } else if (appDelete->parsed()) {
        outcome = RunAppDelete(g, target, con);
    } else if (appDownload->parsed()) {
        outcome = RunAppDownload(g, download, con);
    } else if (driverCommand->parsed()) {
        driver.model = ParsePosModel(model).value_or(dorvanes::PosModel::Q14S1);
        outcome = RunDriver(g, driver, con);
    } else if (sysinitCommand->parsed()) {
        init.model = ParsePosModel(model).value_or(dorvanes::PosModel::Q14S1);
        outcome = RunSystemInit(g, init, con);
    } else if (ports->parsed()) {
        if (auto setup = MakeLinkSetup(g, con)) outcome = RunPorts(*setup, g.portMaps, con);
    }
    const int exitCode = outcome.exitCode;
    WriteOutcome(con, std::move(outcome));
    return exitCode;
}
