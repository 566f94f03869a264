// The command line's frame: the options every command accepts, and the registry each commands
// file adds its subcommands to, with their options and the handler that runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_outcome.h"
#include "formats/settings.h"

namespace CLI {
class App;
}

namespace dorvanes::cli {

// Options every command accepts; the link options serve the commands that talk to a terminal.
struct GlobalOptions {
    std::string port;
    std::uint32_t baud = 0;
    bool usb = false;
    std::vector<std::string> usbIds;  // --usb-id VID:PID, over usb-ids.txt
    std::vector<std::string> portMaps;
    std::string settings = std::string("./") + kSettingsFileName;
    std::string trace;
    bool json = false;
};

// Adds the global options to the top of the command line; they are read into `options`.
void AddGlobalOptions(CLI::App& app, GlobalOptions& options);

// The subcommands and, for each one that runs, its handler; main runs the one that was parsed.
class CommandRegistry {
  public:
    using Handler = std::function<Outcome(const GlobalOptions&, Console&)>;

    explicit CommandRegistry(CLI::App& app) : app_(app) {}
    CommandRegistry(const CommandRegistry&) = delete;
    CommandRegistry& operator=(const CommandRegistry&) = delete;

    // The top of the command line, which the commands are added to.
    CLI::App& App() { return app_; }

    // A value for a command's options to be read into: the registry keeps it until it ends, so
    // the handler can read it after the parse.
    template <typename T>
    T& Hold() {
        auto value = std::make_shared<T>();
        held_.push_back(value);
        return *value;
    }

    // `command` (a subcommand at any depth) runs `handler` when the command line names it.
    void Add(CLI::App* command, Handler handler);

    // Runs the handler of the command that was parsed; a usage error when none was.
    Outcome Run(const GlobalOptions& options, Console& con) const;

  private:
    CLI::App& app_;
    std::vector<std::shared_ptr<void>> held_;
    std::vector<std::pair<CLI::App*, Handler>> handlers_;
};

}  // namespace dorvanes::cli
