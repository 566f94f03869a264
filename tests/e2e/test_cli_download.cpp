// `dorvanes-cli app download` as a process against an in-process virtual terminal: exit status,
// the last stdout line, and what the terminal holds afterwards.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "support/installed_app.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;

// Holds the inputs the tests copy or pass: demo-app.bin, demo-app.dwn, demo.env and demo.key.
const fs::path kExamples = fs::path(DORVANES_SOURCE_DIR) / "examples";

using test::LastLine;
using test::RunResult;

// Something to do once stderr shows a text: send SIGINT, or type on the terminal.
struct Cue {
    // The text is searched for in the CLI's stderr, and act receives the child's pid.
    std::string text;
    std::function<void(pid_t)> act;
};

Cue InterruptOn(std::string text) {
    return {std::move(text), test::SendInterrupt};
}

// Runs the CLI in `cwd` with stdin from `stdinFd` (-1: /dev/null), acting on `cue` once.
RunResult RunCli(const std::vector<std::string>& args, const fs::path& cwd,
                 std::optional<Cue> cue = std::nullopt, int stdinFd = -1) {
    test::RunOptions options;
    options.cwd = cwd.string();
    options.stdinFd = stdinFd;
    options.killAfterMs = 120000;  // a run that hangs fails rather than blocks
    if (cue) {
        // The cue is copied into the options only when one is given.
        options.cue = cue->text;
        options.onCue = cue->act;
    }
    return test::RunProgram(DORVANES_CLI, args, options);
}

using test::App;

