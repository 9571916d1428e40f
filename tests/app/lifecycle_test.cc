/*
 * Checks the holder of the application's states: the initial values, the changes made by setters
 * and by named events, and the log lines they produce. An observer collects application states
 * into a vector, which shows both what is reported and in which order. Connection, configuration
 * and error changes must not reach it. The snapshot of all states is tested together with its JSON
 * form.
 */
#include "src/app/lifecycle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace tarvel::model {
namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  // Declared before the lifecycle so that capturing starts before it is built and ends after it is
  // destroyed.
  testing::LogCapture log;
  std::unique_ptr<Lifecycle> lifecycle = NewAppLifecycle();
};

TEST_F(LifecycleTest, StartsWithTheInitialStates) {
  AppStates states = lifecycle->GetAllStates();
  EXPECT_EQ(states.App, "STARTING");
  EXPECT_EQ(states.Connection, "DISCONNECTED");
  EXPECT_EQ(states.Config, "NOT_CONFIGURED");
  EXPECT_EQ(states.Auth, "NA");
  EXPECT_EQ(states.LastErrorText, "");
  EXPECT_EQ(states.LastErrorCode, "");
}

// "CONFIGURED" and "CONF_ERROR" move only the application state; the configuration state stays as
// it was. "CONFIGURING" does the reverse, and an unknown name changes nothing.
TEST_F(LifecycleTest, EventsSetTheirStates) {
  struct Case {
    const char* name;
    AppStatus startApp;
    std::vector<AppStatus> wantObserved;
    std::string wantApp;
    std::string wantConfig;
  } cases[] = {
      {"CONFIGURED", AppStatus::kNotConfigured, {AppStatus::kRunning}, "RUNNING",
       "NOT_CONFIGURED"},
      {"CONF_ERROR", AppStatus::kRunning, {AppStatus::kNotConfigured}, "NOT_CONFIGURED",
       "NOT_CONFIGURED"},
      {"CONFIGURING", AppStatus::kRunning, {}, "RUNNING", "IN_PROGRESS"},
      {"SOMETHING_ELSE", AppStatus::kRunning, {}, "RUNNING", "NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    auto fresh = NewAppLifecycle();
    fresh->SetAppState(c.startApp);
    std::vector<AppStatus> observed;
    // Registered after the starting state is set, so the list holds only what the event itself
    // caused.
    fresh->OnAppState([&](AppStatus state) { observed.push_back(state); });
    fresh->PublishEvent(c.name);
    EXPECT_EQ(observed, c.wantObserved) << c.name;
    EXPECT_EQ(fresh->AppState(), c.wantApp) << c.name;
    EXPECT_EQ(fresh->ConfigState(), c.wantConfig) << c.name;
  }
}

TEST_F(LifecycleTest, TheObserverHearsEveryAppStateInOrderUntilRemoved) {
  std::vector<AppStatus> observed;
  lifecycle->OnAppState([&](AppStatus state) { observed.push_back(state); });
  lifecycle->SetAppState(AppStatus::kNotConfigured);
  lifecycle->SetAppState(AppStatus::kRunning);
  // Setting the same state again is deliberate: repeats are reported too, not only changes.
  lifecycle->SetAppState(AppStatus::kRunning);
  // A null function removes the observer. The next state is then missing from the list but still
  // appears in the log.
  lifecycle->OnAppState(nullptr);
  lifecycle->SetAppState(AppStatus::kStartupError);
  EXPECT_EQ(observed, (std::vector<AppStatus>{AppStatus::kNotConfigured, AppStatus::kRunning,
                                              AppStatus::kRunning}));
  EXPECT_TRUE(log.Contains("<sysEvt> New APP state = STARTUP_ERROR"));
}

TEST_F(LifecycleTest, OtherStatesAreSetAndLoggedUnobserved) {
  int observed = 0;
  lifecycle->OnAppState([&](AppStatus) { ++observed; });
  lifecycle->SetConnectionState(ConnectionStatus::kConnected);
  lifecycle->SetConfigState(ConfigStatus::kConfigured);
  // Fills in the error's text only; the code stays empty, as the JSON below shows.
  lifecycle->SetLastError(Error("bridge unreachable", ErrorKind::kConnection));
  EXPECT_EQ(observed, 0);
  EXPECT_TRUE(log.Contains("<sysEvt> New CONNECTION state = CONNECTED"));
  EXPECT_TRUE(log.Contains("<sysEvt> New CONFIG state = CONFIGURED"));
  EXPECT_EQ(lifecycle->ConnectionState(), "CONNECTED");
  EXPECT_EQ(lifecycle->LastError(), "bridge unreachable");

  AppStates states = lifecycle->GetAllStates();
  EXPECT_EQ(states.Config, "CONFIGURED");
  EXPECT_EQ(states.LastErrorText, "bridge unreachable");
  EXPECT_EQ(nlohmann::ordered_json(states).dump(),
            R"({"app":"STARTING","connection":"CONNECTED","config":"CONFIGURED","auth":"NA",)"
            R"("last_error_text":"bridge unreachable","last_error_code":""})");
}

// Names match in any letter case, a null is accepted without an error, unknown members are
// skipped, and an absent member keeps its earlier value.
TEST(AppStatesTest, ReadsMembersInAnyCase) {
  AppStates states;
  states.Auth = "kept";
  from_json(nlohmann::ordered_json::parse(R"({"APP":"RUNNING","connection":null,"x":1})"), states);
  EXPECT_EQ(states.App, "RUNNING");
  EXPECT_EQ(states.Connection, "");
  EXPECT_EQ(states.Auth, "kept");
}

}  // namespace
}  // namespace tarvel::model
