#include "formats/file_io.h"
#include "support/test_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dorvanes {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = test::FreshTestDir("dorvanes-fileio"); }
    void TearDown() override {
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(FileIoTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    const std::string path = Path("out.bin");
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
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    std::string error;
    bool ok = WriteFileAtomic(path, std::vector<std::uint8_t>(100000, 1), &error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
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
    EXPECT_FALSE(WriteFileAtomic(Path("sub"), std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileIoTest, ReadHonoursLimitAndRefusesMissingAndDirectories) {
    const std::string path = Path("data");
    ASSERT_TRUE(WriteFileAtomic(path, std::vector<std::uint8_t>(5000, 1)));
    EXPECT_EQ(ReadFileBytes(path, 10)->size(), 10u);
    EXPECT_EQ(ReadFileBytes(path)->size(), 5000u);
    EXPECT_EQ(FileSize(path), 5000u);
    std::string error;
    EXPECT_FALSE(ReadFileBytes(Path("missing"), SIZE_MAX, &error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ReadFileBytes(dir_.string()).has_value());
    EXPECT_FALSE(FileSize(dir_.string()).has_value());
}

TEST(CaseInsensitiveNames, FindAndContain) {
    EXPECT_EQ(FindLastNoCase("/data/Apps/Demo.DWN", ".dwn", 1), 15u);
    EXPECT_EQ(FindLastNoCase("a.dwn/b.Dwn", ".dwn"), 7u);
    EXPECT_EQ(FindLastNoCase(".dwn", ".dwn", 1), std::string_view::npos);
    EXPECT_EQ(FindLastNoCase("x.bin", ".dwn"), std::string_view::npos);
    EXPECT_TRUE(ContainsNoCase("APP.BIN", ".bin"));
    EXPECT_FALSE(ContainsNoCase("app.bi", ".bin"));
    EXPECT_FALSE(ContainsNoCase("ab", ".bin", 5));
    EXPECT_EQ(ToLowerAscii("MiXeD.Dwn"), "mixed.dwn");
}

}  // namespace
}  // namespace dorvanes
