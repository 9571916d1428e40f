// Transport logic that needs no broker: queue filters, SUBACK refusals, what the operations
// do before any connection, and a stop while connecting.
#include "tesk/mqtt/mqtt_transport.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/tesk/mqtt/silent_port.h"

namespace tesk {
namespace {

TeskMessage messageOf(const std::string& type, const std::string& service) {
  TeskMessage m;
  m.Type = type;
  m.Service = service;
  return m;
}

TEST(FilterAcceptsTest, NeedsTopicServiceAndInterfaceToMatch) {
  const std::string lightTopic = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";
  const struct {
    const char* name;
    TeskFilter filter;
    std::string topic;
    TeskMessage msg;
    bool accepted;
  } cases[] = {
      {"discovery filter takes any request",
       {"pt:j1/mt:cmd/rt:discovery", "*", "*"},
       "pt:j1/mt:cmd/rt:discovery",
       messageOf("whatever", "any"),
       true},
      {"discovery filter takes empty fields",
       {"pt:j1/mt:cmd/rt:discovery", "*", "*"},
       "pt:j1/mt:cmd/rt:discovery",
       messageOf("", ""),
       true},
      {"discovery filter rejects commands",
       {"pt:j1/mt:cmd/rt:discovery", "*", "*"},
       lightTopic,
       messageOf("cmd.lvl.set", "out_lvl_switch"),
       false},
      {"service must equal",
       {"pt:j1/#", "out_lvl_switch", "*"},
       lightTopic,
       messageOf("cmd.lvl.set", "color_ctrl"),
       false},
      {"service equal",
       {"pt:j1/#", "out_lvl_switch", "*"},
       lightTopic,
       messageOf("cmd.lvl.set", "out_lvl_switch"),
       true},
      {"interface must equal",
       {"#", "*", "cmd.binary.set"},
       lightTopic,
       messageOf("cmd.lvl.set", "out_lvl_switch"),
       false},
      {"interface equal",
       {"#", "*", "cmd.binary.set"},
       lightTopic,
       messageOf("cmd.binary.set", "out_lvl_switch"),
       true},
      {"comparison is byte for byte",
       {"#", "Out_lvl_switch", "*"},
       lightTopic,
       messageOf("cmd.lvl.set", "out_lvl_switch"),
       false},
      {"all three must hold",
       {"pt:j1/mt:evt/#", "out_lvl_switch", "cmd.lvl.set"},
       lightTopic,
       messageOf("cmd.lvl.set", "out_lvl_switch"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterAccepts(c.filter, c.topic, c.msg), c.accepted) << c.name;
  }
}

TEST(RefusedTopicsTest, ReturnCodesFrom0x80AreRefusals) {
  const struct {
    const char* name;
    std::vector<std::string> topics;
    std::vector<int> codes;
    std::vector<std::string> refused;
  } cases[] = {
      {"all granted", {"a", "b"}, {1, 0}, {}},
      {"one refused", {"a", "b", "c"}, {1, 0x80, 2}, {"b"}},
      {"all refused", {"a"}, {0x80}, {"a"}},
      {"missing code counts as refused", {"a", "b"}, {1}, {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedTopics(c.topics, c.codes), c.refused) << c.name;
}

// A transport that has never connected; its port has no listener, and nothing connects anyway.
class UnconnectedTransportTest : public ::testing::Test {
 protected:
  tarvel::testing::LogCapture log;
  std::shared_ptr<MqttTransport> transport =
      NewMqttTransport("tcp://127.0.0.1:1", "unit-test", "", "", true, 1, 1);
};

TEST_F(UnconnectedTransportTest, EmptyTopicSubscribesWithoutAskingTheBroker) {
  EXPECT_TRUE(transport->Subscribe("").has_value());
  EXPECT_FALSE(log.Contains("Subscribing"));
}

TEST_F(UnconnectedTransportTest, SubscribeWithoutConnectionFailsAndLogs) {
  auto st = transport->Subscribe("pt:j1/mt:cmd/rt:discovery");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().text.empty());
  EXPECT_TRUE(log.Contains("<MqttAd> Subscribing to topic:pt:j1/mt:cmd/rt:discovery"));
  EXPECT_TRUE(log.Contains("<MqttAd> Can't subscribe. Error :"));
}

TEST_F(UnconnectedTransportTest, PublishFailsOnlyForUnwritableMessagesAndTopics) {
  auto report = NewIntMessage("evt.lvl.report", "out_lvl_switch", 5);
  auto unwritable =
      NewFloatMessage("evt.sensor.report", "sensor_temp", std::numeric_limits<double>::quiet_NaN());
  const struct {
    const char* name;
    std::string topic;
    const TeskMessage* msg;
    bool ok;
  } cases[] = {
      // Not connected: the publication is kept for the first connection.
      {"valid while disconnected", "pt:j1/mt:evt/rt:ad/rn:hue/ad:1", &report, true},
      {"message JSON cannot hold", "pt:j1/mt:evt/rt:ad/rn:hue/ad:1", &unwritable, false},
      {"empty topic", "", &report, false},
      {"wildcard topic", "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:x/+", &report, false},
      {"multi-level wildcard", "pt:j1/#", &report, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport->PublishToTopic(c.topic, *c.msg).has_value(), c.ok) << c.name;
  }
  EXPECT_TRUE(log.WaitFor(
      "<MqttAd> Publish to topic:pt:j1/mt:evt/rt:ad/rn:hue/ad:1 kept until the broker is back"));
}

TEST_F(UnconnectedTransportTest, PublishWritesTheAddressPayloadType) {
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  EXPECT_TRUE(transport->Publish(addr, NewStringMessage("evt.x", "system", "v")).has_value());
  EXPECT_EQ(addr.PayloadType, "j1");
  EXPECT_TRUE(log.Contains("<MqttAd> Publishing msg to topic:pt:j1/mt:evt/rt:discovery"));
}

TEST_F(UnconnectedTransportTest, RespondToRequestWithoutRespToFails) {
  TeskMessage request = NewStringMessage("cmd.x", "hue", "");
  auto st = transport->RespondToRequest(request, NewStringMessage("evt.x", "hue", ""));
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(log.Contains("Publishing msg"));
}

TEST_F(UnconnectedTransportTest, WaitConnectedForEndsAtItsTimeout) {
  EXPECT_FALSE(transport->IsConnected());
  EXPECT_FALSE(transport->WaitConnectedFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(transport->WaitConnectedFor(std::chrono::milliseconds(20)));
}

TEST_F(UnconnectedTransportTest, DestructionDoesNotWaitForThePendingBackgroundRetry) {
  transport->SetStartPause([](auto) {});
  ASSERT_FALSE(transport->Start().has_value());
  EXPECT_TRUE(log.Contains(
      "<MqttAd> Can't connect to MQTT broker tcp://127.0.0.1:1, retrying in the background."));
  // The first background attempt comes at once; the next would be 81 s later.
  auto gone = std::async(std::launch::async, [&] { transport.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A stop signal during start-up, with the broker away: the hour-long pause ends at once and
// no background attempts follow.
TEST_F(UnconnectedTransportTest, AStopRequestEndsStartUpsPauseAtOnce) {
  transport->SetStartRetryPauseUnit(std::chrono::hours(1));
  std::stop_source stop;
  std::jthread stopper([&] {
    ASSERT_TRUE(log.WaitFor("<MqttAd> Connection failed , retrying after 1 sec"));
    stop.request_stop();
  });
  tarvel::testing::ReturnsWithin("MqttTransport::Start", [&] {
    EXPECT_FALSE(transport->Start(stop.get_token()).has_value());
  });
  EXPECT_EQ(log.Count("<MqttAd> Connection failed"), 1u);
  EXPECT_FALSE(log.Contains("retrying in the background"));
}

// A stop signal while an attempt waits for a broker that never answers (its time-out is 30 s):
// Start returns at once, and so does the destruction.
TEST(MqttTransportStopTest, AStopRequestEndsAConnectionAttemptAtOnce) {
  tarvel::testing::LogCapture log;
  mqtt_testing::SilentPort silent;
  ASSERT_TRUE(silent.ok);
  auto transport = NewMqttTransport("tcp://127.0.0.1:" + std::to_string(silent.port), "unit-test",
                                    "", "", true, 1, 1);
  std::stop_source stop;
  std::jthread stopper([&] {
    ASSERT_TRUE(log.WaitFor("<MqttAd> Connecting to MQTT broker"));
    stop.request_stop();
  });
  tarvel::testing::ReturnsWithin("MqttTransport::Start", [&] {
    EXPECT_FALSE(transport->Start(stop.get_token()).has_value());
  });
  EXPECT_FALSE(log.Contains("<MqttAd> Connection failed"));
  EXPECT_FALSE(log.Contains("retrying in the background"));
  tarvel::testing::ReturnsWithin("~MqttTransport", [&] { transport.reset(); });
}

TEST(MqttTransportTest, LogLinesNameTheBrokerWithoutCredentials) {
  const struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"tcp://localhost:1883", "tcp://localhost:1883"},
      {"mqtt://[::1]:1884", "mqtt://[::1]:1884"},
      {"broker.local", "tcp://broker.local:1883"},
      {"tcp://hub:s3cret@broker.local:1883", "tcp://broker.local:1883"},
      {"tcp://hub@broker.local", "tcp://broker.local:1883"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrokerNameForLog(c.uri), c.want) << c.uri;
}

TEST(MqttTransportTest, UnusableServerUriFailsStartAtOnce) {
  tarvel::testing::LogCapture log;
  auto transport = NewMqttTransport("bogus://127.0.0.1:1", "unit-test", "", "", true, 1, 1);
  int pauses = 0;
  transport->SetStartPause([&](auto) { ++pauses; });
  auto st = transport->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text.find("can't create MQTT client"), std::string::npos);
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(transport->Subscribe("a").has_value());
  EXPECT_FALSE(transport->PublishToTopic("a", NewStringMessage("t", "s", "v")).has_value());
}

}  // namespace
}  // namespace tesk
