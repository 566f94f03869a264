// `dorvanes-cli driver` and `sysinit` as a process against an in-process virtual terminal: exit
// status, the last stdout line, the --json document, and what the terminal holds afterwards.
// The Q14-S1 and Q23 boot runs take seconds each, so they are few.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "jobs/result_messages.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"
#include "sim/loader_personality.h"
#include "sim/monitor_personality.h"
#include "support/dwn_text.h"
#include "support/image_bytes.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::Image;
using test::LastLine;
using test::RunResult;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Fixture for every test below: each test gets a fresh scratch directory holding the settings file
// and image files, and one simulated terminal at a time. Each Start* call replaces the engine.
// Only the personality pointer set by the latest Start* call may be used afterwards.
class CliDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings path is only composed here, not written. Every Run passes it, so the CLI
        // reads or writes its settings inside the scratch directory and not in any shared
        // location.
        dir_ = test::FreshTestDir("dorvanes-cli-driver");
        settings_ = (dir_ / "Dorvane.ini").string();
    }
    // Removes everything a test wrote, including the directories some cases create to stand in as
    // "files".
    void TearDown() override { fs::remove_all(dir_); }

    // A Q23: its monitor takes the driver after verification with key B.
    bool StartMonitor() {
        sim::MonitorOptions options;
        options.variant = 1;
        // The raw pointer is taken before ownership moves into the engine, so tests can inspect
        // the monitor's state after the CLI process exits.
        auto personality = std::make_unique<sim::MonitorPersonality>(std::move(options));
        monitor_ = personality.get();
        return StartEngine(std::move(personality));
    }

    // A resident loader: it answers at 115200 baud only.
    bool StartLoader(sim::LoaderFamily family) {
        sim::LoaderOptions options;
        options.family = family;
        return StartLoader(std::move(options));
    }
    bool StartLoader(sim::LoaderOptions options) {
        auto personality = std::make_unique<sim::LoaderPersonality>(std::move(options));
        loader_ = personality.get();
        // The loader's own rate is passed as the terminal baud here. The tests' --baud value does
        // not have to match it for a run to succeed.
        return StartEngine(std::move(personality), 115200);
    }

    // A Q14-S1 or Q23 in bootstrap mode or with its BIOS resident: both listen at 19200 baud.
    bool StartBoot(sim::BootModel model, sim::BootStart start) {
        sim::BootOptions options;
        options.model = model;
        options.start = start;
        options.challengeSeed = 3;
        auto personality = std::make_unique<sim::BootPersonality>(std::move(options));
        boot_ = personality.get();
        return StartEngine(std::move(personality), sim::kBootBaud);
    }

    // Assigning engine_ destroys any previous engine and the personality it owned. That is why a
    // loop can call a Start* method on every pass and get a terminal with no leftovers.
    bool StartEngine(std::unique_ptr<sim::Personality> personality,
                     std::uint32_t terminalBaud = 9600) {
        sim::EngineOptions options;
        options.terminalBaud = terminalBaud;
        engine_ = std::make_unique<sim::Engine>(std::move(personality), options);
        std::string error;
        const bool ok = engine_->Start(&error);
        // EXPECT rather than ASSERT, because ASSERT cannot stop a test from inside a
        // value-returning helper. The helper returns ok instead, so callers can ASSERT_TRUE on it
        // and abort that test.
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // dorvanes-cli [--json] --port SIM --baud BAUD --settings FILE COMMAND...
    RunResult Run(std::vector<std::string> command, bool json = false, const char* baud = "115200",
                  std::optional<std::string> interruptOn = {}) {
        std::vector<std::string> args = {"--port", engine_->PortPath(), "--baud",
                                         baud,     "--settings",        settings_};
        // --json goes in front of --port, so it stays a global option ahead of the command words
        // that are appended next.
        if (json) args.insert(args.begin(), "--json");
        args.insert(args.end(), command.begin(), command.end());
        test::RunOptions options;
        options.cwd = dir_.string();
        // Two minutes is well above the longest expected run of about a minute, and the hard limit
        // turns a hang into a failed test.
        options.killAfterMs = 120000;  // a run that hangs fails rather than blocks
        // When a cue is given, the helper sends an interrupt as soon as that text appears. The
        // interrupt tests use the first progress line as the cue, so the signal lands
        // mid-transfer.
        if (interruptOn) {
            options.cue = *interruptOn;
            options.onCue = test::SendInterrupt;
        }
        return test::RunProgram(DORVANES_CLI, args, options);
    }

    std::string WriteText(const std::string& name, const std::string& text) const {
        return Write(name, Bytes(text.begin(), text.end()));
    }

    // The ofstream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before the path is handed to the CLI.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Parses all of stdout as one JSON document, so a --json run must print nothing else on
    // stdout. On a parse failure the test is marked failed, the raw output is shown, and a null
    // json is returned.
    static nlohmann::json Document(const RunResult& r) {
        try {
            return nlohmann::json::parse(r.out);
        } catch (const nlohmann::json::parse_error& e) {
            ADD_FAILURE() << e.what() << "\n" << r.out;
            return {};
        }
    }

    // Counts the flash as touched if an erase or write command reached the monitor, or if the
    // flash holds any bytes. An erase that wrote nothing therefore still counts.
    bool MonitorFlashTouched() const {
        for (std::uint8_t c : monitor_->Commands()) {
            if (c == sim::monitor_command::FlashErase || c == sim::monitor_command::FlashWrite)
                return true;
        }
        return !monitor_->Flash().empty();
    }

    fs::path dir_;
    std::string settings_;
    // Each of these three pointers is valid only while engine_ holds the personality it points to.
    sim::MonitorPersonality* monitor_ = nullptr;  // owned by the engine
    sim::LoaderPersonality* loader_ = nullptr;    // owned by the engine
    sim::BootPersonality* boot_ = nullptr;        // owned by the engine
    std::unique_ptr<sim::Engine> engine_;
};

