// A connection attempt across the addresses of a broker host, made by the mqtt thread's loop.
#include "tesk/mqtt/mqtt_client.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tesk/mqtt/mqtt_loop.h"
#include "tests/support/mosquitto.h"
#include "tests/tesk/mqtt/silent_port.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::MosquittoBroker;
using mqtt_testing::SilentPort;

// What a broker host's address does when the client connects to it.
enum class Peer { Silent, Refusing, LoginRefusing, Broker };

struct AddressesCase {
  const char* name;
  std::vector<Peer> addresses;  // in the order the host names them
  const char* error;            // what the attempt fails with; nullptr: it connects
};

class MqttClientAddressesTest : public ::testing::TestWithParam<AddressesCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(silent.ok);
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(loginRefusing.Start());
    ASSERT_TRUE(refusing.Start());
    refusing.Stop();  // its port now refuses connections
  }

  int portOf(Peer peer) const {
    switch (peer) {
      case Peer::Silent: return silent.port;
      case Peer::Refusing: return refusing.Port();
      case Peer::LoginRefusing: return loginRefusing.Port();
      case Peer::Broker: return broker.Port();
    }
    return 0;
  }

  SilentPort silent;
  MosquittoBroker broker;
  MosquittoBroker loginRefusing{"allow_anonymous false"};
  MosquittoBroker refusing;
};

TEST_P(MqttClientAddressesTest, AttemptTriesEachAddressWithinItsTimeOut) {
  MqttClient::Options options;
  options.host = "broker.test";
  options.clientId = "tarvel-test";
  options.connectTimeout = 300ms;
  options.resolve = [&](const std::string&, int) -> Result<std::vector<BrokerAddress>> {
    std::vector<BrokerAddress> addresses;
    for (Peer peer : GetParam().addresses) addresses.push_back({"127.0.0.1", portOf(peer)});
    return addresses;
  };
  MqttLoop loop(options, {.brokerName = "tcp://broker.test:1883", .clientId = "tarvel-test"}, 10s);

  auto attempt = std::async(std::launch::async, [&] { return loop.Connect({}); });
  // Left to the kernel, a silent address alone would hold it for about two minutes.
  ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
  const Status result = attempt.get();
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(loop.IsConnected());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text.rfind(GetParam().error, 0), 0u) << result.error().text;
    EXPECT_FALSE(loop.IsConnected());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MqttClientAddressesTest,
    ::testing::Values(
        AddressesCase{"Silent", {Peer::Silent}, "no answer from the broker within the time-out"},
        AddressesCase{"Refusing", {Peer::Refusing}, "Connection refused"},
        AddressesCase{"RefusingThenBroker", {Peer::Refusing, Peer::Broker}, nullptr},
        AddressesCase{"SilentThenBroker", {Peer::Silent, Peer::Broker}, nullptr},
        // A broker that refuses the login is the one the host names: no other is tried.
        AddressesCase{"LoginRefusedThenBroker",
                      {Peer::LoginRefusing, Peer::Broker},
                      "connection refused: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MqttClientResolveTest, NumericAndUnknownHosts) {
  auto loopback = ResolveBrokerHost("127.0.0.1", 1883);
  ASSERT_TRUE(loopback.has_value());
  ASSERT_EQ(loopback->size(), 1u);
  EXPECT_EQ(loopback->front().address, "127.0.0.1");
  EXPECT_EQ(loopback->front().port, 1883);

  auto unknown = ResolveBrokerHost("no-such-host.invalid", 1883);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text.rfind("can't resolve no-such-host.invalid: ", 0), 0u);
}

}  // namespace
}  // namespace tesk
