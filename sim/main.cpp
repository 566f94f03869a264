// dorvanes-sim: a virtual terminal on a pseudo-terminal, for tests, demos and benches.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "sim/engine.h"
#include "sim/personalities.h"

namespace {

using dorvanes::sim::Personality;

// Each kind of terminal software the simulator can play, by its --personality name.
const std::map<std::string, std::function<std::unique_ptr<Personality>()>>& Personalities() {
    static const std::map<std::string, std::function<std::unique_ptr<Personality>()>> table = {
        {"echo", [] { return std::make_unique<dorvanes::sim::EchoPersonality>(); }},
        {"frame", [] { return std::make_unique<dorvanes::sim::FramePersonality>(); }},
    };
    return table;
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
    CLI11_PARSE(app, argc, argv);
    options.pace = !noPace;

    // Blocked before the engine thread exists, so it inherits the mask and only sigtimedwait
    // below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    dorvanes::sim::Engine engine(Personalities().at(personality)(), options);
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
