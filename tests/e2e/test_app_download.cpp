// The Application tab's Download as the window runs it: the real job over the real serial link
// against the virtual terminal's monitor on a pseudo-terminal, judged by what the terminal holds
// afterwards.
#include "jobs/application_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/des.h"
#include "formats/key_file.h"
#include "formats/lzari.h"
#include "formats/settings.h"
#include "jobs/app_directory.h"
#include "jobs/job_station.h"
#include "link/terminal_link.h"
#include "monitor/file_commands.h"
#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "support/file_bytes.h"
#include "support/installed_app.h"
#include "support/recording_host.h"
#include "support/terminal_port.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using sim::InstalledApp;
using sim::MonitorOptions;
using sim::MonitorPersonality;
using sim::Refusal;
using test::ReadAll;
using test::RecordingHost;
using test::WriteAll;

// Also the default rate index of every Rig; at this index ParameterBlocksFollowTheRate expects
// 8192-byte blocks, so a 16384-byte file goes in two FileWrite commands, and BlockDivisorFor
// derives the job's block divisor from the same index.
constexpr std::uint8_t kFastest = 6;  // 115200 keeps the transfers short
// ExpectProgram appends the first 10 bytes of this text, without its terminating NUL, after the
// image, so a stored program is exactly 10 bytes longer than the image it came from.
constexpr char kCrc[] = "APP CRC OK";

// From the source tree as configured: __FILE__ may be relative to the build (ccache's base_dir).
const fs::path kExamples = fs::path(DORVANES_SOURCE_DIR) / "examples";

// Copies the characters byte for byte with no terminator, so Text("x") is one byte long; the tests
// use it for file contents and for configuration lists.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Writes `v` most significant byte first, the order ReadU32Be reads back: 0x00620010 becomes 00 62
// 00 10 at p[0..3]; the caller must supply four writable bytes.
void PutU32(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

using test::App;

// Bytes that LZARI cannot shrink, or text that it shrinks a lot.
Bytes Content(std::size_t n, bool compressible, std::uint32_t seed = 1) {
    // n bytes either repeat one text line cyclically or come from test::Content with `seed`; n of
    // 0 gives an empty vector in both branches.
    Bytes out(n);
    if (compressible) {
        const std::string line = "MOV.L D0,(A0)+ ; receipt line for the demo terminal\n";
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(line[i % line.size()]);
    } else {
        // The seed decides the bytes, so two calls with the same n and seed return the same
        // content; MakeBin passes the name's length as the seed, so "Alpha" and "Bravo" get the
        // same code bytes.
        out = test::Content(n, seed);
    }
    return out;
}

// A headered program file as the tool reads it, and where its parts lie in the image.
struct BinProgram {
    // The whole file as written to disk: a 16-byte text header, then the image that Image()
    // returns.
    Bytes file;
    std::uint32_t load = 0;
    std::uint32_t main = 0;
    std::uint32_t event = 0;
    // Offsets into the image, not into the file, hence the 16 added in Image() and Name().
    std::size_t info = 0;  // image offset of the information block

    Bytes Image() const { return Bytes(file.begin() + 16, file.end()); }
    // The 32 bytes at the start of the information block, space-padded by MakeBin;
    // ExpectRegistered compares them with the name field of the slot's SysPara entry.
    Bytes Name() const { return Bytes(file.begin() + 16 + info, file.begin() + 16 + info + 32); }
};

// Reads the load address from header bytes 8 to 15 as eight hex digits, then turns the two image
// addresses into offsets by subtracting it. For a MakeBin file loaded at 0x00620000, the image
// holds 0x00620010 at offset 0 and 0x00620020 at offset 4, giving an entry table at image offset
// 16 and info at 32. main and event are the first two words of that table.
BinProgram ParseBin(Bytes file) {
    BinProgram p;
    // Nine bytes so the eight copied digits are NUL-terminated before strtoul reads them.
    char hex[9] = {};
    std::memcpy(hex, file.data() + 8, 8);
    p.load = static_cast<std::uint32_t>(std::strtoul(hex, nullptr, 16));
    // Addresses in the image are absolute, so each is reduced by `load` before it indexes the
    // file; the 16 skips the header.
    const std::uint32_t table = ReadU32Be(file.data() + 16);
    p.info = ReadU32Be(file.data() + 20) - p.load;
    p.main = ReadU32Be(file.data() + 16 + (table - p.load));
    p.event = ReadU32Be(file.data() + 16 + (table - p.load) + 4);
    // Moved in last because every read above goes through `file` before it is given up.
    p.file = std::move(file);
    return p;
}

// "KOVAPP23", the load address, then an image: entry table at 16, information block at 32,
// code after it.
BinProgram MakeBin(const std::string& name, std::uint32_t load, std::size_t codeBytes,
                   bool compressible = false) {
    // 32 bytes of header fields and entry table, then a 256-byte information block, all zero
    // before the writes below; code follows at image offset 288.
    Bytes image(32 + 256, 0);
    // Image word 0 points at the entry table (offset 16) and word 1 at the information block
    // (offset 32); ParseBin reads both back.
    PutU32(load + 16, image.data());
    PutU32(load + 32, image.data() + 4);
    // Entry table: main at load + 288, the first code byte, and event 4 bytes later; with load
    // 0x00620000 ParseBin yields main 0x00620120 and event 0x00620124.
    PutU32(load + 288, image.data() + 16);
    PutU32(load + 292, image.data() + 20);
    // The 32-byte name field starts as spaces, so a short name like "Alpha" is padded with 27
    // spaces and Name() returns exactly those 32 bytes.
    std::fill_n(image.begin() + 32, 32, ' ');
    std::copy(name.begin(), name.end(), image.begin() + 32);
    // Written at image offset 64, 32 bytes into the information block: "ID-" followed by at most
    // the first 8 characters of the name.
    const std::string id = "ID-" + name.substr(0, 8);
    std::copy(id.begin(), id.end(), image.begin() + 64);
    const Bytes code = Content(codeBytes, compressible, static_cast<std::uint32_t>(name.size()));
    image.insert(image.end(), code.begin(), code.end());
    // Seventeen bytes so snprintf has room for its NUL; only the first 16 go into the file:
    // "KOVAPP23" and the load address as eight upper-case hex digits.
    char header[17];
    std::snprintf(header, sizeof header, "KOVAPP23%08X", load);
    Bytes file(header, header + 16);
    file.insert(file.end(), image.begin(), image.end());
    // Parsed back rather than filled in by hand, so the offsets the tests use come from the same
    // reader that judges example files.
    return ParseBin(std::move(file));
}

// A structured program: three branch words (K0, K1, K2), the information block at K2 * 4 + 16,
// code, and the 12-byte trailer.
struct StructuredProgram {
    Bytes file;
    std::uint32_t main = 0;   // K0 * 4 + 8
    std::uint32_t event = 0;  // K1 * 4 + 12
    // K2 is 4, so the information block is at 4 * 4 + 16 = 32.
    static constexpr std::size_t kInfo = 4 * 4 + 16;
};

// Worked numbers: k0 = (32 + 260) / 4 = 73 and k1 = 76, so main is 73 * 4 + 8 = 300 and event is
// 76 * 4 + 12 = 316. Both lie in the 3000 code bytes, which start at 292. Each value equals its
// word's own offset (0, 4, 8) plus 8 plus K times 4.
StructuredProgram MakeStructured(const std::string& name, const std::string& trailer) {
    constexpr std::uint32_t k2 = 4;
    constexpr std::uint32_t k0 = (StructuredProgram::kInfo + 260) / 4;
    constexpr std::uint32_t k1 = k0 + 3;
    StructuredProgram p;
    Bytes& f = p.file;
    f.assign(StructuredProgram::kInfo + 260, 0);
    const std::array<std::uint32_t, 3> words = {k0, k1, k2};
    for (std::size_t i = 0; i < 3; ++i) {
        // Each branch word holds its number in its three low bytes, least significant first, with
        // 0xEA as the fourth byte.
        f[i * 4] = static_cast<std::uint8_t>(words[i]);
        f[i * 4 + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        f[i * 4 + 2] = static_cast<std::uint8_t>(words[i] >> 16);
        f[i * 4 + 3] = 0xEA;
    }
    std::fill_n(f.begin() + StructuredProgram::kInfo, 32, ' ');
    std::copy(name.begin(), name.end(), f.begin() + StructuredProgram::kInfo);
    // Fixed length and seed, so every structured program has the same code and differs only in its
    // name and trailer.
    const Bytes code = Content(3000, false, 7);
    f.insert(f.end(), code.begin(), code.end());
    // The trailer must be exactly 12 bytes; VariantTable builds its two strings that start with
    // NULs with an explicit length for this reason, since a C string would stop at the first NUL.
    EXPECT_EQ(trailer.size(), 12u);
    f.insert(f.end(), trailer.begin(), trailer.end());
    p.main = k0 * 4 + 8;
    p.event = k1 * 4 + 12;
    return p;
}

// Fourteen digits, year first, so comparing stamps as strings orders them by time; ExpectProgram
// relies on that for its bounds. The buffer is 15 bytes to leave room for strftime's NUL.
std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Local time, as the stamp written into the program is compared with it.
    localtime_r(&now, &tm);
    char text[15];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// The virtual terminal with its monitor, and the tool's side around the real job.
struct Rig {
    using FrameHook = std::function<void(std::uint8_t command, unsigned arrival, sim::Engine&)>;

    // Members are built in declaration order: monitor first, so the engine can take ownership of
    // it; the engine is started before TerminalOnCom1 attaches the station to it; host exists
    // before station takes it. `options` is taken by value, so Wrap's hook goes into this rig's
    // own copy and never into the caller's.
    explicit Rig(MonitorOptions options, std::uint8_t baudIndex = kFastest, FrameHook hook = {})
        : onFrame(std::move(hook)),
          monitor(Wrap(options)),
          engine(std::unique_ptr<sim::Personality>(monitor), sim::EngineOptions{}),
          started(test::StartTerminal(engine)),
          station(host, test::TerminalOnCom1(engine)),
          context(station.Context()),
          link(&station.Link()),
          dir(station.Directory()),
          state(station.State()) {
        job.portIndex = 0;
        job.baudIndex = baudIndex;
        // The block divisor follows the rate, which is what ParameterBlocksFollowTheRate checks:
        // 8192-byte blocks at index 6, 4096 at index 2.
        job.blockDivisor = BlockDivisorFor(baudIndex);
        // Counts each question and answers with ownerAnswer; its default nullopt is a cancel,
        // which the tests expect to end the job with 28 and "The task is terminated !".
        dialogs.askOwner = [this](const AppDirectory&, int) {
            ++ownerAsked;
            return ownerAnswer;
        };
        // Same for the password: passwordAnswer defaults to nullopt, so a job that asks without a
        // set answer is cancelled.
        dialogs.askPassword = [this]() {
            ++passwordAsked;
            return passwordAnswer;
        };
    }

    // Installs a hook that runs before every reply and forwards the command and its arrival count
    // to onFrame with the engine, so a test can stall the line, flip a bit or change files on disk
    // mid-job. The hook reads onFrame and engine when it fires, after both are built. The returned
    // pointer is handed to the engine, which owns it.
    MonitorPersonality* Wrap(MonitorOptions& options) {
        options.beforeReply = [this](std::uint8_t command, unsigned arrival) {
            if (onFrame) onFrame(command, arrival, engine);
        };
        return new MonitorPersonality(std::move(options));
    }

    // The Application tab's Download on the station's worker, as the window starts it.
    ResultCode Run() {
        // The stamps bracket the job, so the time written into the program lies between them; both
        // are reset on every Run, so a second Run on the same rig is judged by its own times.
        stampBefore = LocalStamp();
        // Download only starts the job on the station's worker; Wait blocks until the job ends, so
        // the dialog counters and the monitor's state are final when LastResult is read.
        EXPECT_TRUE(station.Download(job, dialogs));
        station.Wait();
        stampAfter = LocalStamp();
        return station.LastResult();
    }

    // Each file as "name/owner", sorted, so the expected lists do not depend on the order in which
    // the terminal stores files.
    std::vector<std::string> FileNames() const {
        std::vector<std::string> names;
        for (const auto& f : monitor->Files())
            names.push_back(f.name + "/" + std::to_string(f.owner));
        std::sort(names.begin(), names.end());
        return names;
    }

    // Counts over the monitor's whole command log, which covers every Run of this rig; that is why
    // tests check the failing run before they run the job again.
    std::size_t CommandCount(std::uint8_t command) const {
        const auto commands = monitor->Commands();
        return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
    }

    // The engine's transcript holds one event per byte; those marked '>' came from the tool, so
    // this is the number of bytes the tool put on the line, which the compression tests compare
    // with file sizes.
    std::size_t BytesSent() const {
        const auto events = engine.Transcript();
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [](const sim::WireEvent& e) { return e.direction == '>'; }));
    }

    // The longest silence between a byte from the tool and the terminal's next byte.
    std::uint64_t LongestReplyWaitUs() const {
        // Only a tool byte directly followed by a terminal byte counts; gaps between two tool
        // bytes are left out. A tool byte at 1,000 µs and the reply at 1,501,000 µs give
        // 1,500,000.
        const auto events = engine.Transcript();
        std::uint64_t longest = 0;
        for (std::size_t i = 1; i < events.size(); ++i) {
            if (events[i - 1].direction == '>' && events[i].direction == '<')
                longest = std::max(longest, events[i].timeUs - events[i - 1].timeUs);
        }
        return longest;
    }

    // Looks through every status the host recorded during the run, unlike host.Status(), which
    // gives the last one.
    bool StatusSeen(const std::string& text) const {
        return std::find(host.statuses.begin(), host.statuses.end(), text) != host.statuses.end();
    }

    // The program in `slot` is `image` with the stamp filled in, then "APP CRC OK"; the stamp
    // is the time of the download.
    void ExpectProgram(std::uint8_t slot, std::uint8_t type, Bytes image,
                       std::size_t stampAt) const {
        // Owner 255 is the owner the tests use for program files and SysPara.
        const auto file = monitor->FindFile(sim::ProgramFileName(slot), 255);
        ASSERT_TRUE(file) << "no program in slot " << int{slot};
        EXPECT_EQ(file->type, type);
        // ASSERT here returns from this helper only; the stamp read below needs the size to be
        // right first, or the iterators would run past the end.
        ASSERT_EQ(file->bytes.size(), image.size() + 10);
        const std::string stamp(file->bytes.begin() + static_cast<std::ptrdiff_t>(stampAt),
                                file->bytes.begin() + static_cast<std::ptrdiff_t>(stampAt + 14));
        EXPECT_GE(stamp, stampBefore);
        EXPECT_LE(stamp, stampAfter);
        // `image` is a copy, so writing the stamp into it makes the byte comparison ignore the
        // time without changing the caller's image.
        std::copy(stamp.begin(), stamp.end(), image.begin() + static_cast<std::ptrdiff_t>(stampAt));
        image.insert(image.end(), kCrc, kCrc + 10);
        EXPECT_TRUE(file->bytes == image) << "program bytes differ in slot " << int{slot};
    }

    // A headered program as the terminal must hold it in `slot`, and its "SysPara" entry.
    void ExpectBinInstalled(const BinProgram& p, std::uint8_t slot) const {
        // The tool writes main and event at info + 174 and + 178 and the slot number at info +
        // 182, and the stamp at info + 160; the expected image carries the same edits.
        Bytes image = p.Image();
        PutU32(p.main, image.data() + p.info + 174);
        PutU32(p.event, image.data() + p.info + 178);
        image[p.info + 182] = slot;
        // The expected file type is 0 for slot 0 and 1 for any other slot.
        ExpectProgram(slot, slot == 0 ? 0 : 1, image, p.info + 160);
        ExpectRegistered(slot, p.Name(), p.load, p.main, p.event);
    }

    // Reads the slot's entry in SysPara as the checks lay it out: status byte at 36 + slot, then a
    // 62-byte entry at 61 + 62 * slot holding a 17-byte NUL-padded "AppFileN", the 32-byte name,
    // and big-endian load, main and event at 50, 54 and 58. Slot 2's entry covers bytes 185 to
    // 246. Byte 49 of the entry is not checked.
    void ExpectRegistered(std::uint8_t slot, const Bytes& name, std::uint32_t load,
                          std::uint32_t main, std::uint32_t event) const {
        const Bytes sys = monitor->SysPara();
        ASSERT_EQ(sys.size(), sim::kSysParaSize);
        // 3 is the status value the tests expect for a registered slot; a freed slot reads 0.
        EXPECT_EQ(sys[36 + slot], 3);
        const std::uint8_t* entry = sys.data() + 61 + 62 * slot;
        Bytes fileName(17, 0);
        const std::string expected = "AppFile" + std::to_string(slot);
        std::copy(expected.begin(), expected.end(), fileName.begin());
        EXPECT_EQ(Bytes(entry, entry + 17), fileName);
        EXPECT_EQ(Bytes(entry + 17, entry + 49), name);
        EXPECT_EQ(ReadU32Be(entry + 50), load);
        EXPECT_EQ(ReadU32Be(entry + 54), main);
        EXPECT_EQ(ReadU32Be(entry + 58), event);
    }

    FrameHook onFrame;
    // A raw pointer into what the engine owns: valid as long as `engine` is, which outlives every
    // use in a test.
    MonitorPersonality* monitor;  // owned by the engine
    sim::Engine engine;
    bool started = false;
    RecordingHost host;
    JobStation station;
    JobContext& context;
    TerminalLink* link;
    AppDirectory& dir;
    ApplicationJobState& state;
    ApplicationJobDialogs dialogs;
    DownloadJob job;
    // Both answers start empty, meaning cancel, unless a test sets them before Run.
    std::optional<int> ownerAnswer;
    std::optional<std::string> passwordAnswer;
    // Atomic because the dialogs are called on the station's worker while the test reads the
    // counts on its own thread.
    std::atomic<int> ownerAsked{0};
    std::atomic<int> passwordAsked{0};
    std::string stampBefore;
    std::string stampAfter;
};

