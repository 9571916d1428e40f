// The mqtt thread's loop against a real mosquitto: work handed over from other threads, an
// attempt abandoned at a stop request, publications made while an attempt runs or the broker
// is away, a full queue that holds up nothing else, and destruction that does not wait for
// a queue's reader.
#include "tesk/mqtt/mqtt_loop.h"

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/wait.h"
#include "tests/tesk/mqtt/silent_port.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using mqtt_testing::SilentPort;
using tarvel::testing::LogCapture;
using tarvel::testing::MosquittoBroker;
using tarvel::testing::MqttTestClient;

// Bounds every wait of a passing test generously; none is a fixed pause.
constexpr auto kDeadline = 10s;
// A time-out no passing test reaches.
constexpr auto kNever = std::chrono::hours(1);

std::string report(const std::string& uid) {
  return R"({"type":"evt.x","serv":"hue","val_t":"null","uid":")" + uid + "\"}";
}

// The uids of the reports received, in arrival order.
std::vector<std::string> uids(const std::vector<tarvel::testing::ReceivedPublication>& got) {
  std::vector<std::string> all;
  for (const auto& p : got) {
    const TeskMessage msg = NewMessageFromBytes(p.payload).first;
    all.push_back(msg.UID);
  }
  return all;
}

class MqttLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(silent.ok);
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(hub.Connect(broker.Uri(), "pt:j1/mt:evt/#"));
  }

  // A loop whose host names `ports` on 127.0.0.1, in that order; `began` is told each
  // attempt's start.
  std::unique_ptr<MqttLoop> newLoop(std::vector<int> ports, MqttClient::Duration connectTimeout,
                                    std::function<void()> began = nullptr) {
    MqttClient::Options options;
    options.host = "broker.test";
    options.clientId = "tarvel-loop-test";
    options.connectTimeout = connectTimeout;
    options.resolve = [ports, began](const std::string&,
                                     int) -> Result<std::vector<BrokerAddress>> {
      if (began) began();
      std::vector<BrokerAddress> addresses;
      for (int port : ports) addresses.push_back({"127.0.0.1", port});
      return addresses;
    };
    return std::make_unique<MqttLoop>(
        options, MqttLoop::Identity{.brokerName = "tcp://broker.test:1883", .clientId = "t"},
        kNever);
  }
  std::unique_ptr<MqttLoop> connectedLoop() {
    auto loop = newLoop({broker.Port()}, kDeadline);
    EXPECT_TRUE(loop->Connect({}).has_value());
    return loop;
  }

  LogCapture log;  // first: sees everything the loop logs
  SilentPort silent;
  MosquittoBroker broker;
  MqttTestClient hub;
};

TEST_F(MqttLoopTest, PublicationsFromManyThreadsArriveInEachThreadsOrder) {
  auto loop = connectedLoop();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        const std::string topic = "pt:j1/mt:evt/rt:app/rn:t" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) loop->Publish({topic, report(std::to_string(i))});
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string topic = "pt:j1/mt:evt/rt:app/rn:t" + std::to_string(t);
    ASSERT_TRUE(hub.WaitForCount(topic, kEach)) << topic;
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(uids(hub.ReceivedOn(topic)), want) << topic;
  }
}

