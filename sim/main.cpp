// dorvanes-sim: a virtual terminal on a pseudo-terminal, for tests, demos and benches.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/base_options.h"
#include "sim/base_personality.h"
#include "sim/boot_personality.h"
#include "sim/dump.h"
#include "sim/engine.h"
#include "sim/loader_personality.h"
#include "sim/monitor_personality.h"
#include "sim/personalities.h"

namespace {

using dorvanes::sim::BootModel;
using dorvanes::sim::BootOptions;
using dorvanes::sim::BootStart;
using dorvanes::sim::LoaderFamily;
using dorvanes::sim::LoaderOptions;
using dorvanes::sim::MonitorOptions;
using dorvanes::sim::Personality;

// What the command line set up for whichever personality is chosen.
struct Setup {
    // Every personality's options are filled from the command line whichever one is chosen; the
    // chosen Kind's make reads only the part it needs, so flags meant for another personality are
    // accepted and have no effect.
    MonitorOptions monitor;
    LoaderOptions loader;
    BootOptions boot;
    dorvanes::sim::BaseOptions base;
};

// make builds the terminal's software from the parsed Setup; baud is the table's power-up rate for
// that kind, used by ApplyTyped only when --baud was not typed.
struct Kind {
    std::function<std::unique_ptr<Personality>(const Setup&)> make;
    std::uint32_t baud = 0;  // the terminal's rate at power-up when --baud is not given; 0: 9600
};

// Works on a copy so "loader" and "q35" can share the same --identify, --erase-steps and other
// loader flags, each entry only setting its own family over them.
std::unique_ptr<Personality> Loader(const Setup& setup, LoaderFamily family) {
    LoaderOptions options = setup.loader;
    options.family = family;
    return std::make_unique<dorvanes::sim::LoaderPersonality>(std::move(options));
}

// The resident loaders listen at the rate the tool always uses with them.
constexpr std::uint32_t kLoaderBaud = 115200;

// The model and start come from the table entry and override whatever setup.boot held, so four
// names share one set of boot flags.
std::unique_ptr<Personality> Boot(const Setup& setup, BootModel model, BootStart start) {
    BootOptions options = setup.boot;
    options.model = model;
    options.start = start;
    return std::make_unique<dorvanes::sim::BootPersonality>(std::move(options));
}

// Each kind of terminal software the simulator can play, by its --personality name.
const std::map<std::string, Kind>& Personalities() {
    // Built once on first call; the same table supplies the names --personality accepts, the
    // default rate in ApplyTyped and the factory in Serve, so adding an entry here is enough to
    // offer a new personality.
    static const std::map<std::string, Kind> table = {
        {"echo", {[](const Setup&) { return std::make_unique<dorvanes::sim::EchoPersonality>(); }}},
        {"frame",
         {[](const Setup&) { return std::make_unique<dorvanes::sim::FramePersonality>(); }}},
        {"monitor", {[](const Setup& s) {
             return std::make_unique<dorvanes::sim::MonitorPersonality>(s.monitor);
         }}},
        {"loader", {[](const Setup& s) { return Loader(s, LoaderFamily::Framed); }, kLoaderBaud}},
        {"q35", {[](const Setup& s) { return Loader(s, LoaderFamily::Q35); }, kLoaderBaud}},
        {"q14-boot",
         {[](const Setup& s) { return Boot(s, BootModel::Q14S1, BootStart::BootRom); },
          dorvanes::sim::kBootBaud}},
        {"q14-bios",
         {[](const Setup& s) { return Boot(s, BootModel::Q14S1, BootStart::Bios); },
          dorvanes::sim::kBootBaud}},
        {"q23-boot",
         {[](const Setup& s) { return Boot(s, BootModel::Q23, BootStart::BootRom); },
          dorvanes::sim::kBootBaud}},
        {"q23-bios",
         {[](const Setup& s) { return Boot(s, BootModel::Q23, BootStart::Bios); },
          dorvanes::sim::kBootBaud}},
        {"base",
         {[](const Setup& s) { return std::make_unique<dorvanes::sim::BasePersonality>(s.base); }}},
    };
    return table;
}

// A whole number in decimal or, with "0x", hexadecimal; nothing when text is not one or is
// above `max`.
std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    // Also keeps std::stoul from throwing on an empty string.
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    unsigned long v = 0;
    try {
        // Base 0 lets the prefix choose: "0x41" reads as 65, a leading "0" reads as octal ("010"
        // is 8), and a leading "-" wraps to a huge value ("-1" becomes ULONG_MAX), which the max
        // check below then refuses.
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Trailing text is refused rather than ignored: "12x" stops after 2 of its 3 characters.
    if (used != text.size() || v > max) return std::nullopt;
    return v;
}

// std::getline drops a last empty piece, so "a,b," gives {"a","b"} and "" gives nothing, while
// "a,,b" keeps its empty middle; ParseSteps relies on this and checks the trailing separator
// itself.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// "SLOT:NAME[:FILE,FILE...]": an installed application with its parameter files.
std::optional<dorvanes::sim::InstalledApp> ParseApp(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The slot must be a number from 0 to kSlotCount - 1.
    const auto slot = Number(text.substr(0, colon), dorvanes::sim::kSlotCount - 1);
    if (!slot) return std::nullopt;
    dorvanes::sim::InstalledApp app;
    app.slot = static_cast<std::uint8_t>(*slot);
    // Everything after the first colon is the name and, after a second colon, the file list:
    // "3:EDIT:a.cfg,b.cfg" gives slot 3, name "EDIT" and files {"a.cfg","b.cfg"}; "3:EDIT:" gives
    // no files.
    std::string rest = text.substr(colon + 1);
    const std::size_t files = rest.find(':');
    if (files != std::string::npos) {
        app.paramFiles = Split(rest.substr(files + 1), ',');
        rest.resize(files);
    }
    // The name is 1 to 32 characters and cannot hold a colon, since the second colon always starts
    // the file list.
    if (rest.empty() || rest.size() > 32) return std::nullopt;
    app.name = rest;
    return app;
}

// "CMD=STATUS[@N]": refuse the command with the status, or only its Nth time.
std::optional<dorvanes::sim::Refusal> ParseRefusal(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // The status part may carry "@N": "0x41=2@3" gives command 0x41, status 2 and nth 3; without
    // "@" nth keeps Refusal's own default.
    std::string status = text.substr(eq + 1);
    dorvanes::sim::Refusal refusal;
    const std::size_t at = status.find('@');
    if (at != std::string::npos) {
        const auto nth = Number(status.substr(at + 1), 1000000);
        // N counts from 1, so 0 is refused.
        if (!nth || *nth == 0) return std::nullopt;
        refusal.nth = static_cast<unsigned>(*nth);
        status.resize(at);
    }
    const auto command = Number(text.substr(0, eq), 255);
    const auto code = Number(status, 255);
    if (!command || !code) return std::nullopt;
    refusal.command = static_cast<std::uint8_t>(*command);
    refusal.status = static_cast<std::uint8_t>(*code);
    return refusal;
}

// "CMD@N=STATUS": the Nth arrival of a block command is answered with the status.
std::optional<dorvanes::sim::BlockFault> ParseBlockFault(const std::string& text) {
    const std::size_t at = text.find('@');
    const std::size_t eq = text.find('=');
    // The first "@" must come before the "=": "0xE4@2=1" gives command 0xE4, nth 2, status 1,
    // while "0xE4=1@2" is refused.
    if (at == std::string::npos || eq == std::string::npos || eq < at) return std::nullopt;
    const auto command = Number(text.substr(0, at), 255);
    const auto nth = Number(text.substr(at + 1, eq - at - 1), 1000000);
    const auto status = Number(text.substr(eq + 1), 255);
    // nth counts arrivals from 1, so 0 could never match and is refused.
    if (!command || !nth || *nth == 0 || !status) return std::nullopt;
    return dorvanes::sim::BlockFault{static_cast<std::uint8_t>(*command),
                                     static_cast<unsigned>(*nth),
                                     static_cast<std::uint8_t>(*status)};
}

// A status byte as a number, or a single character standing for its code ("S" is 0x53).
std::optional<std::uint8_t> ParseStatus(const std::string& text) {
    // A number is tried first, so "5" is status 5, not the character code of "5"; only a single
    // character that is not a number is taken as its code, as "T" is 0x54.
    if (const auto n = Number(text, 255)) return static_cast<std::uint8_t>(*n);
    if (text.size() == 1) return static_cast<std::uint8_t>(text[0]);
    return std::nullopt;
}

// "0,50,100": erase progress statuses.
std::optional<std::vector<std::uint8_t>> ParseSteps(const std::string& text) {
    std::vector<std::uint8_t> steps;
    for (const std::string& part : Split(text, ',')) {
        const auto n = Number(part, 255);
        if (!n) return std::nullopt;
        steps.push_back(static_cast<std::uint8_t>(*n));
    }
    // steps.empty() is tested first, so text.back() is never read on empty text; a trailing comma
    // is refused here because Split drops the empty piece it leaves, while "0,,100" already failed
    // above on its empty middle.
    if (steps.empty() || text.back() == ',') return std::nullopt;
    return steps;
}

// Writes what the terminal holds into `folder` (none: nowhere) and a line for each area on the
// output once it is there. On the main thread, never in a signal handler.
bool Dump(const Personality& terminal, const std::string& folder) {
    const std::vector<dorvanes::sim::HeldArea> areas = dorvanes::sim::HeldAreas(terminal);
    const std::vector<dorvanes::sim::AreaSummary> summaries = dorvanes::sim::Summarize(areas);
    std::string error;
    // With no folder nothing is written and the summaries are only printed; false only when
    // writing the folder fails.
    if (!folder.empty() && !dorvanes::sim::WriteDump(folder, areas, summaries, &error)) {
        std::cerr << "dorvanes-sim: cannot dump: " << error << std::endl;
        return false;
    }
    for (const auto& summary : summaries)
        std::cout << "dump: " << dorvanes::sim::SummaryLine(summary) << '\n';
    // std::endl flushes, so a script reading the output sees the dump's lines at once.
    std::cout << "dump: " << areas.size() << " areas" << (folder.empty() ? "" : " in " + folder)
              << std::endl;
    return true;
}

// What the command line asked of the virtual terminal.
struct SimOptions {
    dorvanes::sim::EngineOptions engine;
    std::string personality = "echo";
    std::string dumpFolder;  // none: no dump unless SIGUSR1 asks for one
    Setup setup;
};

// What is read from the command line as typed and only turned into the options once it is
// parsed.
struct Typed {
    // Kept as the option itself so ApplyTyped can tell whether --baud was typed, not only what
    // value it holds; seedOption below is kept for the same reason.
    CLI::Option* baud = nullptr;
    bool noPace = false;
    std::vector<std::string> apps;
    std::vector<std::string> refusals;
    CLI::Option* seedOption = nullptr;
    std::uint64_t seed = 0;
    std::string identify;
    std::string eraseSteps;
    std::vector<std::string> blockFaults;
    // Read as an unsigned number, checked to 0-255, then narrowed to the loader's byte in
    // ApplyTyped.
    unsigned endStatus = 0;
    bool silent = false;
    std::string handshakeAnswer;
    // Negated into BootOptions::powerUpPressed, so the flag's absence means the operator does
    // press POWER-UP.
    bool noPowerUp = false;
    // 0 means not given; a record number N becomes an echo fault {N, true} in ApplyTyped.
    unsigned shortRegisterEcho = 0;
    unsigned shortRecordEcho = 0;
    dorvanes::sim::BaseTyped base;
};

void AddLineOptions(CLI::App& app, SimOptions& options, Typed& typed) {
    app.add_option("--link", options.engine.linkPath, "Make a symbolic link to the port here");
    // Bound straight into the engine options, so when it is not given EngineOptions' 9600 stays
    // unless the kind's table rate replaces it.
    typed.baud = app.add_option("--baud", options.engine.terminalBaud,
                                "The terminal's rate at power-up (9600; loader and q35: 115200; "
                                "the q14-/q23- personalities: 19200)")
                     ->check(CLI::PositiveNumber);
    // The accepted names are the table's keys, so --personality rejects a name before anything is
    // built.
    std::map<std::string, int> names;
    for (const auto& entry : Personalities())
        names.emplace(entry.first, 0);
    app.add_option("--personality", options.personality, "What the terminal runs")
        ->check(CLI::IsMember(names));
    app.add_flag("--no-pace", typed.noPace, "Pass bytes at once instead of at the line's rate");

    // What the terminal holds, for a person to look at.
    app.add_option("--dump", options.dumpFolder,
                   "Write each flash area and file the terminal holds into this folder at the end "
                   "and on SIGUSR1");
}

void AddMonitorOptions(CLI::App& app, MonitorOptions& monitor, Typed& typed) {
    app.add_option("--variant", monitor.variant, "monitor: verification key A-F as 0-5")
        ->check(CLI::Range(0, 5));
    app.add_flag("--compress", monitor.compress, "monitor: announce and decode compressed blocks");
    app.add_option("--app", typed.apps, "monitor: installed application SLOT:NAME[:FILE,...]");
    app.add_option("--refuse", typed.refusals,
                   "monitor: answer command CMD with STATUS, CMD=STATUS[@N]");
    app.add_option("--password", monitor.superPassword, "monitor: the super password");
    app.add_option("--capacity", monitor.capacity, "monitor: bytes the file system holds");
    app.add_option("--max-files", monitor.maxFiles, "monitor: files the file system holds");
    app.add_option("--silent-qs", monitor.silentQs, "monitor: \"Q\"s let pass before the \"R\"");
    // The seed is applied only when the option was given, so otherwise both personalities keep
    // their own default seed.
    typed.seedOption =
        app.add_option("--seed", typed.seed, "monitor, q14-bios: seed for reproducible challenges");
}

void AddLoaderOptions(CLI::App& app, LoaderOptions& loader, Typed& typed) {
    // Seeded with the loader's default, so when --end-status is not given ApplyTyped copies that
    // same default back.
    typed.endStatus = loader.endStatus;
    app.add_option("--identify", typed.identify,
                   "loader/q35: the identify status, a number or a letter (default S)");
    app.add_option("--end-status", typed.endStatus, "loader/q35: the end frame's status")
        ->check(CLI::Range(0, 255));
    app.add_option("--erase-steps", typed.eraseSteps,
                   "loader/q35: erase progress, the reply's first, e.g. 0,50,100");
    app.add_option("--erase-step-ms", loader.eraseStepMs,
                   "loader/q35: milliseconds between progress frames");
    app.add_option("--block-fault", typed.blockFaults,
                   "loader/q35: answer the Nth arrival of block command CMD, CMD@N=STATUS");
    // These count replies and frames from 1, so 0 would never match and PositiveNumber refuses it.
    app.add_option("--bad-check", loader.badCheckReplies,
                   "loader/q35: send status reply N (from 1) with a wrong check byte")
        ->check(CLI::PositiveNumber);
    app.add_option("--drop-ack", loader.droppedAcks,
                   "loader/q35: ignore well-formed frame N (from 1): no ACK, no reply")
        ->check(CLI::PositiveNumber);
    // One flag, spread over three personalities' options by ApplyTyped.
    app.add_flag(
        "--silent", typed.silent,
        "loader/q35: never answer \"D\"; q14-/q23-: never answer the handshake; base: answer "
        "nothing");
    app.add_option("--area-size", loader.areaSize, "loader/q35: bytes each flash area holds");
}

void AddBootOptions(CLI::App& app, BootOptions& boot, Typed& typed) {
    app.add_option("--handshake-answer", typed.handshakeAnswer,
                   "q14-bios/q23-: the handshake's answer (defaults A, U, OK)");
    app.add_option("--ignore-handshakes", boot.ignoredHandshakes,
                   "q14-bios/q23-: handshake characters let pass before the first answer; base: "
                   "0xB8s let pass before each 0xC8");
    app.add_option("--power-up-ms", boot.powerUpDelayMs,
                   "q14-: milliseconds from the downloader's start to POWER-UP");
    app.add_flag("--no-power-up", typed.noPowerUp, "q14-: the operator never presses POWER-UP");
    app.add_option("--erase-ms", boot.eraseMs, "q14-/q23-: milliseconds an erase takes");
    app.add_flag("--erase-error", boot.eraseFails, "q14-/q23-: the flash erase ends with \"E\"");
    app.add_flag("--refuse-challenge", boot.refuseChallenge,
                 "q14-bios: refuse every challenge response");
    auto* badRegisterEcho =
        app.add_option("--bad-register-echo", boot.registerEcho.record,
                       "q23-boot: change a character of register record N's echo")
            ->check(CLI::PositiveNumber);
    // Both options end in boot.registerEcho (the short one as {N, true} in ApplyTyped, which would
    // overwrite the other), so they may not be given together.
    app.add_option("--short-register-echo", typed.shortRegisterEcho,
                   "q23-boot: leave register record N's last character unechoed")
        ->check(CLI::PositiveNumber)
        ->excludes(badRegisterEcho);
    auto* badRecordEcho =
        app.add_option("--bad-record-echo", boot.recordEcho.record,
                       "q14-boot/q23-boot: change a character of downloader record N's echo")
            ->check(CLI::PositiveNumber);
    // The same pairing as the register echo: both end in boot.recordEcho.
    app.add_option("--short-record-echo", typed.shortRecordEcho,
                   "q14-boot/q23-boot: leave downloader record N's last character unechoed")
        ->check(CLI::PositiveNumber)
        ->excludes(badRecordEcho);
    app.add_option("--bad-run-echo", boot.runEcho.record,
                   "q14-boot/q23-boot: change a character of the echo of run record N (the "
                   "Q14-S1's first one goes unechoed)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-load-ok", boot.noLoadOk, "q23-bios: no \"OK\" after the raw load");
    app.add_flag("--no-data-ok", boot.noDataOk, "q14-/q23-: no \"OK\" after the data of \"d\"");
}

// Each text as `parse` reads it into `into`; the option's usage error for the first it refuses.
template <typename Parsed, typename Parse>
std::optional<CLI::ValidationError> ParseEach(const std::vector<std::string>& texts, Parse parse,
                                              std::vector<Parsed>& into, const char* option,
                                              const char* expected) {
    // Stops at the first text refused; what was already pushed stays, but the caller ends the
    // program on the error.
    for (const std::string& text : texts) {
        const auto parsed = parse(text);
        if (!parsed) return CLI::ValidationError(option, std::string(expected) + ", got " + text);
        into.push_back(*parsed);
    }
    return std::nullopt;
}

// Turns what was typed into the options; the usage error for a text that is not what its
// option takes.
std::optional<CLI::ValidationError> ApplyTyped(const Typed& typed, SimOptions& options) {
    LoaderOptions& loader = options.setup.loader;
    BootOptions& boot = options.setup.boot;
    loader.silent = typed.silent;
    boot.silent = typed.silent;
    options.setup.base.silent = typed.silent;
    // --ignore-handshakes is bound into the boot options only; copying it here lets the base
    // personality share it.
    options.setup.base.ignoredHandshakes = boot.ignoredHandshakes;
    // A base option error returns before any loader, boot or monitor option below is applied.
    if (auto error = dorvanes::sim::ApplyBaseTyped(typed.base, options.setup.base)) return error;
    boot.powerUpPressed = !typed.noPowerUp;
    if (!typed.handshakeAnswer.empty()) boot.handshakeAnswer = typed.handshakeAnswer;
    if (typed.shortRegisterEcho != 0) boot.registerEcho = {typed.shortRegisterEcho, true};
    if (typed.shortRecordEcho != 0) boot.recordEcho = {typed.shortRecordEcho, true};
    options.engine.pace = !typed.noPace;
    loader.endStatus = static_cast<std::uint8_t>(typed.endStatus);
    // Cannot throw: --personality was already checked against the same table.
    const Kind& kind = Personalities().at(options.personality);
    // Only when --baud was not typed and the kind names a rate: q35 without --baud runs at 115200,
    // q35 with --baud 9600 at 9600, echo keeps 9600.
    if (!*typed.baud && kind.baud != 0) options.engine.terminalBaud = kind.baud;
    if (!typed.identify.empty()) {
        const auto status = ParseStatus(typed.identify);
        if (!status)
            return CLI::ValidationError(
                "--identify", "expected a number up to 255 or one letter, got " + typed.identify);
        loader.identifyStatus = *status;
    }
    if (!typed.eraseSteps.empty()) {
        const auto steps = ParseSteps(typed.eraseSteps);
        if (!steps)
            return CLI::ValidationError(
                "--erase-steps",
                "expected numbers up to 255 such as 0,50,100, got " + typed.eraseSteps);
        loader.eraseSteps = *steps;
    }
    if (auto error = ParseEach(typed.blockFaults, ParseBlockFault, loader.blockFaults,
                               "--block-fault", "expected CMD@N=STATUS"))
        return error;
    MonitorOptions& monitor = options.setup.monitor;
    // One seed serves both the monitor and the boot personalities.
    if (*typed.seedOption) {
        monitor.challengeSeed = typed.seed;
        boot.challengeSeed = typed.seed;
    }
    if (auto error = ParseEach(typed.apps, ParseApp, monitor.apps, "--app", "expected SLOT:NAME"))
        return error;
    return ParseEach(typed.refusals, ParseRefusal, monitor.refusals, "--refuse",
                     "expected CMD=STATUS");
}

// Runs the terminal until SIGINT or SIGTERM, dumping what it holds on SIGUSR1 and, with
// --dump, at the end; the exit status.
int Serve(const SimOptions& options) {
    // Checked before signals are blocked or the engine starts, so a bad folder fails at once with
    // exit status 1.
    if (!options.dumpFolder.empty()) {
        std::string error;
        if (!dorvanes::sim::PrepareDumpFolder(options.dumpFolder, &error)) {
            std::cerr << "dorvanes-sim: --dump " << error << '\n';
            return 1;
        }
    }

    // Blocked before the engine thread exists, so it inherits the mask and only sigtimedwait
    // below sees them: no handler runs, and the dump is made on this thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The factory of the chosen name builds the personality from the whole Setup.
    std::unique_ptr<Personality> made = Personalities().at(options.personality).make(options.setup);
    const Personality& terminal = *made;  // the engine keeps it until it is destroyed
    dorvanes::sim::Engine engine(std::move(made), options.engine);
    std::string error;
    if (!engine.Start(&error)) {
        std::cerr << "dorvanes-sim: " << error << '\n';
        return 1;
    }
    // Flushed with std::endl so a test or script waiting for the port path can open it at once.
    std::cout << "port: " << engine.PortPath() << std::endl;

    // Nobody reads the transcript here; dropping it now and then keeps a long session small.
    const timespec every{5, 0};
    for (;;) {
        // Returns -1 on the 5 second timeout (and on an interrupted wait), which falls through to
        // clearing the transcript.
        const int signal = sigtimedwait(&signals, nullptr, &every);
        if (signal == SIGINT || signal == SIGTERM) break;
        if (signal == SIGUSR1) {
            // The dump is made while the engine goes on running, to the --dump folder or, without
            // one, only as printed lines.
            Dump(terminal, options.dumpFolder);
            continue;
        }
        engine.ClearTranscript();
    }
    // A dump asked for just before the end (SIGINT is taken first) is made all the same.
    sigset_t dumpSignal;
    sigemptyset(&dumpSignal);
    sigaddset(&dumpSignal, SIGUSR1);
    const timespec now{0, 0};
    // A zero timeout only polls: a pending SIGUSR1 is taken without waiting.
    const bool asked = sigtimedwait(&dumpSignal, nullptr, &now) == SIGUSR1;
    // Stopped first, so the last dump is what the terminal ended with.
    engine.Stop();
    // A failed final dump makes the exit status 1 even though the terminal itself ran fine.
    if ((asked || !options.dumpFolder.empty()) && !Dump(terminal, options.dumpFolder)) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Virtual terminal on a pseudo-terminal"};
    SimOptions options;
    Typed typed;
    // Every option group is registered before parsing, each bound into its own part of options or
    // typed.
    AddLineOptions(app, options, typed);
    AddMonitorOptions(app, options.setup.monitor, typed);
    AddLoaderOptions(app, options.setup.loader, typed);
    AddBootOptions(app, options.setup.boot, typed);
    dorvanes::sim::AddBaseOptions(app, options.setup.base, typed.base);
    // Returns from main itself on a parse error or --help, before ApplyTyped sees anything.
    CLI11_PARSE(app, argc, argv);
    // app.exit prints the validation error as a usage error and gives its exit status.
    if (auto error = ApplyTyped(typed, options)) return app.exit(*error);
    return Serve(options);
}