TEST_F(CliDriver, Q23DriverIsProgrammedIntoFlashThroughTheMonitor) {
    // A 5000-byte driver is split into pieces of 2048, 2048 and 904 bytes. Progress is shown
    // truncated, so 2048/5000 = 40.96 gives 40% and 4096/5000 = 81.92 gives 81%.
    const Bytes driver = Image(5000, 1);
    const std::string path = Write("q23-driver.bin", driver);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        // A fresh monitor for each pass, so the JSON run cannot pass on flash contents left by the
        // text run.
        ASSERT_TRUE(StartMonitor());
        // --usb changes nothing here: the Driver tab's steps keep the serial port.
        std::vector<std::string> args = {"driver", "--model", "Q23", "--driver", path};
        // --usb is only added on the JSON pass, so one loop checks both that the flag is accepted
        // and that output in both formats is the same.
        if (json) args.insert(args.begin(), "--usb");
        const RunResult r = Run(args, json);
        EXPECT_EQ(r.status, 0) << r.err;
        // The whole image must arrive byte for byte. flashFinished and the end-of-download frame
        // then show the job closed the transfer, not just sent data.
        EXPECT_EQ(monitor_->Flash(), driver);
        EXPECT_TRUE(monitor_->Snapshot().flashFinished);
        EXPECT_TRUE(monitor_->EndDownloadSeen());
        // Three pieces of 2048, 2048 and 904 bytes, each with its share of the whole.
        for (const char* step : {"Verifying ...", "Erasing FLASH...", "Downloading program[40%]",
                                 "Downloading program[81%]", "Downloading program[100%]"})
            EXPECT_TRUE(Contains(r.err, step)) << step << "\n" << r.err;
        if (json) {
            const nlohmann::json doc = Document(r);
            EXPECT_EQ(doc.value("result", -1), 0);
            EXPECT_EQ(doc.value("message", ""), "Download Ok !");
            EXPECT_EQ(doc.value("model", ""), "Q23");
            EXPECT_EQ(doc.value("driver", ""), path);
        } else {
            EXPECT_EQ(LastLine(r.out), "Download Ok !");
        }
    }
}

