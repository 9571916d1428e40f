// Start-up and the main loop in-process, against a private mosquitto and the simulated
// bridge, with the loop's pauses shortened and recorded.
#include "src/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/shared_bus_suite.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tarvel::service {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::kSimBridgeId;
using tarvel::testing::kSimUser;

using tarvel::testing::WaitUntil;

class ServiceTest : public tarvel::testing::SharedBusSuite<ServiceTest> {
 protected:
  void SetUp() override {
    SharedBusSuite::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it is checked here
    // before the broker is used.
    if (HasFatalFailure()) return;
    config = {{"instance_address", "1"},
              {"mqtt_server_uri", broker->Uri()},
              {"mqtt_client_id_prefix", "tarvel-service-test"},
              {"token", kSimUser},
              {"bridge_id", kSimBridgeId},
              {"state_pooling_interval", 1},
              {"dimmer_range_mode", "255"},
              {"log_file", ""},
              {"log_level", "trace"},
              {"log_format", "text"}};
  }

  // The order matters: Stop lets the loop end, join waits for it, and only then may the service
  // go, because the loop thread still uses it. The two checks allow a call without a running
  // service, and a second call, as the test that starts a service per row needs.
  void TearDown() override {
    if (service) service->Stop();
    if (loop.joinable()) loop.join();
    service.reset();
  }

  // Writes the configuration, runs start-up and starts the main loop on its own thread.
  void StartService() {
    dir.WriteFile("defaults/config.json", config.dump());
    dir.WriteFile("data/.keep", "");  // the work directory comes with its data folder
    ServiceSettings settings;
    settings.workDir = dir.Path();
    settings.hue.discoveryUrl = sim->discoveryUrl();
    // Local discovery asks a loopback port where nobody answers, and briefly.
    settings.mdns.destination = "127.0.0.1";
    settings.mdns.port = 9;
    settings.mdns.wait = 20ms;
    settings.timings.session.discoveryPauseUnit = 1ms;
    settings.timings.session.discoveryPauseMax = 40ms;
    settings.timings.session.testPauseFirst = 5ms;
    settings.timings.session.testPauseMax = 40ms;
    settings.timings.session.relocateAfterFailures = relocateAfterFailures;
    settings.timings.session.refusedUserPause = refusedUserPause;
    settings.timings.stopCheckSlice = 20ms;
    settings.monitor.intervalUnit = 10ms;
    settings.monitor.errorPause = 10ms;
    settings.router.inclusionPollPause = 1ms;
    settings.router.syncRetryPauseUnit = 1ms;
    settings.transportSleepForTest = [](std::chrono::milliseconds) {};
    settings.sessionPauseObserverForTest = [this](std::chrono::milliseconds d) {
      std::scoped_lock lock(mu);
      pauses.push_back(d);
    };
    settings.keepLoggerForTest = true;
    service = std::make_unique<Service>(std::move(settings));
    ASSERT_TRUE(service->StartUp().has_value());
    loop = std::thread([this] { service->RunMainLoop(); });
  }

  // The application states set, in order, as the lifecycle logged them.
  std::vector<std::string> AppStates() const {
    // The log keeps every state in order, whereas asking the lifecycle now and then could miss one
    // that lasts only a moment.
    std::vector<std::string> states;
    const std::string prefix = "<sysEvt> New APP state = ";
    for (const auto& line : logs.Lines()) {
      if (line.starts_with(prefix)) states.push_back(line.substr(prefix.size()));
    }
    return states;
  }
  // The simulated bridge also serves the discovery address, so its request list shows how often a
  // search was made.
  size_t DiscoveryRequests() {
    size_t n = 0;
    for (const auto& r : sim->Requests()) n += r.path == "/discovery" ? 1 : 0;
    return n;
  }

  tarvel::testing::LogCapture logs;
  tarvel::testing::TempDir dir;
  nlohmann::json config;
  std::unique_ptr<Service> service;
  std::thread loop;
  int relocateAfterFailures = 3;  // failures before the bridge is looked for elsewhere
  // Kept at its real value: a bridge that refuses the user is not asked again meanwhile.
  std::chrono::milliseconds refusedUserPause = router::BridgeSessionTimings{}.refusedUserPause;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;  // guarded by mu
};

