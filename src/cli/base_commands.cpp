/*
 * Implements `base read` and `base write` for the base station. For a write, the command-line
 * texts are first turned into a BaseChoice as the dialog would build it, and options whose control
 * is disabled are refused. Both commands then run one request on a fresh BaseStation driven by a
 * console host. The station's read callback captures the choice it reports, which is printed as
 * text fields and stored in the JSON document after the request ends. The name lists here yield
 * indices into the dialog's tables, so their order must match those tables.
 */
#include "cli/base_commands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "cli/console_host.h"
#include "cli/console_jobs.h"
#include "cli/link_commands.h"
#include "jobs/base_station.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// The names the command line gives the usages, modes and formats, in the lists' order.
const std::vector<std::string> kUsageNames{"nac", "remote", "test", "default"};
const std::vector<std::string> kModeNames{"sync", "async"};
const std::vector<std::string> kFormatNames{"8N1", "8E1", "8O1", "7N1", "7E1", "7O1"};

// Turns a numeric rate table into strings, so the rates can be matched and offered as CLI11
// choices; 57600 becomes "57600".
template <typename List>
std::vector<std::string> Texts(const List& list) {
    std::vector<std::string> texts;
    for (const auto& item : list)
        texts.push_back(std::to_string(item));
    return texts;
}

int IndexOf(const std::vector<std::string>& names, const std::string& text) {
    const auto found = std::find(names.begin(), names.end(), text);
    // A text not in the list gives kNoEntry.
    return found == names.end() ? kNoEntry : static_cast<int>(found - names.begin());
}

std::string Entry(const char* const* captions, int entry) {
    return entry == kNoEntry ? "none" : captions[entry];
}

std::string Rate(const std::uint32_t* rates, int entry) {
    return entry == kNoEntry ? "none" : std::to_string(rates[entry]);
}

const char* ModeName(ModemMode mode) {
    return mode == ModemMode::Sync ? "Sync" : mode == ModemMode::Async ? "Async" : "none";
}

// The choice as the command reports it: one line each in text, fields in JSON.
void Report(Console& con, const BaseChoice& c, json& doc) {
    const int usage = static_cast<int>(c.usage);
    // An unset entry becomes JSON null, and a set one becomes the rate as a number rather than
    // text.
    auto number = [](const std::uint32_t* rates, int entry) {
        return entry == kNoEntry ? json(nullptr) : json(rates[entry]);
    };
    doc["usage"] = kUsageNames[static_cast<std::size_t>(usage)];
    doc["setup"] = number(kBaseSetupRates.data(), c.setup);
    doc["mode"] = c.mode == ModemMode::None ? json(nullptr)
                                            : json(kModeNames[c.mode == ModemMode::Sync ? 0 : 1]);
    doc["modem_baud"] = number(kBaseModemRates.data(), c.modemBaud);
    doc["format"] = c.dataFormat == kNoEntry
                        ? json(nullptr)
                        : json(kFormatNames[static_cast<std::size_t>(c.dataFormat)]);
    Field(con, "Usage:", kBaseUsageNames[static_cast<std::size_t>(usage)]);
    Field(con, "Setup:", Rate(kBaseSetupRates.data(), c.setup));
    Field(con, "Modem mode:", ModeName(c.mode));
    Field(con, "Modem baud:", Rate(kBaseModemRates.data(), c.modemBaud));
    Field(con, "Data format:", Entry(kBaseDataFormats.data(), c.dataFormat));
}

// The choice `base write` asks for, built as the dialog would hold it: the usage's values, the
// mode clicked, then the lists. nullopt, with the reason on stderr, for an option whose control
// the usage or mode leaves disabled.
std::optional<BaseChoice> ChoiceFrom(const BaseWriteOptions& w, std::ostream& err) {
    // --usage is required and checked against kUsageNames, so its index maps straight onto
    // BaseUsage. The choice starts from that usage's values.
    const auto usage = static_cast<BaseUsage>(IndexOf(kUsageNames, w.usage));
    BaseChoice c = BaseUsageChoice(usage);
    auto refuse = [&](const char* option, const std::string& why) {
        err << option << ": " << why << '\n';
        return std::nullopt;
    };
    // Whether --mode is offered is looked up with Async as the mode, before any mode has been
    // clicked.
    const BaseControls usageControls = BaseControlsFor(usage, ModemMode::Async);
    if (!w.mode.empty()) {
        if (!usageControls.mode) return refuse("--mode", "not chosen with --usage " + w.usage);
        // ClickBaseModemMode changes the choice as a click on the mode would.
        ClickBaseModemMode(c,
                           IndexOf(kModeNames, w.mode) == 0 ? ModemMode::Sync : ModemMode::Async);
    }
    // The setup, baud and format controls depend on the mode after the click, so they are looked
    // up again.
    const BaseControls controls = BaseControlsFor(usage, c.mode);
    if (!w.setup.empty()) {
        if (!controls.setup) return refuse("--setup", "not chosen with --usage " + w.usage);
        c.setup = IndexOf(Texts(kBaseSetupRates), w.setup);
    }
    if (!w.modemBaud.empty()) {
        if (!controls.modemBaud)
            return refuse("--modem-baud", "not chosen with --usage " + w.usage);
        c.modemBaud = IndexOf(Texts(kBaseModemRates), w.modemBaud);
        // In Sync, only indices below kSyncModemRates are accepted, and any later rate is refused
        // before anything is sent.
        if (c.mode == ModemMode::Sync && c.modemBaud >= static_cast<int>(kSyncModemRates))
            return refuse("--modem-baud", "Sync offers 1200 and 2400 only");
    }
    if (!w.format.empty()) {
        if (!controls.dataFormat) {
            // The reason differs: the Default usage offers no format at all, while other usages
            // give one only in Async.
            return refuse("--format", usage == BaseUsage::Default
                                          ? "not chosen with --usage default"
                                          : "the data format is Async's only");
        }
        c.dataFormat = IndexOf(kFormatNames, w.format);
    }
    return c;
}

