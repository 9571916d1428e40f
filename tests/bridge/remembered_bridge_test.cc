/*
 * Checks how a bridge's last known address is turned into a record, written to data/bridge.json
 * and read back. Host text is parsed into scheme, host and port, and must come out of HostText
 * exactly as it went in. The file half saves a record and loads it by bridge id, and a file that
 * is missing, damaged or about another bridge counts as nothing remembered. Saving must work again
 * after each of those and must swap the whole file at once.
 */
#include "src/bridge/remembered_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvel::model {
namespace {

using testing::LogCapture;
using testing::TempDir;

const auto kSeen = std::chrono::system_clock::from_time_t(1714571112);  // 2024-05-01 13:45:12Z
// The last field is kSeen written as UTC text, and the id is in lower case although the tests also
// ask for it in upper case.
const RememberedBridge kBridge{"001788fffe4a7b01", "http", "192.168.1.20", 80,
                               "2024-05-01T13:45:12Z"};

struct HostCase {
  const char* name;
  const char* host;
  // Empty when the text must be refused.
  std::optional<RememberedBridge> expected;
};

class HostTextTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTextTest, ReadsAndWritesHandleHosts) {
  auto bridge = RememberedBridgeFromHost("001788FFFE4A7B01", GetParam().host, kSeen);
  EXPECT_EQ(bridge, GetParam().expected);
  if (bridge) {
    EXPECT_EQ(HostText(*bridge), GetParam().host);
  }
}

// Builds the expected record. Its id is in lower case although the test passes it in upper case,
// so the parser has to lower it.
RememberedBridge at(std::string scheme, std::string host, int port) {
  return RememberedBridge{"001788fffe4a7b01", std::move(scheme), std::move(host), port,
                          "2024-05-01T13:45:12Z"};
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostTextTest,
    ::testing::Values(HostCase{"BareAddress", "192.168.1.20", at("http", "192.168.1.20", 80)},
                      HostCase{"AddressAndPort", "127.0.0.2:8080", at("http", "127.0.0.2", 8080)},
                      HostCase{"Https", "https://10.0.0.5", at("https", "10.0.0.5", 443)},
                      HostCase{"HttpsPort", "https://10.0.0.5:8443", at("https", "10.0.0.5", 8443)},
                      HostCase{"Path", "192.168.1.20/evil", std::nullopt},
                      HostCase{"UserInfo", "x@192.168.1.20", std::nullopt},
                      HostCase{"BadPort", "192.168.1.20:99999", std::nullopt},
                      HostCase{"OtherScheme", "file://192.168.1.20", std::nullopt},
                      HostCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class RememberedBridgeFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  RememberedBridgeFile file{dir.Path()};
  LogCapture log;
};

TEST_F(RememberedBridgeFileTest, SavedBridgeLoadsForItsIdInAnyCase) {
  ASSERT_TRUE(file.Save(kBridge));
  // Compared as exact text, so the order of the fields and the lack of spaces are part of the
  // format checked here.
  EXPECT_EQ(dir.ReadFile("data/bridge.json"),
            R"({"bridge_id":"001788fffe4a7b01","scheme":"http","host":"192.168.1.20",)"
            R"("port":80,"last_seen":"2024-05-01T13:45:12Z"})");
  EXPECT_EQ(file.Load("001788FFFE4A7B01"), kBridge);
  struct stat st {};
  ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

struct BadFile {
  const char* name;
  // An empty string is a different case from no value: the file then exists with no bytes in it
  // and is logged differently.
  std::optional<std::string> content;  // nothing: no file
  const char* logged;
};

// Takes the file fixture and adds the parameter through WithParamInterface, since the fixture
// itself has none.
class IgnoredFileTest : public RememberedBridgeFileTest,
                        public ::testing::WithParamInterface<BadFile> {};

TEST_P(IgnoredFileTest, IsIgnoredAndLoggedOnceThenRewritten) {
  if (GetParam().content) {
    dir.WriteFile("data/bridge.json", *GetParam().content);
  } else {
    // Creates the directory alone, so that what Load finds missing is the file and not its folder.
    std::filesystem::create_directories(dir.Join("data"));
  }
  EXPECT_FALSE(file.Load("001788fffe4a7b01"));
  // The second load must fail just as the first did but add no log line; hence the count of one
  // below.
  EXPECT_FALSE(file.Load("001788fffe4a7b01"));
  EXPECT_EQ(log.Count(GetParam().logged), 1u);
  ASSERT_TRUE(file.Save(kBridge));
  EXPECT_EQ(file.Load("001788fffe4a7b01"), kBridge);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredFileTest,
    ::testing::Values(
        BadFile{"Missing", std::nullopt, "No remembered bridge"},
        BadFile{"Empty", "", "is empty"},
        BadFile{"Corrupt", "{\"bridge_id\":", "is not a JSON object"},
        BadFile{"NotAnObject", "[1,2]", "is not a JSON object"},
        BadFile{"NoHost", R"({"bridge_id":"001788fffe4a7b01","scheme":"http","port":80})",
                "does not name a bridge"},
        BadFile{"HostWithPath",
                R"({"bridge_id":"001788fffe4a7b01","scheme":"http","host":"a/b","port":80})",
                "does not name a bridge"},
        BadFile{"PortOutOfRange",
                R"({"bridge_id":"001788fffe4a7b01","scheme":"http","host":"a","port":0})",
                "does not name a bridge"},
        BadFile{"Foreign",
                R"({"bridge_id":"001788fffe4a7b99","scheme":"http","host":"a","port":80})",
                "names bridge 001788fffe4a7b99, not 001788fffe4a7b01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RememberedBridgeFileTest, SaveReplacesTheFileWholeNeverInPlace) {
  ASSERT_TRUE(file.Save(kBridge));
  const std::string before = dir.ReadFile("data/bridge.json");
  // A reader that opened the old file keeps reading the old content: the new file was
  // renamed over it, not written into it.
  const int reader = ::open(file.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RememberedBridge moved = kBridge;
  moved.host = "192.168.1.77";
  ASSERT_TRUE(file.Save(moved));
  // Sixteen bytes longer than the old content, so that extra text would show up in the comparison
  // instead of being cut off.
  std::string old(before.size() + 16, '\0');
  const ssize_t n = ::pread(reader, old.data(), old.size(), 0);
  ::close(reader);
  ASSERT_GT(n, 0);
  old.resize(static_cast<size_t>(n));
  EXPECT_EQ(old, before);
  EXPECT_EQ(file.Load("001788fffe4a7b01"), moved);
  // Only the final file may remain in the directory: a temporary file left by either save would
  // fail here.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Join("data"))) {
    EXPECT_EQ(entry.path().filename(), "bridge.json") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace tarvel::model
