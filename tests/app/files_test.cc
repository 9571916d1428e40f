/*
 * Checks the path and file helpers, first as pure text functions and then on real files in a
 * temporary directory. The file tests look both at the bytes left on disk and at the error text,
 * which has to name the path concerned. For atomic writes they also count the directory's entries,
 * so a forgotten temporary file is noticed.
 */
#include "src/app/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tarvel::utils {
namespace {

// Cleaning works on the text alone. In "a//b/../c/" the ".." cancels "b", leaving "a/c". Above the
// root there is nothing to climb to, so "/../x" is "/x", while a leading ".." in a relative path
// has to stay.
TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string_view in;
    std::string want;
  } cleanCases[] = {
      {"", "."},          {"./", "."},           {"a//b/../c/", "a/c"}, {"/../x", "/x"},
      {"../a/..", ".."},  {"./data/config.json", "data/config.json"}, {"/", "/"},
      {"a/./b/.", "a/b"},
  };
  for (const auto& c : cleanCases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath({"./", "data", "config.json"}), "data/config.json");
  EXPECT_EQ(JoinPath({"/opt/tarvel/", "defaults"}), "/opt/tarvel/defaults");
  EXPECT_EQ(JoinPath({"", "data", "config.json"}), "data/config.json");
  // Empty parts are skipped. With nothing left the result is empty, not the "." that cleaning an
  // empty path gives.
  EXPECT_EQ(JoinPath({"", ""}), "");
}

class FileHelpersTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

// Only a definite "no such file" counts as missing; other errors answer true. Inside the closed
// directory an ordinary user gets a permission error, hence true even for a name that is not
// there. Root can look inside and learns that it is missing, so that expectation depends on the
// user.
TEST_F(FileHelpersTest, FileExistsIsFalseOnlyForMissingPaths) {
  dir.WriteFile("present", "x");
  dir.WriteFile("closed/inner", "x");
  ::chmod(dir.Join("closed").c_str(), 0);
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"present", true},
      {"missing", false},
      {"missing/deeper", false},
      {"present/below-a-file", true},  // ENOTDIR is not "does not exist"
      {"closed/inner", true},          // unreadable directory
      {"closed/nothing", geteuid() != 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(dir.Join(c.path)), c.want) << c.path;
}

TEST_F(FileHelpersTest, ReadFileGivesTheBytesOrAnErrorNamingThePath) {
  // The length is explicit because the content holds a zero byte, where a plain literal would end
  // after 6 bytes: 6 + 1 + 4 + 1 + 1 = 13.
  const std::string content("binary\0data\xff\n", 13);
  dir.WriteFile("f", content);
  EXPECT_EQ(ReadFile(dir.Join("f")).value_or("?"), content);
  std::filesystem::create_directories(dir.Join("adir"));
  // Opening a directory for reading succeeds on Linux and only the read fails, so the two errors
  // begin with different words.
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"missing", "open " + dir.Join("missing") + ": No such file or directory"},
      {"adir", "read " + dir.Join("adir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto read = ReadFile(dir.Join(c.path));
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().text, c.error);
  }
}

TEST_F(FileHelpersTest, CopyFileCopiesBytesAndTruncatesTheDestination) {
  std::string content("binary\0data\xff\n", 13);
  dir.WriteFile("src", content);
  // Longer than the 13 new bytes on purpose: without truncation 87 old bytes would remain at the
  // end.
  dir.WriteFile("dst", std::string(100, 'o'));
  ASSERT_TRUE(CopyFile(dir.Join("src"), dir.Join("dst")));
  EXPECT_EQ(dir.ReadFile("dst"), content);

  ASSERT_TRUE(CopyFile(dir.Join("src"), dir.Join("new")));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others get no access";
}

TEST_F(FileHelpersTest, CopyFileErrorsNameThePath) {
  dir.WriteFile("src", "x");
  std::filesystem::create_directories(dir.Join("adir"));
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    std::string want;  // the whole error text, or a part of it
  } cases[] = {
      {"directory source", dir.Join("adir"), dir.Join("dst"),
       dir.Join("adir") + " is not a regular file"},
      {"missing source", dir.Join("nope"), dir.Join("dst"), dir.Join("nope")},
      {"missing destination directory", dir.Join("src"), dir.Join("no/dst"), dir.Join("no/dst")},
  };
  for (const auto& c : cases) {
    auto copied = CopyFile(c.source, c.destination);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_NE(copied.error().text.find(c.want), std::string::npos)
        << c.name << ": " << copied.error().text;
  }
  // The table only searches for a part of the text; this error is fixed in full.
  EXPECT_EQ(CopyFile(dir.Join("adir"), dir.Join("dst")).error().text,
            dir.Join("adir") + " is not a regular file");
}

TEST_F(FileHelpersTest, WriteFileAtomicReplacesTheWholeFile) {
  dir.WriteFile("f.json", std::string(500, 'o'));
  ASSERT_TRUE(WriteFileAtomic(dir.Join("f.json"), "{}"));
  EXPECT_EQ(dir.ReadFile("f.json"), "{}");
  // A count of 1 leaves room for the target alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left behind";
}

TEST_F(FileHelpersTest, WriteFileAtomicMakingDirCreatesOnlyTheLastDirectory) {
  ASSERT_TRUE(WriteFileAtomicMakingDir(dir.Join("data/f.json"), "{}"));
  EXPECT_EQ(dir.ReadFile("data/f.json"), "{}");
  ASSERT_TRUE(WriteFileAtomicMakingDir(dir.Join("data/f.json"), "[]")) << "directory exists";
  EXPECT_EQ(dir.ReadFile("data/f.json"), "[]");
  // Two levels are missing here. Only "no/data" is attempted, and that fails because its parent
  // "no" does not exist.
  auto deeper = WriteFileAtomicMakingDir(dir.Join("no/data/f.json"), "{}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().text, "mkdir " + dir.Join("no/data") + ": No such file or directory");
}

TEST_F(FileHelpersTest, FailedWriteLeavesTheOldFile) {
  // A file size limit makes the write fail even for root, who ignores permissions.
  dir.WriteFile("f.json", "old content");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring the signal lets the write return an error; its default action would end the test
  // process.
  auto savedHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The 8 bytes are fewer than the 1000 to be written, so the write must fail partway.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = WriteFileAtomic(dir.Join("f.json"), std::string(1000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedHandler);

  // Limit and handler are restored before this line because a failed ASSERT returns at once and
  // would leave them in force for later tests.
  ASSERT_FALSE(written);
  EXPECT_EQ(dir.ReadFile("f.json"), "old content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tarvel::utils
