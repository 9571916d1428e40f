#include "src/app/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tarvel::model {
namespace {

using namespace std::chrono_literals;

using tarvel::testing::WaitUntil;

std::vector<SystemEvent> Drain(SystemEventChannel& channel) {
  std::vector<SystemEvent> events;
  while (auto event = channel.TryTake()) events.push_back(*event);
  return events;
}

// The n-th of a run of states other than "RUNNING", to fill queues with.
AppStatus Other(int n) {
  constexpr AppStatus kOthers[] = {AppStatus::kNotConfigured, AppStatus::kStartupError,
                                   AppStatus::kStarting};
  return kOthers[n % 3];
}
std::string OtherText(int n) { return std::string(TextOf(Other(n))); }

bool Same(const SystemEvent& a, const SystemEvent& b) {
  return a.Type == b.Type && a.Name == b.Name && a.State == b.State && a.Info == b.Info &&
         a.Params == b.Params;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Starts WaitForState on its own thread and returns once the waiter is subscribed.
  std::future<void> StartWaiter(AppStatus wanted) {
    log.Clear();
    auto done =
        std::async(std::launch::async, [this, wanted] { lifecycle->WaitForState("main", wanted); });
    EXPECT_TRUE(WaitUntil([&] {
      return log.Contains("<sysEvt> Waiting for state = " + std::string(TextOf(wanted))) ||
             done.wait_for(0s) == std::future_status::ready;
    }));
    return done;
  }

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

TEST_F(LifecycleTest, WaitForCurrentStateReturnsAtOnceWithoutSubscribing) {
  lifecycle->SetAppState(AppStatus::kRunning);
  lifecycle->WaitForState("main", AppStatus::kRunning);
  // A queue left behind under "main" would overflow after five changes.
  for (int i = 0; i < 7; ++i) lifecycle->SetAppState(Other(i));
  EXPECT_FALSE(log.Contains("is busy"));
  EXPECT_TRUE(log.Contains("<sysEvt> Waiting for state = RUNNING , current state = RUNNING"));
}

TEST_F(LifecycleTest, FullQueueLosesTheEventAndWarnsOnce) {
  auto slow = lifecycle->Subscribe("slow", 5);
  for (int i = 1; i <= 6; ++i) lifecycle->SetAppState(Other(i));
  EXPECT_EQ(log.Count("<sysEvt> State listener slow is busy , event dropped"), 1u);
  EXPECT_TRUE(log.Contains("<sysEvt> New APP state = " + OtherText(6)));
  lifecycle->PublishEvent("OTHER");
  EXPECT_EQ(log.Count("<sysEvt> Event listener slow is busy , event dropped"), 1u);

  auto events = Drain(*slow);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.front().State, OtherText(1));
  EXPECT_EQ(events.back().State, OtherText(5));
  EXPECT_EQ(lifecycle->AppState(), OtherText(6));
}

TEST_F(LifecycleTest, PublishedEventsReachSubscribersBeforeTheirEffect) {
  const EventParams params{{"k", "v"}};
  struct Case {
    const char* name;
    AppStatus startApp;
    std::vector<SystemEvent> wantEvents;
    std::string wantApp;
    std::string wantConfig;
  } cases[] = {
      {"CONFIGURED",
       AppStatus::kNotConfigured,
       {{"EVENT", "CONFIGURED", "NOT_CONFIGURED", "", params},
        {"STATE", "", "RUNNING", "sys", std::nullopt}},
       "RUNNING",
       "NOT_CONFIGURED"},
      {"CONF_ERROR",
       AppStatus::kRunning,
       {{"EVENT", "CONF_ERROR", "RUNNING", "", params},
        {"STATE", "", "NOT_CONFIGURED", "sys", std::nullopt}},
       "NOT_CONFIGURED",
       "NOT_CONFIGURED"},
      {"CONFIGURING",
       AppStatus::kRunning,
       {{"EVENT", "CONFIGURING", "RUNNING", "", params}},
       "RUNNING",
       "IN_PROGRESS"},
      {"SOMETHING_ELSE",
       AppStatus::kRunning,
       {{"EVENT", "SOMETHING_ELSE", "RUNNING", "", params}},
       "RUNNING",
       "NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    auto fresh = NewAppLifecycle();
    fresh->SetAppState(c.startApp);
    auto listener = fresh->Subscribe("ui", 5);
    fresh->PublishEvent(c.name, params);
    auto events = Drain(*listener);
    ASSERT_EQ(events.size(), c.wantEvents.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_TRUE(Same(events[i], c.wantEvents[i])) << c.name << " record " << i;
    }
    EXPECT_EQ(fresh->AppState(), c.wantApp) << c.name;
    EXPECT_EQ(fresh->ConfigState(), c.wantConfig) << c.name;
  }
}

TEST_F(LifecycleTest, ConfiguredEventWakesAWaiterForRunning) {
  lifecycle->SetAppState(AppStatus::kNotConfigured);
  auto waiter = StartWaiter(AppStatus::kRunning);
  lifecycle->PublishEvent("CONFIGURED");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  // The waiter is gone: later changes do not pile up in its queue.
  for (int i = 0; i < 7; ++i) lifecycle->SetAppState(Other(i));
  EXPECT_FALSE(log.Contains("is busy"));
}

TEST_F(LifecycleTest, WaiterIgnoresOtherStatesAndEvents) {
  lifecycle->SetAppState(AppStatus::kNotConfigured);
  auto sender = std::async(std::launch::async, [&] {
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("<sysEvt> Waiting for state = RUNNING"); }));
    lifecycle->SetAppState(AppStatus::kStartupError);
    lifecycle->PublishEvent("RUNNING");  // an event named like the state is not the state
    lifecycle->SetAppState(AppStatus::kNotConfigured);
  });
  EXPECT_FALSE(lifecycle->WaitForStateFor("main", AppStatus::kRunning, 300ms));
  sender.get();

  auto waiter = StartWaiter(AppStatus::kRunning);
  lifecycle->SetAppState(AppStatus::kRunning);
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST_F(LifecycleTest, WaiterNeverMissesAConcurrentChange) {
  for (int round = 0; round < 300; ++round) {
    auto fresh = NewAppLifecycle();
    fresh->SetAppState(AppStatus::kNotConfigured);
    std::atomic<bool> go{false};
    std::thread setter([&] {
      while (!go) std::this_thread::yield();
      fresh->SetAppState(AppStatus::kRunning);
    });
    go = true;
    bool woke = fresh->WaitForStateFor("main", AppStatus::kRunning, 5s);
    setter.join();
    ASSERT_TRUE(woke) << "round " << round;
  }
}