// The apps listed are installed on the terminal before the rig starts; `compress` makes the
// terminal one that takes compressed blocks.
MonitorOptions Terminal(int variant, std::vector<InstalledApp> apps = {}, bool compress = false) {
    MonitorOptions options;
    options.variant = variant;
    options.compress = compress;
    options.apps = std::move(apps);
    return options;
}

// Files made for one test in a folder of their own; the job may change the current directory,
// which is put back.
class AppDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved so TearDown can put it back, as the job may change the current directory and later
        // tests build paths from it.
        cwd_ = fs::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // One folder per process and test name, so tests of parallel runs do not share files;
        // anything left by an earlier run with the same name is removed first.
        dir_ = fs::temp_directory_path() /
               ("dorvanes-dl-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The directory is restored before the folder is removed, since it may be the job's
        // current directory; the error_code overload keeps a failed removal from throwing in
        // TearDown.
        fs::current_path(cwd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Returns the full path, which is what the job's file fields take.
    std::string Put(const std::string& name, const Bytes& bytes) {
        WriteAll(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    std::string Put(const std::string& name, const BinProgram& p) { return Put(name, p.file); }

    fs::path dir_;
    fs::path cwd_;
};

TEST_F(AppDownload, NewApplicationFromBinOrConvertedDwn) {
    const BinProgram demo = ParseBin(ReadAll(kExamples / "demo-app.bin"));
    ASSERT_GT(demo.file.size(), 16u);
    // Copied into the test's folder because converting a .dwn leaves the .bin beside it, and that
    // .bin is checked against the example program below.
    fs::copy_file(kExamples / "demo-app.dwn", dir_ / "Demo.DWN");
    struct Case {
        const char* label;
        std::string path;
        std::optional<fs::path> converted;  // the .bin the conversion must leave beside it
    };
    const Case cases[] = {
        {"bin", (kExamples / "demo-app.bin").string(), std::nullopt},
        {"dwn", (dir_ / "Demo.DWN").string(), dir_ / "Demo.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Slot 0 is taken by the manager, so the new application is expected in slot 1 with two
        // applications listed.
        Rig rig(Terminal(0, {App(0, "Manager")}));
        ASSERT_TRUE(rig.started);
        rig.job.appEnabled = true;
        rig.job.appFiles[0] = c.path;

        ASSERT_EQ(rig.Run(), result::Ok);
        EXPECT_EQ(rig.host.Status(), "Download Ok !");
        EXPECT_TRUE(rig.StatusSeen("Loading APPLICATION..."));
        EXPECT_TRUE(rig.StatusSeen("Updating System Parameter..."));
        EXPECT_TRUE(rig.monitor->Snapshot().clockSet);
        EXPECT_TRUE(rig.monitor->EndDownloadSeen());
        rig.ExpectBinInstalled(demo, 1);
        EXPECT_EQ(rig.state.currentAppNumber, 1);
        // The manager stays where it was; the list shows both.
        EXPECT_TRUE(rig.monitor->FindFile("AppFile0", 255));
        EXPECT_EQ(rig.monitor->SysPara()[36], 3);
        EXPECT_EQ(rig.dir.appCount, 2);
        if (c.converted) {
            EXPECT_EQ(ReadAll(*c.converted), demo.file);
        }
    }
}

TEST_F(AppDownload, ManagerTakesSlotZero) {
    // For this program the test expects slot 0 and "Loading MANAGER...", even though slot 3 is
    // taken and slots 1 and 2 are free.
    const BinProgram manager = MakeBin("Terminal Manager", 0x00700000, 12000);
    Rig rig(Terminal(0, {App(3, "Three")}));
    ASSERT_TRUE(rig.started);
    rig.job.appEnabled = true;
    rig.job.appFiles[0] = Put("manager.bin", manager);

    ASSERT_EQ(rig.Run(), result::Ok);
    EXPECT_TRUE(rig.StatusSeen("Loading MANAGER..."));
    rig.ExpectBinInstalled(manager, 0);
    EXPECT_EQ(rig.state.currentAppNumber, 0);
    EXPECT_EQ(rig.monitor->SysPara()[36 + 3], 3);
    EXPECT_TRUE(rig.monitor->FindFile("AppFile3", 255));
}

TEST_F(AppDownload, ReplacesAnInstalledApplicationInItsSlot) {
    const BinProgram demo = MakeBin("Dorvanes Demo", 0x00620000, 9000);
    // The name matches the application in slot 7, so the program goes back to slot 7 and no new
    // slot is used; with deleteParamFiles the files owned by 7 go, while TIPS owned by 2 stays
    // either way.
    for (const bool deleteFiles : {false, true}) {
        SCOPED_TRACE(deleteFiles ? "with delete-files" : "keeping files");
        Rig rig(Terminal(
            0, {App(2, "Other", {"TIPS"}), App(7, "Dorvanes Demo", {"EnvFile", "RATES"})}));
        ASSERT_TRUE(rig.started);
        const Bytes other = rig.monitor->FindFile("AppFile2", 255)->bytes;
        rig.job.appEnabled = true;
        rig.job.deleteParamFiles = deleteFiles;
        rig.job.appFiles[0] = Put("demo.bin", demo);

        ASSERT_EQ(rig.Run(), result::Ok);
        rig.ExpectBinInstalled(demo, 7);
        EXPECT_EQ(rig.state.currentAppNumber, 7);
        EXPECT_FALSE(rig.monitor->FindFile("AppFile1", 255));
        EXPECT_EQ(rig.monitor->FindFile("AppFile2", 255)->bytes, other);
        std::vector<std::string> expected = {"AppFile2/255", "AppFile7/255", "SysPara/255",
                                             "TIPS/2"};
        if (!deleteFiles)
            expected = {"AppFile2/255", "AppFile7/255", "EnvFile/7",
                        "RATES/7",      "SysPara/255",  "TIPS/2"};
        EXPECT_EQ(rig.FileNames(), expected);
        EXPECT_EQ(rig.dir.appCount, 2);
    }
}

// The program is read once, before anything on the terminal is deleted for it: a file changed
// on disk while the job replaces the installed copy does not reach the terminal.
TEST_F(AppDownload, TheProgramSentIsTheOneThatWasChecked) {
    // The program on disk is swapped for a different one once the job deletes the installed copy;
    // the terminal must still end up with this one.
    const BinProgram demo = MakeBin("Dorvanes Demo", 0x00620000, 9000);
    const std::string path = Put("demo.bin", demo);
    const BinProgram other = MakeBin("Something Else", 0x00800000, 3000);
    bool swapped = false;
    Rig rig(Terminal(0, {App(7, "Dorvanes Demo")}), kFastest,
            [&](std::uint8_t command, unsigned arrival, sim::Engine&) {
                // The deletion of the installed copy: the job has judged the file by now.
                if (command == monitor_cmd::FileDelete && arrival == 1) {
                    WriteAll(path, other.file);
                    swapped = true;
                }
            });
    ASSERT_TRUE(rig.started);
    rig.job.appEnabled = true;
    rig.job.appFiles[0] = path;

    ASSERT_EQ(rig.Run(), result::Ok);
    // Shows the hook fired, so the check below really covers a changed file.
    ASSERT_TRUE(swapped);
    rig.ExpectBinInstalled(demo, 7);
}

TEST_F(AppDownload, NoFreeSlotChangesNothing) {
    std::vector<InstalledApp> apps;
    // Slots 1 to 24 are filled; the job is expected to stop with 34 and "Too Many POS
    // Applications!" before writing anything.
    for (std::uint8_t slot = 1; slot <= 24; ++slot)
        apps.push_back(App(slot, "App " + std::to_string(slot)));
    Rig rig(Terminal(0, apps));
    ASSERT_TRUE(rig.started);
    const auto before = rig.monitor->Files();
    rig.job.appEnabled = true;
    rig.job.appFiles[0] = Put("new.bin", MakeBin("Brand New", 0x00620000, 2000));

    EXPECT_EQ(rig.Run(), 34);
    EXPECT_EQ(rig.host.Status(), "Too Many POS Applications!");
    const auto after = rig.monitor->Files();
    // Files are compared by position, which assumes the monitor lists them in the same order as
    // before.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].bytes, before[i].bytes) << after[i].name;
    EXPECT_EQ(rig.CommandCount(monitor_cmd::FileWrite), 0u);
}

TEST_F(AppDownload, ConfigurationListInstallsEachProgramWithItsParameterFiles) {
    const BinProgram alpha = MakeBin("Alpha", 0x00620000, 5000);
    const BinProgram bravo = MakeBin("Bravo", 0x00620000, 7000);
    const Bytes p1 = Content(3000, true);
    const Bytes env = Text("MERCHANT=0042\nTERMINAL=7\n");
    Put("a.bin", alpha);
    Put("b.bin", bravo);
    Put("p1.dat", p1);
    Put("rates.env", env);
    Rig rig(Terminal(0));
    ASSERT_TRUE(rig.started);
    rig.job.appEnabled = true;
    // The list tolerates runs of spaces, tabs, CRLF, blank lines and leading spaces; each line
    // names a program, then parameter files for it. Both programs load at 0x00620000, so the load
    // address does not decide placement.
    rig.job.appFiles[0] = Put("apps.txt", Text("a.bin  p1.dat\trates.env\r\n\n   b.bin\n"));

    ASSERT_EQ(rig.Run(), result::Ok);
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
    rig.ExpectBinInstalled(alpha, 1);
    rig.ExpectBinInstalled(bravo, 2);
    // The parameter files named on alpha's line are owned by alpha's slot, 1; the .env file is
    // stored as "EnvFile" and the other name upper-cased.
    const auto param = rig.monitor->FindFile("P1.DAT", 1);
    ASSERT_TRUE(param);
    EXPECT_EQ(param->type, 6);
    EXPECT_EQ(param->bytes, p1);
    const auto envFile = rig.monitor->FindFile("EnvFile", 1);
    ASSERT_TRUE(envFile);
    EXPECT_EQ(envFile->type, 6);
    EXPECT_EQ(envFile->bytes, env);
    EXPECT_EQ(rig.FileNames(), (std::vector<std::string>{"AppFile1/255", "AppFile2/255",
                                                         "EnvFile/1", "P1.DAT/1", "SysPara/255"}));
}

// Every entry of the list is read before the first program is sent: a missing one installs
// nothing.
TEST_F(AppDownload, ConfigurationListWithAMissingFileInstallsNothing) {
    const BinProgram alpha = MakeBin("Alpha", 0x00620000, 5000);
    Put("a.bin", alpha);
    Put("c.bin", MakeBin("Charlie", 0x00620000, 5000));
    Rig rig(Terminal(0));
    ASSERT_TRUE(rig.started);
    rig.job.appEnabled = true;
    rig.job.appFiles[0] = Put("apps.txt", Text("a.bin\nmissing.bin\nc.bin\n"));

    // The whole list is read before any program goes, so the job ends with 2 and only SysPara
    // left, yet the session is still closed with the end-of-download command.
    EXPECT_EQ(rig.Run(), 2);
    EXPECT_EQ(rig.host.Status(), "File does not exist!");
    EXPECT_EQ(rig.FileNames(), std::vector<std::string>{"SysPara/255"});
    EXPECT_EQ(rig.CommandCount(monitor_cmd::FileWrite), 0u);
    EXPECT_TRUE(rig.monitor->EndDownloadSeen());
}

// The tool compresses every block; what the terminal stores is the file itself.
TEST_F(AppDownload, CompressedBlocksArriveWhole) {
    const BinProgram app = MakeBin("Packed", 0x00620000, 60000, true);
    const Bytes param = Content(20000, true);
    // Third argument true: a terminal that takes compressed blocks.
    Rig rig(Terminal(0, {}, true));
    ASSERT_TRUE(rig.started);
    rig.job.appEnabled = true;
    rig.job.appFiles[0] = Put("packed.bin", app);
    rig.job.paramEnabled = true;
    rig.job.paramFiles = {Put("table.dat", param)};

    ASSERT_EQ(rig.Run(), result::Ok);
    rig.ExpectBinInstalled(app, 1);
    EXPECT_EQ(rig.monitor->FindFile("TABLE.DAT", 1)->bytes, param);
    EXPECT_EQ(rig.ownerAsked, 0);  // the new program owns them
    // Compressible content lets the tool send less than a quarter of the bytes stored.
    EXPECT_LT(rig.BytesSent(), (app.file.size() + param.size()) / 4);
}

TEST_F(AppDownload, FontEndsTheSameOnEveryVariant) {
    const Bytes font = ReadAll(kExamples / "demo-font.bin");
    ASSERT_EQ(font.size(), 32800u);
    struct Case {
        int variant;
        bool compress;
        bool storedWrapped;  // compressed whole by the tool and kept so by the terminal
    };
    // Variant and compress decide whether the terminal keeps the font in its compressed wrapper;
    // on variant 4 with compression the font is still stored as plain bytes.
    const Case cases[] = {{0, false, false}, {0, true, true}, {3, true, true}, {4, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << c.variant << " compress " << c.compress);
        Rig rig(Terminal(c.variant, {}, c.compress));
        ASSERT_TRUE(rig.started);
        rig.job.fontEnabled = true;
        rig.job.fontFile = (kExamples / "demo-font.bin").string();

        ASSERT_EQ(rig.Run(), result::Ok);
        const auto stored = rig.monitor->FindFile("FontLib", 255);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->type, 2);
        // The size test comes first so memcmp never reads past a stored file shorter than the
        // 16-byte prefix.
        const bool wrapped = stored->bytes.size() >= 16 &&
                             std::memcmp(stored->bytes.data(), "KOV-COMPRESS-FON", 16) == 0;
        EXPECT_EQ(wrapped, c.storedWrapped);
        if (!c.storedWrapped) {
            EXPECT_EQ(stored->bytes, font);
        }
        // Whether wrapped or not, decoding the stored file must give back the font exactly.
        EXPECT_EQ(sim::DecodeStoredFont(stored->bytes), std::optional<Bytes>(font));
        if (c.compress) {
            EXPECT_LT(rig.BytesSent(), font.size() / 2);
        }

        const Bytes sys = rig.monitor->SysPara();
        Bytes name(17, 0);
        std::memcpy(name.data(), "FontLib", 7);
        // The font's SysPara entry: a 17-byte NUL-padded "FontLib" at 1611, then the four bytes 00
        // 50 00 00 at 1628.
        EXPECT_EQ(Bytes(sys.begin() + 1611, sys.begin() + 1628), name);
        EXPECT_EQ(Bytes(sys.begin() + 1628, sys.begin() + 1632), (Bytes{0x00, 0x50, 0x00, 0x00}));
    }
}

TEST_F(AppDownload, RefusedFontKeepsTheInstalledOne) {
    Bytes font = ReadAll(kExamples / "demo-font.bin");
    // A font whose first 8 bytes are this text is refused with 33 and "File Type Error!", and the
    // FontLib already on the terminal (400 bytes of 0x33) stays as it was.
    std::memcpy(font.data(), "KOV-FONT", 8);
    MonitorOptions options = Terminal(0);
    options.files = {{"FontLib", 255, 2, Bytes(400, 0x33)}};
    Rig rig(std::move(options));
    ASSERT_TRUE(rig.started);
    rig.job.fontEnabled = true;
    rig.job.fontFile = Put("kov.fon", font);

    EXPECT_EQ(rig.Run(), 33);
    EXPECT_EQ(rig.host.Status(), "File Type Error!");
    const auto kept = rig.monitor->FindFile("FontLib", 255);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bytes, Bytes(400, 0x33));
}

TEST_F(AppDownload, ParameterFilesForAChosenApplication) {
    const Bytes env = ReadAll(kExamples / "demo.env");
    const Bytes longer = Content(5000, false, 3);
    // 26 characters: the terminal keeps the last 16, upper-cased.
    const std::string longName = "merchant-table-version.dat";
    ASSERT_EQ(longName.size(), 26u);
    struct Case {
        const char* label;
        std::optional<int> answer;
        ResultCode code;
    };
    // An answer of 1 picks the second installed application, slot 5, as the checks on owner 5
    // show; nullopt cancels with 28 before any FileWrite.
    const Case cases[] = {{"chosen", 1, result::Ok}, {"cancelled", std::nullopt, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(Terminal(0, {App(2, "Alpha"), App(5, "Beta", {"ABLE-VERSION.DAT"})}));
        ASSERT_TRUE(rig.started);
        rig.job.paramEnabled = true;
        rig.job.paramFiles = {Put("demo.env", env), Put(longName, longer)};
        rig.ownerAnswer = c.answer;

        EXPECT_EQ(rig.Run(), c.code);
        EXPECT_EQ(rig.ownerAsked, 1);
        if (c.code == 28) {
            EXPECT_EQ(rig.host.Status(), "The task is terminated !");
            EXPECT_FALSE(rig.monitor->FindFile("EnvFile", 5));
            EXPECT_EQ(rig.CommandCount(monitor_cmd::FileWrite), 0u);
            continue;
        }
        const auto envFile = rig.monitor->FindFile("EnvFile", 5);
        ASSERT_TRUE(envFile);
        EXPECT_EQ(envFile->type, 6);
        EXPECT_EQ(envFile->bytes, env);
        // The installed file of the same name was replaced, not added to.
        const auto table = rig.monitor->FindFile("ABLE-VERSION.DAT", 5);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->type, 6);
        EXPECT_EQ(table->bytes, longer);
        EXPECT_EQ(rig.FileNames(),
                  (std::vector<std::string>{"ABLE-VERSION.DAT/5", "AppFile2/255", "AppFile5/255",
                                            "EnvFile/5", "SysPara/255"}));
    }
}

TEST_F(AppDownload, ParameterFilesNeedAnInstalledApplication) {
    Rig rig(Terminal(0));
    ASSERT_TRUE(rig.started);
    rig.job.paramEnabled = true;
    rig.job.paramFiles = {Put("x.dat", Text("x"))};
    // With no application installed the job stops with 38 before the owner question is asked.
    EXPECT_EQ(rig.Run(), 38);
    EXPECT_EQ(rig.host.Status(), "No Application!");
    EXPECT_EQ(rig.ownerAsked, 0);
}

// Blocks follow the rate: 8192 bytes at 115200, 4096 at 19200, with the progress the terminal
// is sent.
TEST_F(AppDownload, ParameterBlocksFollowTheRate) {
    const Bytes data = Content(16384, false, 9);
    struct Case {
        std::uint8_t baudIndex;
        std::vector<std::uint8_t> progress;
    };
    // 16384 bytes make two 8192-byte blocks at the fastest rate and four 4096-byte blocks at index
    // 2; the number of FileWrite commands is expected to equal the number of progress values
    // listed.
    const Case cases[] = {{kFastest, {0, 100}}, {2, {0, 25, 50, 100}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kBaudRates[c.baudIndex]);
        Rig rig(Terminal(0, {App(1, "One")}), c.baudIndex);
        ASSERT_TRUE(rig.started);
        rig.job.paramEnabled = true;
        rig.job.paramFiles = {Put("p16k.dat", data)};
        rig.ownerAnswer = 0;

        ASSERT_EQ(rig.Run(), result::Ok);
        EXPECT_EQ(rig.monitor->FindFile("P16K.DAT", 1)->bytes, data);
        EXPECT_EQ(rig.CommandCount(monitor_cmd::FileWrite), c.progress.size());
        for (const std::uint8_t percent : c.progress) {
            EXPECT_TRUE(rig.StatusSeen("Downloading parameter<P16K.DAT>[" +
                                       std::to_string(percent) + "%] ..."))
                << int{percent};
        }
    }
}

TEST_F(AppDownload, SerialNumbersAreWrittenAndIncremented) {
    struct Case {
        std::string part1;
        std::string part2;
        std::string bytes0to7;  // as "SysPara" holds them afterwards
        std::string next1;
        std::string next2;
    };
    // "AB0099" steps to "AB0100" with a carry, while the trailing 9 of "POS-SN-9" rolls to 0
    // without carrying into the '-'. Part 1 is stored zero-padded to 8 bytes and part 2
    // zero-padded into bytes 8 to 31, replacing the 'x' fill.
    const Case cases[] = {
        {"AB0099", "POS-SN-9", std::string("AB0099\0\0", 8), "AB0100", "POS-SN-0"},
        // An empty first text leaves bytes 0-7 alone; 23 characters fill the field but one.
        {"", "ABCDEFGHIJKLMNOPQRSTU99", "OLD12345", "", "ABCDEFGHIJKLMNOPQRSTU00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part2);
        MonitorOptions options = Terminal(0);
        // A full-size SysPara whose first 32 bytes are known, so both what is written and what is
        // left alone show.
        Bytes sysPara(sim::kSysParaSize, 0);
        std::memcpy(sysPara.data(), "OLD12345", 8);
        std::fill_n(sysPara.begin() + 8, 24, 'x');
        options.files = {{"SysPara", 255, 5, sysPara}};
        Rig rig(std::move(options));
        ASSERT_TRUE(rig.started);
        rig.job.serialEnabled = true;
        rig.job.serialPart1 = c.part1;
        rig.job.serialPart2 = c.part2;

        ASSERT_EQ(rig.Run(), result::Ok);
        EXPECT_TRUE(rig.StatusSeen("Loading POS S/N..."));
        const Bytes sys = rig.monitor->SysPara();
        EXPECT_EQ(std::string(sys.begin(), sys.begin() + 8), c.bytes0to7);
        std::string second(24, '\0');
        std::copy(c.part2.begin(), c.part2.end(), second.begin());
        EXPECT_EQ(std::string(sys.begin() + 8, sys.begin() + 32), second);
        EXPECT_EQ(rig.state.serialPart1, c.next1);
        EXPECT_EQ(rig.state.serialPart2, c.next2);
    }
}

// Records as the key file holds them; a 0x80 flag asks the tool to number the record.
std::vector<std::array<std::uint8_t, 10>> KeyRecords() {
    // Key bytes are 0x11 * (i + 1) + b, so record 0 holds 0x11 to 0x18 and record 3 holds 0x44 to
    // 0x4B; Make gives each record its number i + 1.
    std::vector<std::array<std::uint8_t, 10>> records;
    for (int i = 0; i < 4; ++i) {
        std::array<std::uint8_t, 8> key{};
        for (std::size_t b = 0; b < 8; ++b)
            key[b] = static_cast<std::uint8_t>(0x11 * (i + 1) + b);
        records.push_back(KeyRecord::Make(key, i + 1).bytes);
    }
    records[2][9] = 0x80;  // becomes 0x83
    records[3][9] = 0x85;  // kept as it is
    return records;
}

// The magic, then the four 10-byte records encrypted as one 40-byte buffer, five DES blocks of 8
// bytes.
Bytes KeyFileBytes() {
    Bytes body;
    for (const auto& r : KeyRecords())
        body.insert(body.end(), r.begin(), r.end());
    Bytes file(kKeyFileMagic, kKeyFileMagic + kKeyFileMagicSize);
    const Bytes encrypted = DesBuffer(body, kKeyFileKey, DesMode::Encrypt);
    file.insert(file.end(), encrypted.begin(), encrypted.end());
    return file;
}

TEST_F(AppDownload, KeysAreStoredDecryptedUnderThePassword) {
    const std::string keyFile = Put("merchant.key", KeyFileBytes());
    MonitorOptions options = Terminal(0);
    // The right answer is "8642"; "86420" is expected to fail verification with 29, and a cancel
    // with 28.
    options.superPassword = "8642";  // four characters: padded with "F"
    struct Case {
        const char* label;
        std::optional<std::string> password;
        ResultCode code;
        const char* status;
    };
    const Case cases[] = {
        {"right", "8642", result::Ok, "Download Ok !"},
        {"wrong", "86420", 29, "Verification Fail!"},
        {"cancelled", std::nullopt, 28, "The task is terminated !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(options);
        ASSERT_TRUE(rig.started);
        rig.job.keyEnabled = true;
        // The example file's keys 1-3 go first; the second file's records take those numbers.
        rig.job.keyFiles = {(kExamples / "demo.key").string(), keyFile};
        rig.passwordAnswer = c.password;

        EXPECT_EQ(rig.Run(), c.code);
        EXPECT_EQ(rig.host.Status(), c.status);
        EXPECT_EQ(rig.passwordAsked, 1);
        if (c.code != result::Ok) {
            EXPECT_TRUE(rig.monitor->Keys().empty());
            EXPECT_EQ(rig.CommandCount(monitor_cmd::KeyData), 0u);
            continue;
        }
        auto records = KeyRecords();
        records[2][9] = 0x83;
        // The second file's records take numbers 1 to 3, the 0x80 record stored as 0x83, and the
        // record flagged 0x85 lands under 5; two KeyData commands are expected for the two files.
        const std::map<unsigned, std::array<std::uint8_t, 10>> expected = {
            {1, records[0]}, {2, records[1]}, {3, records[2]}, {5, records[3]}};
        EXPECT_EQ(rig.monitor->Keys(), expected);
        EXPECT_EQ(rig.CommandCount(monitor_cmd::KeyData), 2u);
    }
}

TEST_F(AppDownload, KeysOnAVariantOneTerminalFailAfterEverythingElse) {
    const BinProgram app = MakeBin("Variant One", 0x00620000, 4000);
    Rig rig(Terminal(1));
    ASSERT_TRUE(rig.started);
    rig.job.appEnabled = true;
    rig.job.appFiles[0] = Put("one.bin", app);
    rig.job.serialEnabled = true;
    rig.job.serialPart1 = "S1";
    rig.job.keyEnabled = true;
    rig.job.keyFiles = {Put("k.key", KeyFileBytes())};
    rig.passwordAnswer = "123456";

    // On variant 1 the program and the serial number are installed first, and the key step then
    // ends the job with 12 without asking for the password.
    EXPECT_EQ(rig.Run(), 12);
    EXPECT_EQ(rig.host.Status(), "This service does not support this POS model!");
    rig.ExpectBinInstalled(app, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.monitor->SysPara().data()), 2), "S1");
    EXPECT_EQ(rig.passwordAsked, 0);
    EXPECT_TRUE(rig.monitor->Keys().empty());
}

// Which image each terminal variant takes, and how a structured program is stamped.
TEST_F(AppDownload, VariantTable) {
    struct Case {
        int variant;
        std::string trailer;
        ResultCode code;
        std::uint8_t slot;  // where it goes when taken; its type follows (0 manager, 1 app)
    };
    // Built with an explicit length of 12 because each starts with two NUL bytes; the trace and
    // the name use substr(2) and substr(4) to skip them.
    const std::string q23Main("\0\0Q23SA-MAPP", 12);
    const std::string q23Sub("\0\0Q23SA-SAPP", 12);
    const Case cases[] = {
        {2, q23Sub, result::Ok, 1},         {2, "KOV-Q35-MAPP", result::Ok, 0},
        {3, "KOV-Q28-SAPP", result::Ok, 1}, {3, q23Sub, 24, 0},
        {3, "KOV-Q35-MONI", 24, 0},         {4, "KOV-Q46-SAPP", result::Ok, 1},
        {4, q23Main, result::Ok, 0},        {5, "KOV-Q35-SAPP", result::Ok, 1},
        {0, "KOV-Q35-SAPP", 24, 0},         {1, q23Sub, 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "variant " << c.variant << " trailer " << c.trailer.substr(2));
        // "Structured " plus 8 trailer characters makes a 19-character name, which fits the
        // 32-byte field.
        const StructuredProgram p = MakeStructured("Structured " + c.trailer.substr(4), c.trailer);
        Rig rig(Terminal(c.variant));
        ASSERT_TRUE(rig.started);
        rig.job.appEnabled = true;
        rig.job.appFiles[0] = Put("prog.bin", p.file);

        // A refused combination is expected to end with 24 and "File Format Error!", with nothing
        // but SysPara on the terminal.
        ASSERT_EQ(rig.Run(), c.code);
        if (c.code != result::Ok) {
            EXPECT_EQ(rig.host.Status(), "File Format Error!");
            EXPECT_EQ(rig.FileNames(), std::vector<std::string>{"SysPara/255"});
            continue;
        }
        constexpr std::size_t kInfo = StructuredProgram::kInfo;
        Bytes image = p.file;
        // Structured programs take main, event and slot at info + 176, 180 and 184, two bytes
        // later than headered ones, and are registered with a load address of 0.
        PutU32(p.main, image.data() + kInfo + 176);
        PutU32(p.event, image.data() + kInfo + 180);
        image[kInfo + 184] = c.slot;
        rig.ExpectProgram(c.slot, c.slot == 0 ? 0 : 1, image, kInfo + 160);
        rig.ExpectRegistered(c.slot, Bytes(p.file.begin() + kInfo, p.file.begin() + kInfo + 32), 0,
                             p.main, p.event);
    }
}

// A refused block is written again after a seek back; a slow reply is waited for.
TEST_F(AppDownload, RefusedAndSlowBlocks) {
    const BinProgram demo = ParseBin(ReadAll(kExamples / "demo-app.bin"));
    struct Case {
        const char* label;
        std::vector<Refusal> refusals;
        unsigned stallWrite;  // the FileWrite whose reply comes 1.5 s late; 0 none
        ResultCode code;
        std::size_t writes;
        int seeks;  // -1: not checked
    };
    // Five FileWrite commands on a clean run: three blocks, the CRC text and SysPara. A block
    // refused once adds a write and a seek back (6 and 3). A block refused on every try is written
    // three times before the job stops with 3 and "POS storage is full!".
    const Case cases[] = {
        {"second block refused once", {{monitor_cmd::FileWrite, 3, 2}}, 0, result::Ok, 6, 3},
        {"every block refused", {{monitor_cmd::FileWrite, 3, 0}}, 0, 3, 3, -1},
        {"third block slow", {}, 3, result::Ok, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MonitorOptions options = Terminal(0);
        options.refusals = c.refusals;
        Rig rig(std::move(options), kFastest,
                [stall = c.stallWrite](std::uint8_t command, unsigned arrival, sim::Engine& e) {
                    // Stall(1500) holds that reply for 1.5 s; the check below accepts 1.4 s or
                    // more as the longest wait.
                    if (command == monitor_cmd::FileWrite && arrival == stall) e.Stall(1500);
                });
        ASSERT_TRUE(rig.started);
        rig.job.appEnabled = true;
        rig.job.appFiles[0] = (kExamples / "demo-app.bin").string();

        EXPECT_EQ(rig.Run(), c.code);
        // Three blocks, "APP CRC OK" and "SysPara" when all goes well; the listing afterwards
        // seeks twice: to the new program's record and to its end marker.
        EXPECT_EQ(rig.CommandCount(monitor_cmd::FileWrite), c.writes);
        if (c.seeks >= 0) {
            EXPECT_EQ(rig.CommandCount(monitor_cmd::FileSeek), static_cast<std::size_t>(c.seeks));
        }
        if (c.stallWrite != 0) {
            EXPECT_GE(rig.LongestReplyWaitUs(), 1'400'000u);
        }
        if (c.code == result::Ok) {
            rig.ExpectBinInstalled(demo, 1);
        } else {
            EXPECT_EQ(rig.host.Status(), "POS storage is full!");
            // After the failure slot 1 reads 0 in SysPara, so nothing is left registered.
            EXPECT_EQ(rig.monitor->SysPara()[36 + 1], 0);
        }
    }
}

// One damaged reply to a file read, tried at every read of a job in turn: the retry must read
// what the damaged reply carried, so nothing the terminal held is lost or overwritten.
TEST_F(AppDownload, ADamagedReadReplyNeverCostsTheTerminalItsApplications) {
    const std::vector<InstalledApp> installed = {App(1, "Payments", {"EnvFile"}),
                                                 App(3, "Loyalty", {"RATES"})};
    // "SysPara" as such a terminal holds it, with serial numbers, a font entry and bytes past
    // the fields the tool edits, so a truncated or zero-padded write-back shows.
    Bytes sysPara = MonitorPersonality(Terminal(0, installed)).SysPara();
    ASSERT_EQ(sysPara.size(), sim::kSysParaSize);
    const std::string serial1 = "SN000001";
    const std::string serial2 = "TERM-0001";
    std::copy(serial1.begin(), serial1.end(), sysPara.begin());
    std::copy(serial2.begin(), serial2.end(), sysPara.begin() + 8);
    const std::string font = "FontLib";
    std::copy(font.begin(), font.end(), sysPara.begin() + 1611);
    // Matches the 00 50 00 00 font entry bytes at 1628, with the name at 1611.
    sysPara[1629] = 0x50;
    // Every byte from 1632 to the end gets (i * 7) mod 256, so a truncated or zero-padded
    // write-back differs somewhere.
    for (std::size_t i = 1632; i < sysPara.size(); ++i)
        sysPara[i] = static_cast<std::uint8_t>(i * 7);

    const BinProgram program = MakeBin("Brand New", 0x00620000, 3000);
    const std::string programPath = Put("new.bin", program);

    struct Scenario {
        const char* label;
        std::function<void(DownloadJob&)> choose;
        std::function<void(Bytes&)> expectedChange;  // on "SysPara", when the job succeeds
        std::optional<std::uint8_t> newSlot;
    };
    const Scenario scenarios[] = {
        {"program download",
         [&](DownloadJob& job) {
             job.appEnabled = true;
             job.appFiles[0] = programPath;
         },
         [](Bytes&) {}, std::uint8_t{2}},
        {"serial numbers",
         [](DownloadJob& job) {
             job.serialEnabled = true;
             job.serialPart1 = "SN000777";
             job.serialPart2 = "TERM-0777";
         },
         [](Bytes& sys) {
             // Bytes 0 to 31 are cleared, then both serial numbers are written, matching how the
             // job stores them.
             std::fill_n(sys.begin(), 32, 0);
             const std::string a = "SN000777";
             const std::string b = "TERM-0777";
             std::copy(a.begin(), a.end(), sys.begin());
             std::copy(b.begin(), b.end(), sys.begin() + 8);
         },
         std::nullopt},
    };

    // Each call builds fresh options around the edited SysPara, so each run starts from the same
    // terminal.
    auto terminal = [&] {
        MonitorOptions options = Terminal(0, installed);
        options.files.push_back({"SysPara", 255, 5, sysPara});
        return options;
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.label);
        // An undamaged run tells how many reads the job makes.
        std::size_t reads = 0;
        {
            Rig clean(terminal());
            ASSERT_TRUE(clean.started);
            s.choose(clean.job);
            ASSERT_EQ(clean.Run(), result::Ok);
            // The number of FileRead commands on an undamaged run bounds the loop below, so every
            // read is damaged once.
            reads = clean.CommandCount(monitor_cmd::FileRead);
        }
        ASSERT_GE(reads, 5u);

        for (unsigned damaged = 1; damaged <= reads; ++damaged) {
            SCOPED_TRACE("read " + std::to_string(damaged) + " of " + std::to_string(reads));
            Rig rig(terminal(), kFastest,
                    [damaged](std::uint8_t command, unsigned arrival, sim::Engine& e) {
                        // Only the reply to the chosen FileRead is altered, by FlipBit(6, 0), and
                        // every other reply is left as is.
                        if (command == monitor_cmd::FileRead && arrival == damaged) e.FlipBit(6, 0);
                    });
            ASSERT_TRUE(rig.started);
            const auto before = rig.monitor->Files();
            s.choose(rig.job);
            const ResultCode code = rig.Run();

            // Whatever the job reports, every file that was installed is still there, byte for
            // byte; "SysPara" is judged below.
            for (const auto& was : before) {
                if (was.name == "SysPara") continue;
                const auto now = rig.monitor->FindFile(was.name, was.owner);
                ASSERT_TRUE(now) << was.name << " is gone";
                EXPECT_EQ(now->bytes, was.bytes) << was.name;
            }
            Bytes expected = sysPara;
            const Bytes sys = rig.monitor->SysPara();
            if (code == result::Ok) {
                s.expectedChange(expected);
                if (s.newSlot) {
                    // Only the new slot's status and entry may differ.
                    const std::size_t entry = 61 + 62 * *s.newSlot;
                    ASSERT_EQ(sys.size(), expected.size());
                    // The actual slot status and 62-byte entry are copied into the expected bytes
                    // so the full comparison ignores them; ExpectBinInstalled then checks those
                    // bytes field by field.
                    expected[36 + *s.newSlot] = sys[36 + *s.newSlot];
                    std::copy_n(sys.begin() + static_cast<std::ptrdiff_t>(entry), 62,
                                expected.begin() + static_cast<std::ptrdiff_t>(entry));
                    rig.ExpectBinInstalled(program, *s.newSlot);
                }
            }
            EXPECT_EQ(sys, expected) << "\"SysPara\" changed beyond what the job writes";
            // One damaged reply is recovered by the retry.
            EXPECT_EQ(code, result::Ok) << rig.host.Status();
        }
    }
}

TEST_F(AppDownload, RebuildOnlyLeavesAFreshFileSystem) {
    Rig rig(Terminal(0, {App(0, "Manager"), App(4, "Four", {"EnvFile"})}));
    ASSERT_TRUE(rig.started);
    rig.job.rebuildFs = true;

    ASSERT_EQ(rig.Run(), result::Ok);
    EXPECT_TRUE(rig.StatusSeen("Rebuilding File System..."));
    EXPECT_EQ(rig.host.Status(), "Download Ok !");
    EXPECT_EQ(rig.FileNames(), std::vector<std::string>{"SysPara/255"});
    // After a rebuild SysPara is all zeros at its full size, and only it remains.
    EXPECT_EQ(rig.monitor->SysPara(), Bytes(sim::kSysParaSize, 0));
    EXPECT_TRUE(rig.monitor->Snapshot().clockSet);
}

// The terminal's side of the length that closes a download, through the tool's own commands.
TEST_F(AppDownload, SetLengthCutsButNeverPads) {
    Rig rig(Terminal(0));
    ASSERT_TRUE(rig.started);
    // Runs the tool's monitor commands directly on the rig's link, outside a job, to test the
    // terminal's side of the length.
    MonitorSession session = SessionForJob(rig.job, *rig.link, rig.context, nullptr);
    ASSERT_EQ(HandshakeAndIdentify(session, 1), result::Ok);
    std::uint8_t handle = 0;
    ASSERT_EQ(FileOpen(session, FileMode::Write, "LEN.DAT", 1, 6, handle), result::Ok);
    const Bytes data = Content(300, false, 5);
    ASSERT_EQ(FileWrite(session, handle, data, 100), result::Ok);
    // Rewriting the start in place keeps the length.
    ASSERT_EQ(FileSeek(session, handle, 0), result::Ok);
    ASSERT_EQ(FileWrite(session, handle, Bytes(10, 0xEE), 100), result::Ok);
    // 301 is past the 300 bytes held, so the terminal answers StopLoading and keeps 300; 200 then
    // cuts the file.
    EXPECT_EQ(FileSetLength(session, handle, 301), sim::monitor_status::StopLoading);
    EXPECT_EQ(rig.monitor->FindFile("LEN.DAT", 1)->bytes.size(), 300u);
    EXPECT_EQ(FileSetLength(session, handle, 200), result::Ok);
    EXPECT_EQ(FileClose(session, handle), result::Ok);
    EndDownload(session);
    rig.link->LinkClose();

    // The expected file is the first 200 written bytes with the first 10 overwritten by 0xEE.
    Bytes expected(data.begin(), data.begin() + 200);
    std::fill_n(expected.begin(), 10, 0xEE);
    EXPECT_EQ(rig.monitor->FindFile("LEN.DAT", 1)->bytes, expected);
}

// ---- What the terminal holds after a job that could not do all it was asked ----

// Every file the terminal holds, as it holds it.
void ExpectSameFiles(const std::vector<sim::TerminalFile>& before,
                     const std::vector<sim::TerminalFile>& after) {
    // Files are matched by name and owner; the map's pointers point into `before`, which outlives
    // this call.
    auto key = [](const sim::TerminalFile& f) { return f.name + "/" + std::to_string(f.owner); };
    std::map<std::string, const sim::TerminalFile*> was;
    for (const auto& f : before)
        was[key(f)] = &f;
    // With the size equal, a file gone from `after` must be matched by one that appeared, which
    // the loop reports.
    EXPECT_EQ(after.size(), before.size());
    for (const auto& f : after) {
        const auto it = was.find(key(f));
        if (it == was.end()) {
            ADD_FAILURE() << key(f) << " appeared";
            continue;
        }
        EXPECT_EQ(f.type, it->second->type) << key(f);
        EXPECT_TRUE(f.bytes == it->second->bytes) << key(f) << " changed";
    }
}

// The commands that change a terminal: none may reach it while a file of the job is bad.
void ExpectTerminalUntouched(const Rig& rig) {
    // Counted over the rig's whole command log, so this must be checked before the job is run
    // again.
    for (const std::uint8_t command :
         {monitor_cmd::SetClock, monitor_cmd::RebuildFileSystem, monitor_cmd::FileWrite,
          monitor_cmd::FileSetLength, monitor_cmd::FileDelete, monitor_cmd::KeyData}) {
        EXPECT_EQ(rig.CommandCount(command), 0u) << "command " << int{command};
    }
}

// One bad file among a job's files, each at a different step: the job ends before the terminal
// is changed at all (nothing rebuilt, replaced, deleted or written, not even the clock), with
// the code of that file's own check; the same job with the file put right then succeeds.
TEST_F(AppDownload, EveryFileOfTheJobIsJudgedBeforeTheTerminalChanges) {
    const BinProgram demo = MakeBin("Dorvanes Demo", 0x00620000, 9000);
    const std::string demoPath = Put("demo.bin", demo);
    Put("a.bin", MakeBin("Alpha", 0x00620000, 3000));
    Put("c.bin", MakeBin("Charlie", 0x00620000, 3000));
    const std::string env = Put("demo.env", Text("MERCHANT=0042\n"));
    const std::string font = (kExamples / "demo-font.bin").string();
    const std::string key = Put("merchant.key", KeyFileBytes());
    // A path in the test's folder that is never written, for the missing-file cases.
    auto at = [this](const char* name) { return (dir_ / name).string(); };

    struct Case {
        const char* label;
        std::function<void(DownloadJob&)> choose;
        ResultCode code;
        const char* status;
        std::function<void(DownloadJob&)> putRight;  // the job as it should have been
    };
    auto replaceDemo = [&](DownloadJob& job) {
        job.appEnabled = true;
        job.appFiles[0] = demoPath;
        // Replacing the application in slot 2 with its files deleted, so a check done late would
        // have left slot 2 changed.
        job.deleteParamFiles = true;
    };
    auto list = [&](const char* text) {
        // Captures `this` so Put can write apps.txt when the job is chosen; each call rewrites the
        // list.
        return [&, text](DownloadJob& job) {
            job.appEnabled = true;
            job.appFiles[0] = Put("apps.txt", Text(text));
        };
    };
    // Its information block is where it should be, its entry table far past its end.
    BinProgram astray = demo;
    // The entry table address is set 0x100000 past the load address, far beyond the 9288-byte
    // image, while the information block stays where it was; the job is expected to end with 31.
    PutU32(demo.load + 0x100000, astray.file.data() + 16);
    const std::string astrayPath = Put("astray.bin", astray);
    const Case cases[] = {
        {"program whose entry table lies outside it",
         [&](DownloadJob& job) {
             replaceDemo(job);
             job.appFiles[0] = astrayPath;
         },
         31, "File Format Error!", [&](DownloadJob& job) { job.appFiles[0] = demoPath; }},
        {"mistyped parameter file",
         [&](DownloadJob& job) {
             replaceDemo(job);
             job.paramEnabled = true;
             job.paramFiles = {at("demo.evn")};
         },
         2, "File does not exist!", [&](DownloadJob& job) { job.paramFiles = {env}; }},
        {"list whose second program is missing", list("a.bin\nmissing.bin\n"), 2,
         "File does not exist!", list("a.bin\nc.bin\n")},
        {"list whose first program's parameter file is missing", list("a.bin nothere.dat\nc.bin\n"),
         2, "File does not exist!", list("a.bin demo.env\nc.bin\n")},
        {"missing font",
         [&](DownloadJob& job) {
             replaceDemo(job);
             job.fontEnabled = true;
             job.fontFile = at("nofont.bin");
         },
         2, "File does not exist!", [&](DownloadJob& job) { job.fontFile = font; }},
        {"font the terminal does not take",
         [&](DownloadJob& job) {
             replaceDemo(job);
             job.fontEnabled = true;
             job.fontFile = Put("text.fon", Bytes(400, 'x'));
         },
         33, "File Type Error!", [&](DownloadJob& job) { job.fontFile = font; }},
        {"missing key file",
         [&](DownloadJob& job) {
             replaceDemo(job);
             job.keyEnabled = true;
             job.keyFiles = {key, at("second.key")};
         },
         2, "File does not exist!", [&](DownloadJob& job) { job.keyFiles = {key}; }},
        {"key file that is not one",
         [&](DownloadJob& job) {
             replaceDemo(job);
             job.keyEnabled = true;
             job.keyFiles = {Put("notes.key", Text("not a key file at all"))};
         },
         24, "File Format Error!", [&](DownloadJob& job) { job.keyFiles = {key}; }},
        {"rebuild and serial numbers with a missing font",
         [&](DownloadJob& job) {
             job.rebuildFs = true;
             job.serialEnabled = true;
             job.serialPart1 = "SN000001";
             job.fontEnabled = true;
             job.fontFile = at("nofont.bin");
         },
         2, "File does not exist!", [&](DownloadJob& job) { job.fontFile = font; }},
        // A list that names nothing would say "Download Ok !" having sent nothing; one that is
        // not there is a missing PC file like any other, not a terminal's refusal.
        {"configuration list that does not exist",
         [&](DownloadJob& job) {
             job.appEnabled = true;
             job.appFiles[0] = at("nolist.txt");
         },
         2, "File does not exist!", list("a.bin\n")},
        {"empty configuration list", list(""), 32, "Download File not Selected!", list("c.bin\n")},
        {"blank configuration list", list("  \r\n\t\n\n"), 32, "Download File not Selected!",
         list("c.bin\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(Terminal(0, {App(1, "Other", {"TIPS"}), App(2, "Dorvanes Demo", {"EnvFile"})}));
        ASSERT_TRUE(rig.started);
        // Set so a cancel does not stand in for a failed check; the password must not be asked at
        // all.
        rig.passwordAnswer = "123456";
        const auto before = rig.monitor->Files();
        c.choose(rig.job);

        EXPECT_EQ(rig.Run(), c.code);
        EXPECT_EQ(rig.host.Status(), c.status);
        ExpectSameFiles(before, rig.monitor->Files());
        ExpectTerminalUntouched(rig);
        EXPECT_EQ(rig.passwordAsked, 0);
        EXPECT_TRUE(rig.monitor->EndDownloadSeen());

        // The same rig with the one file put right must then succeed and set the clock, showing
        // the first run stopped on that file alone.
        c.putRight(rig.job);
        EXPECT_EQ(rig.Run(), result::Ok) << rig.host.Status();
        EXPECT_TRUE(rig.monitor->Snapshot().clockSet);
    }
}

// Two files of one job that would be stored under one terminal name: every ".env" becomes
// "EnvFile", other names keep their last 16 characters. Refused before anything is sent, with a
// message naming both; the terminal's own parameter file stays.
TEST_F(AppDownload, TwoParameterFilesForOneTerminalNameAreRefused) {
    const std::string shop = Put("shop.env", Text("SHOP=1\n"));
    const std::string tables = Put("tables.env", Text("TABLES=2\n"));
    // Both names are 24 characters; dropping the first 8 leaves "rchant-table.dat" for each, so
    // both would be stored as "RCHANT-TABLE.DAT".
    const std::string north = Put("north-merchant-table.dat", Content(300, true));
    const std::string south = Put("south-merchant-table.dat", Content(400, true));
    Put("a.bin", MakeBin("Alpha", 0x00620000, 3000));
    struct Case {
        const char* label;
        bool envOnTerminal;
        std::function<void(DownloadJob&)> choose;
        std::string first;
        std::string second;
        std::string terminalName;
    };
    const Case cases[] = {
        {"two .env files, none on the terminal", false,
         [&](DownloadJob& job) {
             job.paramEnabled = true;
             job.paramFiles = {shop, tables};
         },
         shop, tables, "EnvFile"},
        {"two .env files, one on the terminal", true,
         [&](DownloadJob& job) {
             job.paramEnabled = true;
             job.paramFiles = {shop, tables};
         },
         shop, tables, "EnvFile"},
        {"two long names with one ending", false,
         [&](DownloadJob& job) {
             job.paramEnabled = true;
             job.paramFiles = {north, south};
         },
         north, south, "RCHANT-TABLE.DAT"},
        {"one line of a configuration list", true,
         [&](DownloadJob& job) {
             job.appEnabled = true;
             job.appFiles[0] = Put("apps.txt", Text("a.bin shop.env tables.env\n"));
         },
         shop, tables, "EnvFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> files;
        if (c.envOnTerminal) files.push_back("EnvFile");
        Rig rig(Terminal(0, {App(1, "One", files)}));
        ASSERT_TRUE(rig.started);
        rig.ownerAnswer = 0;
        const auto before = rig.monitor->Files();
        c.choose(rig.job);

        EXPECT_EQ(rig.Run(), 33);
        EXPECT_EQ(rig.host.Status(), "File Type Error!");
        // Exactly one message, naming both PC files and the terminal name in quotes.
        ASSERT_EQ(rig.host.messages.size(), 1u);
        const std::string& text = rig.host.messages[0].text;
        EXPECT_NE(text.find(c.first), std::string::npos) << text;
        EXPECT_NE(text.find(c.second), std::string::npos) << text;
        EXPECT_NE(text.find("\"" + c.terminalName + "\""), std::string::npos) << text;
        ExpectSameFiles(before, rig.monitor->Files());
        ExpectTerminalUntouched(rig);
        EXPECT_EQ(rig.ownerAsked, 0);

        // One of them on its own goes through.
        rig.job.paramFiles = {c.second};
        // For the list case the list is rewritten to name only tables.env beside a.bin.
        if (rig.job.appEnabled) rig.job.appFiles[0] = Put("apps.txt", Text("a.bin tables.env\n"));
        ASSERT_EQ(rig.Run(), result::Ok) << rig.host.Status();
        // Via the list, a.bin goes into slot 2 since slot 1 is taken, so it owns the file;
        // otherwise ownerAnswer 0 gives slot 1.
        const std::uint8_t owner = rig.job.appEnabled ? 2 : 1;
        const auto stored = rig.monitor->FindFile(c.terminalName, owner);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->bytes, ReadAll(c.second));
    }
}

// The application list's lines without their padding.
std::vector<std::string> ListedNames(const AppDirectory& dir) {
    std::vector<std::string> names;
    for (const auto& line : dir.listLines)
        names.push_back(TrimTrailingSpaces(line));
    return names;
}

// Which arrival of FileOpen opens the file the first block is written to, on an undisturbed run.
unsigned FirstWrittenOpenArrival(const std::vector<std::uint8_t>& commands) {
    // Counts FileOpen commands up to the first FileWrite: Open, Read, Open, Write gives 2; 0 when
    // nothing is written or a write comes before any open.
    unsigned opens = 0;
    for (const std::uint8_t command : commands) {
        if (command == monitor_cmd::FileWrite) return opens;
        if (command == monitor_cmd::FileOpen) ++opens;
    }
    return 0;
}

// The same, for a download of `path` onto a terminal holding `installed`, run once undisturbed;
// 0 when that run did not succeed or wrote nothing.
unsigned FirstWrittenOpenOfACleanRun(const std::vector<InstalledApp>& installed,
                                     const std::string& path) {
    // Same terminal and file as the test, so the arrival number found here matches the disturbed
    // runs until the disturbance.
    Rig clean(Terminal(0, installed));
    if (!clean.started) return 0;
    clean.job.appEnabled = true;
    clean.job.appFiles[0] = path;
    if (clean.Run() != result::Ok) return 0;
    return FirstWrittenOpenArrival(clean.monitor->Commands());
}

// A replacement that fails once the installed copy is deleted: the terminal's table and files
// agree afterwards (the slot is freed, nothing half-written stays, the other application and
// the replaced one's parameter file are as they were) and the next download of the application
// takes the slot again.
TEST_F(AppDownload, AFailedReplacementLeavesTheTerminalReadyForTheNext) {
    const BinProgram demo = MakeBin("Dorvanes Demo", 0x00620000, 9000);
    // 288 header bytes plus 9000 code bytes make 9288, two blocks at 8192.
    ASSERT_GT(demo.Image().size(), 8192u);  // two blocks at 115200
    const std::string path = Put("demo.bin", demo);
    const std::vector<InstalledApp> installed = {App(1, "Other", {"TIPS"}),
                                                 App(2, "Dorvanes Demo", {"EnvFile"})};
    const unsigned open = FirstWrittenOpenOfACleanRun(installed, path);
    ASSERT_GT(open, 0u);

    struct Case {
        const char* label;
        std::vector<Refusal> refusals;
        std::vector<unsigned> damagedOpens;  // FileOpen replies lost on the line
        ResultCode code;
    };
    // Arrival `open` is the FileOpen of the program file; open + 1 is the next FileOpen after it.
    // Losing both replies ends with 255; three refusals of the second block (writes 2 to 4) end
    // with 3.
    const Case cases[] = {
        {"program file open refused", {{monitor_cmd::FileOpen, 3, open}}, {}, 3},
        {"line drops after the delete", {}, {open, open + 1}, 255},
        {"second block refused three times",
         {{monitor_cmd::FileWrite, 3, 2},
          {monitor_cmd::FileWrite, 3, 3},
          {monitor_cmd::FileWrite, 3, 4}},
         {},
         3},
        {"registration refused", {{monitor_cmd::FileOpen, 8, open + 1}}, {}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MonitorOptions options = Terminal(0, installed);
        options.refusals = c.refusals;
        Rig rig(std::move(options), kFastest,
                [&c](std::uint8_t command, unsigned arrival, sim::Engine& e) {
                    const auto& lost = c.damagedOpens;
                    if (command == monitor_cmd::FileOpen &&
                        std::find(lost.begin(), lost.end(), arrival) != lost.end())
                        e.FlipBit(6, 0);
                });
        ASSERT_TRUE(rig.started);
        const Bytes other = rig.monitor->FindFile("AppFile1", 255)->bytes;
        const Bytes env = rig.monitor->FindFile("EnvFile", 2)->bytes;
        rig.job.appEnabled = true;
        rig.job.appFiles[0] = path;

        EXPECT_EQ(rig.Run(), c.code);
        EXPECT_EQ(rig.FileNames(),
                  (std::vector<std::string>{"AppFile1/255", "EnvFile/2", "SysPara/255", "TIPS/1"}));
        const Bytes sys = rig.monitor->SysPara();
        ASSERT_EQ(sys.size(), sim::kSysParaSize);
        // Slot 2's status and its whole 62-byte entry must be cleared, while slot 1 stays
        // registered.
        EXPECT_EQ(sys[36 + 2], 0) << "slot 2 still registered without its program";
        EXPECT_EQ(Bytes(sys.begin() + 61 + 62 * 2, sys.begin() + 61 + 62 * 3), Bytes(62, 0));
        EXPECT_EQ(sys[36 + 1], 3);
        EXPECT_EQ(rig.monitor->FindFile("AppFile1", 255)->bytes, other);
        EXPECT_EQ(rig.monitor->FindFile("EnvFile", 2)->bytes, env);
        // The window's list shows what is left.
        EXPECT_EQ(ListedNames(rig.dir), std::vector<std::string>{"Other"});

        // The same rig then installs the application back into slot 2, and EnvFile owned by 2 is
        // untouched.
        ASSERT_EQ(rig.Run(), result::Ok) << rig.host.Status();
        rig.ExpectBinInstalled(demo, 2);
        EXPECT_EQ(rig.monitor->FindFile("EnvFile", 2)->bytes, env);
        EXPECT_EQ(rig.dir.appCount, 2);
    }
}

// A manager under a new name goes over the installed one in slot 0 without deleting it first.
// A refused open leaves the installed manager as it was; a failure once it is written over frees
// slot 0. Either way the next download installs the new manager.
TEST_F(AppDownload, AFailedManagerDownloadLosesNothingItDidNotWriteOver) {
    const BinProgram manager = MakeBin("Terminal Manager 2", 0x00700000, 9000);
    const std::string path = Put("manager.bin", manager);
    const std::vector<InstalledApp> installed = {App(0, "Old Manager"), App(3, "Three")};
    const unsigned open = FirstWrittenOpenOfACleanRun(installed, path);
    ASSERT_GT(open, 0u);
    struct Case {
        const char* label;
        std::vector<Refusal> refusals;
        bool keptOld;
    };
    // A refused open leaves the old manager and SysPara exactly as they were; once the second
    // block fails three times, AppFile0 is gone and slot 0 is freed.
    const Case cases[] = {
        {"open refused", {{monitor_cmd::FileOpen, 3, open}}, true},
        {"second block refused three times",
         {{monitor_cmd::FileWrite, 3, 2},
          {monitor_cmd::FileWrite, 3, 3},
          {monitor_cmd::FileWrite, 3, 4}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MonitorOptions options = Terminal(0, installed);
        options.refusals = c.refusals;
        Rig rig(std::move(options));
        ASSERT_TRUE(rig.started);
        const Bytes old = rig.monitor->FindFile("AppFile0", 255)->bytes;
        const Bytes oldSys = rig.monitor->SysPara();
        rig.job.appEnabled = true;
        rig.job.appFiles[0] = path;

        EXPECT_EQ(rig.Run(), 3);
        const auto kept = rig.monitor->FindFile("AppFile0", 255);
        const Bytes sys = rig.monitor->SysPara();
        ASSERT_EQ(sys.size(), sim::kSysParaSize);
        if (c.keptOld) {
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->bytes, old);
            EXPECT_EQ(sys, oldSys);
        } else {
            EXPECT_FALSE(kept);
            EXPECT_EQ(sys[36], 0);
            EXPECT_EQ(Bytes(sys.begin() + 61, sys.begin() + 61 + 62), Bytes(62, 0));
        }
        EXPECT_EQ(sys[36 + 3], 3);
        EXPECT_TRUE(rig.monitor->FindFile("AppFile3", 255));

        ASSERT_EQ(rig.Run(), result::Ok) << rig.host.Status();
        rig.ExpectBinInstalled(manager, 0);
    }
}

// A terminal already left with a registered slot whose program file is gone or cut short (by an
// earlier version of the tool, a Stop, or a reply to the delete that was lost on the line): the
// application is replaced in its slot, not refused with "File does not exist!" for ever.
TEST_F(AppDownload, ARegisteredSlotWhoseProgramIsGoneTakesTheApplicationAgain) {
    const BinProgram demo = MakeBin("Dorvanes Demo", 0x00620000, 9000);
    const std::string path = Put("demo.bin", demo);
    const std::vector<InstalledApp> installed = {App(1, "Other", {"TIPS"}),
                                                 App(2, "Dorvanes Demo", {"EnvFile"})};
    auto programGone = [&] {
        // Only slot 1's files exist, but SysPara is built for both applications, so slot 2 reads
        // as registered with no program file.
        MonitorOptions options = Terminal(0, {installed[0]});
        options.files.push_back(
            {"SysPara", 255, 5, MonitorPersonality(Terminal(0, installed)).SysPara()});
        options.files.push_back({"EnvFile", 2, 6, Text("EnvFile of Dorvanes Demo\n")});
        return options;
    };
    // A replacement stopped part-way: the program file holds its first bytes only.
    auto programCut = [&] {
        MonitorOptions options = Terminal(0, installed);
        // An AppFile2 entry holding only the first 100 bytes of the program file built for slot
        // 2's application.
        Bytes head = sim::BuildProgramFile(0, installed[1]).bytes;
        head.resize(100);
        options.files.push_back({"AppFile2", 255, 1, head});
        return options;
    };
    struct Case {
        const char* label;
        MonitorOptions terminal;
        bool deleteFiles;
        bool deleteReplyLost;
    };
    const Case cases[] = {
        {"program file gone", programGone(), false, false},
        {"program file cut short", programCut(), false, false},
        {"program file gone, files deleted too", programGone(), true, false},
        {"reply to the delete lost", Terminal(0, installed), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(c.terminal, kFastest,
                [lost = c.deleteReplyLost](std::uint8_t command, unsigned arrival, sim::Engine& e) {
                    // FlipBit(4, 0) alters the reply to the first FileDelete only.
                    if (lost && command == monitor_cmd::FileDelete && arrival == 1) e.FlipBit(4, 0);
                });
        ASSERT_TRUE(rig.started);
        ASSERT_EQ(rig.monitor->SysPara()[36 + 2], 3);
        rig.job.appEnabled = true;
        rig.job.appFiles[0] = path;
        rig.job.deleteParamFiles = c.deleteFiles;

        ASSERT_EQ(rig.Run(), result::Ok) << rig.host.Status();
        rig.ExpectBinInstalled(demo, 2);
        EXPECT_EQ(rig.state.currentAppNumber, 2);
        EXPECT_EQ(static_cast<bool>(rig.monitor->FindFile("EnvFile", 2)), !c.deleteFiles);
        EXPECT_TRUE(rig.monitor->FindFile("TIPS", 1));
        // The application must go back into slot 2, not into a free slot such as 3.
        EXPECT_FALSE(rig.monitor->FindFile("AppFile3", 255));
        EXPECT_EQ(ListedNames(rig.dir), (std::vector<std::string>{"Other", "Dorvanes Demo"}));
    }
}

}  // namespace
}  // namespace dorvanes
