/*
 * Runs the configuration store against real files in a temporary work directory. The tests seed or
 * write the live file, load it into the record, change the record, save it, and compare the bytes
 * on disk with the values in memory. The fixture pins the time zone and the clock, so saved
 * timestamps can be compared as fixed text. Other tests break saving on purpose, by permissions, a
 * size limit or a kill, and check that a complete file remains. The JSON tests at the end need no
 * files and cover the record's conversions alone.
 */
#include "src/app/configs.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvel::model {
namespace {

using std::chrono::system_clock;

const std::string kShippedDefaults = TARVEL_SOURCE_DIR "/defaults/config.json";

// Goes through a temporary copy because the reading helper takes names inside its own directory.
std::string ReadShippedDefaults() {
  testing::TempDir dir;
  std::filesystem::copy_file(kShippedDefaults, dir.Join("c.json"));
  return dir.ReadFile("c.json");
}

// A work directory holding the shipped defaults and an empty data directory; time in UTC.
class ConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz = tz != nullptr;
    // The value is copied because the pointer from getenv may no longer hold it once setenv
    // replaces the variable.
    if (hadTz) savedTz = tz;
    SetZone("UTC0");
    dir.WriteFile("defaults/config.json", ReadShippedDefaults());
    std::filesystem::create_directories(dir.Join("data"));
  }
  void TearDown() override {
    // An unset TZ and an empty one differ: unset selects the system's zone, empty means UTC. The
    // flag remembers which case to restore.
    if (hadTz) {
      setenv("TZ", savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ by itself, so without tzset a zone changed in mid-process
    // could go unnoticed.
    tzset();
  }
  // Gives an object with a fixed clock that has read nothing yet: a test must call InitDefault or
  // LoadFromFile to fill the record. The instant 1714571112 is 2024-05-01T13:45:12Z, the time
  // expected in saved files.
  std::unique_ptr<Configs> Fresh() {
    auto configs = std::make_unique<Configs>(dir.Path());
    configs->SetClockForTest([] { return system_clock::from_time_t(1714571112); });
    return configs;
  }
  std::string LiveFile() const { return dir.ReadFile("data/config.json"); }
  // Counts every entry, so a temporary file left by a save shows up as a 2 where 1 is expected.
  size_t FilesInData() const {
    return std::distance(std::filesystem::directory_iterator(dir.Join("data")),
                         std::filesystem::directory_iterator());
  }

  testing::TempDir dir;
  bool hadTz = false;
  std::string savedTz;
};

TEST_F(ConfigsTest, FirstStartCopiesDefaultsByteForByteAndWritesNothingBack) {
  auto configs = NewConfigs(dir.Path());
  EXPECT_EQ(configs->Path(), dir.Join("data/config.json"));
  EXPECT_EQ(LiveFile(), ReadShippedDefaults());
  // The file is compared before and after this call: loading a valid file must not save it again,
  // which would stamp a new configuration time into it.
  ASSERT_TRUE(configs->LoadFromFile());
  EXPECT_EQ(LiveFile(), ReadShippedDefaults());
  EXPECT_EQ(configs->Record().MqttServerURI, "tcp://localhost:1883");
  EXPECT_EQ(configs->DimmerMaxValue(), 255);
  EXPECT_FALSE(configs->IsConfigured());
}

// The defaults exist twice, in code and in the JSON file. This ties them together byte for byte,
// so a change to a value, a member's order or the formatting on one side has to be made on the
// other as well.
TEST_F(ConfigsTest, ShippedDefaultsHoldTheBuiltInDefaultsInFileForm) {
  Configs configs(dir.Path());
  configs.InitDefault();
  EXPECT_EQ(ConfigFileText(configs.Record()), ReadShippedDefaults());
}

TEST(ConfigsDeathTest, MissingDefaultsStopTheProcessWithStatusTwo) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("data"));
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // last argument is a pattern matched against what the child writes to stderr.
  EXPECT_EXIT(NewConfigs(dir.Path()), ::testing::ExitedWithCode(2), "Can't copy config file.");
}

