// The Driver and System Init tabs' Download as the window runs them: the real jobs over the real
// serial link against the virtual terminal's resident loaders and monitor on a pseudo-terminal,
// judged by what each flash area holds afterwards.
#include "jobs/driver_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/settings.h"
#include "jobs/job_station.h"
#include "jobs/result_messages.h"
#include "sim/engine.h"
#include "sim/loader_personality.h"
#include "sim/monitor_personality.h"
#include "support/file_bytes.h"
#include "support/recording_host.h"
#include "support/station_rig.h"
#include "support/terminal_port.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using sim::LoaderFamily;
using sim::LoaderOptions;
using sim::LoaderPersonality;
using test::Content;
using test::RecordingHost;
using test::WriteAll;

// Short name for the station rig over any terminal personality, so the same job-running harness
// drives both the resident loader and the monitor below.
template <typename Personality>
using Rig = test::StationRig<Personality>;

// Runs the real job against a loader personality on a line opened at 115200. Each helper takes a
// fresh snapshot, so values read after Run show the finished job's state on the terminal side.
struct LoaderRig : Rig<LoaderPersonality> {
    // Options left at their defaults give the default loader family; tests that need the Q35
    // loader pass Q35Loader() instead.
    explicit LoaderRig(LoaderOptions options = {}) : StationRig(std::move(options), 115200) {}
    sim::LoaderSnapshot Snap() const { return terminal->Snapshot(); }
    // The command bytes the loader received, in arrival order.
    std::vector<std::uint8_t> Commands() const { return Snap().commands; }
    // True when the erases record has any entry for the area, however many times it was erased.
    bool Erased(const std::string& area) const { return Snap().erases.count(area) != 0; }
};

// Default loader options with only the family switched, for the boot and monitor tests.
LoaderOptions Q35Loader() {
    LoaderOptions options;
    options.family = LoaderFamily::Q35;
    return options;
}

