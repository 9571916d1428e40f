// The bridge session's stop paths, in the states a home leaves it in: connected over HTTPS
// with the event stream open, waiting out the pause before the next test of a bridge that is
// away, and an outage while streaming. The bridge is a fake HTTP transport whose streams stay
// open until stopped; the pauses are an hour unless a case needs the bridge back.
#include "src/bridge/bridge_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/bridge/bridge_finder.h"
#include "src/bridge/state_monitor.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::FakeHttpTransport;
using tarvel::testing::ReturnsWithin;
using tarvel::testing::WaitUntil;

constexpr const char* kBridgeId = "001788fffe000001";
constexpr const char* kUser = "session-test-user";
const std::string kLights = std::string("/api/") + kUser + "/lights";
const std::string kSensors = std::string("/api/") + kUser + "/sensors";

class BridgeSessionStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir.WriteFile("defaults/config.json",
                      tarvel::testing::UnpairedDefaults("tcp://127.0.0.1:1").dump());
    // Pinned at an earlier pairing: the fake shows no certificate to pin.
    const nlohmann::json pin = {{"bridge_id", kBridgeId}, {"key", std::string(64, 'a')}};
    workDir.WriteFile("data/bridge_key.json", pin.dump());
    configs = model::NewConfigs(workDir.Path());
    ASSERT_TRUE(configs->LoadFromFile());
    configs->Update([](model::ConfigRecord& record) {
      record.Token = kUser;
      record.BridgeId = kBridgeId;
    });
    lifecycle->SetAppState(model::AppStatus::kRunning);
    // The cloud lists the bridge with its HTTPS port; mDNS finds nothing.
    http.SetAnswer("GET", "/discovery",
                   nlohmann::json::array(
                       {{{"id", kBridgeId}, {"internalipaddress", "127.0.0.1"}, {"port", 443}}})
                       .dump());
    http.SetAnswer("GET", kLights, "{}");
    http.SetAnswer("GET", kSensors, "{}");
    http.SetStreamsAnswered(true);
    hue::HueClientOptions options;
    options.discoveryUrl = "http://127.0.0.1/discovery";
    client = std::make_unique<hue::HueClient>(options, http);
    // Polls close after each other (the bridge holds no device, which adds the error pause):
    // an outage is noticed without waiting.
    monitor = std::make_unique<StateMonitor>(
        nullptr, slot, *client, "1", StateMonitorTimings{.errorPause = 5ms, .intervalUnit = 5ms});
    monitor->SetPoolingInterval(1);
    finder = std::make_unique<BridgeFinder>(
        *client, workDir.Path(), [](std::string_view) -> hue::Result<std::vector<hue::MdnsBridge>> {
          return hue::Fail("mDNS query: no multicast here");
        });
  }

  void TearDown() override {
    if (session) ReturnsWithin("~BridgeSession", [&] { session.reset(); });
    if (HasFailure()) {
      for (const std::string& line : logs.Lines()) std::cerr << line << "\n";
    }
  }

  void StartSession(std::chrono::milliseconds testPause) {
    BridgeSessionTimings timings;
    timings.testPauseFirst = testPause;
    timings.testPauseMax = testPause;
    timings.discoveryPauseUnit = 1h;
    timings.eventStream.reopenFirst = 1h;
    timings.eventStream.missCheck = 1h;
    session = std::make_unique<BridgeSession>(slot, *lifecycle, *configs, *client, *finder,
                                              *monitor, timings);
    session->Connect();
  }

  bool Streaming() {
    return WaitUntil([&] {
      return lifecycle->Connection() == model::ConnectionStatus::kConnected &&
             http.OpenStreams() == 1;
    });
  }

  tarvel::testing::LogCapture logs;
  tarvel::testing::TempDir workDir;
  std::unique_ptr<model::Lifecycle> lifecycle = model::NewAppLifecycle();
  std::unique_ptr<model::Configs> configs;
  hue::BridgeSlot slot;
  FakeHttpTransport http;
  std::unique_ptr<hue::HueClient> client;
  std::unique_ptr<StateMonitor> monitor;
  std::unique_ptr<BridgeFinder> finder;
  std::unique_ptr<BridgeSession> session;
};

TEST_F(BridgeSessionStopTest, ForgettingWhileStreamingEndsTheStreamAndThePoller) {
  StartSession(1h);
  ASSERT_TRUE(Streaming());
  ReturnsWithin("BridgeSession::Forget", [&] { session->Forget(); });
  EXPECT_EQ(http.OpenStreams(), 0);
  EXPECT_EQ(lifecycle->Connection(), model::ConnectionStatus::kDisconnected);
  EXPECT_TRUE(WaitUntil([&] { return !monitor->TaskActiveForTest(); }));
  // Connected again, it streams again; destroyed streaming, it returns.
  session->Connect();
  ASSERT_TRUE(Streaming());
}

TEST_F(BridgeSessionStopTest, DestroyedWhileWaitingOutTheNextTestItReturns) {
  http.SetFailure("GET", kLights, "connection refused");
  StartSession(1h);
  ASSERT_TRUE(logs.WaitFor("Bridge test 1 failed; testing again in 3600000 ms"));
  EXPECT_EQ(lifecycle->Connection(), model::ConnectionStatus::kDisconnected);
  ReturnsWithin("~BridgeSession", [&] { session.reset(); });
}

// The poll fails while the stream is open: the stream ends, the hub is told, and the
// bridge's return brings the poller and the stream back.
TEST_F(BridgeSessionStopTest, AnOutageWhileStreamingIsReportedAndEndsWithTheStreamReopened) {
  StartSession(20ms);
  ASSERT_TRUE(Streaming());
  http.SetStreamsAnswered(false);
  http.SetFailure("GET", kSensors, "connection refused");
  http.SetFailure("GET", kLights, "connection refused");
  ASSERT_TRUE(WaitUntil([&] {
    return lifecycle->Connection() == model::ConnectionStatus::kDisconnected &&
           http.OpenStreams() == 0;
  }));
  EXPECT_NE(lifecycle->LastError().find("connection refused"), std::string::npos)
      << lifecycle->LastError();
  ASSERT_TRUE(logs.WaitFor("Bridge test 2 failed"));

  http.SetStreamsAnswered(true);
  http.SetAnswer("GET", kSensors, "{}");
  http.SetAnswer("GET", kLights, "{}");
  ASSERT_TRUE(Streaming());
  EXPECT_TRUE(monitor->TaskActiveForTest());
}

}  // namespace
}  // namespace tarvel::router