TEST_F(ServiceTest, StoredTokenConnectsWithoutPassingNotConfigured) {
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().ConnectionState() == "CONNECTED"; }));
  EXPECT_EQ(AppStates(), (std::vector<std::string>{"STARTING", "RUNNING"}));
  EXPECT_TRUE(service->TransportStarted());
  EXPECT_EQ(service->Lifecycle().ConfigState(), "CONFIGURED");
  EXPECT_EQ(*service->BridgeSlot().Load(), sim->Handle());
  EXPECT_TRUE(service->StateMonitor().IsRunning());
  EXPECT_TRUE(logs.Contains("--------------Starting tarvel----------------"));
  EXPECT_TRUE(
      logs.Contains("Bridge discovered on address = " + sim->host() + " , id = " + kSimBridgeId));
}

TEST_F(ServiceTest, WithoutTokenNothingIsDiscovered) {
  config["token"] = "";
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().AppState() == "NOT_CONFIGURED"; }));
  EXPECT_EQ(service->Lifecycle().ConfigState(), "NOT_CONFIGURED");
  EXPECT_EQ(service->Lifecycle().ConnectionState(), "DISCONNECTED");
  // The search itself is skipped, not just its result: the discovery address gets no request.
  EXPECT_EQ(DiscoveryRequests(), 0u);
  EXPECT_FALSE(service->StateMonitor().IsRunning());
}

TEST_F(ServiceTest, DiscoveryFailingElevenTimesShowsStartupErrorAndGoesOn) {
  // This status makes every discovery request fail until it is set back to 0 further down.
  ASSERT_TRUE(sim->SetFailureStatus(503));
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().AppState() == "STARTUP_ERROR"; }));
  EXPECT_EQ(logs.Count("Can't discover the bridge. retrying... "), 11u);
  EXPECT_EQ(service->Lifecycle().ConnectionState(), "CONNECTING");
  // Thirteen pauses are compared below, and they lie between fourteen requests, so the fourteenth
  // has to be awaited first.
  ASSERT_TRUE(WaitUntil([&] { return DiscoveryRequests() >= 14; }));
  {
    // 1 to 10 units, then the last pause doubling up to the longest one.
    std::vector<std::chrono::milliseconds> expected;
    for (int k = 1; k <= 10; ++k) expected.push_back(k * 1ms);
    // After 10 ms the pause stays at 10 once more and then doubles to 20 and 40, the limit set in
    // StartService.
    expected.insert(expected.end(), {10ms, 20ms, 40ms});
    // The lock must end with this block. Held any longer, it would stop the loop in the pause
    // observer, and the wait for CONNECTED below could not succeed.
    std::scoped_lock lock(mu);
    ASSERT_GE(pauses.size(), expected.size());
    EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 13), expected);
  }

  // The bridge is found at last: connected and running, without any command.
  ASSERT_TRUE(sim->SetFailureStatus(0));
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().ConnectionState() == "CONNECTED"; }));
  EXPECT_EQ(service->Lifecycle().AppState(), "RUNNING");
  EXPECT_TRUE(service->StateMonitor().IsRunning());
}

TEST_F(ServiceTest, TheBridgeIsSelectedByItsId) {
  struct Case {
    const char* name;
    nlohmann::json discovered;
    std::string configuredId;
  };
  const std::string good = sim->host();
  const Case cases[] = {
      {"first of two",
       nlohmann::json::array({{{"id", kSimBridgeId}, {"internalipaddress", good}},
                              {{"id", "OTHER"}, {"internalipaddress", "127.0.0.1:1"}}}),
       kSimBridgeId},
      {"second of two",
       nlohmann::json::array({{{"id", "OTHER"}, {"internalipaddress", "127.0.0.1:1"}},
                              {{"id", kSimBridgeId}, {"internalipaddress", good}}}),
       kSimBridgeId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    logs.Clear();
    ASSERT_TRUE(sim->SetDiscovery(c.discovered));
    config["bridge_id"] = c.configuredId;
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().ConnectionState() == "CONNECTED"; }));
    EXPECT_TRUE(
        logs.Contains("Bridge discovered on address = " + good + " , id = " + c.configuredId));
    EXPECT_EQ(service->BridgeSlot().Load()->host, good);
  }
}

