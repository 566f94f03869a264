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
#include <vector>

#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "sim/personalities.h"

namespace {

using dorvanes::sim::MonitorOptions;
using dorvanes::sim::Personality;
using Factory = std::function<std::unique_ptr<Personality>(const MonitorOptions&)>;

// Each kind of terminal software the simulator can play, by its --personality name.
const std::map<std::string, Factory>& Personalities() {
    static const std::map<std::string, Factory> table = {
        {"echo",
         [](const MonitorOptions&) { return std::make_unique<dorvanes::sim::EchoPersonality>(); }},
        {"frame",
         [](const MonitorOptions&) { return std::make_unique<dorvanes::sim::FramePersonality>(); }},
        {"monitor",
         [](const MonitorOptions& o) {
             return std::make_unique<dorvanes::sim::MonitorPersonality>(o);
         }},
    };
    return table;
}

// A whole number in decimal or, with "0x", hexadecimal; nothing when text is not one or is
// above `max`.
std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size() || v > max) return std::nullopt;
    return v;
}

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
    const auto slot = Number(text.substr(0, colon), dorvanes::sim::kSlotCount - 1);
    if (!slot) return std::nullopt;
    dorvanes::sim::InstalledApp app;
    app.slot = static_cast<std::uint8_t>(*slot);
    std::string rest = text.substr(colon + 1);
    const std::size_t files = rest.find(':');
    if (files != std::string::npos) {
        app.paramFiles = Split(rest.substr(files + 1), ',');
        rest.resize(files);
    }
    if (rest.empty() || rest.size() > 32) return std::nullopt;
    app.name = rest;
    return app;
}

// "CMD=STATUS[@N]": refuse the command with the status, or only its Nth time.
std::optional<dorvanes::sim::Refusal> ParseRefusal(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string status = text.substr(eq + 1);
    dorvanes::sim::Refusal refusal;
    const std::size_t at = status.find('@');
    if (at != std::string::npos) {
        const auto nth = Number(status.substr(at + 1), 1000000);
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Virtual terminal on a pseudo-terminal"};
    dorvanes::sim::EngineOptions options;
    std::string personality = "echo";
    bool noPace = false;
    app.add_option("--link", options.linkPath, "Make a symbolic link to the port here");
    app.add_option("--baud", options.terminalBaud, "The terminal's rate at power-up")
        ->check(CLI::PositiveNumber);
    std::map<std::string, int> names;
    for (const auto& entry : Personalities())
        names.emplace(entry.first, 0);
    app.add_option("--personality", personality, "What the terminal runs")
        ->check(CLI::IsMember(names));
    app.add_flag("--no-pace", noPace, "Pass bytes at once instead of at the line's rate");

    MonitorOptions monitor;
    std::vector<std::string> apps;
    std::vector<std::string> refusals;
    std::uint64_t seed = 0;
    app.add_option("--variant", monitor.variant, "monitor: verification key A-F as 0-5")
        ->check(CLI::Range(0, 5));
    app.add_flag("--compress", monitor.compress, "monitor: announce and decode compressed blocks");
    app.add_option("--app", apps, "monitor: installed application SLOT:NAME[:FILE,...]");
    app.add_option("--refuse", refusals, "monitor: answer command CMD with STATUS, CMD=STATUS[@N]");
    app.add_option("--password", monitor.superPassword, "monitor: the super password");
    app.add_option("--capacity", monitor.capacity, "monitor: bytes the file system holds");
    app.add_option("--max-files", monitor.maxFiles, "monitor: files the file system holds");
    app.add_option("--silent-qs", monitor.silentQs, "monitor: \"Q\"s let pass before the \"R\"");
    auto* seedOption = app.add_option("--seed", seed, "monitor: seed for reproducible challenges");
    CLI11_PARSE(app, argc, argv);
    options.pace = !noPace;
    if (*seedOption) monitor.challengeSeed = seed;
    for (const std::string& text : apps) {
        const auto parsed = ParseApp(text);
        if (!parsed)
            return app.exit(CLI::ValidationError("--app", "expected SLOT:NAME, got " + text));
        monitor.apps.push_back(*parsed);
    }
    for (const std::string& text : refusals) {
        const auto parsed = ParseRefusal(text);
        if (!parsed)
            return app.exit(CLI::ValidationError("--refuse", "expected CMD=STATUS, got " + text));
        monitor.refusals.push_back(*parsed);
    }

    // Blocked before the engine thread exists, so it inherits the mask and only sigtimedwait
    // below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    dorvanes::sim::Engine engine(Personalities().at(personality)(monitor), options);
    std::string error;
    if (!engine.Start(&error)) {
        std::cerr << "dorvanes-sim: " << error << '\n';
        return 1;
    }
    std::cout << "port: " << engine.PortPath() << std::endl;

    // Nobody reads the transcript here; dropping it now and then keeps a long session small.
    const timespec every{5, 0};
    while (sigtimedwait(&stopSignals, nullptr, &every) < 0)
        engine.ClearTranscript();
    engine.Stop();
    return 0;
}
