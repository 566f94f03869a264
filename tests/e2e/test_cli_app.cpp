// `dorvanes-cli app list` and `app delete` run as a process against the virtual terminal: exit
// status, the last stdout line, what the terminal holds afterwards, and SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "formats/file_io.h"
#include "formats/settings.h"
#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "support/installed_app.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;

using test::LastLine;
using test::Lines;
using test::RunResult;

// Runs the CLI; with `interruptAfterMs`, sends it SIGINT that long after it started.
RunResult RunCli(const std::vector<std::string>& args,
                 std::optional<int> interruptAfterMs = std::nullopt) {
    // Only the interrupt delay is set on the options. Every other run option keeps its default,
    // so, unlike the download and base helpers, no working directory, cue or kill timeout is given
    // here.
    test::RunOptions options;
    options.interruptAfterMs = interruptAfterMs;
    return test::RunProgram(DORVANES_CLI, args, options);
}

using test::App;

// Each test gets a fresh directory and a settings path inside it. monitor_ points into the
// personality that engine_ owns, so it is valid only while engine_ holds that personality.
class CliApp : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a new directory, and TearDown removes it with everything the CLI may have
        // left in it.
        dir_ = test::FreshTestDir("dorvanes-cli-app");
        // The path is only named, not created. ListShowsPositionSlotAndNameThenTheResult relies on
        // it still being absent after a list, and the settings test writes it itself.
        settings_ = (dir_ / "Dorvane.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts a terminal holding `apps`; false (with the reason) when no line could be made.
    bool Start(std::vector<sim::InstalledApp> apps, int variant = 2, unsigned silentQs = 0) {
        // The defaults are variant 2 and silentQs 0. The damage tests need more options than
        // these, so they build MonitorOptions themselves and call StartWith.
        sim::MonitorOptions options;
        options.variant = variant;
        options.apps = std::move(apps);
        // silentQs is what InterruptEndsTheJobThroughItsEndStep raises to 1000000, so the terminal
        // stays silent at the wake-up.
        options.silentQs = silentQs;
        return StartWith(std::move(options));
    }

    // Starts a terminal set up as `options` says.
    bool StartWith(sim::MonitorOptions options) {
        // The raw pointer is taken before ownership moves into the engine. A second Start in a
        // loop sets monitor_ to the new personality first, then replaces engine_, which destroys
        // the old terminal.
        auto personality = std::make_unique<sim::MonitorPersonality>(std::move(options));
        monitor_ = personality.get();
        engine_ = std::make_unique<sim::Engine>(std::move(personality), sim::EngineOptions{});
        std::string error;
        // A failed start records a failure with the engine's error text and also returns false, so
        // ASSERT_TRUE(Start(...)) ends the test with the reason shown.
        const bool ok = engine_->Start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // The command line with the terminal's port, 115200 baud and a settings file of our own.
    std::vector<std::string> Args(std::vector<std::string> command) const {
        // The fixed options come first. For example, Args({"app", "list"}) gives --port <pty>
        // --baud 115200 --settings <dir>/Dorvane.ini app list, and a caller's leading "--json"
        // lands after --settings.
        std::vector<std::string> args = {"--port", engine_->PortPath(), "--baud",
                                         "115200", "--settings",        settings_};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    // The search compares names only, not owners, so a file belonging to any slot matches.
    bool HasFile(const std::string& name) const {
        for (const auto& f : monitor_->Files()) {
            if (f.name == name) return true;
        }
        return false;
    }

    fs::path dir_;
    std::string settings_;
    sim::MonitorPersonality* monitor_ = nullptr;
    std::unique_ptr<sim::Engine> engine_;
};

// The apps are given out of slot order, and Beta is padded with spaces. The expected listing puts
// slot 1 at position 1 and slot 4 at position 2, and it shows Beta without its padding.
TEST_F(CliApp, ListShowsPositionSlotAndNameThenTheResult) {
    ASSERT_TRUE(Start({App(4, "Beta   "), App(1, "Alpha")}));
    const RunResult r = RunCli(Args({"app", "list"}));
    // Streaming r.err shows the CLI's stderr whenever the status is not 0.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {" 1  slot  1  Alpha", " 2  slot  4  Beta",
                                               "Download Ok !"};
    EXPECT_EQ(Lines(r.out), expected);
    // Progress text goes to stderr, which leaves stdout to the listing and its result line.
    EXPECT_NE(r.err.find("Reading application data..."), std::string::npos);
    // The settings file is read, never written.
    EXPECT_FALSE(fs::exists(settings_));
}

// With no applications, stdout holds only this one line, with no "Download Ok !" after it.
TEST_F(CliApp, ListOfAnEmptyTerminalEndsWithNoApplication) {
    ASSERT_TRUE(Start({}));
    const RunResult r = RunCli(Args({"app", "list"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"No Application!"});
}

TEST_F(CliApp, ListJsonCarriesTheInformationRecords) {
    // Variant 0 is used here. Seven sits in slot 7 and also owns an "EnvFile", and it is still
    // second, after Two in slot 2.
    ASSERT_TRUE(Start({App(7, "Seven", {"EnvFile"}), App(2, "Two")}, 0));
    const RunResult r = RunCli(Args({"--json", "app", "list"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // One line, the document, and nothing after it.
    const auto lines = Lines(r.out);
    // Exactly one stdout line means no text listing or status line is printed beside the document.
    ASSERT_EQ(lines.size(), 1u);
    // parse takes all of stdout and throws on text after the document, so it also checks that
    // nothing follows it.
    const auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["applications"].size(), 2u);
    const auto& second = doc["applications"][1];
    EXPECT_EQ(second["position"], 2);
    EXPECT_EQ(second["slot"], 7);
    EXPECT_EQ(second["name"], "Seven");
    EXPECT_EQ(second["app_name"], "Seven");
    EXPECT_EQ(second["app_num"], 7);
    // The file name is "AppFile" followed by the slot number, so slot 7 gives AppFile7, the same
    // pattern HasFile looks for in the delete tests.
    EXPECT_EQ(second["file"], "AppFile7");
    // Only a lower bound on the size is checked, and main_addr below is checked only for being
    // eight characters long.
    EXPECT_GT(second["file_size"].get<int>(), 256);
    EXPECT_EQ(second["main_addr"].get<std::string>().size(), 8u);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["message"], "Download Ok !");
}

// Each case adds --json in front of its command on a fresh two-app terminal. stdout must then
// parse as one document whose result equals the exit status and whose message is that command's
// final line.
TEST_F(CliApp, JsonIsOneDocumentForEveryAppCommand) {
    // The file is never created, which gives the download case its "File does not exist!" result.
    const std::string missing = (dir_ / "missing.bin").string();
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string message;
        std::string field;  // a field of the command's own report
        // A null value means the field only has to be present, as with the list's applications
        // array.
        nlohmann::json value;
    };
    // "9" is past both positions, so it ends in 38. The serial download reports the next numbers
    // as an array, so A0009 becomes A0010 and B1 becomes B2.
    const Case cases[] = {
        {{"app", "list"}, 0, "Download Ok !", "applications", nullptr},
        {{"app", "delete", "Beta"}, 0, "Delete Application Complete!", "name", "Beta"},
        {{"app", "delete", "9"}, 38, "No Application!", "target", "9"},
        {{"app", "download", "--serial", "A0009", "B1"},
         0,
         "Download Ok !",
         "next_serial",
         {"A0010", "B2"}},
        {{"app", "download", "--app", missing}, 2, "File does not exist!", "result", 2},
    };
    for (const Case& c : cases) {
        // The trace names the subcommand and the last argument, for example "delete 9" or
        // "download B1".
        SCOPED_TRACE(c.command[1] + " " + c.command.back());
        // Restarting in every case replaces the engine, so each command meets the same untouched
        // terminal with Alpha in slot 1 and Beta in slot 2.
        ASSERT_TRUE(Start({App(1, "Alpha"), App(2, "Beta")}, 0));
        std::vector<std::string> command = c.command;
        command.insert(command.begin(), "--json");
        const RunResult r = RunCli(Args(command));
        EXPECT_EQ(r.status, c.status) << r.err;
        nlohmann::json doc;
        // A parse failure is recorded with the raw stdout, and the loop goes on to the next case
        // instead of stopping.
        try {
            doc = nlohmann::json::parse(r.out);
        } catch (const nlohmann::json::parse_error& e) {
            ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << r.out;
            continue;
        }
        // The fallbacks -1 and "(none)" make a missing key fail the comparison instead of
        // throwing.
        EXPECT_EQ(doc.value("result", -1), c.status);
        EXPECT_EQ(doc.value("message", std::string("(none)")), c.message);
        // An ASSERT inside the loop ends the whole test at the first case that lacks its field.
        ASSERT_TRUE(doc.contains(c.field)) << doc.dump();
        if (!c.value.is_null()) {
            EXPECT_EQ(doc[c.field], c.value);
        }
    }
}

TEST_F(CliApp, DeleteByPositionOrNameRemovesTheApplication) {
    struct Case {
        const char* target;
        const char* gone;
        const char* kept;
    };
    // Position 2 is Five in slot 5, because Three in slot 3 comes first, and the padded name
    // matches Three.
    const Case cases[] = {
        {"2", "AppFile5", "AppFile3"},
        {"Three  ", "AppFile3", "AppFile5"},  // trailing spaces as the list shows them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(Start({App(3, "Three"), App(5, "Five", {"Rates"})}));
        const RunResult r = RunCli(Args({"app", "delete", c.target}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Lines(r.out), std::vector<std::string>{"Delete Application Complete!"});
        EXPECT_FALSE(HasFile(c.gone));
        EXPECT_TRUE(HasFile(c.kept));
        // Rates belongs to Five, so it must go exactly when AppFile5 goes: deleting an application
        // takes its extra files with it.
        EXPECT_EQ(HasFile("Rates"), std::string(c.gone) != "AppFile5");
    }
}

TEST_F(CliApp, DeleteOfAnApplicationNotListedChangesNothing) {
    // "0" and "3" lie outside positions 1 and 2, and "Gamma" is not a listed name. Each one exits
    // 38 and leaves both program files in place.
    for (const char* target : {"3", "0", "Gamma"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(Start({App(1, "Alpha"), App(2, "Beta")}));
        const RunResult r = RunCli(Args({"app", "delete", target}));
        EXPECT_EQ(r.status, 38);
        EXPECT_EQ(LastLine(r.out), "No Application!");
        EXPECT_TRUE(HasFile("AppFile1"));
        EXPECT_TRUE(HasFile("AppFile2"));
    }
}

// Neither --port nor --baud is given, so both come from indexes stored in the settings file.
// --port-map points the name COM3 at the pseudo-terminal.
TEST_F(CliApp, PortAndRateComeFromTheSettingsFileWhenNotGiven) {
    ASSERT_TRUE(Start({App(1, "Alpha")}));
    SettingsRecord settings = SettingsRecord::Defaults();
    settings.SetByte(settings_offset::PortIndex, 2);  // COM3
    settings.SetByte(settings_offset::BaudIndex, 5);  // 57600
    // SaveSettings is expected to return 1 after writing the file.
    ASSERT_EQ(SaveSettings(settings_, settings), 1);
    // The saved bytes are kept to show afterwards that the run read the file without rewriting it.
    const auto before = ReadFileBytes(settings_);

    const RunResult r = RunCli(
        {"--settings", settings_, "--port-map", "COM3=" + engine_->PortPath(), "app", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "Download Ok !");
    // ToolBaud is checked on the engine's side, so the stored rate index is shown to have reached
    // the link.
    EXPECT_EQ(engine_->ToolBaud(), 57600u);
    EXPECT_EQ(ReadFileBytes(settings_), before);
}

TEST_F(CliApp, APortThatCannotBeOpenedKeepsItsMessage) {
    const std::string missing = (dir_ / "no-such-port").string();
    // No terminal is started, and the port path does not exist.
    const RunResult r = RunCli({"--port", missing, "--settings", settings_, "app", "list"});
    EXPECT_EQ(r.status, 25);
    // The message quotes the path exactly as given, inside brackets.
    EXPECT_EQ(LastLine(r.out), "Open serial port[" + missing + "] failed !");
}

TEST_F(CliApp, InterruptEndsTheJobThroughItsEndStep) {
    // A terminal that never answers the wake-up keeps the handshake waiting.
    ASSERT_TRUE(Start({App(1, "Alpha")}, 2, 1000000));
    // The elapsed-time bound shows that SIGINT ends the wait, not a long timeout.
    const auto start = std::chrono::steady_clock::now();
    // SIGINT is sent 1500 ms after the CLI starts, while the handshake is still waiting.
    const RunResult r = RunCli(Args({"app", "delete", "1"}), 1500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 28) << r.err;
    EXPECT_EQ(LastLine(r.out), "The task is terminated !");
    // The delete never happened: AppFile1 is still there.
    EXPECT_TRUE(HasFile("AppFile1"));
}

// ---- A damaged program and a damaged application table on the command line ----

class CliAppDamage : public CliApp {};

// programKept[2] leaves slot 2's program cut short. The listing then shows it as "Error APP -2"
// with the registered name in brackets, yet the list still exits 0.
TEST_F(CliAppDamage, ListShowsAHalfWrittenProgramAsDamaged) {
    sim::MonitorOptions options;
    options.variant = 0;
    options.apps = {App(1, "Alpha"), App(2, "Beta")};
    options.programKept[2] = 300;  // its information block arrived, its end did not
    ASSERT_TRUE(StartWith(options));

    const RunResult text = RunCli(Args({"app", "list"}));
    EXPECT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> expected = {
        " 1  slot  1  Alpha", " 2  slot  2  Error APP -2  (Beta: program incomplete)",
        "Download Ok !"};
    EXPECT_EQ(Lines(text.out), expected);

    const RunResult json = RunCli(Args({"--json", "app", "list"}));
    ASSERT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["applications"].size(), 2u);
    const auto& beta = doc["applications"][1];
    // In JSON, the damaged entry's name is the error text and the registered name is a separate
    // field. app_name and version are empty strings, while app_num keeps the slot.
    EXPECT_EQ(beta["name"], "Error APP -2");
    EXPECT_EQ(beta["program"], "incomplete");
    EXPECT_EQ(beta["registered_name"], "Beta");
    EXPECT_EQ(beta["app_name"], "");
    EXPECT_EQ(beta["version"], "");
    EXPECT_EQ(beta["app_num"], 2);
    EXPECT_EQ(doc["applications"][0]["program"], "complete");

    // The damaged entry goes by its position, with its slot.
    const RunResult removed = RunCli(Args({"app", "delete", "2"}));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(HasFile("AppFile2"));
    // The byte at 36 + slot in SysPara drops to 0 for slot 2, the same byte that SlotStatus in the
    // download tests reads.
    EXPECT_EQ(monitor_->SysPara()[36 + 2], 0);
}

// An emptied "SysPara": every app command says the table is damaged (24, not 255) and changes
// nothing; `app repair` rebuilds it with the applications, after which they work again.
TEST_F(CliAppDamage, ADamagedTableIsNamedAndRepaired) {
    sim::MonitorOptions options;
    options.variant = 2;
    options.apps = {App(1, "Alpha", {"EnvFile"}), App(4, "Delta")};
    // sysParaKept = 0 empties "SysPara" while both applications' files stay on the terminal.
    options.sysParaKept = 0;
    ASSERT_TRUE(StartWith(options));

    const RunResult list = RunCli(Args({"app", "list"}));
    EXPECT_EQ(list.status, 24) << list.err;
    EXPECT_EQ(LastLine(list.out), "POS application table is damaged!");
    // stderr points the user to "app repair".
    EXPECT_NE(list.err.find("app repair"), std::string::npos) << list.err;

    // A download stops at its first listing, before anything is written, and says why.
    const RunResult download = RunCli(Args({"app", "download", "--serial", "S1", "S2"}));
    EXPECT_EQ(download.status, 24) << download.err;
    EXPECT_NE(download.err.find("ERROR: The POS application table (\"SysPara\") is damaged"),
              std::string::npos)
        << download.err;
    // FindFile returns the "SysPara" file under owner 255. Its bytes are still empty, so the
    // refused download wrote nothing to it.
    EXPECT_TRUE(monitor_->FindFile("SysPara", 255)->bytes.empty());

    const RunResult repair = RunCli(Args({"app", "repair"}));
    EXPECT_EQ(repair.status, 0) << repair.err;
    // Repair prints one "Registered slot" line per application, then the listing, then its result.
    const std::vector<std::string> expected = {
        "Registered slot 1: Alpha", "Registered slot 4: Delta", " 1  slot  1  Alpha",
        " 2  slot  4  Delta", "POS application table rebuilt!"};
    EXPECT_EQ(Lines(repair.out), expected);
    // The rebuilt table is 2000 bytes long.
    EXPECT_EQ(monitor_->SysPara().size(), 2000u);

    // After repair, a delete by name works again and also removes Alpha's EnvFile.
    const RunResult again = RunCli(Args({"app", "delete", "Alpha"}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(HasFile("EnvFile"));
    // Repairing a sound table still exits 0, reports rebuilt as false, and lists only Delta, which
    // is the one left.
    const RunResult json = RunCli(Args({"--json", "app", "repair"}));
    EXPECT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["rebuilt"], false);
    EXPECT_EQ(doc["message"], "POS application table is not damaged!");
    EXPECT_EQ(doc["applications"].size(), 1u);
}

}  // namespace
}  // namespace dorvanes