TEST_F(ServiceTest, UnknownBridgeIdLeavesTheAdapterNotConfiguredUntilRunningAgain) {
  config["bridge_id"] = "NOSUCHBRIDGE";
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("Adapter is not configured"); }));
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().AppState() == "NOT_CONFIGURED"; }));
  // An id that matches nothing is not searched for again and again: one request, then the loop
  // waits for a new "RUNNING".
  EXPECT_EQ(DiscoveryRequests(), 1u);
  EXPECT_TRUE(service->BridgeSlot().Load()->id.empty());

  // A new "RUNNING" makes a new pass; the configured id now matches.
  service->Configs().Update([&](auto& r) { r.BridgeId = kSimBridgeId; });
  // The id has to be updated before this event, since the pass it sets off looks for the
  // configured id.
  service->Lifecycle().PublishEvent("CONFIGURED");
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().ConnectionState() == "CONNECTED"; }));
  EXPECT_EQ(DiscoveryRequests(), 2u);
}

TEST_F(ServiceTest, UnreachableBridgeIsTestedAgainUntilItAnswers) {
  // Discovery succeeds here and names the right id, but the address does not answer, so the
  // failure comes from testing the bridge and not from finding it.
  ASSERT_TRUE(sim->SetDiscovery(
      nlohmann::json::array({{{"id", kSimBridgeId}, {"internalipaddress", "127.0.0.1:1"}}})));
  relocateAfterFailures = 100;  // no search for another address while the pauses are counted
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return !service->Lifecycle().LastError().empty(); }));
  EXPECT_EQ(service->Lifecycle().ConnectionState(), "DISCONNECTED");
  EXPECT_EQ(service->Lifecycle().AppState(), "RUNNING");
  EXPECT_FALSE(service->StateMonitor().IsRunning());
  // The error text never carries the bridge user.
  EXPECT_EQ(service->Lifecycle().LastError().find(kSimUser), std::string::npos);
  // Tested again with a growing pause; the outage is logged once.
  ASSERT_TRUE(WaitUntil([&] {
    // The lock is taken anew for each check, so the observer can add pauses in between.
    std::scoped_lock lock(mu);
    return pauses.size() >= 4;
  }));
  {
    std::scoped_lock lock(mu);
    // The pause starts at testPauseFirst, 5 ms, and doubles up to testPauseMax, 40 ms.
    EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 4),
              (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms}));
  }
  EXPECT_EQ(logs.Count("Bridge does not answer, trying again until it does"), 1u);
  // Testing again uses the address already found; the search is not repeated.
  EXPECT_EQ(DiscoveryRequests(), 1u);
}

TEST_F(ServiceTest, PairingWhileNotConfiguredConnectsOnceWithoutASecondDiscovery) {
  config["token"] = "";
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return service->Lifecycle().AppState() == "NOT_CONFIGURED"; }));
  ASSERT_TRUE(sim->PressLinkButton());
  auto outcome = service->Session().Pair(
      kSimBridgeId, "tarvel", /*connectButton=*/true, [](const hue::HueBridge&) {
        return router::PairingOutcome{router::PairingOutcome::Status::kSynchronised, ""};
      });
  EXPECT_EQ(outcome.StatusText(), "ok");
  ASSERT_TRUE(WaitUntil([&] { return service->StateMonitor().IsRunning(); }));
  EXPECT_EQ(service->Lifecycle().ConnectionState(), "CONNECTED");
  EXPECT_EQ(service->Lifecycle().AppState(), "RUNNING");
  EXPECT_FALSE(service->BridgeSlot().Load()->user.empty());
  // The main loop, woken by "RUNNING", found the bridge connected and discovered nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(DiscoveryRequests(), 1u);
}