// "./" and "" both mean the current directory and give the same relative paths without a leading
// "./". WorkDir, in contrast, returns the text exactly as it was given.
TEST_F(ConfigsTest, PathsFollowTheWorkDirectory) {
  struct Case {
    std::string workDir;
    std::string path;
    std::string defaults;
  } cases[] = {
      {"./", "data/config.json", "defaults"},
      {"", "data/config.json", "defaults"},
      {"/opt/tarvel/", "/opt/tarvel/data/config.json", "/opt/tarvel/defaults"},
  };
  for (const auto& c : cases) {
    Configs configs(c.workDir);
    EXPECT_EQ(configs.Path(), c.path) << c.workDir;
    EXPECT_EQ(configs.GetDefaultDir(), c.defaults) << c.workDir;
    EXPECT_EQ(configs.WorkDir(), c.workDir);
  }
}

TEST_F(ConfigsTest, SaveWritesTheExactFileForm) {
  auto configs = Fresh();
  configs->InitDefault();
  configs->Update([](ConfigRecord& r) {
    r.Token = "tok";
    r.BridgeId = "001788fffe";
    r.Host = "192.168.1.20";
    r.Errors = "a <b> & \"c\"";
  });
  configs->ApplyDimmerRangeMode("100");
  ASSERT_TRUE(configs->SaveToFile());
  EXPECT_EQ(LiveFile(),
            R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883",)"
            R"("mqtt_server_username":"","mqtt_server_password":"","mqtt_client_id_prefix":"tarvel",)"
            R"("token":"tok","bridge_id":"001788fffe","state_pooling_interval":1,)"
            R"("dimmer_range_mode":"100","log_file":"/var/log/velmoranth/tarvel/tarvel.log",)"
            R"("log_level":"info","log_format":"text","configured_at":"2024-05-01T13:45:12Z",)"
            R"("configured_by":"auto","username":"","host":"192.168.1.20",)"
            R"("discovered_bridges":"","connection_state":"",)"
            R"("errors":"a \u003cb\u003e \u0026 \"c\""})");
  EXPECT_EQ(FilesInData(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(configs->Path().c_str(), &st), 0);
  // The mask 0007 selects the read, write and execute bits of users who are neither the owner nor
  // in the group.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others get no access";
}

// POSIX zone strings count hours west of Greenwich, so the signs look reversed: "CET-1" lies one
// hour east and turns 13:45:12Z into 14:45:12+01:00. "IST-5:30" covers an offset that is not a
// whole hour.
TEST_F(ConfigsTest, ConfiguredAtCarriesTheLocalZone) {
  struct Case {
    const char* zone;
    std::string want;
  } cases[] = {
      {"UTC0", "2024-05-01T13:45:12Z"},
      {"CET-1", "2024-05-01T14:45:12+01:00"},
      {"EST5", "2024-05-01T08:45:12-05:00"},
      {"IST-5:30", "2024-05-01T19:15:12+05:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.zone);
    EXPECT_EQ(Rfc3339Local(system_clock::from_time_t(1714571112)), c.want) << c.zone;
  }
}

// One input file and the record expected after loading it. For a rewritten file the expectations
// describe the record after defaults were applied, not the values in the text.
struct LoadCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string file;
  bool wantRewritten;  // invalid files are replaced by defaults and saved
  std::string wantBridgeId;
  std::string wantToken;
  std::string wantUri;
  int64_t wantInterval;
  std::string wantMode;
  int wantMaxValue;
};

class ConfigsLoadTest : public ConfigsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigsLoadTest, AppliesTheFile) {
  const LoadCase& c = GetParam();
  dir.WriteFile("data/config.json", c.file);
  auto configs = Fresh();
  ASSERT_TRUE(configs->LoadFromFile());
  ConfigRecord r = configs->Record();
  EXPECT_EQ(r.BridgeId, c.wantBridgeId);
  EXPECT_EQ(r.Token, c.wantToken);
  EXPECT_EQ(r.MqttServerURI, c.wantUri);
  EXPECT_EQ(r.StatePoolingInterval, c.wantInterval);
  EXPECT_EQ(r.DimmerRangeMode, c.wantMode);
  EXPECT_EQ(configs->DimmerMaxValue(), c.wantMaxValue);
  // A rewritten file is checked by members, since its full text is covered by the save test. An
  // accepted file must stay byte for byte as written, even where the value in memory was
  // corrected: an interval of 0 is used as 1 but remains 0 on disk.
  if (c.wantRewritten) {
    auto saved = nlohmann::json::parse(LiveFile());
    EXPECT_EQ(saved.size(), 19u);
    EXPECT_EQ(saved["configured_by"], "auto");
    EXPECT_EQ(saved["configured_at"], "2024-05-01T13:45:12Z");
    EXPECT_EQ(saved["bridge_id"], c.wantBridgeId);
  } else {
    EXPECT_EQ(LiveFile(), c.file);
  }
}

