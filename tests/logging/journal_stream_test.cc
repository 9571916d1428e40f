/*
 * Checks that a "device:inode" string is accepted only when it names the very file behind a
 * descriptor. The right string comes from fstat on a temporary file, and the near misses are cut
 * from it or built around it, so the table needs no fixed numbers.
 */
#include "src/logging/journal_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tarvel::utils {
namespace {

// The offset gives a string whose device is right and whose inode is off by that much, with no
// need for a second file.
std::string DeviceAndInode(int fd, long inodeOffset = 0) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inodeOffset);
}

TEST(JournalStreamTest, OnlyTheDeviceAndInodeOfTheDescriptorMatch) {
  testing::TempDir dir;
  dir.WriteFile("stream", "");
  dir.WriteFile("other", "");
  const int fd = ::open(dir.Join("stream").c_str(), O_RDONLY | O_CLOEXEC);
  const int otherFd = ::open(dir.Join("other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(otherFd, 0);
  const std::string own = DeviceAndInode(fd);
  const std::string device = own.substr(0, own.find(':'));
  const std::string inode = own.substr(own.find(':') + 1);

  struct Case {
    const char* name;
    std::string value;
    bool want;
  } cases[] = {
      {"its device and inode", own, true},
      {"another file", DeviceAndInode(otherFd), false},
      {"the next inode", DeviceAndInode(fd, 1), false},
      {"another device", "1" + own, false},
      {"empty", "", false},
      {"device only", device, false},
      {"no inode", device + ":", false},
      {"no device", ":" + inode, false},
      {"trailing text", own + "x", false},
      {"leading space", " " + own, false},
      {"negative", "-" + own, false},
      {"a third field", own + ":1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJournalStream(fd, c.value), c.want) << c.name;

  ::close(otherFd);
  ::close(fd);
  // The string still names the right file, so the refusal can only come from the descriptor. The
  // test opens nothing after the close, so the number is not reused.
  EXPECT_FALSE(IsJournalStream(fd, own)) << "a closed descriptor";
}

}  // namespace
}  // namespace tarvel::utils