TEST_F(CliDriver, EachModelsFilesReachTheirLoaderAreas) {
    // The five images have different sizes, so an image that lands in the wrong area changes the
    // area's size and fails the map comparison.
    const Bytes driver = Image(20000, 10);
    const Bytes font = Image(9000, 11);
    const Bytes system = Image(12000, 12);
    const Bytes boot = Image(7000, 13);
    const Bytes monitor = Image(30000, 14);
    struct Case {
        sim::LoaderFamily family;
        std::vector<std::string> command;
        // The comparison is of the whole map, so an extra area erased or written also fails, not
        // only a wrong or missing one.
        std::map<std::string, Bytes> areas;  // every area the loader erased, with its bytes
        std::vector<const char*> progress;   // on stderr
    };
    const Case cases[] = {
        {sim::LoaderFamily::Framed,
         {"driver", "--model", "Q14-S1", "--driver", Write("drv.bin", driver), "--font",
          Write("font.lib", font)},
         {{"driver", driver}, {"font", font}},
         {"Loading DRIVER[100%]", "Downloading font[100%]"}},
        // The Q23-A's system image goes into the driver area.
        {sim::LoaderFamily::Framed,
         {"sysinit", "--model", "Q23-A", "--monitor", Write("system.bin", system)},
         {{"driver", system}},
         {"Loading DRIVER[100%]"}},
        {sim::LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", Write("boot.bin", boot), "--monitor",
          Write("monitor.bin", monitor)},
         {{"boot", boot}, {"monitor", monitor}},
         {"Erasing BOOT[100%]", "Loading BIOS[100%]", "Loading MONITOR[100%]"}},
    };
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            // Index 2 is the model name, since every command here has the form "<command> --model
            // <model> ...".
            SCOPED_TRACE(c.command[0] + " " + c.command[2] + (json ? " --json" : ""));
            ASSERT_TRUE(StartLoader(c.family));
            // The loaders' rate is fixed, whatever --baud says.
            const RunResult r = Run(c.command, json, "9600");
            EXPECT_EQ(r.status, 0) << r.err;
            const sim::LoaderSnapshot snap = loader_->Snapshot();
            EXPECT_EQ(snap.areas, c.areas);
            // Exactly one end frame per job. Zero would mean the job never closed, and two would
            // mean it was repeated.
            EXPECT_EQ(snap.ends, 1u);
            for (const char* step : c.progress)
                EXPECT_TRUE(Contains(r.err, step)) << step << "\n" << r.err;
            if (json) {
                const nlohmann::json doc = Document(r);
                EXPECT_EQ(doc.value("result", -1), 0);
                EXPECT_EQ(doc.value("message", ""), "Download Ok !");
                // For a Q35 the document reports the combined "Q35/Q28/Q46" name. The other models
                // are echoed as typed.
                EXPECT_EQ(doc.value("model", ""),
                          c.command[2] == "Q35" ? "Q35/Q28/Q46" : c.command[2]);
            } else {
                EXPECT_EQ(LastLine(r.out), "Download Ok !");
            }
        }
    }
}

// S-record text as a ".dwn" holds it.
std::string SRecordText() {
    // Three S-record lines with CRLF endings. Any file that starts like this is text, whatever its
    // extension says.
    return "S0030000FC\r\nS1131000000102030405060708090A0B0C0D0E0F64\r\nS9030000FC\r\n";
}

// A terminal in service: each area of its loader holds an image of its own.
sim::LoaderOptions InService(sim::LoaderFamily family) {
    sim::LoaderOptions options;
    options.family = family;
    if (family == sim::LoaderFamily::Q35) {
        options.areas = {{"boot", Image(3000, 90)}, {"monitor", Image(4000, 91)}};
    } else {
        options.areas = {{"driver", Image(3000, 92)}, {"font", Image(2000, 93)}};
    }
    return options;
}