// Runs one request on a station of its own (a new opening of the dialog): the last line is the
// dialog's status text, the exit status the request's result.
Outcome RunRequest(const GlobalOptions& options, Console& con, json doc,
                   const std::optional<BaseChoice>& write) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    const DownloadJob job = JobFromOptions(options, con.err);
    // The host's second argument is true only when con.err is std::cerr and stderr is a terminal.
    ConsoleHost host(con.err, &con.err == &std::cerr && isatty(STDERR_FILENO) == 1);
    BaseStationOptions stationOptions;
    stationOptions.ports = std::move(setup->ports);
    BaseStation station(host, std::move(stationOptions));
    station.SetTrace(setup->trace.get());
    std::optional<BaseChoice> read;
    // The callback copies the reported choice so it can be printed after Wait returns.
    station.SetOnRead([&read](const BaseChoice& c) { read = c; });
    {
        // Ctrl-C sets the station's stopRequested only while this scope lasts. The scope closes
        // after Wait, so the request has ended before its results are read.
        StopOnInterrupt interrupt(station.Context().stopRequested);
        const bool started =
            write ? station.Write(job, *write) == BaseStart::Started : station.Read(job);
        // A request that did not start ends with NoReply and no status line.
        if (!started) return Outcome{result::NoReply, std::nullopt};
        station.Wait();
    }
    host.Finish();
    const ResultCode code = station.LastResult();
    // Fields are printed and stored only when the read callback ran.
    if (read) Report(con, *read, doc);
    return Outcome{code, Printable(host.Status()), std::move(doc)};
}

}  // namespace

Outcome RunBaseRead(const GlobalOptions& options, Console& con) {
    return RunRequest(options, con, json::object(), std::nullopt);
}

Outcome RunBaseWrite(const GlobalOptions& options, const BaseWriteOptions& write, Console& con) {
    json doc = json::object();
    const std::optional<BaseChoice> choice = ChoiceFrom(write, con.err);
    // Nothing is sent for a choice the dialog would refuse.
    if (!choice || !BuildBaseWrite(*choice)) return Outcome{kUsageExit, kBaseInvalidParameter, doc};
    return RunRequest(options, con, std::move(doc), choice);
}

void AddBaseCommands(CommandRegistry& commands) {
    auto* baseCommand = commands.App().add_subcommand(
        "base",
        "Read or write the Q14-S1 base station's serial and modem parameters, over the serial "
        "port at 9600 baud whatever --baud or --usb say");
    baseCommand->require_subcommand(1);
    baseCommand->footer(
        "Exit status: 0 \"Success !\", 11 \"Handshake failed !\", 29 \"Verification Fail!\", "
        "255 \"Communication failed, Pls reset BASE!\", 28 \"The task is terminated !\" (Ctrl-C), "
        "25 when the port cannot be opened, 64 \"Invalid Parameter!\" or a usage error.");

    auto* read = baseCommand->add_subcommand(
        "read", "Read the parameters and print them, one per line, before the status line");
    commands.Add(read, RunBaseRead);

    auto& w = commands.Hold<BaseWriteOptions>();
    auto* write = baseCommand->add_subcommand(
        "write",
        "Write the parameters: the usage's values as the dialog sets them, changed by the "
        "options; an option the usage or mode does not offer ends with \"Invalid Parameter!\" "
        "and nothing is sent");
    write->add_option("--usage", w.usage, "Nac, Remote Download, Test, or the Default settings")
        ->required()
        ->check(CLI::IsMember(kUsageNames));
    write->add_option("--setup", w.setup, "The station's serial rate (Nac only; default 57600)")
        ->check(CLI::IsMember(Texts(kBaseSetupRates)));
    write->add_option("--mode", w.mode, "The modem's mode (Nac and Test)")
        ->check(CLI::IsMember(kModeNames));
    write->add_option("--modem-baud", w.modemBaud, "The modem's rate (Sync: 1200 or 2400)")
        ->check(CLI::IsMember(Texts(kBaseModemRates)));
    write->add_option("--format", w.format, "The modem's data format (Async only)")
        ->check(CLI::IsMember(kFormatNames));
    commands.Add(write,
                 [&w](const GlobalOptions& g, Console& con) { return RunBaseWrite(g, w, con); });
}

}  // namespace dorvanes::cli
