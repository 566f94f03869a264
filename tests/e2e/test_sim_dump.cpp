// dorvanes-sim as a process with --dump: a job through dorvanes-cli against it, then SIGUSR1 and
// the end. The folder and the lines on its output hold what the job sent; a folder of a person's
// own is never written into.
#include <openssl/sha.h>
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/file_bytes.h"
#include "support/image_bytes.h"
#include "support/run_process.h"
#include "support/test_dir.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::Image;
using test::ReadAll;
using test::RunResult;
using test::WriteAll;

const fs::path kExamples = fs::path(DORVANES_SOURCE_DIR) / "examples";
constexpr char kList[] = "dorvanes-sim.sha256";

// Independent of the simulator's own SHA-256.
std::string Sha256(const Bytes& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::ostringstream hex;
    for (unsigned char b : digest) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex << kDigits[b >> 4] << kDigits[b & 0x0F];
    }
    return hex.str();
}

// Waits, with room for a loaded machine, until `path` exists.
bool Appears(const fs::path& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(fs::symlink_status(path))) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One area as a dump's line gives it.
struct Line {
    std::size_t size;
    std::string sha256;
    bool operator==(const Line&) const = default;
};
using Dump = std::map<std::string, Line>;

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << line.size << " bytes sha256 " << line.sha256;
}

Dump Expected(const std::map<std::string, Bytes>& areas) {
    Dump dump;
    for (const auto& [name, bytes] : areas)
        dump[name] = {bytes.size(), Sha256(bytes)};
    return dump;
}

// Every dump on the simulator's output, in order, each ended by "dump: N areas[ in DIR]".
std::vector<Dump> Dumps(const std::string& out, const std::string& folder) {
    std::vector<Dump> dumps;
    Dump current;
    for (const std::string& line : test::Lines(out)) {
        if (line.rfind("dump: ", 0) != 0) continue;
        std::istringstream words(line.substr(6));
        std::string name;
        std::size_t size = 0;
        std::string unit;
        std::string kind;
        std::string sha;
        words >> name >> size >> unit >> kind >> sha;
        if (unit == "bytes" && kind == "sha256") {
            current[name] = {size, sha};
            continue;
        }
        const std::string end =
            std::to_string(current.size()) + " areas" + (folder.empty() ? "" : " in " + folder);
        EXPECT_EQ(line, "dump: " + end);
        dumps.push_back(std::move(current));
        current.clear();
    }
    EXPECT_TRUE(current.empty()) << "a dump without its last line";
    return dumps;
}

// What the folder holds: each file but the list, and the list, which names each with its hash.
Dump Folder(const fs::path& folder) {
    Dump files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == kList) continue;
        const Bytes bytes = ReadAll(entry.path());
        files[name] = {bytes.size(), Sha256(bytes)};
    }
    Dump listed;
    std::ifstream list(folder / kList);
    std::string line;
    while (std::getline(list, line)) {
        const std::size_t gap = line.find("  ");
        if (gap == std::string::npos) {
            ADD_FAILURE() << "not a sha256sum line: " << line;
            continue;
        }
        const std::string name = line.substr(gap + 2);
        listed[name] = {files.count(name) ? files[name].size : 0, line.substr(0, gap)};
    }
    EXPECT_EQ(listed, files) << "the list names each file with its hash";
    return files;
}

// dorvanes-sim on a thread of its own, its output kept until it ends.
class Simulator {
  public:
    explicit Simulator(const std::vector<std::string>& args) {
        std::future<pid_t> pid = started_.get_future();
        thread_ = std::thread([this, args] {
            bool told = false;
            test::RunOptions options;
            options.killAfterMs = 120000;  // a simulator that does not end fails, not blocks
            options.onStart = [this, &told](pid_t child) {
                told = true;
                started_.set_value(child);
            };
            result_ = test::RunProgram(DORVANES_SIM, args, options);
            if (!told) started_.set_value(-1);
        });
        pid_ = pid.get();
        EXPECT_GT(pid_, 0) << "dorvanes-sim did not start";
    }
    ~Simulator() {
        if (!thread_.joinable()) return;
        Signal(SIGKILL);
        thread_.join();
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void Signal(int signal) const {
        if (pid_ > 0) kill(pid_, signal);
    }
    // Interrupts it as a person would with Ctrl+C, and gives all it said.
    RunResult End() {
        Signal(SIGINT);
        thread_.join();
        return result_;
    }
    // For one that ends by itself.
    RunResult Wait() {
        thread_.join();
        return result_;
    }

  private:
    std::promise<pid_t> started_;
    std::thread thread_;
    pid_t pid_ = -1;
    RunResult result_;
};

class SimDump : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::FreshTestDir("dorvanes-sim-dump");
        port_ = dir_ / "port";
        dump_ = dir_ / "dump";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> SimArgs(std::vector<std::string> personality, bool withDump = true) {
        std::vector<std::string> args = {"--link", port_.string()};
        if (withDump) args.insert(args.end(), {"--dump", dump_.string()});
        args.insert(args.end(), personality.begin(), personality.end());
        return args;
    }