// The wrong files a hurried technician gives, on every loader model: refused before the port is
// opened, every area as it was, and stderr says which file and why.
TEST_F(CliDriver, AWrongOrMissingFileLeavesEveryAreaAsItWas) {
    const std::string missing = (dir_ / "missing.bin").string();
    const std::string boot = Write("boot.bin", Image(3000, 20));
    const std::string monitor = Write("monitor.bin", Image(3000, 22));
    const std::string driver = Write("drv.bin", Image(3000, 23));
    // A directory named old.bin lets a file inside it, "old.bin/drv", have no extension of its
    // own. This checks that the extension is taken from the file name, not from the path.
    fs::create_directory(dir_ / "old.bin");
    // A directory given where a file is expected, for the "is not a regular file" case.
    fs::create_directory(dir_ / "folder");
    Bytes monitorImage = Image(100, 24);
    const std::string trailer = "KOV-Q35-MONI";
    // The 12-character trailer replaces the last 12 bytes of the 100-byte image. This makes the
    // file look like the image kind named in its case's message, although it is given as --bios.
    std::copy(trailer.begin(), trailer.end(), monitorImage.end() - 12);
    struct Case {
        sim::LoaderFamily family;
        std::vector<std::string> command;
        int status;
        const char* why;  // on stderr
    };
    using sim::LoaderFamily;
    // Each case pairs an exit status with a reason fragment. Cases with two files check that the
    // second file is judged even when the first one is good.
    const Case cases[] = {
        {LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", WriteText("boot.bin.dwn", SRecordText())},
         33,
         "boot.bin.dwn: the boot image is written into flash as it is and must be a \".bin\" "
         "image; this is a \".dwn\" file"},
        {LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", WriteText("srec.bin", SRecordText())},
         33,
         "srec.bin holds S-record text"},
        {LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", boot, "--monitor", missing},
         2,
         "missing.bin could not be opened"},
        {LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", boot, "--monitor", Write("empty.bin", {})},
         2,
         "empty.bin is empty"},
        {LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", boot, "--monitor", (dir_ / "folder").string()},
         2,
         "is not a regular file"},
        {LoaderFamily::Q35,
         {"sysinit", "--model", "Q35", "--bios", Write("moni.bin", monitorImage), "--monitor",
          monitor},
         24,
         "moni.bin is an application or monitor image"},
        {LoaderFamily::Framed,
         {"driver", "--model", "Q14-S1", "--driver", driver, "--font",
          (dir_ / "missing.fnt").string()},
         2,
         "missing.fnt could not be opened"},
        {LoaderFamily::Framed,
         {"driver", "--model", "Q14-S1", "--driver", missing, "--font",
          Write("font.lib", Image(500, 21))},
         2,
         "missing.bin could not be opened"},
        {LoaderFamily::Framed,
         {"driver", "--model", "Q14-S1", "--driver", Write("drv.bin.txt", Image(100, 25))},
         33,
         "this is a \".txt\" file"},
        {LoaderFamily::Framed,
         {"driver", "--model", "Q14-S1", "--driver", Write("old.bin/drv", Image(100, 26))},
         33,
         "this is a file without an extension"},
        // The Driver dialog offers "*.Elf"; the loader takes only a ".bin" image.
        {LoaderFamily::Framed,
         {"driver", "--model", "Q14-S1", "--driver", Write("drv.Elf", Image(100, 27))},
         33,
         "drv.Elf: the driver is written into flash as it is and must be a \".bin\" image; "
         "this is a \".elf\" file"},
        {LoaderFamily::Framed,
         {"sysinit", "--model", "Q23-A", "--monitor", WriteText("m.bin.dwn", SRecordText())},
         33,
         "m.bin.dwn: the system image"},
        {LoaderFamily::Framed,
         {"sysinit", "--model", "Q23-A", "--monitor", missing},
         2,
         "missing.bin could not be opened"},
    };
    for (const Case& c : cases) {
        // Index 4 is the first file path, so the trace tells apart cases that share a command and
        // model.
        SCOPED_TRACE(c.command[0] + " " + c.command[2] + " " + c.command[4]);
        // This copy is kept so the loader's areas after the run can be compared with what it
        // started with.
        const sim::LoaderOptions terminal = InService(c.family);
        ASSERT_TRUE(StartLoader(terminal));
        const RunResult r = Run(c.command);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The last stdout line must be the library's message for the exit status. The dereference
        // relies on every status used here having a message.
        EXPECT_EQ(LastLine(r.out), *ResultMessage(static_cast<ResultCode>(c.status)));
        // The remark must carry the scratch directory's path prefix, so the CLI names the
        // offending file by its full path and not just by a reason.
        EXPECT_TRUE(Contains(r.err, std::string("Remarks: ") + (dir_ / "").string()) &&
                    Contains(r.err, c.why))
            << r.err;
        EXPECT_FALSE(Contains(r.err, "Download Ok !")) << r.err;
        const sim::LoaderSnapshot snap = loader_->Snapshot();
        EXPECT_EQ(snap.areas, terminal.areas);
        EXPECT_TRUE(snap.erases.empty());
        // An empty transcript means no byte went over the line, which proves each refusal happened
        // before the port was used.
        EXPECT_TRUE(engine_->Transcript().empty());
    }
}

