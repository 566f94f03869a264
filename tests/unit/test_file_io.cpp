/*
 * Checks the file helpers in a fresh directory per test. WriteFileAtomic must either replace the
 * target whole or leave the old file in place with no stray entry. ReadFileBytes and FileSize must
 * bound or refuse what they read, and InputFile and ReadWholeFile must refuse anything but a
 * regular file within a limit, without blocking. The name helpers must match suffixes without
 * regard to case. Several tests count the directory's entries after a write, because a count of
 * one shows that no temporary file was left behind.
 */
#include "formats/file_io.h"
#include "support/test_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace dorvanes {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty directory and removes it afterwards; dir_ is only set in SetUp, so
// Path is valid only inside a test body.
class FileIoTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-fileio"); }
    void TearDown() override {
        // Owner permissions are restored first so remove_all can enter and delete everything,
        // whatever mode the directory was left with.
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    // The name may hold separators, as "no/such/dir.bin" does, which gives a path whose parent
    // folders do not exist.
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(FileIoTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    const std::string path = Path("out.bin");
    // Writing 100000 bytes and then 3 proves the second write truncates: an in-place overwrite
    // would leave 99997 stale bytes after the new three.
    std::vector<std::uint8_t> big(100000, 0xAB), small = {1, 2, 3};
    ASSERT_TRUE(WriteFileAtomic(path, big));
    ASSERT_TRUE(WriteFileAtomic(path, small));
    EXPECT_EQ(ReadFileBytes(path), small);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileIoTest, FailedWriteKeepsTheOldFile) {
    const std::string path = Path("keep.bin");
    std::vector<std::uint8_t> good = {9, 8, 7};
    ASSERT_TRUE(WriteFileAtomic(path, good));
    // A file-size limit makes the write fail part-way, even for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
    // makes the write fail with an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    // Only the soft limit is lowered, and a process may raise it back up to the hard limit, so the
    // restore below needs no privileges.
    tight.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    std::string error;
    bool ok = WriteFileAtomic(path, std::vector<std::uint8_t>(100000, 1), &error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
    // The original three bytes survive the failed 100000-byte write, and the entry count shows
    // that its partial temporary was removed.
    EXPECT_EQ(ReadFileBytes(path), good);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileIoTest, WriteIntoMissingFolderFailsWithReason) {
    std::string error;
    EXPECT_FALSE(WriteFileAtomic(Path("no/such/dir.bin"), std::vector<std::uint8_t>{1}, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(FileIoTest, WriteOverADirectoryFailsAndCleansUp) {
    fs::create_directories(dir_ / "sub");
    // A directory standing where the target should be makes the write fail; the directory must
    // survive, and no temporary may be left beside it.
    EXPECT_FALSE(WriteFileAtomic(Path("sub"), std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileIoTest, ReadHonoursLimitAndRefusesMissingAndDirectories) {
    const std::string path = Path("data");
    ASSERT_TRUE(WriteFileAtomic(path, std::vector<std::uint8_t>(5000, 1)));
    // A limit of 10 on a 5000-byte file returns the first 10 bytes rather than refusing the file.
    EXPECT_EQ(ReadFileBytes(path, 10)->size(), 10u);
    EXPECT_EQ(ReadFileBytes(path)->size(), 5000u);
    EXPECT_EQ(FileSize(path), 5000u);
    std::string error;
    EXPECT_FALSE(ReadFileBytes(Path("missing"), SIZE_MAX, &error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ReadFileBytes(dir_.string()).has_value());
    EXPECT_FALSE(FileSize(dir_.string()).has_value());
}

// Every reader of a PC file opens it through InputFile: a name that is not a regular file, or a
// file over the reader's limit, is refused before a byte is read, and nothing waits.
TEST_F(FileIoTest, OnlyRegularFilesWithinTheLimitAreRead) {
    // The limit is inclusive: the 100-byte file is read whole, and the 101-byte one is refused as
    // TooLarge.
    constexpr std::uint64_t kLimit = 100;
    ASSERT_TRUE(WriteFileAtomic(Path("small"), std::vector<std::uint8_t>(10, 7)));
    ASSERT_TRUE(WriteFileAtomic(Path("at-limit"), std::vector<std::uint8_t>(kLimit, 8)));
    ASSERT_TRUE(WriteFileAtomic(Path("over-limit"), std::vector<std::uint8_t>(kLimit + 1, 9)));
    ASSERT_TRUE(WriteFileAtomic(Path("empty"), std::vector<std::uint8_t>{}));
    const std::string fifo = Path("fifo");
    // A FIFO with no writer would block a plain open for reading, so this case checks that the
    // refusal comes without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    // A name that looks like a file and leads to a device.
    fs::create_symlink("/dev/zero", dir_ / "zero.bin");

    struct Case {
        std::string label;
        std::string path;
        FileRefusal refusal;
        std::string reason;  // part of the reason given
        std::size_t size;    // the file's length, when it is a file
    };
    // The reason is matched as a substring, so an empty reason matches anything; for the missing
    // file it is the system's text for the failed open.
    const Case cases[] = {
        {"regular", Path("small"), FileRefusal::None, "", 10},
        {"at the limit", Path("at-limit"), FileRefusal::None, "", kLimit},
        {"empty", Path("empty"), FileRefusal::None, "", 0},
        {"over the limit", Path("over-limit"), FileRefusal::TooLarge, "larger than 100 bytes",
         kLimit + 1},
        {"missing", Path("missing"), FileRefusal::CannotOpen, "No such file", 0},
        {"directory", Path("folder"), FileRefusal::NotRegular, "(a directory)", 0},
        {"FIFO without a writer", fifo, FileRefusal::NotRegular, "(a FIFO)", 0},
        {"character device", "/dev/zero", FileRefusal::NotRegular, "(a character device)", 0},
        {"link to a device", Path("zero.bin"), FileRefusal::NotRegular, "(a character device)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        struct Outcome {
            std::optional<std::vector<std::uint8_t>> whole;
            FileError error;
            std::optional<std::vector<std::uint8_t>> head;
        };
        const auto start = std::chrono::steady_clock::now();
        // The reads run on their own thread so that a blocking read is caught by wait_for instead
        // of hanging the test. Capturing c by reference holds because get() below joins before the
        // loop moves on.
        auto pending = std::async(std::launch::async, [&c] {
            Outcome o;
            o.whole = ReadWholeFile(c.path, kLimit, &o.error);
            o.head = ReadFileBytes(c.path, 10);
            return o;
        });
        if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waited";
            // A writer lets an open that waits on the FIFO return, so the test can end.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        const Outcome o = pending.get();
        // The one-second bound is stricter than the five-second wait, so a read that returns late,
        // but within the wait, still fails.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

        EXPECT_EQ(o.error.refusal, c.refusal);
        EXPECT_NE(o.error.reason.find(c.reason), std::string::npos) << o.error.reason;
        EXPECT_EQ(o.whole.has_value(), c.refusal == FileRefusal::None);
        if (o.whole) {
            EXPECT_EQ(o.whole->size(), c.size);
        }
        if (c.refusal != FileRefusal::None) {
            const std::string line = DescribeFileError(c.path, o.error);
            // rfind at position 0 tests that the described line starts with the path.
            EXPECT_EQ(line.rfind(c.path, 0), 0u) << line;
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
        // The head reader takes the first bytes of a file of any size, and of nothing else.
        const bool file = c.refusal == FileRefusal::None || c.refusal == FileRefusal::TooLarge;
        // So the 101-byte over-limit file still gives a 10-byte head, while the missing file, the
        // folder, the FIFO and the devices give none.
        EXPECT_EQ(o.head.has_value(), file);
        if (o.head) {
            EXPECT_EQ(o.head->size(), std::min<std::size_t>(c.size, 10));
        }
    }
}

TEST_F(FileIoTest, ReadsComeFromTheDescriptorThatWasChecked) {
    const std::string path = Path("data");
    ASSERT_TRUE(WriteFileAtomic(path, std::vector<std::uint8_t>(50, 1)));

    // Another file renamed over the name after the check is not what gets read.
    InputFile replaced(path, 100);
    ASSERT_TRUE(replaced.ok());
    ASSERT_TRUE(WriteFileAtomic(path, std::vector<std::uint8_t>(80, 2)));
    EXPECT_EQ(replaced.ReadAll(), std::vector<std::uint8_t>(50, 1));

    // A file that grows past the limit after the check is refused, not read on without end.
    InputFile growing(path, 100);
    ASSERT_TRUE(growing.ok());
    // The file is now 80 bytes from the write above. Appending 21 makes 101, one past the limit of
    // 100 that growing was opened with, so ReadAll stops with TooLarge.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(21, 'x');
    EXPECT_FALSE(growing.ReadAll().has_value());
    EXPECT_EQ(growing.error().refusal, FileRefusal::TooLarge);
}

TEST(CaseInsensitiveNames, Contain) {
    EXPECT_TRUE(ContainsNoCase("APP.BIN", ".bin"));
    EXPECT_FALSE(ContainsNoCase("app.bi", ".bin"));
    EXPECT_FALSE(ContainsNoCase("ab", ".bin", 5));
    EXPECT_EQ(ToLowerAscii("MiXeD.Dwn"), "mixed.dwn");
}

// A file's kind is its own name's last suffix: never a folder's, never an earlier suffix.
TEST(FileExtension, IsTheLastSuffixOfTheFilesOwnName) {
    struct Case {
        const char* path;
        const char* extension;
        bool bin;  // HasExtension(path, ".bin")
    };
    const Case kCases[] = {
        {"drv.bin", ".bin", true},
        {"/data/Apps/BOOT.BIN", ".bin", true},
        {"Boot.Bin", ".bin", true},
        {"boot.bin.dwn", ".dwn", false},
        {"drv.bin.txt", ".txt", false},
        {"m.bin.dwn", ".dwn", false},
        {"/home/tech/old.bin/drv", "", false},
        {"/home/tech/old.bin/drv.Elf", ".elf", false},
        {"old.dwn/x.txt", ".txt", false},
        {"a.dwn.bin", ".bin", true},
        {".bin", "", false},  // a hidden file's name, not an extension
        {"/x/.bin", "", false},
        {"abin", "", false},
        {"a.binx", ".binx", false},
        {"folder.bin/", "", false},
        {"", "", false},
    };
    // The same expectation for ".bin" and ".BIN" shows the argument's case is ignored too.
    // FileExtension returns the suffix in lower case, so ".Elf" gives ".elf".
    for (const Case& c : kCases) {
        EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(HasExtension(c.path, ".bin"), c.bin) << c.path;
        EXPECT_EQ(HasExtension(c.path, ".BIN"), c.bin) << c.path;
    }
    // An empty extension never matches, even for a name that has none.
    EXPECT_FALSE(HasExtension("drv", ""));
}

}  // namespace
}  // namespace dorvanes
