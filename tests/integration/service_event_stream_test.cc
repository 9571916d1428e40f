// The built service against a simulated bridge announced with its HTTPS port: button presses
// and motion come from the bridge's event stream at once, the certificate is checked against
// the key pinned for the bridge, and a stream that ends or goes silent is opened again while
// polling goes on. Every pause is shortened through the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMotion3Evt =
    "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:sensor_presence/ad:s3_0";
constexpr const char* kCertificateChanged = "bridge certificate changed; pair again";
constexpr const char* kSensorList = "/api/" "tarveltestuser00000000000000000000000001" "/sensors";

SimBridgeOptions HttpsAnnounced() {
  SimBridgeOptions options;
  options.announceHttps = true;  // the discovery answer gives the address and the HTTPS port
  return options;
}

class ServiceEventStreamTest : public ServiceFixture {
 protected:
  ServiceEventStreamTest() : ServiceFixture("tarvel-stream", HttpsAnnounced()) {}

  void StartService() {
    StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                      {"TARVEL_HUE_TIMEOUT_MS", "2000"},
                      {"TARVEL_BRIDGE_RETRY_MS", "200"},
                      {"TARVEL_DISCOVERY_PAUSE_MS", "50"},
                      {"TARVEL_STREAM_REOPEN_MS", "100"},
                      {"TARVEL_STREAM_CHECK_MS", "200"},
                      {"TARVEL_STREAM_LAG_MS", "500"}});
  }

  // The values of the reports received on `topic`, in order.
  std::vector<std::string> Values(const std::string& topic) {
    std::vector<std::string> values;
    for (const auto& p : hub->ReceivedOn(topic)) {
      const json message = json::parse(p.payload, nullptr, false);
      if (!message.is_object()) continue;
      const json& val = message["val"];
      values.push_back(val.is_string() ? val.get<std::string>() : val.dump());
    }
    return values;
  }

  // The next poll of the sensor list the bridge receives.
  bool NextSensorPoll(std::chrono::milliseconds deadline) {
    if (!sim.ClearRequests()) return false;
    return sim.WaitForRequest([](const SimRequest& r) { return r.path == kSensorList; }, deadline);
  }

  json FullReport() {
    const json report = WaitForStateReport(*hub, 5s);
    return report.is_object() ? report["val"] : json();
  }

  // The hub sees "DISCONNECTED" with the certificate's refusal as the last error.
  bool RefusedWithReason() {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json states = FullReport();
      if (states.value("connection", "") == "DISCONNECTED" &&
          states.value("last_err", "") == kCertificateChanged) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(ServiceEventStreamTest, PressesAndMotionComeFromTheStreamAndNoPollRepeatsThem) {
  // Polls are 30 s apart: whatever arrives within a few seconds of a press came by the stream.
  config["state_pooling_interval"] = 30;
  config["log_level"] = "trace";
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));
  // A bridge paired before it was reached over HTTPS pins the key on its first connection.
  const json pin = json::parse(service.ReadFile("data/bridge_key.json"), nullptr, false);
  ASSERT_TRUE(pin.is_object()) << service.ReadFile("data/bridge_key.json");
  EXPECT_EQ(pin.value("key", ""), sim.CertificateKeySha256());
  struct stat info {};
  ASSERT_EQ(::stat((service.WorkDir() + "/data/bridge_key.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  // Stream events are translated for the sensors the poller knows: after its first poll.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.path == kSensorList; }, 45s));
  std::this_thread::sleep_for(200ms);  // the poll's answer is taken in
  hub->Clear();

  // Two presses of button 1 within 300 ms, then motion.
  ASSERT_TRUE(sim.PressButton(2, 1));
  ASSERT_TRUE(sim.PressButton(2, 1));
  ASSERT_TRUE(sim.TriggerMotion(3));
  ASSERT_TRUE(hub->WaitForCount(kSwitch2Evt, 4, 5s))
      << ::testing::PrintToString(Values(kSwitch2Evt));
  ASSERT_TRUE(hub->WaitForCount(kMotion3Evt, 1, 5s));
  // Each press is the press (x000) and its short release (x002), as the switch's record shows.
  EXPECT_EQ(Values(kSwitch2Evt), (std::vector<std::string>{"1000", "1002", "1000", "1002"}));
  EXPECT_EQ(Values(kMotion3Evt), std::vector<std::string>{"true"});

  // The next poll reads the same presses and motion, and reports none of them again.
  ASSERT_TRUE(NextSensorPoll(40s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hub->ReceivedOn(kSwitch2Evt).size(), 4u);
  EXPECT_EQ(hub->ReceivedOn(kMotion3Evt).size(), 1u);

  // The token is in no log line (trace level) and no bus message.
  EXPECT_EQ(service.Stderr().find(kSimUser), std::string::npos);
  EXPECT_EQ(service.Stdout().find(kSimUser), std::string::npos);
  for (const auto& p : hub->Received()) {
    EXPECT_EQ(p.payload.find(kSimUser), std::string::npos) << p.topic;
  }
}

TEST_F(ServiceEventStreamTest, ACertificateThatFailsItsCheckIsRefusedUntilPairedAgain) {
  struct Case {
    const char* name;
    bool pinFirst;             // the key was pinned at an earlier pairing
    const char* commonName;    // presented from the start; empty: the bridge id
  };
  for (const Case c : {Case{"key changed after pairing", true, ""},
                       Case{"another bridge's name", false, "001788fffe000099"}}) {
    SCOPED_TRACE(c.name);
    service.Kill();
    ASSERT_TRUE(sim.Reset());
    ASSERT_TRUE(sim.DropEventStream());  // the killed service's stream, not yet noticed
    // Each case starts from the shipped configuration and nothing pinned.
    std::filesystem::remove(service.WorkDir() + "/data/config.json");
    std::filesystem::remove(service.WorkDir() + "/data/bridge_key.json");
    if (c.pinFirst) {
      const std::string pinned = sim.CertificateKeySha256();
      ASSERT_FALSE(sim.SetCertificate("", /*newKey=*/true).empty());
      service.WriteFile("data/bridge_key.json",
                        json{{"bridge_id", "001788fffe4a7b01"}, {"key", pinned}}.dump());
    } else {
      ASSERT_FALSE(sim.SetCertificate(c.commonName, /*newKey=*/false).empty());
    }
    ASSERT_TRUE(sim.ClearRequests());
    StartService();
    ASSERT_TRUE(RefusedWithReason());
    // Refused before any request: the bridge heard nothing but the discovery.
    for (const SimRequest& r : sim.Requests()) EXPECT_EQ(r.path, "/discovery") << r.method;
    ASSERT_TRUE(service.WaitForStderr("Bridge certificate refused"));
    std::this_thread::sleep_for(1s);  // several retries meanwhile
    const std::string log = service.Stderr();
    EXPECT_EQ(log.find("Bridge certificate refused"), log.rfind("Bridge certificate refused"));
    EXPECT_EQ(sim.OpenEventStreams(), 0);

    if (c.pinFirst) {
      // Pairing again pins the key the bridge shows now.
      ASSERT_TRUE(sim.PressLinkButton());
      const json reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
      ASSERT_TRUE(reply.is_object());
      EXPECT_EQ(reply["val"].value("op_status", ""), "ok") << reply.dump();
      ASSERT_TRUE(WaitForBridgeConnected(*hub, 10s));
      const json pin = json::parse(service.ReadFile("data/bridge_key.json"), nullptr, false);
      EXPECT_EQ(pin.value("key", ""), sim.CertificateKeySha256());
      EXPECT_TRUE(sim.WaitForEventStreams(1, 10s));
    }
  }
}

TEST_F(ServiceEventStreamTest, AStreamDroppedOrSilentIsOpenedAgainWhilePollingGoesOn) {
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));
  ASSERT_TRUE(NextSensorPoll(10s));

  // Dropped: the service opens it again after its first pause.
  ASSERT_TRUE(sim.DropEventStream());
  EXPECT_TRUE(sim.WaitForEventStreams(1, 10s));

  // Silent: a press still reaches the hub by polling; the poll's change the stream never
  // delivered shows the stream dead, and it is opened again.
  ASSERT_TRUE(sim.SilenceEventStream());
  ASSERT_EQ(sim.OpenEventStreams(), 0);  // open but silenced streams do not count
  hub->Clear();
  ASSERT_TRUE(sim.PressButton(2, 4));
  EXPECT_TRUE(hub->WaitForCount(kSwitch2Evt, 1, 10s));
  EXPECT_EQ(Values(kSwitch2Evt).back(), "4002");
  EXPECT_TRUE(sim.WaitForEventStreams(1, 15s));
  EXPECT_TRUE(service.WaitForStderr("Event stream missed a change a poll saw"));

  // The reopened stream delivers again: a poll would see only the last of two presses.
  ASSERT_TRUE(NextSensorPoll(10s));
  hub->Clear();
  ASSERT_TRUE(sim.PressButton(2, 1));
  ASSERT_TRUE(sim.PressButton(2, 3));
  EXPECT_TRUE(hub->WaitForCount(kSwitch2Evt, 4, 5s))
      << ::testing::PrintToString(Values(kSwitch2Evt));
}

}  // namespace
}  // namespace tarvel::testing