    // dorvanes-cli --port PORT --baud 115200 --settings FILE COMMAND...
    RunResult Cli(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"--port", port_.string(), "--baud",
                                         "115200", "--settings",   (dir_ / "Dorvane.ini").string()};
        args.insert(args.end(), command.begin(), command.end());
        test::RunOptions options;
        options.cwd = dir_.string();
        options.killAfterMs = 120000;
        return test::RunProgram(DORVANES_CLI, args, options);
    }

    // SIGUSR1, and what the folder holds once the dump is there.
    Dump DumpNow(const Simulator& sim) {
        fs::remove(dump_ / kList);
        sim.Signal(SIGUSR1);
        EXPECT_TRUE(Appears(dump_ / kList));
        return Folder(dump_);
    }

    fs::path dir_;
    fs::path port_;
    fs::path dump_;
};

TEST_F(SimDump, ALoadersAreasAfterEachJobAndAtTheEnd) {
    const Bytes driver = Image(5000, 1);
    const Bytes font = Image(3000, 2);
    const Bytes newer = Image(7000, 3);
    WriteAll(dir_ / "drv.bin", driver);
    WriteAll(dir_ / "font.lib", font);
    WriteAll(dir_ / "drv2.bin", newer);

    Simulator sim(SimArgs({"--personality", "loader"}));
    ASSERT_TRUE(Appears(port_));
    RunResult job = Cli({"driver", "--model", "Q14-S1", "--driver", (dir_ / "drv.bin").string(),
                         "--font", (dir_ / "font.lib").string()});
    ASSERT_EQ(job.status, 0) << job.err;
    const Dump first = Expected({{"driver.bin", driver}, {"font.bin", font}});
    EXPECT_EQ(DumpNow(sim), first);
    EXPECT_EQ(ReadAll(dump_ / "driver.bin"), driver);
    EXPECT_EQ(ReadAll(dump_ / "font.bin"), font);

    // A later job rewrites the driver only; the end's dump is the terminal as it was left.
    job = Cli({"driver", "--model", "Q14-S1", "--driver", (dir_ / "drv2.bin").string()});
    ASSERT_EQ(job.status, 0) << job.err;
    const RunResult r = sim.End();
    EXPECT_EQ(r.status, 0) << r.err;
    const Dump last = Expected({{"driver.bin", newer}, {"font.bin", font}});
    EXPECT_EQ(Folder(dump_), last);
    EXPECT_EQ(ReadAll(dump_ / "driver.bin"), newer);
    EXPECT_EQ(Dumps(r.out, dump_.string()), (std::vector<Dump>{first, last})) << r.out;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(test::Lines(r.out).front(), "port: " + port_.string());
}