TEST_F(LifecycleTest, StopEndsAWaitAtOnceEvenWhenRequestedBeforeIt) {
  lifecycle->SetAppState(AppStatus::kNotConfigured);
  std::stop_source early;
  early.request_stop();
  EXPECT_FALSE(lifecycle->WaitForState("main", AppStatus::kRunning, early.get_token()));

  // Stopped while waiting, with a queue the waiter has not emptied yet.
  std::stop_source late;
  auto stopper = std::async(std::launch::async, [&] {
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("<sysEvt> Waiting for state = RUNNING"); }));
    for (int i = 0; i < 7; ++i) lifecycle->SetAppState(Other(i));
    late.request_stop();
  });
  EXPECT_FALSE(lifecycle->WaitForState("main", AppStatus::kRunning, late.get_token()));
  stopper.get();
  // The waiter is gone: later changes do not pile up in its queue.
  log.Clear();
  for (int i = 0; i < 7; ++i) lifecycle->SetAppState(Other(i));
  EXPECT_FALSE(log.Contains("is busy"));
}

TEST_F(LifecycleTest, SubscriptionsReplaceAndUnsubscribe) {
  auto first = lifecycle->Subscribe("ui", 5);
  auto second = lifecycle->Subscribe("ui", 5);
  lifecycle->SetAppState(AppStatus::kRunning);
  EXPECT_EQ(first->Size(), 0u);
  EXPECT_EQ(second->Size(), 1u);

  lifecycle->Unsubscribe("unknown");
  lifecycle->Unsubscribe("ui");
  lifecycle->SetAppState(AppStatus::kNotConfigured);
  EXPECT_EQ(second->Size(), 1u);
  EXPECT_EQ(second->TryTake()->State, "RUNNING");
}

TEST_F(LifecycleTest, OtherStatesAreSetLoggedAndNotBroadcast) {
  auto listener = lifecycle->Subscribe("ui", 5);
  lifecycle->SetConnectionState(ConnectionStatus::kConnected);
  lifecycle->SetConfigState(ConfigStatus::kConfigured);
  lifecycle->SetLastError(Error("bridge unreachable", ErrorKind::kConnection));
  EXPECT_EQ(listener->Size(), 0u);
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

TEST(AppStatesTest, ReadsMembersInAnyCase) {
  AppStates states;
  states.Auth = "kept";
  from_json(nlohmann::ordered_json::parse(R"({"APP":"RUNNING","connection":null,"x":1})"), states);
  EXPECT_EQ(states.App, "RUNNING");
  EXPECT_EQ(states.Connection, "");
  EXPECT_EQ(states.Auth, "kept");
}

TEST(SystemEventChannelTest, HandOverQueueAcceptsOnlyWhileATakerWaits) {
  SystemEventChannel channel(0);
  EXPECT_FALSE(channel.TryPut(SystemEvent{"EVENT", "A", "", "", std::nullopt}));
  auto taken = std::async(std::launch::async, [&] { return channel.Take(); });
  EXPECT_TRUE(WaitUntil([&] {
    return channel.TryPut(SystemEvent{"EVENT", "B", "", "", std::nullopt});
  }));
  EXPECT_EQ(taken.get().Name, "B");
  EXPECT_FALSE(channel.TryPut(SystemEvent{"EVENT", "C", "", "", std::nullopt}));
}

}  // namespace
}  // namespace tarvel::model