// A loader that refuses the end frame: the job ends with 10 and never claims success first.
TEST_F(CliDriver, AnEndFrameRefusedIsNeverPrecededByDownloadOk) {
    const std::string driver = Write("drv.bin", Image(5000, 28));
    const std::string boot = Write("boot.bin", Image(5000, 29));
    const std::vector<std::string> commands[] = {
        {"driver", "--model", "Q14-S1", "--driver", driver},
        {"sysinit", "--model", "Q35", "--bios", boot},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[2]);
        sim::LoaderOptions options;
        options.family =
            command[0] == "driver" ? sim::LoaderFamily::Framed : sim::LoaderFamily::Q35;
        // A nonzero end status makes the simulated loader refuse the end frame after all data
        // blocks were accepted.
        options.endStatus = 1;
        ASSERT_TRUE(StartLoader(std::move(options)));
        const RunResult r = Run(command);
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_EQ(LastLine(r.out), "POS stop loading!");
        EXPECT_TRUE(Contains(r.err, "POS stop loading!")) << r.err;
        EXPECT_FALSE(Contains(r.err, "Download Ok !")) << r.err;
        // The end frame was sent once and refused. The job did not retry it or skip it.
        EXPECT_EQ(loader_->Snapshot().ends, 1u);
    }
}

TEST_F(CliDriver, InterruptStopsTheLoaderThroughTheEndStep) {
    // About 26 s of blocks at 115200 baud; the first block's progress is the cue.
    const Bytes monitor = Image(300000, 30);
    const std::string path = Write("monitor.bin", monitor);
    ASSERT_TRUE(StartLoader(sim::LoaderFamily::Q35));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run({"sysinit", "--model", "Q35", "--monitor", path}, false, "115200",
                            "Loading MONITOR[0%]");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.status, 28) << r.err;
    EXPECT_EQ(LastLine(r.out), "The task is terminated !");
    const sim::LoaderSnapshot snap = loader_->Snapshot();
    // The monitor area exists but is shorter than the image. So the transfer had begun, and was
    // stopped partway.
    ASSERT_EQ(snap.areas.count("monitor"), 1u);
    EXPECT_LT(snap.areas.at("monitor").size(), monitor.size());
    // A stopped job sends no end frame.
    EXPECT_EQ(snap.ends, 0u);
}