TEST_F(ServiceTest, BridgeRefusingTheStoredUserAsksForPairingAndIsRarelyTested) {
  const std::string lightsPath = "/api/" + std::string(kSimUser) + "/lights";
  const std::string refusal =
      R"([{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}])";
  struct Case {
    const char* name;
    bool connectedFirst;  // the user is removed while connected, else unknown from the start
  };
  for (const Case c : {Case{"unknown at start", false}, Case{"removed while polling", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    ASSERT_TRUE(sim->Reset());  // forgets the user the last case paired
    std::filesystem::remove_all(dir.Join("data"));
    logs.Clear();
    {
      std::scoped_lock lock(mu);
      pauses.clear();
    }
    if (!c.connectedFirst) {
      ASSERT_TRUE(sim->SetCannedAnswer("GET", lightsPath, refusal));
    }
    StartService();
    if (c.connectedFirst) {
      ASSERT_TRUE(WaitUntil([&] { return service->StateMonitor().IsRunning(); }));
      // Removed in the vendor's app: every request with the user is refused from now on.
      ASSERT_TRUE(sim->SetCannedAnswer("GET", lightsPath, refusal));
      ASSERT_TRUE(
          sim->SetCannedAnswer("GET", "/api/" + std::string(kSimUser) + "/sensors", refusal));
    }
    ASSERT_TRUE(
        WaitUntil([&] { return service->Lifecycle().LastError() == router::kUserRefused; }));
    EXPECT_EQ(service->Lifecycle().ConnectionState(), "DISCONNECTED");
    EXPECT_EQ(service->Lifecycle().AppState(), "RUNNING");
    ASSERT_TRUE(WaitUntil([&] {
      std::scoped_lock lock(mu);
      return !pauses.empty() && pauses.back() == refusedUserPause;
    }));

    // Not tested again for minutes (a bridge that does not answer would be by now, and
    // looked for at other addresses), and said once.
    ASSERT_TRUE(sim->ClearRequests());
    std::this_thread::sleep_for(300ms);
    for (const auto& r : sim->Requests()) ADD_FAILURE() << "asked meanwhile: " << r.path;
    EXPECT_EQ(logs.Count("Bridge no longer accepts this hub's user"), 1u);
    EXPECT_EQ(logs.Count("Bridge does not answer"), 0u);

    // Pairing again works at once.
    ASSERT_TRUE(sim->PressLinkButton());
    auto outcome = service->Session().Pair(
        kSimBridgeId, "tarvel", /*connectButton=*/true, [](const hue::HueBridge&) {
          return router::PairingOutcome{router::PairingOutcome::Status::kSynchronised, ""};
        });
    EXPECT_EQ(outcome.StatusText(), "ok") << outcome.errorText;
    ASSERT_TRUE(WaitUntil([&] { return service->StateMonitor().IsRunning(); }));
    EXPECT_EQ(service->Lifecycle().ConnectionState(), "CONNECTED");
    EXPECT_NE(service->BridgeSlot().Load()->user, kSimUser);
  }
}

TEST(UserRefusalTest, OnlyTheBridgesUnauthorizedUserErrorCounts) {
  EXPECT_TRUE(router::IsUserRefused(
      hue::Error{"ERROR 1 [/lights]: \"unauthorized user\"", hue::ErrorKind::kApi, 1}));
  // The same words from elsewhere, or another of the bridge's refusals, are something else.
  EXPECT_FALSE(router::IsUserRefused(hue::Error{"unauthorized user", hue::ErrorKind::kOther}));
  EXPECT_FALSE(router::IsUserRefused(hue::Error{"HTTP 403", hue::ErrorKind::kHttpStatus, 1}));
  EXPECT_FALSE(router::IsUserRefused(hue::Error{"ERROR 101", hue::ErrorKind::kApi, 101}));
}

TEST_F(ServiceTest, NoBrokerMeansNotConfiguredEvenWithAToken) {
  tarvel::testing::MosquittoBroker unused;
  // The broker is started only to obtain a port that was free a moment ago; once it stops,
  // connecting there fails.
  ASSERT_TRUE(unused.Start());
  const std::string uri = unused.Uri();
  unused.Stop();  // a port nothing listens on any more
  config["mqtt_server_uri"] = uri;
  StartService();
  // Nothing is waited for here, so the failed transport and the resulting state must already be
  // settled when StartUp returns.
  EXPECT_FALSE(service->TransportStarted());
  EXPECT_EQ(service->Lifecycle().AppState(), "NOT_CONFIGURED");
  // RUNNING is missing from the list: without the transport the stored token does not get the
  // service that far, and no discovery follows.
  EXPECT_EQ(AppStates(), (std::vector<std::string>{"STARTING", "NOT_CONFIGURED"}));
  EXPECT_EQ(DiscoveryRequests(), 0u);
}

}  // namespace
}  // namespace tarvel::service