const std::string kUri = "tcp://localhost:1883";

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigsLoadTest,
    ::testing::Values(
        LoadCase{"OnlyAnOpeningBrace", "{", true, "", "", kUri, 1, "255", 255},
        LoadCase{"EmptyFile", "", true, "", "", kUri, 1, "255", 255},
        LoadCase{"TopLevelArray", "[1,2]", true, "", "", kUri, 1, "255", 255},
        LoadCase{"WrongTypeKeepsOtherMembersThenDefaults",
                 R"({"token":"t","bridge_id":"b","mqtt_server_uri":"tcp://x:1",)"
                 R"("dimmer_range_mode":"100","state_pooling_interval":"5"})",
                 true, "b", "t", kUri, 1, "255", 255},
        LoadCase{"FractionalIntervalIsATypeError",
                 R"({"bridge_id":"b","state_pooling_interval":1.5})", true, "b", "", kUri, 1,
                 "255", 255},
        LoadCase{"TextForATextMemberMustBeText", R"({"bridge_id":7,"token":"t"})", true, "", "t",
                 kUri, 1, "255", 255},
        LoadCase{"IntervalZeroBecomesOneAndFileKeepsZero",
                 R"({"state_pooling_interval":0,"dimmer_range_mode":"255"})", false, "", "", "",
                 1, "255", 255},
        LoadCase{"Mode255GivesMaximum255", R"({"dimmer_range_mode":"255"})", false, "", "", "",
                 1, "255", 255},
        LoadCase{"Mode100GivesMaximum100",
                 R"({"dimmer_range_mode":"100","state_pooling_interval":3})", false, "", "", "",
                 3, "100", 100},
        LoadCase{"MemberNameInOtherCase", R"({"Bridge_ID":"folded","TOKEN":"t"})", false,
                 "folded", "t", "", 1, "", 255},
        LoadCase{"ExactNameWinsOverOtherCase",
                 R"({"BRIDGE_ID":"folded","bridge_id":"exact","Bridge_Id":"other"})", false,
                 "exact", "", "", 1, "", 255},
        LoadCase{"NullAndUnknownMembersChangeNothing",
                 R"({"bridge_id":null,"extra":{"x":1},"mqtt_server_uri":"tcp://h:2"})", false,
                 "", "", "tcp://h:2", 1, "", 255}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// The member is given a value before the load because a null read into an empty member would look
// the same whether it was ignored or cleared.
TEST_F(ConfigsTest, NullMemberLeavesTheValueInMemory) {
  dir.WriteFile("data/config.json", R"({"bridge_id":null,"host":"h"})");
  auto configs = Fresh();
  configs->Update([&](auto& r) { r.BridgeId = "kept"; });
  ASSERT_TRUE(configs->LoadFromFile());
  EXPECT_EQ(configs->BridgeId(), "kept");
  EXPECT_EQ(configs->Host(), "h");
}

TEST_F(ConfigsTest, DimmerModeSurvivesAReload) {
  struct Case {
    std::string mode;
    int want;
  } cases[] = {{"255", 255}, {"100", 100}};
  for (const auto& c : cases) {
    {
      // The first object is gone before the second loads, so the mode can come only from the file.
      // The maximum value is not stored there and has to be derived again from the mode.
      auto configs = Fresh();
      configs->InitDefault();
      EXPECT_EQ(configs->ApplyDimmerRangeMode(c.mode), c.want);
      ASSERT_TRUE(configs->SaveToFile());
    }
    auto reloaded = Fresh();
    ASSERT_TRUE(reloaded->LoadFromFile());
    EXPECT_EQ(reloaded->DimmerRangeMode(), c.mode);
    EXPECT_EQ(reloaded->DimmerMaxValue(), c.want) << c.mode;
  }
}

// Starts from "100" because its maximum differs from the default 255: if an unknown mode reset the
// value instead of being ignored, the next two calls would show it.
TEST_F(ConfigsTest, DimmerRangeRuleIgnoresOtherModes) {
  auto configs = Fresh();
  configs->InitDefault();
  EXPECT_EQ(configs->ApplyDimmerRangeMode("100"), 100);
  EXPECT_EQ(configs->ApplyDimmerRangeMode("50"), 100);
  EXPECT_EQ(configs->ApplyDimmerRangeMode(""), 100);
  EXPECT_EQ(configs->DimmerRangeMode(), "100");
  EXPECT_EQ(configs->ApplyDimmerRangeMode("255"), 255);
}

// Each round writes the old file, changes the token in memory only, and then makes the save fail
// in one particular way. The old bytes must remain and no temporary file may be left beside them.
TEST_F(ConfigsTest, FailedSaveReturnsTheErrorAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    std::function<bool()> breakIt;  // false: this way cannot fail for the current user
    std::function<void()> mendIt;
  };
  struct rlimit savedLimit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  std::string data = dir.Join("data");
  Case cases[] = {
      {"read-only directory",
       [&] {
         ::chmod(data.c_str(), 0555);
         // Permission bits do not bind root, so the case reports whether the directory has really
         // become unwritable; otherwise it is skipped.
         return ::access(data.c_str(), W_OK) != 0;  // root writes anyway
       },
       [&] { ::chmod(data.c_str(), 0755); }},
      {"file size limit",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         // With SIGXFSZ ignored, a write over the limit returns an error instead of ending the
         // process. Only the soft limit is lowered, since an ordinary user could not raise the
         // hard limit again.
         struct rlimit small = savedLimit;
         small.rlim_cur = 16;
         return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &savedLimit);
         ::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const auto& c : cases) {
    dir.WriteFile("data/config.json", ReadShippedDefaults());
    auto configs = Fresh();
    ASSERT_TRUE(configs->LoadFromFile());
    configs->Update([&](auto& r) { r.Token = "new-token"; });
    if (!c.breakIt()) {
      // Needed on the skipped path too, or the changed permissions would stay in force for the
      // following case.
      c.mendIt();
      GTEST_LOG_(INFO) << "skipped case " << c.name << ": cannot fail for this user";
      continue;
    }
    auto saved = configs->SaveToFile();
    // Undone before any check runs: the size limit holds for the whole process and would also hit
    // test output that goes to a file.
    c.mendIt();
    EXPECT_FALSE(saved) << c.name;
    EXPECT_EQ(LiveFile(), ReadShippedDefaults()) << c.name;
    EXPECT_EQ(FilesInData(), 1u) << c.name;
  }
}

