/*
 * Checks the file that keeps one bridge's key: a key is saved under a bridge id and comes back
 * only for that id, in either case. A second save replaces the first, and text that is not a key
 * is refused both when saving and when loading.
 */
#include "src/bridge/bridge_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tarvel::model {
namespace {

using testing::TempDir;

// The accepted form: exactly 64 hexadecimal digits.
const std::string kKey(64, 'a');

TEST(BridgeKeyFileTest, PinsOneKeyPerBridgeAndReplacesIt) {
  TempDir dir;
  BridgeKeyFile file(dir.Path());
  EXPECT_FALSE(file.Load("001788fffe4a7b01").has_value());  // nothing pinned yet
  ASSERT_TRUE(file.Save("001788FFFE4A7B01", kKey));
  EXPECT_EQ(file.Load("001788fffe4a7b01"), kKey);  // ids compared ignoring case
  EXPECT_FALSE(file.Load("001788fffe000099").has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  const std::string next(64, 'B');
  ASSERT_TRUE(file.Save("001788fffe4a7b01", next));
  // Saved as 64 times B and read back as b: keys come back in lower case.
  EXPECT_EQ(file.Load("001788fffe4a7b01"), std::string(64, 'b'));
}

TEST(BridgeKeyFileTest, RefusesWhatIsNotAKey) {
  TempDir dir;
  BridgeKeyFile file(dir.Path());
  EXPECT_FALSE(file.Save("001788fffe4a7b01", "").has_value());
  EXPECT_FALSE(file.Save("001788fffe4a7b01", std::string(63, 'a')).has_value());
  // The right length, but g is not a hexadecimal digit.
  EXPECT_FALSE(file.Save("001788fffe4a7b01", std::string(64, 'g')).has_value());
  std::filesystem::create_directories(dir.Path() + "/data");
  // The last entry is valid JSON with the matching id, so only its key can be the reason for
  // refusal.
  for (const char* content : {"", "{", "[]", R"({"bridge_id":"001788fffe4a7b01","key":"x"})"}) {
    std::ofstream(file.Path()) << content;
    EXPECT_FALSE(file.Load("001788fffe4a7b01").has_value()) << content;
  }
}

}  // namespace
}  // namespace tarvel::model