TEST_F(CliDriver, ADriverThatCannotBeSentLeavesTheFlashAlone) {
    fs::create_directory(dir_ / "folder.bin");
    struct Case {
        std::string driver;
        int status;
        const char* last;
    };
    const Case cases[] = {
        {(dir_ / "missing.bin").string(), 2, "File does not exist!"},
        {(dir_ / "folder.bin").string(), 2, "File does not exist!"},
        {Write("empty.bin", {}), 2, "File does not exist!"},
        {Write("driver.elf", Image(100, 2)), 33, "File Type Error!"},
        // The flash commands carry 16-bit offsets and lengths.
        {Write("large.bin", Image(65536, 3)), 33, "File Type Error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        ASSERT_TRUE(StartMonitor());
        // Status 2 covers missing, directory and empty paths alike, all reported as "File does not
        // exist!". Status 33 is a wrong type or a size too large.
        const RunResult r = Run({"driver", "--model", "Q23", "--driver", c.driver});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        EXPECT_FALSE(MonitorFlashTouched());
        // Refused before the terminal is woken: not a byte on the line.
        EXPECT_TRUE(engine_->Transcript().empty());
    }
}

TEST_F(CliDriver, ModelsAJobDoesNotServeGetTwelveAndNothingIsSent) {
    const std::string bin = Write("image.bin", Image(300, 4));
    struct Case {
        std::vector<std::string> command;
        std::string last;
    };
    const std::string notServed = "This service does not support this POS model!";
    const Case cases[] = {
        {{"driver", "--model", "Q23-A", "--driver", bin}, notServed},
        {{"driver", "--model", "Q35", "--driver", bin}, notServed},
        {{"driver", "--model", "q46", "--driver", bin}, notServed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[2]);
        ASSERT_TRUE(StartMonitor());
        const RunResult r = Run(c.command);
        EXPECT_EQ(r.status, 12) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        EXPECT_TRUE(engine_->Transcript().empty());
    }
}

TEST_F(CliDriver, NothingTheModelTakesOpensNoLink) {
    const std::string bin = Write("image.bin", Image(300, 5));
    struct Case {
        std::vector<std::string> command;
        // The empty string marks "no stderr note to check". The loop tests its first character
        // instead of calling strlen.
        const char* note;  // on stderr; empty: none expected
    };
    const Case cases[] = {
        {{"driver", "--model", "Q14-S1"}, ""},
        // The Q23's font row is greyed out in the window: a font alone is nothing to send.
        {{"driver", "--model", "Q23", "--font", bin}, "--font is not used for the Q23"},
        {{"sysinit", "--model", "Q35"}, ""},
        // The Q23-A takes only the system image (the Monitor row).
        {{"sysinit", "--model", "Q23-A", "--bios", bin}, "--bios is not used for the Q23-A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[2]);
        for (bool json : {false, true}) {
            ASSERT_TRUE(StartMonitor());
            const RunResult r = Run(c.command, json);
            // Status 32 appears both for no files at all and for files the model does not take, so
            // an ignored option never turns into a send.
            EXPECT_EQ(r.status, 32) << r.err;
            if (json) {
                const nlohmann::json doc = Document(r);
                EXPECT_EQ(doc.value("result", -1), 32);
                EXPECT_EQ(doc.value("message", ""), "Download File not Selected!");
            } else {
                EXPECT_EQ(LastLine(r.out), "Download File not Selected!");
            }
            if (*c.note != '\0') {
                EXPECT_TRUE(Contains(r.err, c.note)) << r.err;
            }
            EXPECT_TRUE(engine_->Transcript().empty());
        }
    }
}

TEST_F(CliDriver, InterruptStopsTheMonitorDriverThroughTheEndStep) {
    // At 9600 baud a 60000-byte driver takes about a minute; the first piece is the cue.
    const std::string path = Write("big-driver.bin", Image(60000, 6));
    ASSERT_TRUE(StartMonitor());
    const RunResult r = Run({"driver", "--model", "Q23", "--driver", path}, false, "9600",
                            "Downloading program[3%]");
    EXPECT_EQ(r.status, 28) << r.err;
    EXPECT_EQ(LastLine(r.out), "The task is terminated !");
    // Both flags stay false, so the interrupt stopped the job before it finished the flash or sent
    // the end-of-download frame.
    EXPECT_FALSE(monitor_->Snapshot().flashFinished);
    // A stopped job sends no end-of-download frame.
    EXPECT_FALSE(monitor_->EndDownloadSeen());
}

TEST_F(CliDriver, SysinitWritesTheQ14AndQ23ThroughBootRomOrBios) {
    const Bytes bios = Image(3000, 40);
    const Bytes monitor = Image(5000, 41);
    // Both images are wrapped as .dwn text, since this path takes .dwn files and refuses a plain
    // .bin BIOS (see the next test).
    const std::string biosFile = WriteText("bios.dwn", test::Dwn(0x00400000, bios));
    const std::string monitorFile = WriteText("monitor.dwn", test::Dwn(0x00480000, monitor));
    struct Case {
        const char* model;
        sim::BootModel terminal;
        sim::BootStart start;  // a BIOS goes through the boot ROM, a monitor alone through the BIOS
        bool powerUp;          // the Q14-S1 asks for its POWER-UP key
    };
    const Case cases[] = {
        {"Q14-S1", sim::BootModel::Q14S1, sim::BootStart::BootRom, true},
        {"Q14-S1", sim::BootModel::Q14S1, sim::BootStart::Bios, true},
        {"Q23", sim::BootModel::Q23, sim::BootStart::BootRom, false},
        {"Q23", sim::BootModel::Q23, sim::BootStart::Bios, false},
    };
    for (const Case& c : cases) {
        // A terminal starting in its boot ROM needs a BIOS sent first. One whose BIOS is already
        // resident gets only the monitor.
        const bool withBios = c.start == sim::BootStart::BootRom;
        SCOPED_TRACE(std::string(c.model) + (withBios ? " BIOS and monitor" : " monitor only"));
        ASSERT_TRUE(StartBoot(c.terminal, c.start));
        std::vector<std::string> command = {"sysinit", "--model", c.model};
        if (withBios) command.insert(command.end(), {"--bios", biosFile});
        command.insert(command.end(), {"--monitor", monitorFile});
        // --baud is the Setting tab's rate; the boot steps set their own.
        const RunResult r = Run(command, false, "9600");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Download Ok !");
        const sim::BootSnapshot snap = boot_->Snapshot();
        // With no BIOS sent, the BIOS area must stay empty. This proves the monitor-only run
        // skipped the BIOS step entirely.
        EXPECT_EQ(snap.bios.bytes, withBios ? bios : Bytes{});
        EXPECT_EQ(snap.monitor.bytes, monitor);
        // Registers are set only on the boot ROM path.
        EXPECT_EQ(snap.registersSet, withBios);
        ASSERT_FALSE(snap.rates.empty());
        // The first rate change names the stage the job first spoke to: the boot ROM when a BIOS
        // is sent, the BIOS otherwise.
        EXPECT_EQ(snap.rates.front().stage,
                  withBios ? sim::BootStage::BootRom : sim::BootStage::Bios);
        // The POWER-UP prompt must appear for the Q14-S1 and must not appear for the Q23.
        EXPECT_EQ(Contains(r.err, "Please press POWER-UP key..."), c.powerUp) << r.err;
        EXPECT_TRUE(Contains(r.err, "Loading MONITOR[100%]")) << r.err;
        // The bell is for a person at a terminal; a log gets no stray BEL.
        EXPECT_FALSE(Contains(r.err, "\a")) << r.err;
    }
}

// Every file is judged before the terminal hears a byte, so a bad one never leaves it half
// written: not even the good BIOS beside a bad monitor goes out.
TEST_F(CliDriver, SysinitRefusesBadQ14AndQ23FilesBeforeSendingAnything) {
    const std::string goodBios = WriteText("good-bios.dwn", test::Dwn(0x00400000, Image(600, 50)));
    const std::string full = test::Dwn(0x00480000, Image(700, 51));
    // Cut in the middle of a data record, as an interrupted copy leaves it.
    const std::string cut = WriteText("cut.dwn", full.substr(0, full.size() / 2));
    const std::string rawBin = Write("raw.bin", Image(4000, 52));
    struct Case {
        const char* label;
        const char* model;
        std::vector<std::string> files;  // --bios / --monitor and their paths
        int status;
        const char* last;
    };
    const Case cases[] = {
        {"a .bin BIOS", "Q14-S1", {"--bios", rawBin}, 33, "File Type Error!"},
        {"a .bin BIOS with a good monitor",
         "Q23",
         {"--bios", rawBin, "--monitor", WriteText("m.dwn", full)},
         33,
         "File Type Error!"},
        {"a cut-short BIOS", "Q14-S1", {"--bios", cut}, 33, "File Type Error!"},
        {"a cut-short monitor after a good BIOS",
         "Q23",
         {"--bios", goodBios, "--monitor", cut},
         33,
         "File Type Error!"},
        {"a .bin monitor without its header",
         "Q23",
         {"--monitor", rawBin},
         24,
         "File Format Error!"},
        {"a .bin monitor without its header after a good BIOS",
         "Q14-S1",
         {"--bios", goodBios, "--monitor", rawBin},
         24,
         "File Format Error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // c.model is converted to std::string first, so == compares text and not pointers.
        ASSERT_TRUE(
            StartBoot(c.model == std::string("Q23") ? sim::BootModel::Q23 : sim::BootModel::Q14S1,
                      sim::BootStart::BootRom));
        std::vector<std::string> command = {"sysinit", "--model", c.model};
        command.insert(command.end(), c.files.begin(), c.files.end());
        const RunResult r = Run(command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(LastLine(r.out), c.last);
        EXPECT_TRUE(engine_->Transcript().empty());
        // No POWER-UP prompt means the job stopped before asking anyone to touch the terminal.
        EXPECT_FALSE(Contains(r.err, "POWER-UP")) << r.err;
        const sim::BootSnapshot snap = boot_->Snapshot();
        // Both areas are empty even in cases where the BIOS file was good. A bad second file must
        // stop the first one from going out too.
        EXPECT_TRUE(snap.bios.bytes.empty());
        EXPECT_TRUE(snap.monitor.bytes.empty());
    }
}

}  // namespace
}  // namespace dorvanes