// The fixture matches the app one, but its default variant is 0, and it adds helpers that read
// files and the "SysPara" table off the terminal.
class CliDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::FreshTestDir("dorvanes-cli-download");
        settings_ = (dir_ / "Dorvane.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    bool StartWith(sim::MonitorOptions options) {
        auto personality = std::make_unique<sim::MonitorPersonality>(std::move(options));
        monitor_ = personality.get();
        engine_ = std::make_unique<sim::Engine>(std::move(personality), sim::EngineOptions{});
        std::string error;
        const bool ok = engine_->Start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    bool Start(std::vector<sim::InstalledApp> apps, int variant = 0) {
        sim::MonitorOptions options;
        options.variant = variant;
        options.apps = std::move(apps);
        return StartWith(std::move(options));
    }

    // The baud is passed as text so that the interrupt test can slow the link to "9600".
    RunResult Download(std::vector<std::string> options, const char* baud = "115200",
                       std::optional<Cue> cue = std::nullopt, int stdinFd = -1) {
        std::vector<std::string> args = {"--port",     engine_->PortPath(), "--baud", baud,
                                         "--settings", settings_,           "app",    "download"};
        args.insert(args.end(), options.begin(), options.end());
        return RunCli(args, dir_, std::move(cue), stdinFd);
    }

    std::string Example(const char* name) const { return (kExamples / name).string(); }

    // The text is written as given, in binary mode, and replaces any earlier file of that name.
    // The list test relies on this to rewrite lists/Apps.TXT.
    std::string WriteFile(const std::string& name, const std::string& text) const {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The default owner 255 finds program files, "SysPara" and "FontLib". Parameter files are
    // looked up under their slot, as in File("EnvFile", 5).
    std::optional<sim::TerminalFile> File(const std::string& name, std::uint8_t owner = 255) const {
        return monitor_->FindFile(name, owner);
    }

    std::uint8_t SlotStatus(std::size_t slot) const {
        const auto sysPara = monitor_->SysPara();
        // A table too short to reach the byte reads as 0, so an emptied "SysPara" gives 0 for
        // every slot.
        return sysPara.size() > 36 + slot ? sysPara[36 + slot] : 0;
    }

    // The name "SysPara" registers for a slot, without its padding.
    std::string RegisteredName(std::size_t slot) const {
        const auto sysPara = monitor_->SysPara();
        // For slot 3 this is 61 + 186 + 17 = 264, so the name spans bytes 264 to 295.
        const std::size_t at = 61 + 62 * slot + 17;
        if (sysPara.size() < at + 32) return {};
        std::string name(sysPara.begin() + static_cast<std::ptrdiff_t>(at),
                         sysPara.begin() + static_cast<std::ptrdiff_t>(at + 32));
        // The name is cut at the first NUL, then trailing spaces are trimmed. An all-space name
        // gives npos + 1 = 0, which yields the empty string.
        name = name.substr(0, name.find('\0'));
        return name.substr(0, name.find_last_not_of(' ') + 1);
    }

    fs::path dir_;
    std::string settings_;
    sim::MonitorPersonality* monitor_ = nullptr;
    std::unique_ptr<sim::Engine> engine_;
};

TEST_F(CliDownload, AProgramGoesToTheLowestFreeSlot) {
    // A ".DWN" in capitals is converted to the ".bin" beside it, keeping the path's case.
    fs::copy_file(kExamples / "demo-app.dwn", dir_ / "Demo.DWN");
    struct Case {
        std::string app;
        const char* converted;
    };
    const Case cases[] = {{Example("demo-app.bin"), nullptr},
                          {(dir_ / "Demo.DWN").string(), "Demo.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        // Slots 1, 2 and 4 are taken, so 3 is the lowest free slot. The image's own name,
        // "Dorvanes Demo", is registered there.
        ASSERT_TRUE(Start({App(1, "One"), App(2, "Two"), App(4, "Four")}));
        const RunResult r = Download({"--app", c.app});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        EXPECT_TRUE(File("AppFile3"));
        EXPECT_NE(SlotStatus(3), 0);
        EXPECT_EQ(RegisteredName(3), "Dorvanes Demo");
        // stderr tells the user to exit, and both cases also set the terminal clock, as checked
        // below.
        EXPECT_NE(r.err.find("please exit"), std::string::npos);
        if (c.converted != nullptr) {
            EXPECT_TRUE(fs::exists(dir_ / c.converted));
        }
        EXPECT_TRUE(monitor_->Snapshot().clockSet);
    }
}

TEST_F(CliDownload, AnInstalledApplicationIsReplacedInItsSlot) {
    struct Case {
        bool deleteFiles;
        bool ratesKept;
    };
    // Without --delete-files, slot 7's Rates survives the replacement; with the option, it is
    // removed.
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.deleteFiles);
        // The installed name is space-padded; the image's is not.
        ASSERT_TRUE(Start({App(2, "Two"), App(7, "Dorvanes Demo   ", {"Rates"})}));
        const auto before = File("AppFile7");
        ASSERT_TRUE(before);
        std::vector<std::string> options = {"--app", Example("demo-app.bin")};
        if (c.deleteFiles) options.push_back("--delete-files");
        const RunResult r = Download(options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        const auto after = File("AppFile7");
        ASSERT_TRUE(after);
        EXPECT_NE(after->bytes, before->bytes);
        EXPECT_FALSE(File("AppFile1"));
        EXPECT_FALSE(File("AppFile3"));
        EXPECT_EQ(File("Rates", 7).has_value(), c.ratesKept);
    }
}

TEST_F(CliDownload, NoFreeSlotLeavesTheTerminalAsItWas) {
    // Slots 1 to 24 are all filled, leaving no slot for the program.
    std::vector<sim::InstalledApp> apps;
    for (std::uint8_t slot = 1; slot <= 24; ++slot)
        apps.push_back(App(slot, "App" + std::to_string(slot)));
    ASSERT_TRUE(Start(std::move(apps)));
    const RunResult r = Download({"--app", Example("demo-app.bin")});
    EXPECT_EQ(r.status, 34) << r.err;
    EXPECT_EQ(LastLine(r.out), "Too Many POS Applications!");
    EXPECT_FALSE(File("AppFile0"));
}

TEST_F(CliDownload, ParameterFilesGoToTheApplicationNamedByOwner) {
    struct Case {
        std::optional<std::string> owner;
        int status;
        const char* last;
    };
    // "2" is a position, so it means Five in slot 5. "Five  " matches once padded, while a missing
    // owner and the unknown "9" are both cancelled with 28.
    const Case cases[] = {
        {"2", 0, "Download Ok !"},
        {"Five  ", 0, "Download Ok !"},
        {std::nullopt, 28, "The task is terminated !"},
        {"9", 28, "The task is terminated !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner.value_or("(none)"));
        ASSERT_TRUE(Start({App(2, "Two"), App(5, "Five")}));
        std::vector<std::string> options = {"--param", Example("demo.env")};
        if (c.owner) options.insert(options.end(), {"--owner", *c.owner});
        const RunResult r = Download(options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        // On success, the parameter file lands only under owner 5, and never under owner 2.
        EXPECT_EQ(File("EnvFile", 5).has_value(), c.status == 0);
        EXPECT_FALSE(File("EnvFile", 2));
        if (!c.owner) {
            // When --owner is missing, stderr names the option.
            EXPECT_NE(r.err.find("--owner"), std::string::npos);
        }
    }
}

TEST_F(CliDownload, ParameterFilesNeedAnInstalledApplication) {
    // With no applications installed, owner "1" names nothing, and the job ends with 38.
    ASSERT_TRUE(Start(std::vector<sim::InstalledApp>{}));
    const RunResult r = Download({"--param", Example("demo.env"), "--owner", "1"});
    EXPECT_EQ(r.status, 38) << r.err;
    EXPECT_EQ(LastLine(r.out), "No Application!");
}

TEST_F(CliDownload, AProgramWithItsParameterFileNeedsNoOwner) {
    ASSERT_TRUE(Start({App(1, "One")}));
    // The program takes slot 2, the lowest free one after One, and the parameter file follows it
    // there without --owner.
    const RunResult r =
        Download({"--app", Example("demo-app.bin"), "--param", Example("demo.env")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(File("EnvFile", 2));
}

TEST_F(CliDownload, KeyFilesUnderTheSuperPassword) {
    struct Case {
        int variant;
        const char* password;
        int status;
        const char* last;
    };
    // Variant 0 accepts "123456" and rejects "654321" with 29. Variant 1 refuses the key service
    // with 12.
    const Case cases[] = {
        {0, "123456\n", 0, "Download Ok !"},
        {0, "654321\n", 29, "Verification Fail!"},
        {1, "123456\n", 12, "This service does not support this POS model!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.variant) + " " + c.password);
        ASSERT_TRUE(Start({App(1, "One")}, c.variant));
        const std::string passwordFile = WriteFile("password", c.password);
        // The rebuild runs before the keys, also when the keys are refused.
        const RunResult r =
            Download({"--rebuild", "--key", Example("demo.key"), "--password-file", passwordFile});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        const auto keys = monitor_->Keys();
        if (c.status == 0) {
            // A successful load leaves keys 1, 2 and 3 on the terminal; a refusal leaves none.
            EXPECT_TRUE(keys.count(1) && keys.count(2) && keys.count(3));
        } else {
            EXPECT_TRUE(keys.empty());
        }
        EXPECT_FALSE(File("AppFile1"));  // rebuilt
    }
}

TEST_F(CliDownload, KeysWithoutAPasswordAreCancelled) {
    ASSERT_TRUE(Start(std::vector<sim::InstalledApp>{}, 0));
    // stdin is /dev/null and no --password-file is given, so the key job is cancelled with 28, and
    // stderr names the option.
    const RunResult r = Download({"--key", Example("demo.key")});
    EXPECT_EQ(r.status, 28) << r.err;
    EXPECT_EQ(LastLine(r.out), "The task is terminated !");
    EXPECT_NE(r.err.find("--password-file"), std::string::npos);
    EXPECT_TRUE(monitor_->Keys().empty());
}

TEST_F(CliDownload, ThePasswordPromptHidesTheInputAndGivesTheEchoBack) {
    struct Case {
        const char* what;
        bool answer;  // type the password, or press Ctrl-C at the prompt
        int status;
    };
    // Both cases run against a pseudo-terminal used as the CLI's stdin. The test types at the
    // master side when it sees the "Super password: " cue.
    const Case cases[] = {{"typed", true, 0}, {"interrupted", false, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Start(std::vector<sim::InstalledApp>{}, 0));
        // grantpt and unlockpt must succeed before the slave can be opened. O_NOCTTY keeps the
        // test from taking the pair as its controlling terminal.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        Cue cue{"Super password: ", [&](pid_t pid) {
                    if (c.answer) {
                        EXPECT_EQ(write(master, "123456\n", 7), 7);
                    } else {
                        kill(pid, SIGINT);
                    }
                }};
        // The slave is passed as stdinFd, so the CLI reads the password from the pseudo-terminal.
        const RunResult r = Download({"--key", Example("demo.key")}, "115200", cue, slave);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(monitor_->Keys().size(), c.answer ? 3u : 0u);
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        // ECHO must be on again after the run, both when the password was typed and after SIGINT
        // at the prompt.
        EXPECT_NE(after.c_lflag & ECHO, 0u);
        // What the terminal shows back: nothing of the password.
        fcntl(master, F_SETFL, O_NONBLOCK);
        char shown[256];
        const ssize_t n = read(master, shown, sizeof shown);
        // A read of -1 or 0 counts as nothing shown.
        EXPECT_EQ(std::string(shown, n > 0 ? static_cast<std::size_t>(n) : 0).find("123456"),
                  std::string::npos);
        close(slave);
        close(master);
    }
}

TEST_F(CliDownload, SerialNumbersAreWrittenAndTheNextOnesReported) {
    ASSERT_TRUE(Start(std::vector<sim::InstalledApp>{}));
    // ABC0099 counts up to ABC0100 with a carry, and X9 wraps to X0.
    const RunResult r = Download({"--serial", "ABC0099", "X9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Loading POS S/N..."), std::string::npos);
    EXPECT_NE(r.out.find("Next serial numbers: ABC0100 X0\n"), std::string::npos) << r.out;
    EXPECT_EQ(LastLine(r.out), "Download Ok !");
    const auto sysPara = monitor_->SysPara();
    ASSERT_GE(sysPara.size(), 32u);
    // The first part is followed by a NUL within the first 8 bytes, and the second part starts at
    // byte 8.
    EXPECT_EQ(std::string(sysPara.begin(), sysPara.begin() + 8), std::string("ABC0099\0", 8));
    EXPECT_EQ(std::string(sysPara.begin() + 8, sysPara.begin() + 11), std::string("X9\0", 3));
}

// A next number that rolled over, or a text without digits to count up, was given before:
// stderr says so and names it; a number that counts up brings no such line.
TEST_F(CliDownload, ARepeatedNextSerialNumberIsToldOnStderr) {
    // The terminal is started once, and all three runs go to it.
    ASSERT_TRUE(Start(std::vector<sim::InstalledApp>{}));
    struct Case {
        const char* part1;
        const char* part2;
        std::vector<std::string> named;  // the repeated numbers stderr names
    };
    // SN-00009 counts up to SN-00010, so no notice appears. SN-99 rolls over to SN-00. ABCDEFGH
    // has no digits to count, and 99999999 rolls over to 00000000.
    const Case cases[] = {
        {"SN-00009", "X41", {}},
        {"SN-99", "X41", {"\"SN-00\""}},
        {"ABCDEFGH", "99999999", {"\"ABCDEFGH\"", "\"00000000\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part1);
        const RunResult r = Download({"--serial", c.part1, c.part2});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        // Each repeated number that stderr names, quoted, counts once.
        const std::size_t lines = static_cast<std::size_t>(std::count_if(
            c.named.begin(), c.named.end(),
            [&r](const std::string& number) { return r.err.find(number) != std::string::npos; }));
        EXPECT_EQ(lines, c.named.size()) << r.err;
        const bool told = r.err.find("rolled over") != std::string::npos ||
                          r.err.find("no digits at its end") != std::string::npos;
        EXPECT_EQ(told, !c.named.empty()) << r.err;
        // The notice goes only to stderr; stdout keeps the normal result lines.
        EXPECT_EQ(r.out.find("rolled over"), std::string::npos) << r.out;
    }
}

TEST_F(CliDownload, ARefusedFontKeepsTheTerminalsFont) {
    sim::MonitorOptions options;
    // The terminal holds a 400-byte "FontLib" owned by 255. A 400-byte file of 'x' is refused with
    // 33, and the old bytes stay.
    options.files.push_back({"FontLib", 255, 2, std::vector<std::uint8_t>(400, 0x5a)});
    ASSERT_TRUE(StartWith(std::move(options)));
    const std::string notAFont = WriteFile("font.bin", std::string(400, 'x'));
    const RunResult r = Download({"--font", notAFont});
    EXPECT_EQ(r.status, 33) << r.err;
    ASSERT_TRUE(File("FontLib"));
    EXPECT_EQ(File("FontLib")->bytes, std::vector<std::uint8_t>(400, 0x5a));
}

TEST_F(CliDownload, AConfigurationListIsReadWholeBeforeItsFirstProgramIsSent) {
    // Relative names count from the list's folder, not from where the command runs.
    fs::create_directories(dir_ / "lists");
    fs::copy_file(kExamples / "demo-app.bin", dir_ / "lists" / "demo-app.bin");
    fs::copy_file(kExamples / "demo.env", dir_ / "lists" / "demo.env");
    // The list uses CRLF lines. One line pairs the program with its parameter file, then comes a
    // blank line, then a name that does not exist.
    const std::string list =
        WriteFile("lists/Apps.TXT", "demo-app.bin  demo.env\r\n\r\nmissing.bin\r\n");
    ASSERT_TRUE(Start({App(1, "One")}));
    const RunResult r = Download({"--app", list});
    // The missing third line stops the job with 2 before the first line's program is sent: no
    // AppFile2, slot 2 at 0, and no parameter file.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(LastLine(r.out), "File does not exist!");
    EXPECT_FALSE(File("AppFile2"));
    EXPECT_EQ(SlotStatus(2), 0);
    EXPECT_FALSE(File("EnvFile", 2));

    // Without the missing line the list installs the program with its parameter file.
    WriteFile("lists/Apps.TXT", "demo-app.bin  demo.env\r\n");
    const RunResult again = Download({"--app", list});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(File("AppFile2"));
    EXPECT_EQ(RegisteredName(2), "Dorvanes Demo");
    EXPECT_TRUE(File("EnvFile", 2));
}

TEST_F(CliDownload, FilesThatAreNotRegularOrTooLargeAreRefusedBeforeTheTerminalIsTouched) {
    // Each FIFO is made with mode 0600 for one kind of input: program, parameters, keys, list and
    // password.
    for (const char* fifo : {"fifo.bin", "fifo.env", "fifo.key", "fifo.txt", "fifo.pw"})
        ASSERT_EQ(mkfifo((dir_ / fifo).c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir.bin");
    // The link leads to a character device, which is refused like the FIFO and the folder.
    fs::create_symlink("/dev/zero", dir_ / "zero.bin");
    // Sparse: one byte over each limit, nothing to read to learn it.
    auto sized = [this](const char* name, std::uintmax_t size) {
        // The file is made empty, then resize_file extends it, so big.bin reaches 6000001 bytes
        // without writing them.
        const std::string path = WriteFile(name, "");
        fs::resize_file(path, size);
        return path;
    };
    const std::string bigImage = sized("big.bin", 6000001);
    const std::string bigEnv = sized("big.env", 6000001);
    const std::string longKey = sized("long.key", 12 + 2000 + 1);
    const std::string bigList = sized("big.txt", 50001);
    const std::string password = WriteFile("password", "123456\n");
    auto at = [this](const char* name) { return (dir_ / name).string(); };

    struct Case {
        std::string label;
        std::vector<std::string> options;
        int status;
        std::string last;
        std::string errHas;  // empty: the status says enough
    };
    // Most refusals end in 2 or 33, and the over-long key file ends in 24. The password FIFO is
    // cancelled with 28, and its reason is checked on stderr.
    const Case cases[] = {
        {"program FIFO", {"--app", at("fifo.bin")}, 2, "File does not exist!", ""},
        {"program folder", {"--app", at("dir.bin")}, 2, "File does not exist!", ""},
        {"program device", {"--app", at("zero.bin")}, 2, "File does not exist!", ""},
        {"program too large", {"--app", bigImage}, 33, "File Type Error!", ""},
        {"font FIFO", {"--font", at("fifo.bin")}, 2, "File does not exist!", ""},
        {"font too large", {"--font", bigImage}, 33, "File Type Error!", ""},
        {"parameters FIFO",
         {"--param", at("fifo.env"), "--owner", "1"},
         2,
         "File does not exist!",
         ""},
        {"parameters too large", {"--param", bigEnv, "--owner", "1"}, 33, "File Type Error!", ""},
        {"keys FIFO",
         {"--key", at("fifo.key"), "--password-file", password},
         2,
         "File does not exist!",
         ""},
        {"keys too long",
         {"--key", longKey, "--password-file", password},
         24,
         "File Format Error!",
         ""},
        {"password FIFO",
         {"--key", Example("demo.key"), "--password-file", at("fifo.pw")},
         28,
         "The task is terminated !",
         "fifo.pw is not a regular file (a FIFO)"},
        {"list FIFO", {"--app", at("fifo.txt")}, 2, "File does not exist!", ""},
        {"list too large", {"--app", bigList}, 33, "File Type Error!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::MonitorOptions options;
        // Every case gets a fresh terminal with One in slot 1 owning EnvFile, plus a FontLib, so
        // each refusal is checked against all of them.
        options.apps = {App(1, "One", {"EnvFile"})};
        options.files.push_back({"FontLib", 255, 2, std::vector<std::uint8_t>(400, 0x5a)});
        ASSERT_TRUE(StartWith(std::move(options)));
        const RunResult r = Download(c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        if (!c.errHas.empty()) {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        }
        // Nothing the refused file would have replaced is gone, and nothing new is there.
        EXPECT_TRUE(File("AppFile1"));
        EXPECT_FALSE(File("AppFile2"));
        EXPECT_TRUE(File("FontLib"));
        EXPECT_TRUE(File("EnvFile", 1));
        // No key reached the terminal in any case.
        EXPECT_TRUE(monitor_->Keys().empty());
    }
}

TEST_F(CliDownload, InterruptStopsTheDownloadThroughTheEndStep) {
    ASSERT_TRUE(Start({App(1, "One")}));
    const auto start = std::chrono::steady_clock::now();
    // At 9600 baud the program takes many seconds; the first block's progress is the cue.
    const RunResult r =
        Download({"--app", Example("demo-app.bin")}, "9600", InterruptOn("program["));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 28) << r.err;
    EXPECT_EQ(LastLine(r.out), "The task is terminated !");
    // Slot 2 stays at 0 while slot 1 is still set: the interrupted install is not registered.
    EXPECT_EQ(SlotStatus(2), 0);
    EXPECT_NE(SlotStatus(1), 0);
}

TEST_F(CliDownload, NothingChosenOpensNoLink) {
    ASSERT_TRUE(Start({App(1, "One")}));
    const RunResult r = Download({});
    EXPECT_EQ(r.status, 32) << r.err;
    EXPECT_EQ(LastLine(r.out), "Download File not Selected!");
    // With no file chosen, the terminal receives no command at all.
    EXPECT_TRUE(monitor_->Commands().empty());
}

// ---- Jobs that cannot do all they were asked, and the job after them ----

// The commands that change a terminal; none may come while a file of the job is bad.
std::size_t ChangingCommands(const std::vector<std::uint8_t>& commands) {
    namespace cmd = sim::monitor_command;
    // Counts the commands of the six kinds that set the clock, rebuild, write, size or delete
    // files, or load keys.
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](auto c) {
        return c == cmd::SetClock || c == cmd::RebuildFileSystem || c == cmd::FileWrite ||
               c == cmd::FileSetLength || c == cmd::FileDelete || c == cmd::KeyData;
    }));
}

// A mistyped parameter file, a list that is not there or names nothing: the job ends before the
// terminal is changed (nothing replaced, nothing deleted), and the job put right succeeds.
TEST_F(CliDownload, ABadFileOfTheJobChangesNothingOnTheTerminal) {
    // This list holds only whitespace and line ends, so it names nothing and ends in 32. The other
    // list holds one absolute path to demo-app.bin.
    const std::string blank = WriteFile("blank.txt", " \n\t\r\n");
    const std::string list = WriteFile("apps.txt", Example("demo-app.bin") + "\n");
    struct Case {
        std::string label;
        std::vector<std::string> options;
        int status;
        std::string last;
        std::vector<std::string> putRight;
    };
    const Case cases[] = {
        {"mistyped parameter file",
         {"--app", Example("demo-app.bin"), "--param", (dir_ / "demo.evn").string(),
          "--delete-files"},
         2,
         "File does not exist!",
         {"--app", Example("demo-app.bin"), "--param", Example("demo.env"), "--delete-files"}},
        {"list that is not there",
         {"--app", (dir_ / "nolist.txt").string()},
         2,
         "File does not exist!",
         {"--app", list}},
        {"blank list", {"--app", blank}, 32, "Download File not Selected!", {"--app", list}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Dorvanes Demo already sits in slot 2 with EnvFile and RATES, so each job that is put
        // right replaces it there.
        ASSERT_TRUE(Start({App(1, "One"), App(2, "Dorvanes Demo", {"EnvFile", "RATES"})}));
        const auto before = monitor_->Files();
        const auto installed = File("AppFile2");
        ASSERT_TRUE(installed);
        const RunResult r = Download(c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        // None of the six changing commands reached the terminal.
        EXPECT_EQ(ChangingCommands(monitor_->Commands()), 0u);
        const auto after = monitor_->Files();
        // The same files, in the same order, with the same bytes, are on the terminal.
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].name, before[i].name);
            EXPECT_EQ(after[i].bytes, before[i].bytes) << after[i].name;
        }

        // The corrected job runs on the same terminal and must replace AppFile2 with new bytes in
        // slot 2.
        const RunResult again = Download(c.putRight);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(RegisteredName(2), "Dorvanes Demo");
        ASSERT_TRUE(File("AppFile2"));
        EXPECT_NE(File("AppFile2")->bytes, installed->bytes);
    }
}

TEST_F(CliDownload, TwoParameterFilesForOneTerminalNameAreRefusedNamingBoth) {
    const std::string shop = WriteFile("shop.env", "SHOP=1\n");
    const std::string tables = WriteFile("tables.env", "TABLES=2\n");
    ASSERT_TRUE(Start({App(1, "One", {"EnvFile"})}));
    const auto env = File("EnvFile", 1);
    ASSERT_TRUE(env);

    // Both parameter files are given for owner 1. The job is refused with 33, and stderr names
    // both source files and "EnvFile".
    const RunResult r = Download({"--param", shop, "--param", tables, "--owner", "1"});
    EXPECT_EQ(r.status, 33) << r.err;
    EXPECT_EQ(LastLine(r.out), "File Type Error!");
    EXPECT_NE(r.err.find("shop.env"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tables.env"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"EnvFile\""), std::string::npos) << r.err;
    EXPECT_EQ(ChangingCommands(monitor_->Commands()), 0u);
    ASSERT_TRUE(File("EnvFile", 1));
    EXPECT_EQ(File("EnvFile", 1)->bytes, env->bytes);

    const RunResult again = Download({"--param", tables, "--owner", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    // With only tables.env, EnvFile holds exactly its nine bytes.
    EXPECT_EQ(File("EnvFile", 1)->bytes,
              std::vector<std::uint8_t>({'T', 'A', 'B', 'L', 'E', 'S', '=', '2', '\n'}));
}

// The replacement of an installed application whose new program file the terminal refuses to
// open, once the old one is deleted: the slot is freed (its parameter file stays), the listing
// says so, and the next download puts the application back in that slot.
TEST_F(CliDownload, AFailedReplacementFreesItsSlotForTheNextDownload) {
    const std::vector<sim::InstalledApp> installed = {App(1, "One"),
                                                      App(2, "Dorvanes Demo", {"EnvFile"})};
    // Which FileOpen opens the new program: the first after the old one is deleted.
    unsigned open = 0;
    {
        // A clean download on a fresh terminal is done first to count FileOpens. For example,
        // FileOpen, FileDelete, FileOpen gives open = 2.
        ASSERT_TRUE(Start(installed));
        ASSERT_EQ(Download({"--app", Example("demo-app.bin")}).status, 0);
        unsigned opens = 0;
        bool deleted = false;
        for (const std::uint8_t command : monitor_->Commands()) {
            if (command == sim::monitor_command::FileDelete) deleted = true;
            if (command != sim::monitor_command::FileOpen) continue;
            ++opens;
            // open is set only once, so it keeps the first FileOpen after a FileDelete.
            if (deleted && open == 0) open = opens;
        }
    }
    // The clean run must contain such an open, or there is nothing to refuse.
    ASSERT_GT(open, 0u);
    sim::MonitorOptions options;
    options.apps = installed;
    // The second terminal answers that numbered FileOpen with StorageFull, and the job ends with
    // 3.
    options.refusals = {{sim::monitor_command::FileOpen, sim::monitor_status::StorageFull, open}};
    ASSERT_TRUE(StartWith(std::move(options)));
    const auto env = File("EnvFile", 2);
    ASSERT_TRUE(env);

    const RunResult r = Download({"--app", Example("demo-app.bin")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(LastLine(r.out), "POS storage is full!");
    // The old program is gone, slot 2 reads 0, and its registered name is empty. Slot 1 is
    // untouched, and slot 2's EnvFile keeps its bytes.
    EXPECT_FALSE(File("AppFile2"));
    EXPECT_EQ(SlotStatus(2), 0);
    EXPECT_EQ(RegisteredName(2), "");
    EXPECT_NE(SlotStatus(1), 0);
    ASSERT_TRUE(File("EnvFile", 2));
    EXPECT_EQ(File("EnvFile", 2)->bytes, env->bytes);

    // The list command is built by hand because Download always appends "app download".
    const std::vector<std::string> list = {"--port",     engine_->PortPath(), "--baud", "115200",
                                           "--settings", settings_,           "app",    "list"};
    const RunResult listed = RunCli(list, dir_);
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The freed slot no longer appears under the demo's name.
    EXPECT_EQ(listed.out.find("Dorvanes Demo"), std::string::npos) << listed.out;

    // Slot 1 is still taken, so slot 2 is the lowest free one, and the demo goes back there next
    // to its EnvFile.
    const RunResult again = Download({"--app", Example("demo-app.bin")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(File("AppFile2"));
    EXPECT_EQ(RegisteredName(2), "Dorvanes Demo");
    EXPECT_TRUE(File("EnvFile", 2));
    const RunResult relisted = RunCli(list, dir_);
    EXPECT_NE(relisted.out.find("slot  2  Dorvanes Demo"), std::string::npos) << relisted.out;
}

}  // namespace
}  // namespace dorvanes