TEST_F(MqttLoopTest, PublicationsMadeWhileAnAttemptRunsGoOutOnceItConnects) {
  // The silent address holds the attempt for its time-out before the broker is tried.
  std::promise<void> began;
  auto loop = newLoop({silent.port, broker.Port()}, 200ms, [&] { began.set_value(); });
  auto attempt = std::async(std::launch::async, [&] { return loop->Connect({}); });
  ASSERT_EQ(began.get_future().wait_for(kDeadline), std::future_status::ready);
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:early";
  for (int i = 0; i < 5; ++i) loop->Publish({topic, report(std::to_string(i))});
  ASSERT_EQ(attempt.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(attempt.get().has_value());
  ASSERT_TRUE(hub.WaitForCount(topic, 5));
  EXPECT_EQ(uids(hub.ReceivedOn(topic)), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(MqttLoopTest, AStopRequestAbandonsTheAttemptAtOnce) {
  std::promise<void> began;
  auto loop = newLoop({silent.port}, kNever, [&] { began.set_value(); });
  std::stop_source stop;
  std::jthread stopper([&] {
    ASSERT_EQ(began.get_future().wait_for(kDeadline), std::future_status::ready);
    stop.request_stop();
  });
  tarvel::testing::ReturnsWithin("MqttLoop::Connect", [&] {
    const Status result = loop->Connect(stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, MqttClient::kAbandoned);
  });
  EXPECT_FALSE(loop->IsConnected());
  tarvel::testing::ReturnsWithin("~MqttLoop", [&] { loop.reset(); });
}

TEST_F(MqttLoopTest, ReconnectsAtItsPausesWhenTheBrokerComesBack) {
  auto loop = connectedLoop();
  loop->SetReconnectPauses({.first = 10ms, .longest = 40ms, .shortConnection = 0ms});
  const std::string own = "pt:j1/mt:evt/rt:app/rn:own";
  auto queue = NewMessageCh(10);
  loop->Register("own", queue, std::nullopt);
  ASSERT_TRUE(loop->Subscribe(own, 1, kDeadline).has_value());

  broker.Stop();
  // At least one attempt failed and the next waits for its pause.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Next connection attempt in ", 1, kDeadline));
  loop->Publish({own, report("while-away")});
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(loop->WaitConnectedFor(kDeadline));

  // The subscription was asked for again, and the kept publication went out after it.
  auto got = queue->TakeFor(kDeadline);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload->UID, "while-away");
  EXPECT_EQ(log.Count("<MqttAd> Connection established with MQTT broker ."), 2u);
}

// A queue nobody reads holds up only the publications behind it: the loop goes on sending,
// subscribing and handing publications to the queues before it, and the reader's take
// wakes it for the rest.
TEST_F(MqttLoopTest, AFullQueueHoldsUpNeitherPublishingNorSubscribingNorTheQueuesBeforeIt) {
  auto loop = connectedLoop();
  auto other = NewMessageCh(10);  // before "stuck" in name order
  auto stuck = NewMessageCh(1);
  loop->Register("other", other, std::nullopt);
  loop->Register("stuck", stuck, std::nullopt);
  ASSERT_TRUE(loop->Subscribe("pt:j1/mt:cmd/#", 1, kDeadline).has_value());
  MqttTestClient commands;
  ASSERT_TRUE(commands.Connect(broker.Uri(), ""));
  for (const char* uid : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(commands.Publish("pt:j1/mt:cmd/rt:app/rn:x", report(uid)));
  }
  // "other" has c2 once the loop waits for "stuck" to take it.
  for (const char* uid : {"c1", "c2"}) {
    auto got = other->TakeFor(kDeadline);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Payload->UID, uid);
  }

  loop->Publish({"pt:j1/mt:evt/rt:app/rn:meanwhile", report("out")});
  EXPECT_TRUE(hub.WaitForCount("pt:j1/mt:evt/rt:app/rn:meanwhile", 1));
  EXPECT_TRUE(loop->Subscribe("pt:j1/mt:cmd/rt:other/#", 1, kDeadline).has_value());

  for (const char* uid : {"c1", "c2", "c3"}) {
    auto got = stuck->TakeFor(kDeadline);
    ASSERT_TRUE(got.has_value()) << uid;
    EXPECT_EQ(got->Payload->UID, uid);
  }
  auto last = other->TakeFor(kDeadline);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Payload->UID, "c3");
  EXPECT_FALSE(log.Contains("<MqttAd> Channel is not read for"));
}

TEST_F(MqttLoopTest, DestructionDoesNotWaitForAHandOverNobodyTakes) {
  auto loop = connectedLoop();
  auto first = NewMessageCh(10);  // before the hand-over in name order
  auto handOver = NewMessageCh(0);
  loop->Register("a", first, std::nullopt);
  loop->Register("b", handOver, std::nullopt);
  ASSERT_TRUE(loop->Subscribe("pt:j1/mt:cmd/#", 1, kDeadline).has_value());
  MqttTestClient commands;
  ASSERT_TRUE(commands.Connect(broker.Uri(), ""));
  ASSERT_TRUE(commands.Publish("pt:j1/mt:cmd/rt:app/rn:x", report("offered")));
  ASSERT_TRUE(first->TakeFor(kDeadline).has_value());  // the hand-over's offer comes next

  tarvel::testing::ReturnsWithin("~MqttLoop", [&] { loop.reset(); });
  EXPECT_FALSE(handOver->TakeFor(0s).has_value()) << "the offer is withdrawn";
}

}  // namespace
}  // namespace tesk