// Each test works in a fresh directory of its own, removed again at teardown.
class LoaderJobs : public ::testing::Test {
  public:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-loader"); }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Parent folders are created first, so a name such as "old.bin/drv" also makes a folder called
    // "old.bin". The full path is returned for use as a job's file field.
    std::string Put(const std::string& name, const Bytes& bytes) {
        fs::create_directories((dir_ / name).parent_path());
        WriteAll(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    // A path under the test directory that nothing writes, for the cases where a file cannot be
    // opened.
    std::string Missing(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Sizes of the data blocks the loader took under one command byte, in arrival order. For example,
// a 20000-byte driver at 8192 per block gives 8192, 8192 and 3616.
std::vector<std::size_t> BlockSizes(const sim::LoaderSnapshot& snap, std::uint8_t command) {
    std::vector<std::size_t> sizes;
    for (const auto& b : snap.blocks)
        if (b.command == command) sizes.push_back(b.size);
    return sizes;
}

// The block numbers recorded under one command byte, in arrival order; the first block is numbered
// 0.
std::vector<std::uint16_t> BlockNumbers(const sim::LoaderSnapshot& snap, std::uint8_t command) {
    std::vector<std::uint16_t> numbers;
    for (const auto& b : snap.blocks)
        if (b.command == command) numbers.push_back(b.number);
    return numbers;
}

// Both rows ticked on the default model: the driver goes first, then the font, each into its own
// area.
TEST_F(LoaderJobs, Q14DriverAndFontReachTheirAreasInNumberedBlocks) {
    LoaderRig rig;
    const Bytes driver = Content(20000, 1);
    const Bytes font = Content(8192, 2);
    rig.job.driverEnabled = true;
    rig.job.driverFile = Put("kbd.BIN", driver);
    rig.job.driverFontEnabled = true;
    rig.job.driverFontFile = Put("font.lib", font);
    EXPECT_EQ(rig.Run(JobTab::Driver), result::Ok);
    const auto snap = rig.Snap();
    EXPECT_EQ(snap.areas.at("driver"), driver);
    EXPECT_EQ(snap.areas.at("font"), font);
    // 20000 bytes at 8192 per block: two full blocks make 16384, and 20000 − 16384 leaves 3616 for
    // the last.
    EXPECT_EQ(BlockSizes(snap, 0xE4), (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_EQ(BlockNumbers(snap, 0xE4), (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(BlockSizes(snap, 0xE5), (std::vector<std::size_t>{8192}));
    // The whole command order is compared, so a repeated handshake, a reordered erase or an extra
    // block fails here, not only a wrong area.
    EXPECT_EQ(snap.commands, (Bytes{0xE1, 0xE2, 0xE4, 0xE4, 0xE4, 0xE1, 0xE3, 0xE5, 0xE6}));
    // One end for the whole job, not one for each file.
    EXPECT_EQ(snap.ends, 1u);
    // Progress is truncated: 8192 of 20000 bytes is 40.96%, shown as 40.
    for (const char* text : {"Handshaking ...", "Erasing FLASH[0%]...", "Erasing FLASH[100%]...",
                             "Loading DRIVER[0%]...", "Loading DRIVER[40%]...",
                             "Loading DRIVER[100%]...", "Downloading font[100%]..."}) {
        EXPECT_TRUE(rig.StatusSeen(text)) << text;
    }
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
    // The last control call from the job re-enables the window's controls once the job is over.
    EXPECT_EQ(rig.host.controls.back(), "enable");
}

// The block size comes from the rate chosen in the job, not from the speed the line actually runs
// at.
TEST_F(LoaderJobs, BlockSizeFollowsTheChosenRate) {
    struct Case {
        std::uint8_t baudIndex;
        std::vector<std::size_t> sizes;
    };
    // 9600 and 14400: 2048; 19200 to 38400: 4096; 57600 and 115200: 8192. The line runs at
    // 115200 whatever was chosen.
    const Case cases[] = {{0, {2048, 2048, 904}}, {2, {4096, 904}}, {5, {5000}}};
    for (const Case& c : cases) {
        // int{} makes the trace print the index as a number; a uint8_t alone would print as a
        // character.
        SCOPED_TRACE(int{c.baudIndex});
        LoaderRig rig;
        // Seeding the content with the index gives each case different bytes.
        const Bytes driver = Content(5000, c.baudIndex);
        rig.job.baudIndex = c.baudIndex;
        // The job carries both the rate index and the block divisor, so both are set here and
        // agree, as the window would set them.
        rig.job.blockDivisor = BlockDivisorFor(c.baudIndex);
        rig.job.driverEnabled = true;
        rig.job.driverFile = Put("d.bin", driver);
        EXPECT_EQ(rig.Run(JobTab::Driver), result::Ok);
        EXPECT_EQ(BlockSizes(rig.Snap(), 0xE4), c.sizes);
        EXPECT_EQ(rig.Snap().areas.at("driver"), driver);
        // Whatever index was chosen, the tool's line stays at 115200.
        EXPECT_EQ(rig.engine.ToolBaud(), 115200u);
    }
}

// S-record text as a ".dwn" holds it: what a raw flash area must never take, whatever its name.
Bytes SRecordText() {
    // A header record, one data record and an end record, each ending in CR LF.
    const std::string text =
        "S0030000FC\r\nS1131000000102030405060708090A0B0C0D0E0F64\r\n"
        "S9030000FC\r\n";
    return Bytes(text.begin(), text.end());
}

// Overwrites bytes from offset `at` with the text and returns the changed copy. The caller keeps
// at plus the text's length within the buffer; a 64-byte buffer with 12 characters at 52 fills it
// up to the last byte.
Bytes WithText(Bytes bytes, std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// A terminal in service: every area of its loader holds an image of its own.
LoaderOptions InService(LoaderFamily family) {
    LoaderOptions options;
    options.family = family;
    // The Q35 loader holds boot and monitor areas, and any other family holds driver and font
    // areas. Each area gets its own seed, so a write to any one of them shows as a change.
    if (family == LoaderFamily::Q35) {
        options.areas = {{"boot", Content(3000, 101)}, {"monitor", Content(5000, 102)}};
    } else {
        options.areas = {{"driver", Content(4000, 103)}, {"font", Content(2000, 104)}};
    }
    return options;
}

// What a hurried technician may choose wrongly, on every model the loaders serve, and what the
// terminal must hold afterwards: every area as it was, nothing erased, not a byte on the line.
// Each refusal is the first file's problem in the order the job sends them, said in the status
// line; one the code's message does not explain names the file in a "Remarks" message.
TEST_F(LoaderJobs, ARefusedFileLeavesEveryAreaAsItWas) {
    // One wrong choice: the model, the tab, a chooser that fills the job's rows, the code expected
    // and a fragment the Remarks text must contain.
    struct Case {
        const char* name;
        PosModel model;
        JobTab tab;
        std::function<void(LoaderJobs&, DownloadJob&)> choose;
        ResultCode expected;
        const char* why;  // in the "Remarks" message
    };
    // 300000 bytes, above the 270000-byte font limit.
    const Bytes big(300000, 0x11);
    // A 64-byte block with its text written at offset 52, which the job reports as KindQ35Monitor.
    const Bytes monitorImage = WithText(Content(64, 8), 52, "KOV-Q35-MONI");
    // The text at offset 0 is what the job reports as KindHeadered.
    const Bytes application = WithText(Content(64, 9), 0, "KOVAPP23");
    // Builds a chooser that ticks only the driver row, with the given path.
    auto driver = [](const std::string& path) {
        return [path](LoaderJobs&, DownloadJob& j) {
            j.driverEnabled = true;
            j.driverFile = path;
        };
    };
    // Ticks both the driver and font rows, so a refusal of the second file can be told apart from
    // one of the first.
    auto driverAndFont = [](const std::string& d, const std::string& f) {
        return [d, f](LoaderJobs&, DownloadJob& j) {
            j.driverEnabled = true;
            j.driverFile = d;
            j.driverFontEnabled = true;
            j.driverFontFile = f;
        };
    };
    // A row is ticked only when its path is not empty, so passing "" leaves that row unticked.
    auto system = [](const std::string& b, const std::string& m) {
        return [b, m](LoaderJobs&, DownloadJob& j) {
            j.biosEnabled = !b.empty();
            j.biosFile = b;
            j.monitorEnabled = !m.empty();
            j.monitorFile = m;
        };
    };
    // Valid first files, so each refusal in these cases is caused by the second file alone.
    const std::string goodDriver = Put("good.bin", Content(9000, 20));
    const std::string goodFont = Put("good.lib", Content(3000, 21));
    const std::string goodBoot = Put("goodboot.bin", Content(7000, 22));
    const std::string goodMonitor = Put("goodmon.bin", Content(6000, 23));
    // Short names that keep the case table readable.
    constexpr auto Q14 = PosModel::Q14S1;
    constexpr auto Q23A = PosModel::Q23A;
    constexpr auto Q35 = PosModel::Q35;
    constexpr auto D = JobTab::Driver;
    constexpr auto S = JobTab::SystemInit;
    const Case cases[] = {
        // The file's own extension decides, never ".bin" somewhere in the path.
        {"an .Elf driver", Q14, D, driver(Put("kbd.Elf", Content(100, 1))), result::FileTypeError,
         "kbd.Elf: the driver is written into flash as it is and must be a \".bin\" image; this "
         "is a \".elf\" file"},
        {"drv.bin.txt", Q14, D, driver(Put("drv.bin.txt", Content(100, 1))), result::FileTypeError,
         "drv.bin.txt: the driver"},
        {"a driver in a folder old.bin/", Q14, D, driver(Put("old.bin/drv", Content(100, 1))),
         result::FileTypeError, "a file without an extension"},
        {"m.bin.dwn as the Q23-A image", Q23A, S, system("", Put("m.bin.dwn", SRecordText())),
         result::FileTypeError, "m.bin.dwn: the system image"},
        {"boot.bin.dwn as the Q35 BIOS", Q35, S, system(Put("boot.bin.dwn", SRecordText()), ""),
         result::FileTypeError, "boot.bin.dwn: the boot image"},
        // S-record text is never written raw, whatever the file is called.
        {"S-record text named .bin as driver", Q14, D, driver(Put("srec.bin", SRecordText())),
         result::FileTypeError, "srec.bin holds S-record text"},
        {"S-record text as font after a good driver", Q14, D,
         driverAndFont(goodDriver, Put("srec.lib", SRecordText())), result::FileTypeError,
         "srec.lib holds S-record text"},
        {"S-record text named .bin as the Q23-A image", Q23A, S,
         system("", Put("srec23a.bin", SRecordText())), result::FileTypeError,
         "srec23a.bin holds S-record text"},
        {"S-record text named .bin as the Q35 BIOS", Q35, S,
         system(Put("srecboot.bin", SRecordText()), goodMonitor), result::FileTypeError,
         "srecboot.bin holds S-record text"},
        {"S-record text as the Q35 monitor after a good BIOS", Q35, S,
         system(goodBoot, Put("srecmon.dwn", SRecordText())), result::FileTypeError,
         "srecmon.dwn holds S-record text"},
        // The second file is judged before the first area is erased.
        {"a missing font after a good driver", Q14, D,
         driverAndFont(goodDriver, Missing("missing.fnt")), result::FileNotFound,
         "missing.fnt could not be opened"},
        {"an empty font after a good driver", Q14, D,
         driverAndFont(goodDriver, Put("empty.fnt", {})), result::FileNotFound,
         "empty.fnt is empty"},
        {"a font over 270000 bytes after a good driver", Q14, D,
         driverAndFont(goodDriver, Put("font.lib", big)), result::FontTooLarge,
         "is larger than 270000 bytes"},
        {"a missing monitor after a good BIOS", Q35, S, system(goodBoot, Missing("missing.bin")),
         result::FileNotFound, "missing.bin could not be opened"},
        {"an empty monitor after a good BIOS", Q35, S, system(goodBoot, Put("empty.bin", {})),
         result::FileNotFound, "empty.bin is empty"},
        {"a folder as monitor after a good BIOS", Q35, S, system(goodBoot, dir_.string()),
         result::FileNotFound, "is not a regular file"},
        // The BIOS's kind holds whether or not the monitor row is ticked.
        {"a monitor image as BIOS", Q35, S, system(Put("moni.bin", monitorImage), ""),
         result::FileFormatError, "moni.bin is an application or monitor image"},
        {"a monitor image as BIOS, monitor ticked", Q35, S,
         system(Put("moni2.bin", monitorImage), goodMonitor), result::FileFormatError,
         "moni2.bin is an application or monitor image (KindQ35Monitor)"},
        {"an application as BIOS, monitor ticked", Q35, S,
         system(Put("app.bin", application), goodMonitor), result::FileFormatError,
         "app.bin is an application or monitor image (KindHeadered)"},
        {"a missing BIOS, monitor ticked", Q35, S, system(Missing("nobios.bin"), goodMonitor),
         result::FileNotFound, "nobios.bin could not be opened"},
        // Refusals that were already made before anything was erased keep their codes.
        {"missing driver", Q14, D, driver(Missing("gone.bin")), result::FileNotFound,
         "gone.bin could not be opened"},
        {"empty driver", Q14, D, driver(Put("empty.bin", {})), result::FileNotFound,
         "empty.bin is empty"},
        {"driver over the file buffer", Q14, D, driver(Put("huge.bin", Bytes(6000001, 0))),
         result::FileTypeError, "is larger than 6000000 bytes"},
        {"a directory as font", Q14, D,
         [](LoaderJobs& t, DownloadJob& j) {
             // Only the font row is ticked here; the driver row stays off.
             j.driverFontEnabled = true;
             j.driverFontFile = t.dir_.string();
         },
         result::FileNotFound, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a terminal already in service for its model's loader family: Q35
        // for the Q35 and the framed loader for every other model. That way a write of any kind
        // would change an area.
        const LoaderOptions terminal =
            InService(c.model == Q35 ? LoaderFamily::Q35 : LoaderFamily::Framed);
        LoaderRig rig(terminal);
        rig.job.posModel = c.model;
        // The chooser runs after the model is set, on the rig's own job.
        c.choose(*this, rig.job);
        EXPECT_EQ(rig.Run(c.tab), c.expected);
        const auto snap = rig.Snap();
        // Areas as they were, no erase, no block and not a byte sent: the refusal came before the
        // line was used.
        EXPECT_EQ(snap.areas, terminal.areas);
        EXPECT_TRUE(snap.erases.empty());
        EXPECT_TRUE(snap.blocks.empty());
        EXPECT_EQ(rig.BytesFromTool(), 0u);
        // The status line must be the standard message for the code; the dereference expects every
        // code used here to have one.
        EXPECT_EQ(rig.host.Status(), *ResultMessage(c.expected));
        EXPECT_FALSE(rig.StatusSeen("Download Ok !"));
        EXPECT_EQ(rig.host.controls.back(), "enable");
        // Exactly one message box. The continue below keeps a failed count from indexing an empty
        // list.
        EXPECT_EQ(rig.host.messages.size(), 1u);
        if (rig.host.messages.empty()) continue;
        EXPECT_EQ(rig.host.messages[0].caption, "Remarks");
        // The message only has to contain the why fragment, not match it whole.
        EXPECT_NE(rig.host.messages[0].text.find(c.why), std::string::npos)
            << rig.host.messages[0].text;
    }
}

// Each case bends one part of the loader's answers and checks the code, the final status and the
// end count.
TEST_F(LoaderJobs, TheLoaderAnsweringBadlyEndsWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(LoaderOptions&)> terminal;
        bool font;
        ResultCode expected;
        const char* status;  // the final status line
        unsigned ends;
    };
    const Case cases[] = {
        {"a font loader refuses a driver", [](LoaderOptions& o) { o.identifyStatus = 'T'; }, false,
         result::ModelNotSupported, "This service does not support this POS model!", 1},
        {"a font loader takes a font", [](LoaderOptions& o) { o.identifyStatus = 'T'; }, true,
         result::Ok, "Download Ok !", 1},
        {"progress above 100",
         [](LoaderOptions& o) {
             // A progress step above 100 ends the job with EraseFlashError. The status before the
             // error is checked below to be 100%, so 101% is never shown.
             o.eraseSteps = {0, 50, 101};
         },
         false, result::EraseFlashError, "Erasing FLASH Error!", 1},
        {"block write failed",
         [](LoaderOptions& o) {
             // By the cases' names, a failed write ends the job at once, three resend requests
             // also end it, and two resend requests are survived.
             o.blockFaults = {{0xE4, 2, 1}};
         },
         false, result::WriteFlashError, "Writing FLASH Error!", 1},
        {"resend asked three times",
         [](LoaderOptions& o) {
             o.blockFaults = {{0xE4, 1, 2}, {0xE4, 2, 2}, {0xE4, 3, 2}};
         },
         false, result::WriteFlashError, "Writing FLASH Error!", 1},
        {"resend asked twice, then written",
         [](LoaderOptions& o) {
             o.blockFaults = {{0xE4, 1, 2}, {0xE4, 2, 2}};
         },
         false, result::Ok, "Download Ok !", 1},
        {"a broken reply and a lost ACK are resent",
         [](LoaderOptions& o) {
             // A reply with a bad check and a dropped acknowledgement are both retried, and the
             // job still ends Ok.
             o.badCheckReplies = {3};
             o.droppedAcks = {5};
         },
         false, result::Ok, "Download Ok !", 1},
        {"end frame refused", [](LoaderOptions& o) { o.endStatus = 1; }, false,
         result::PosStopLoading, "POS stop loading!", 1},
    };
    // One 10000-byte file serves every case, sent either as the driver or as the font.
    const Bytes driver = Content(10000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderOptions options;
        c.terminal(options);
        LoaderRig rig(options);
        (c.font ? rig.job.driverFontEnabled : rig.job.driverEnabled) = true;
        (c.font ? rig.job.driverFontFile : rig.job.driverFile) = Put("d.bin", driver);
        EXPECT_EQ(rig.Run(JobTab::Driver), c.expected);
        EXPECT_EQ(rig.host.Status(), c.status);
        // Success is shown only when the job succeeded, end frame included; no progress text
        // passes 100.
        EXPECT_EQ(rig.StatusSeen("Download Ok !"), c.expected == result::Ok);
        EXPECT_FALSE(rig.StatusSeen("Erasing FLASH[101%]..."));
        const auto snap = rig.Snap();
        // Every case expects exactly one end, including the erase and write failures, so the end
        // is sent even after those errors.
        EXPECT_EQ(snap.ends, c.ends);
        if (c.expected == result::Ok) {
            EXPECT_EQ(snap.areas.at(c.font ? "font" : "driver"), driver);
        }
        if (c.expected == result::EraseFlashError) {
            // end()[-2] is the status just before the final error text, which needs at least two
            // statuses to have been recorded.
            EXPECT_EQ(rig.host.statuses.end()[-2], "Erasing FLASH[100%]...");
        }
    }
}

// The driver's write fails, so the job never reaches the font: its area is not erased at all.
TEST_F(LoaderJobs, AFailedDriverKeepsTheFontBack) {
    LoaderOptions options;
    options.blockFaults = {{0xE4, 1, 1}};
    LoaderRig rig(options);
    rig.job.driverEnabled = true;
    rig.job.driverFile = Put("d.bin", Content(100, 1));
    rig.job.driverFontEnabled = true;
    rig.job.driverFontFile = Put("f.lib", Content(100, 2));
    EXPECT_EQ(rig.Run(JobTab::Driver), result::WriteFlashError);
    EXPECT_EQ(rig.Snap().erases.count("font"), 0u);
}

// A stop request and a lost line both have to end a 200000-byte download long before it could
// finish.
TEST_F(LoaderJobs, StopAndHangUpEndTheJobPromptly) {
    const Bytes driver = Content(200000, 3);
    {
        LoaderOptions options;
        // The callback needs the rig, but the rig is built from the options that hold the
        // callback. So a pointer is captured by reference and filled in after construction, before
        // Run can call it.
        LoaderRig* self = nullptr;
        options.beforeReply = [&self](std::uint8_t command, unsigned arrival) {
            // The stop is requested as the third block arrives.
            if (command == 0xE4 && arrival == 3) self->station.RequestStop();
        };
        LoaderRig rig(options);
        self = &rig;
        rig.job.driverEnabled = true;
        rig.job.driverFile = Put("d.bin", driver);
        EXPECT_EQ(rig.Run(JobTab::Driver), result::Stopped);
        EXPECT_EQ(rig.host.Status(), "The task is terminated !");
        // No end frame after a stop.
        EXPECT_EQ(rig.Snap().ends, 0u);
        // 200000 bytes would take about 25 blocks at 8192, so four or fewer shows the job ended
        // soon after the request.
        EXPECT_LE(BlockSizes(rig.Snap(), 0xE4).size(), 4u);
    }
    {
        LoaderOptions options;
        LoaderRig* self = nullptr;
        options.beforeReply = [&self](std::uint8_t command, unsigned arrival) {
            // The terminal hangs up as the second block arrives; the job has to report NoReply
            // instead of waiting.
            if (command == 0xE4 && arrival == 2) self->engine.HangUp();
        };
        LoaderRig rig(options);
        self = &rig;
        rig.job.driverEnabled = true;
        rig.job.driverFile = Put("d.bin", driver);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.Run(JobTab::Driver), result::NoReply);
        // Five seconds bounds "promptly": the job must not sit out long retries on a line that is
        // gone.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(rig.host.Status(), "Communication failed !");
    }
}

// On Q23 the driver goes through the monitor personality, variant 1, at 9600, and lands in the
// monitor's single flash image.
TEST_F(LoaderJobs, Q23DriverIsProgrammedThroughTheMonitor) {
    sim::MonitorOptions options;
    options.variant = 1;
    Rig<sim::MonitorPersonality> rig(options, 9600);
    const Bytes driver = Content(5000, 9);
    rig.job.posModel = PosModel::Q23;
    rig.job.driverEnabled = true;
    rig.job.driverFile = Put("q23drv.bin", driver);
    rig.job.driverFontEnabled = true;  // not used for this model
    rig.job.driverFontFile = Missing("nofont.lib");
    EXPECT_EQ(rig.Run(JobTab::Driver), result::Ok);
    const auto snap = rig.terminal->Snapshot();
    EXPECT_EQ(snap.flash, driver);
    EXPECT_TRUE(snap.flashFinished);
    EXPECT_EQ(std::count(snap.commands.begin(), snap.commands.end(), 0x0C), 3);
    // Consistent with 2048-byte steps truncated: 2048 of 5000 is 40.96% and 4096 of 5000 is
    // 81.92%, then 100 at the end.
    EXPECT_EQ(rig.host.progress, (std::vector<int>{0, 40, 81, 100}));
    for (const char* text : {"Verifying ...", "Erasing FLASH...", "Downloading program[40%]...",
                             "Downloading program[81%]...", "Downloading program[100%]..."}) {
        EXPECT_TRUE(rig.StatusSeen(text)) << text;
    }
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
    // The monitor sees a single end of download.
    EXPECT_EQ(snap.endDownloads, 1u);
}

TEST_F(LoaderJobs, Q23DriverRefusals) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* file;
        int variant;
        ResultCode expected;
    };
    const Case cases[] = {
        {"over 65535 bytes", Bytes(65536, 1), "big.bin", 1, result::FileTypeError},
        {"not .bin", Bytes(10, 1), "drv.hex", 1, result::FileTypeError},
        {".bin before the last suffix", Bytes(10, 1), "drv.bin.txt", 1, result::FileTypeError},
        {"S-record text named .bin", SRecordText(), "srec.bin", 1, result::FileTypeError},
        {"a terminal that takes another key", Bytes(10, 1), "drv.bin", 0, result::VerificationFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MonitorOptions options;
        options.variant = c.variant;
        Rig<sim::MonitorPersonality> rig(options, 9600);
        rig.job.posModel = PosModel::Q23;
        rig.job.driverEnabled = true;
        rig.job.driverFile = Put(c.file, c.bytes);
        EXPECT_EQ(rig.Run(JobTab::Driver), c.expected);
        const auto snap = rig.terminal->Snapshot();
        // No 0x0F command and an empty flash: the image on the terminal is never disturbed,
        // whatever the refusal.
        EXPECT_EQ(std::count(snap.commands.begin(), snap.commands.end(), 0x0F), 0)
            << "flash erased";
        EXPECT_TRUE(snap.flash.empty());
        // A file refused is refused before the terminal is woken.
        EXPECT_EQ(rig.BytesFromTool() == 0, c.expected != result::VerificationFail);
    }
}

// Q23-A and Q35 offer no driver service, so a ticked driver row is refused before anything is
// sent.
TEST_F(LoaderJobs, ModelsWithoutADriverServiceSendNothing) {
    for (PosModel model : {PosModel::Q23A, PosModel::Q35}) {
        LoaderRig rig;
        rig.job.posModel = model;
        rig.job.driverEnabled = true;
        rig.job.driverFile = Put("d.bin", Bytes(10, 1));
        EXPECT_EQ(rig.Run(JobTab::Driver), result::ModelNotSupported);
        EXPECT_EQ(rig.BytesFromTool(), 0u);
        EXPECT_EQ(rig.host.Status(), "This service does not support this POS model!");
    }
}

// On Q23-A the system image from the monitor row goes to the loader's "driver" area, under the
// driver's progress text.
TEST_F(LoaderJobs, Q23ASystemImageGoesThroughTheLoader) {
    LoaderRig rig;
    const Bytes image = Content(30000, 4);
    rig.job.posModel = PosModel::Q23A;
    rig.job.monitorEnabled = true;
    rig.job.monitorFile = Put("system.bin", image);
    EXPECT_EQ(rig.Run(JobTab::SystemInit), result::Ok);
    EXPECT_EQ(rig.Snap().areas.at("driver"), image);
    EXPECT_TRUE(rig.StatusSeen("Loading DRIVER[100%]..."));
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
}

// Every refusal on Q23-A is made before the line is used, so BytesFromTool stays zero in each
// case.
TEST_F(LoaderJobs, Q23ASystemImageChecksComeBeforeTheLine) {
    Bytes application = Content(100, 5);
    // The same text at offset 0 that the earlier table reports as KindHeadered, so the image
    // counts as an application.
    const std::string magic = "KOVAPP23";
    std::copy(magic.begin(), magic.end(), application.begin());
    struct Case {
        const char* name;
        bool ticked;
        std::string file;
        ResultCode expected;
    };
    const Case cases[] = {
        {"nothing ticked", false, Put("s.bin", Content(10, 1)), result::NothingSelected},
        {"not .bin", true, Put("s.dwn", Content(10, 1)), result::FileTypeError},
        {"an application image", true, Put("app.bin", application), result::FileFormatError},
        {"cannot be opened", true, Missing("gone.bin"), result::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig rig;
        rig.job.posModel = PosModel::Q23A;
        rig.job.monitorEnabled = c.ticked;
        rig.job.monitorFile = c.file;
        EXPECT_EQ(rig.Run(JobTab::SystemInit), c.expected);
        EXPECT_EQ(rig.BytesFromTool(), 0u);
        EXPECT_EQ(rig.host.Status(), *ResultMessage(c.expected));
    }
}

// On Q35 the boot image goes into the boot area and the monitor image into its own, each copied
// whole from its first byte.
TEST_F(LoaderJobs, Q35BootAndMonitorGoWholeFromTheirFirstByte) {
    LoaderRig rig(Q35Loader());
    const Bytes boot = Content(16384, 6);  // a whole number of blocks ends with a full one
    const Bytes monitor = Content(12000, 7);
    rig.job.posModel = PosModel::Q35;
    rig.job.biosEnabled = true;
    rig.job.biosFile = Put("boot.bin", boot);
    rig.job.monitorEnabled = true;
    rig.job.monitorFile = Put("monitor.bin", monitor);
    EXPECT_EQ(rig.Run(JobTab::SystemInit), result::Ok);
    const auto snap = rig.Snap();
    EXPECT_EQ(snap.areas.at("boot"), boot);
    EXPECT_EQ(snap.areas.at("monitor"), monitor);
    // The exact command order is compared, so an extra handshake or erase, or an extra or missing
    // block, fails the test.
    EXPECT_EQ(snap.commands, (Bytes{0xE1, 0xE8, 0xE9, 0xE9, 0xE2, 0xE4, 0xE4, 0xE6}));
    for (const char* text : {"Erasing BOOT[0%]...", "Erasing BOOT[100%]...", "Loading BIOS[0%]...",
                             "Loading BIOS[100%]...", "Erasing MONITOR[100%]...",
                             "Loading MONITOR[0%]...", "Loading MONITOR[100%]..."}) {
        EXPECT_TRUE(rig.StatusSeen(text)) << text;
    }
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
}

// Each case ticks Q35 rows and may change the loader. It then checks which areas were erased and
// whether any byte reached the line.
TEST_F(LoaderJobs, Q35Rows) {
    struct Case {
        const char* name;
        std::function<void(LoaderJobs&, DownloadJob&)> choose;
        std::function<void(LoaderOptions&)> terminal;
        ResultCode expected;
        // The names of the areas erased. Each case lists at most one, so the order never matters.
        std::vector<std::string> erased;
        bool sent;  // any byte on the line
    };
    const Case cases[] = {
        {"monitor only: the boot area is left alone",
         [](LoaderJobs& t, DownloadJob& j) {
             j.monitorEnabled = true;
             j.monitorFile = t.Put("m.bin", Content(100, 1));
         },
         {},
         result::Ok,
         {"monitor"},
         true},
        {"BIOS without .bin",
         [](LoaderJobs& t, DownloadJob& j) {
             j.biosEnabled = true;
             j.biosFile = t.Put("b.dwn", Content(100, 1));
         },
         {},
         result::FileTypeError,
         {},
         false},
        {"a BIOS without .bin is refused even with the monitor ticked",
         [](LoaderJobs& t, DownloadJob& j) {
             j.biosEnabled = true;
             j.biosFile = t.Put("b.dwn", Content(100, 1));
             j.monitorEnabled = true;
             j.monitorFile = t.Put("m.bin", Content(100, 2));
         },
         {},
         result::FileTypeError,
         {},
         false},
        {"a missing monitor erases nothing",
         [](LoaderJobs& t, DownloadJob& j) {
             j.monitorEnabled = true;
             j.monitorFile = t.Missing("absent.bin");
         },
         {},
         result::FileNotFound,
         {},
         false},
        {"a failed boot keeps the monitor back",
         [](LoaderJobs& t, DownloadJob& j) {
             j.biosEnabled = true;
             j.biosFile = t.Put("b.bin", Content(100, 1));
             j.monitorEnabled = true;
             j.monitorFile = t.Put("m.bin", Content(100, 2));
         },
         [](LoaderOptions& o) {
             // A progress step of 200 fails the boot erase, and the monitor's area is then never
             // erased.
             o.eraseSteps = {0, 200};
         },
         result::EraseFlashError,
         {"boot"},
         true},
        {"the identify status is not examined",
         [](LoaderJobs& t, DownloadJob& j) {
             j.monitorEnabled = true;
             j.monitorFile = t.Put("m.bin", Content(100, 1));
         },
         [](LoaderOptions& o) { o.identifyStatus = 0x7F; },
         result::Ok,
         {"monitor"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderOptions options = Q35Loader();
        // The terminal step can be empty ({}), so it is tested before being called.
        if (c.terminal) c.terminal(options);
        LoaderRig rig(options);
        rig.job.posModel = PosModel::Q35;
        c.choose(*this, rig.job);
        EXPECT_EQ(rig.Run(JobTab::SystemInit), c.expected);
        std::vector<std::string> erased;
        // Area names in the erases container's own iteration order; the counts are not checked.
        for (const auto& [area, count] : rig.Snap().erases)
            erased.push_back(area);
        EXPECT_EQ(erased, c.erased);
        EXPECT_EQ(rig.BytesFromTool() > 0, c.sent);
        EXPECT_EQ(rig.host.Status(), *ResultMessage(c.expected));
    }
}

TEST_F(LoaderJobs, SystemFilesAreJudgedBeforeTheTerminalIsTouched) {
    // Valid S-record text that stops partway through a record.
    const std::string cut = "S0030000FC\r\nS2143000000030000800300008444F5256414E4553E9\r\nS214";
    struct Case {
        const char* name;
        PosModel model;
        bool bios;  // the file goes in the BIOS row, else the Monitor row
        std::string file;
        ResultCode expected;
    };
    const Case cases[] = {
        {"a .bin BIOS", PosModel::Q14S1, true, Put("bios.bin", Content(100, 1)),
         result::FileTypeError},
        {"a .bin BIOS", PosModel::Q23, true, Put("bios2.bin", Content(100, 1)),
         result::FileTypeError},
        {"a .bin monitor that is no monitor image", PosModel::Q23, false,
         Put("mon.bin", Content(100, 2)), result::FileFormatError},
        {"a cut-short S-record BIOS", PosModel::Q14S1, true,
         Put("cut.dwn", Bytes(cut.begin(), cut.end())), result::FileTypeError},
        {"a missing monitor", PosModel::Q23, false, Missing("gone.dwn"), result::FileNotFound},
        {"a missing .bin monitor", PosModel::Q14S1, false, Missing("gone.bin"),
         result::FileNotFound},
        // An empty ".dwn" holds no data records: its converted image has no header.
        {"an empty .dwn BIOS", PosModel::Q23, true, Put("empty.dwn", {}),
         result::HeaderInconsistent},
        {"an empty .dwn monitor", PosModel::Q14S1, false, Put("empty2.dwn", {}),
         result::HeaderInconsistent},
        // A folder's ".dwn" is not the file's: nothing is converted into the folder beside it.
        {"a BIOS old.dwn/bios.txt", PosModel::Q14S1, true, Put("old.dwn/bios.txt", SRecordText()),
         result::FileTypeError},
    };
    // The "old.dwn/bios.txt" case in the table already created the folder old.dwn through Put.
    ASSERT_TRUE(fs::is_directory(dir_ / "old.dwn"));
    // An empty old.bin folder beside the others; it must still be empty at the end, so no
    // conversion output was written there.
    fs::create_directory(dir_ / "old.bin");
    for (const Case& c : cases) {
        // The model is added to the trace because two cases share the name "a .bin BIOS".
        SCOPED_TRACE(std::string(c.name) + " " + PosModelName(c.model));
        LoaderRig rig;
        rig.job.posModel = c.model;
        (c.bios ? rig.job.biosEnabled : rig.job.monitorEnabled) = true;
        (c.bios ? rig.job.biosFile : rig.job.monitorFile) = c.file;
        EXPECT_EQ(rig.Run(JobTab::SystemInit), c.expected);
        EXPECT_EQ(rig.BytesFromTool(), 0u);
        EXPECT_EQ(rig.host.Status(), *ResultMessage(c.expected));
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "old.bin"));
}

}  // namespace
}  // namespace dorvanes