TEST_F(SimDump, AMonitorsFilesSysParaAmongThemAndAFileDeletedLeavesTheFolder) {
    const Bytes font = ReadAll(kExamples / "demo-font.bin");
    ASSERT_FALSE(font.empty());
    Simulator sim(SimArgs({"--personality", "monitor", "--variant", "0", "--app", "1:One"}));
    ASSERT_TRUE(Appears(port_));
    RunResult job = Cli({"app", "download", "--font", (kExamples / "demo-font.bin").string()});
    ASSERT_EQ(job.status, 0) << job.err;

    const Dump first = DumpNow(sim);
    const std::string sysPara = "file-255-SysPara";
    const std::string program = "file-255-AppFile1";
    const std::string fontLib = "file-255-FontLib";
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.at(fontLib), Expected({{fontLib, font}}).at(fontLib));
    EXPECT_EQ(ReadAll(dump_ / fontLib), font);
    ASSERT_EQ(first.count(program), 1u);
    ASSERT_EQ(first.count(sysPara), 1u);
    EXPECT_EQ(first.at(sysPara).size, 2000u);

    // Deleted on the terminal, gone from the folder; "SysPara" no longer registers it.
    job = Cli({"app", "delete", "1"});
    ASSERT_EQ(job.status, 0) << job.err;
    const RunResult r = sim.End();
    EXPECT_EQ(r.status, 0) << r.err;
    const Dump last = Folder(dump_);
    EXPECT_EQ(last.count(program), 0u);
    EXPECT_EQ(last.at(fontLib), first.at(fontLib));
    ASSERT_EQ(last.count(sysPara), 1u);
    EXPECT_NE(last.at(sysPara), first.at(sysPara));
    EXPECT_EQ(last.size(), 2u);
    EXPECT_EQ(Dumps(r.out, dump_.string()), (std::vector<Dump>{first, last})) << r.out;
}

// A Q23's driver goes into the monitor's flash area, which the dump shows beside the files.
TEST_F(SimDump, TheMonitorsFlashOnceAQ23DriverIsWritten) {
    const Bytes driver = Image(5000, 6);
    WriteAll(dir_ / "q23-driver.bin", driver);
    Simulator sim(SimArgs({"--personality", "monitor", "--variant", "1"}));
    ASSERT_TRUE(Appears(port_));
    EXPECT_EQ(DumpNow(sim).count("flash.bin"), 0u) << "nothing in flash before the job";
    const RunResult job =
        Cli({"driver", "--model", "Q23", "--driver", (dir_ / "q23-driver.bin").string()});
    ASSERT_EQ(job.status, 0) << job.err;
    const Dump after = DumpNow(sim);
    EXPECT_EQ(after.at("flash.bin"), Expected({{"flash.bin", driver}}).at("flash.bin"));
    EXPECT_EQ(ReadAll(dump_ / "flash.bin"), driver);
    EXPECT_EQ(after.count("file-255-SysPara"), 1u);
    EXPECT_EQ(sim.End().status, 0);
}

// Without a folder SIGUSR1 still tells what the terminal holds, and writes nothing anywhere.
TEST_F(SimDump, WithoutAFolderSigusr1OnlyTells) {
    const Bytes driver = Image(4000, 4);
    WriteAll(dir_ / "drv.bin", driver);
    Simulator sim(SimArgs({"--personality", "loader"}, false));
    ASSERT_TRUE(Appears(port_));
    const RunResult job =
        Cli({"driver", "--model", "Q14-S1", "--driver", (dir_ / "drv.bin").string()});
    ASSERT_EQ(job.status, 0) << job.err;
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    // Asked for just before the end, the dump is made all the same.
    sim.Signal(SIGUSR1);
    const RunResult r = sim.End();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Dumps(r.out, ""), (std::vector<Dump>{Expected({{"driver.bin", driver}})})) << r.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before - 1)
        << "only the port's link went";
}

// A hurried technician's wrong path: a folder of their own, or a file. The simulator refuses to
// start and leaves them as they were.
TEST_F(SimDump, RefusesAFolderOfSomeoneElsesFilesOrAFile) {
    const Bytes notes = Image(100, 5);
    struct Case {
        const char* label;
        fs::path path;
        fs::path kept;  // what must stay as it was
    };
    fs::create_directories(dir_ / "mine");
    WriteAll(dir_ / "mine" / "driver.bin", notes);
    WriteAll(dir_ / "notes.txt", notes);
    const Case cases[] = {
        {"a folder with a person's files", dir_ / "mine", dir_ / "mine" / "driver.bin"},
        {"a file", dir_ / "notes.txt", dir_ / "notes.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Simulator sim(
            {"--link", port_.string(), "--dump", c.path.string(), "--personality", "loader"});
        const RunResult r = sim.Wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("--dump " + c.path.string()), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(port_)));
        EXPECT_EQ(ReadAll(c.kept), notes);
        if (fs::is_directory(c.path)) {
            EXPECT_FALSE(fs::exists(c.path / kList));
        }
    }
}

}  // namespace
}  // namespace dorvanes