// A child process saves in an endless loop and is killed at an arbitrary moment. Whatever the
// moment, the live file must parse and be whole, which holds only if a save replaces it in one
// step. Ten rounds, each letting one more save finish first, spread the moments of the kill.
TEST_F(ConfigsTest, ProcessKilledWhileSavingLeavesACompleteFile) {
  auto configs = Fresh();
  configs->InitDefault();
  configs->SetErrors(std::string(256 * 1024, 'e'));  // a long write widens the window
  ASSERT_TRUE(configs->SaveToFile());
  for (int round = 1; round <= 10; ++round) {
    // The child sends one byte per finished save, so the parent knows how far it has got without
    // sleeping.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // The child must never return from here, or it would go on running the rest of the tests as
      // a second process. _exit also skips the exit handlers and buffered output it inherited from
      // the parent.
      for (int i = 0;; ++i) {
        configs->Update([&](auto& r) { r.Host = "host-" + std::to_string(i); });
        if (!configs->SaveToFile()) ::_exit(3);
        char tick = 1;
        if (::write(progress[1], &tick, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Let the child complete `round` saves, then kill it in the middle of the next ones.
    bool childSaving = true;
    // The parent has closed its own write end, so if the child dies early the read returns 0 and
    // the loop stops. With that end still open the read would block forever.
    for (int seen = 0; seen < round && childSaving; ++seen) {
      char tick;
      childSaving = ::read(progress[0], &tick, 1) == 1;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    // Checked only after the child has been reaped, so a failure leaves no process behind. The raw
    // status tells the cause: exit code 3, a failed save, appears as 768 on Linux.
    ASSERT_TRUE(childSaving) << "child stopped saving, status " << status;

    // Parsing without exceptions turns a truncated file into a discarded value, so the failure can
    // name its round.
    auto parsed = nlohmann::json::parse(LiveFile(), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    EXPECT_EQ(parsed.size(), 19u);
    // The long member must have its full length, 262144 characters.
    EXPECT_EQ(parsed["errors"].get<std::string>().size(), 256u * 1024);
  }
}

// Sends the same three marker values down each path that might log them: a good file, a type
// error, two syntax errors, saving, copying the defaults, and first start with no file.
TEST_F(ConfigsTest, CredentialsNeverReachTheLog) {
  const std::string secrets[] = {"SECRET-TOKEN", "SECRET-PASS", "SECRET-USER"};
  // The closing brace is left off so that each case below can end the text in its own way.
  const std::string withSecrets =
      R"({"token":"SECRET-TOKEN","mqtt_server_password":"SECRET-PASS",)"
      R"("mqtt_server_username":"SECRET-USER")";
  const std::string files[] = {
      withSecrets + "}",
      withSecrets + R"(,"state_pooling_interval":"x"})",  // type error
      withSecrets,                                        // syntax error
      withSecrets + R"(,"token":SECRET-TOKEN})",          // syntax error at a secret
  };
  testing::LogCapture log;
  for (const auto& file : files) {
    dir.WriteFile("data/config.json", file);
    auto configs = Fresh();
    (void)configs->LoadFromFile();  // invalid files are expected to fall back to defaults
    ASSERT_TRUE(configs->SaveToFile());
    ASSERT_TRUE(configs->LoadDefaults());
    ::unlink(configs->Path().c_str());
    auto seeded = NewConfigs(dir.Path());
    ASSERT_TRUE(seeded->LoadFromFile());
  }
  // Guards the loop below, which would pass without checking anything if no line had been
  // captured.
  EXPECT_GT(log.Lines().size(), 0u);
  for (const auto& line : log.Lines()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(ConfigsTest, LoadDefaultsReplacesTheFileButNotTheRecord) {
  auto configs = Fresh();
  configs->InitDefault();
  configs->Update([&](auto& r) { r.Token = "paired"; });
  ASSERT_TRUE(configs->SaveToFile());
  testing::LogCapture log;
  ASSERT_TRUE(configs->LoadDefaults());
  EXPECT_TRUE(log.Contains("Config file doesn't exist.Loading default config"));
  EXPECT_EQ(LiveFile(), ReadShippedDefaults());
  EXPECT_EQ(configs->Token(), "paired");

  // With the source gone the copy has to fail and be reported, even though a live file is still in
  // place.
  std::filesystem::remove(dir.Join("defaults/config.json"));
  EXPECT_FALSE(configs->LoadDefaults());
}

// The plain JSON conversion blanks the token and the password but keeps the user name. It is
// therefore unfit for saving: the file text comes from ConfigFileText, which keeps them.
TEST(ConfigRecordJsonTest, ReplyFormBlanksTokenAndPassword) {
  ConfigRecord r;
  r.Token = "tok";
  r.MqttPassword = "pw";
  r.MqttUsername = "user";
  r.BridgeId = "b";
  r.StatePoolingInterval = 2;
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(j.begin().key(), "instance_address");
  EXPECT_EQ(j["token"], "");
  EXPECT_EQ(j["mqtt_server_password"], "");
  EXPECT_EQ(j["mqtt_server_username"], "user");
  EXPECT_EQ(j["bridge_id"], "b");
  EXPECT_EQ(j["state_pooling_interval"], 2);
}

// Decoding shares the file's member names and ignores letter case. A wrong type or a top level
// that is no object throws, and the record is compared only after success, since members decoded
// before the error may already have changed.
TEST(ConfigRecordJsonTest, CommandDecodeUsesTheSameNames) {
  struct Case {
    const char* name;
    std::string json;
    bool wantOk;
    std::string wantHost;
    std::string wantBridgeId;
  } cases[] = {
      {"only host", R"({"host":"10.0.0.2"})", true, "10.0.0.2", ""},
      {"other case", R"({"Host":"h","BRIDGE_ID":"b","unknown":1})", true, "h", "b"},
      {"wrong type", R"({"host":5})", false, "", ""},
      {"not an object", R"("text")", false, "", ""},
  };
  for (const auto& c : cases) {
    ConfigRecord r;
    bool ok = true;
    try {
      from_json(nlohmann::json::parse(c.json), r);
    } catch (const std::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.wantOk) << c.name;
    if (ok) {
      EXPECT_EQ(r.Host, c.wantHost) << c.name;
      EXPECT_EQ(r.BridgeId, c.wantBridgeId) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvel::model
