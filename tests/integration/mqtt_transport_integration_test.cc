// The transport against a real mosquitto: fan-out to filtered queues, hand-over time-outs,
// bad topics and payloads, replies, connection retries (also after start-up gave up) and a
// stop during one, re-subscription and kept publications after a restart, TCP_NODELAY on the
// broker socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tesk/codec/message.h"
#include "tesk/mqtt/message_ch.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::LogCapture;
using tarvel::testing::MosquittoBroker;
using tarvel::testing::MqttTestClient;

// Bounds every wait of a passing test generously; none is a fixed pause.
constexpr auto kDeadline = 10s;
// Covers commands only, so the events and responses the transport publishes do not come back to
// its own queues in the tests that use this pattern.
constexpr auto kCommandPattern = "pt:j1/mt:cmd/#";

// Joins the parts without escaping them, so they must hold no quotes or backslashes. For example,
// ("cmd.x", "hue", "u1") gives a null-valued message with "type":"cmd.x", "serv":"hue" and
// "uid":"u1".
std::string payload(const std::string& type, const std::string& service, const std::string& uid,
                    const std::string& extra = "") {
  return R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":"null","uid":")" + uid +
         "\"" + extra + "}";
}

// A running broker, a transport subscribed to the commands, and a hub that plays the other side.
// Tests register their queues first and then publish through the hub.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    transport = NewMqttTransport(broker.Uri(), "tarvel-test", "", "", /*cleanSession=*/true,
                                 /*subQos=*/1, /*pubQos=*/1);
    ASSERT_TRUE(transport->Start().has_value());
    // Subscribed before any test can publish: a broker does not deliver a publication that is not
    // retained to someone who subscribes later.
    ASSERT_TRUE(transport->Subscribe(kCommandPattern).has_value());
    ASSERT_TRUE(hub.Connect(broker.Uri(), "#"));
  }

  // Publishes a request only the unfiltered queue `all` accepts and takes from `all` until it
  // arrives: every publication before it has then been offered to every queue.
  std::vector<Message> drainAllUpToSentinel(MessageCh& all) {
    // Static, so the number goes on counting across tests in one process and no two sentinels
    // share a uid.
    static int sentinels = 0;
    const std::string uid = "sentinel-" + std::to_string(sentinels++);
    EXPECT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:app/rn:sentinel/ad:1", payload("s", "s", uid)));
    std::vector<Message> before;
    // Ends at the sentinel, which is not part of the result, or when nothing arrives for
    // kDeadline. In the second case the test is marked as failed but goes on with what was
    // collected.
    while (auto m = all.TakeFor(kDeadline)) {
      if (m->Payload->UID == uid) return before;
      before.push_back(*m);
    }
    ADD_FAILURE() << "sentinel " << uid << " never arrived";
    return before;
  }

  LogCapture log;  // first: sees everything the transport logs
  MosquittoBroker broker;
  std::shared_ptr<MqttTransport> transport;
  MqttTestClient hub;
};

// Empties a queue without waiting, so it sees only what is there already. Call it once the
// publications are known to have been offered, for example after drainAllUpToSentinel.
std::vector<std::string> uidsIn(MessageCh& ch) {
  std::vector<std::string> uids;
  while (auto m = ch.TakeFor(0s)) uids.push_back(m->Payload->UID);
  return uids;
}

TEST_F(TransportTest, PublicationReachesExactlyTheInterestedQueues) {
  const std::string discovery = "pt:j1/mt:cmd/rt:discovery";
  const std::string light = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";
  const std::string adapter = "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1";

  // Room for 20 is more than the six cases and the sentinel need, so no queue fills up here and
  // delivery depends on the filters alone.
  auto all = NewMessageCh(20);
  auto replaced = NewMessageCh(20);
  auto requests = NewMessageCh(20);
  auto levels = NewMessageCh(20);
  auto binary = NewMessageCh(20);
  transport->RegisterChannel("all", replaced);
  transport->RegisterChannel("all", all);  // replaces the first queue of that name
  // A filter holds a topic pattern, a service and a type, in that order, and a publication must
  // match all three. "*" accepts any service or type.
  transport->RegisterChannelWithFilter("requests", requests, TeskFilter{discovery, "*", "*"});
  transport->RegisterChannelWithFilter(
      "levels", NewMessageCh(20),
      TeskFilter{"pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/#", "out_lvl_switch", "*"});
  // Only the queue is exchanged. Had the filter gone with the old queue, color-set and
  // adapter-level would turn up in "levels" below.
  transport->RegisterChannel("levels", levels);  // keeps the filter of that name
  transport->RegisterChannelWithFilter("binary", binary, TeskFilter{"#", "*", "cmd.binary.set"});

  const struct {
    std::string uid;
    std::string topic;
    std::string type;
    std::string service;
    // The filtered queues that should get the publication; "all" gets each one and is checked
    // apart. Take level-binary: its topic and service suit "levels" and its type suits "binary",
    // but its topic is not the one "requests" wants.
    std::set<std::string> queues;
  } cases[] = {
      {"discovery-any", discovery, "cmd.discovery.request", "system", {"requests"}},
      {"discovery-binary", discovery, "cmd.binary.set", "x", {"requests", "binary"}},
      {"level-set", light, "cmd.lvl.set", "out_lvl_switch", {"levels"}},
      {"level-binary", light, "cmd.binary.set", "out_lvl_switch", {"levels", "binary"}},
      {"color-set", light, "cmd.color.set", "color_ctrl", {}},
      {"adapter-level", adapter, "cmd.lvl.set", "out_lvl_switch", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hub.Publish(c.topic, payload(c.type, c.service, c.uid)));
  }
  // Has to come before the other queues are read, because uidsIn does not wait.
  std::vector<Message> everything = drainAllUpToSentinel(*all);

  std::map<std::string, std::vector<std::string>> got = {
      {"requests", uidsIn(*requests)}, {"levels", uidsIn(*levels)}, {"binary", uidsIn(*binary)}};
  std::map<std::string, std::vector<std::string>> want;
  // Going through the cases in publishing order makes the comparison cover order and duplicates as
  // well as membership.
  for (const auto& c : cases) {
    for (const auto& q : c.queues) want[q].push_back(c.uid);
  }
  for (const char* q : {"requests", "levels", "binary"}) {
    EXPECT_EQ(got[q], want[q]) << "queue " << q;
  }
  ASSERT_EQ(everything.size(), std::size(cases));
  // The queue registered first under "all" got nothing, so registering a name again replaces its
  // queue and does not add one.
  EXPECT_TRUE(uidsIn(*replaced).empty());

  // The envelope carries the topic as received and its parsed address.
  EXPECT_EQ(everything[2].Topic, light);
  // Index 2 is the level-set case, since "all" keeps the publishing order.
  EXPECT_EQ(everything[2].Addr->ServiceName, "out_lvl_switch");
  EXPECT_EQ(everything[2].Addr->ServiceAddress, "l3_0");
  EXPECT_EQ(everything[2].Payload->Type, "cmd.lvl.set");
}

TEST_F(TransportTest, QueuesShareOneReadMessagePerPublication) {
  auto first = NewMessageCh(5);
  auto second = NewMessageCh(5);
  transport->RegisterChannel("first", first);
  transport->RegisterChannel("second", second);
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1", payload("cmd.x", "hue", "u1")));
  auto a = first->TakeFor(kDeadline);
  auto b = second->TakeFor(kDeadline);
  ASSERT_TRUE(a && b);
  // The pointers are compared, not the contents: both queues hold the same message and address
  // objects, so a change made through one would show in the other.
  EXPECT_EQ(a->Payload.get(), b->Payload.get());
  EXPECT_EQ(a->Addr.get(), b->Addr.get());
}

TEST_F(TransportTest, FullQueueKeepsArrivalOrder) {
  // A queue with room takes a publication as it arrives; behind a full one, publications
  // wait until its reader takes, and none may overtake another.
  auto slow = NewMessageCh(2);
  auto fast = NewMessageCh(100);
  transport->RegisterChannel("slow", slow);
  transport->RegisterChannel("fast", fast);
  // Far more than the 2 that "slow" can hold, so publications must wait for its reader, yet fewer
  // than the 100 that "fast" has room for.
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(
        hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1", payload("cmd.x", "hue", std::to_string(i))));
  }
  std::vector<std::string> slowSeen;
  for (int i = 0; i < kCount; ++i) {
    auto m = slow->TakeFor(kDeadline);
    ASSERT_TRUE(m.has_value()) << "after " << i;
    slowSeen.push_back(m->Payload->UID);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(slowSeen, want);
  EXPECT_EQ(uidsIn(*fast), want);
  // Waiting behind the full queue never reached the receive time-out, so nothing was given up.
  EXPECT_EQ(log.Count("<MqttAd> Channel is not read for "), 0u);
}

TEST_F(TransportTest, UnreadHandOverQueueLosesOnePublicationAndTakesTheNext) {
  // Short, because the test has to sit through one whole time-out.
  transport->SetReceiveChTimeout(50ms);
  // A queue of capacity 0 stores nothing: a publication gets through only if a reader takes it
  // before the time-out.
  auto handOver = NewMessageCh(0);
  transport->RegisterChannel("slow", handOver);

  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1", payload("cmd.x", "hue", "lost")));
  // The log line shows that "lost" has been given up. A reader started earlier could still have
  // taken it.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Channel is not read for 0.05", 1, kDeadline));

  // The reader waits before the next publication is offered for its 50 ms.
  auto reader = std::async(std::launch::async, [&] { return handOver->TakeFor(kDeadline); });
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1", payload("cmd.x", "hue", "next")));
  auto got = reader.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload->UID, "next");
  // Still one line, so "next" was handed over without a time-out of its own.
  EXPECT_EQ(log.Count("<MqttAd> Channel is not read for "), 1u);
}

TEST_F(TransportTest, UnparsableTopicIsDroppedWithLogLine) {
  auto all = NewMessageCh(5);
  transport->RegisterChannel("all", all);
  // The last part, "ad:1:2", has one colon too many for a name and a value.
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1:2", payload("cmd.x", "hue", "bad")));
  // Empty means that only the sentinel came through, which also shows that the transport goes on
  // working after the bad topic.
  EXPECT_TRUE(drainAllUpToSentinel(*all).empty());
  EXPECT_TRUE(log.Contains("<MqttAd> Error processing address :Incorrectly formatted address"));
}

TEST_F(TransportTest, PayloadThatIsNotJsonIsDeliveredWithEmptyFields) {
  auto all = NewMessageCh(5);
  transport->RegisterChannel("all", all);
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1", "this is not json"));
  auto got = drainAllUpToSentinel(*all);
  // Text that is not JSON at all still reaches the queue, unlike JSON that breaks off, which the
  // next test shows being dropped. A reader must therefore expect messages with an empty type and
  // service.
  ASSERT_EQ(got.size(), 1u);
  const TeskMessage& m = *got[0].Payload;
  EXPECT_EQ(m.Type, "");
  EXPECT_EQ(m.Service, "");
  EXPECT_EQ(m.UID, "");
  // monostate stands for no value at all, and the tags are absent rather than an empty list.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Value));
  EXPECT_FALSE(m.Tags.has_value());
  EXPECT_EQ(got[0].Addr->ResourceType, "ad");
}

TEST_F(TransportTest, CutOffPayloadIsDroppedWithOneDebugLine) {
  auto all = NewMessageCh(5);
  transport->RegisterChannel("all", all);
  // The object breaks off after "val":25, with no closing brace.
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1",
                          R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":25)"));
  EXPECT_TRUE(drainAllUpToSentinel(*all).empty());
  EXPECT_EQ(log.Count("<MqttAd> Cut-off payload dropped"), 1u);
}

TEST_F(TransportTest, RespondToRequestPublishesOnlyOnRespTo) {
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  TeskMessage withRespTo = NewStringMessage("cmd.x", "hue", "");
  withRespTo.ResponseToTopic = respTo;
  const TeskMessage withoutRespTo = NewStringMessage("cmd.x", "hue", "");

  // The last argument is the request being answered. Its UID becomes the reply's corid, which the
  // final check looks for in the published text.
  const TeskMessage reply1 =
      NewStringMessage("evt.x", "hue", "", std::nullopt, std::nullopt, &withoutRespTo);
  // Without a resp_to there is nowhere to send the reply, and the caller gets an error instead of
  // a publication on some default topic.
  EXPECT_FALSE(transport->RespondToRequest(withoutRespTo, reply1).has_value());
  const TeskMessage reply2 =
      NewStringMessage("evt.x", "hue", "", std::nullopt, std::nullopt, &withRespTo);
  EXPECT_TRUE(transport->RespondToRequest(withRespTo, reply2).has_value());

  ASSERT_TRUE(hub.WaitForCount(respTo, 1));
  const auto received = hub.Received();
  // The hub listens on "#", so a reply on any other topic would be counted here as well.
  ASSERT_EQ(received.size(), 1u) << "the reply without resp_to went somewhere";
  EXPECT_NE(received[0].payload.find(reply2.UID), std::string::npos);
  EXPECT_NE(received[0].payload.find(R"("corid":")" + withRespTo.UID), std::string::npos);
}

TEST_F(TransportTest, SubscribeTimesOutWhenTheBrokerDoesNotAnswer) {
  transport->SetSubscribeTimeoutForTest(200ms);
  // A paused broker keeps its connection open but acknowledges nothing, so the subscription can
  // end only by its 200 ms time-out.
  broker.Pause();
  auto st = transport->Subscribe("pt:j1/mt:cmd/rt:app/#");
  // Resumed before the checks, so that a failing ASSERT does not leave the broker paused.
  broker.Resume();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "subscribe timed out");
  EXPECT_TRUE(log.Contains("<MqttAd> Subscribe operation timed out"));
}

TEST_F(TransportTest, ResubscribesByItselfAfterBrokerRestart) {
  auto all = NewMessageCh(20);
  transport->RegisterChannel("all", all);

  broker.Stop();
  // The transport notices the loss on its own time. Without this wait the calls below could still
  // find it connected.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : ", 1, kDeadline));
  // While disconnected: subscriptions fail and are not recorded; publications are kept
  // without an error and without blocking.
  EXPECT_FALSE(transport->Subscribe("pt:j1/mt:evt/#").has_value());
  EXPECT_TRUE(transport
                  ->PublishToTopic("pt:j1/mt:evt/rt:ad/rn:hue/ad:1",
                                   NewStringMessage("evt.x", "hue", "while down"))
                  .has_value());
  EXPECT_TRUE(log.WaitFor(
      "<MqttAd> Publish to topic:pt:j1/mt:evt/rt:ad/rn:hue/ad:1 kept until the broker is back"));

  ASSERT_TRUE(broker.Start());
  // The second such line: the first was logged when SetUp connected.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 2, 30s));
  // The restart cut the first hub's connection too, so a new client does the publishing.
  MqttTestClient hubAgain;
  ASSERT_TRUE(hubAgain.Connect(broker.Uri(), ""));

  // The replayed subscription may complete a moment after the connection: offer until taken.
  std::optional<Message> got;
  // One deadline for the whole loop, in which each pass waits at most 200 ms for a publication.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  for (int i = 0; !got && std::chrono::steady_clock::now() < end; ++i) {
    // Sent ahead of the command in each pass. Had the subscription that failed during the outage
    // been replayed, "down" could reach the queue, and the check on the uid would catch it.
    ASSERT_TRUE(hubAgain.Publish("pt:j1/mt:evt/rt:ad/rn:hue/ad:1", payload("e", "s", "down")));
    ASSERT_TRUE(hubAgain.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1",
                                 payload("cmd.x", "hue", "again-" + std::to_string(i))));
    got = all->TakeFor(200ms);
  }
  ASSERT_TRUE(got.has_value()) << "no publication after the broker came back";
  // rfind with position 0 looks only at the start of the string, so this asks whether the uid
  // begins with "again-".
  EXPECT_EQ(got->Payload->UID.rfind("again-", 0), 0u) << "the failed subscription was replayed";
  EXPECT_FALSE(log.Contains("Can't subscribe. Error :subscription refused"));
}

TEST(TransportStartTest, DeadBrokerFailsAfterNineAttemptsWithGrowingPauses) {
  LogCapture log;
  MosquittoBroker broker;
  // Started once and stopped again, so that the URI names a port where nobody listens any more.
  ASSERT_TRUE(broker.Start());
  broker.Stop();  // its port now refuses connections

  auto transport = NewMqttTransport(broker.Uri(), "tarvel-test", "", "", true, 1, 1);
  std::vector<MqttTransport::Duration> pauses;
  // Records each pause instead of sleeping. The nine add up to 285 s, which the test does not have
  // to wait.
  transport->SetStartPause([&](MqttTransport::Duration d) { pauses.push_back(d); });
  auto st = transport->Start();

  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().text.empty());
  // The pause after attempt n is n * n seconds, and the ninth failure is followed by one too
  // before Start gives up.
  const std::vector<MqttTransport::Duration> want = {1s, 4s, 9s, 16s, 25s, 36s, 49s, 64s, 81s};
  EXPECT_EQ(pauses, want);
  // Logged once for the whole start-up, not once per attempt.
  EXPECT_EQ(log.Count("<MqttAd> Connecting to MQTT broker "), 1u);
  for (int n = 1; n <= 9; ++n) {
    EXPECT_EQ(log.Count("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) +
                        " sec.... "),
              1u)
        << "attempt " << n;
  }
}

TEST(TransportStartTest, ConnectsOnALaterAttemptWhenTheBrokerComesUp) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  broker.Stop();

  auto transport = NewMqttTransport(broker.Uri(), "tarvel-test", "", "", true, 1, 1);
  // Counts the pauses, each of which follows a failed attempt. The broker comes up in the second
  // pause, the third attempt succeeds, and so the count stays at 2.
  int attempts = 0;
  // The broker comes back during the pause after the second failed attempt.
  transport->SetStartPause([&](MqttTransport::Duration) {
    if (++attempts == 2) {
      ASSERT_TRUE(broker.Start());
    }
  });
  EXPECT_TRUE(transport->Start().has_value());
  EXPECT_EQ(attempts, 2);
}

TEST(TransportStartTest, BrokerRefusingTheLoginFailsEveryAttemptWithItsReason) {
  LogCapture log;
  // The broker is up and takes TCP connections but turns away clients without a login, and the
  // transport below is given an empty user and password.
  MosquittoBroker broker("allow_anonymous false");
  ASSERT_TRUE(broker.Start());

  auto transport = NewMqttTransport(broker.Uri(), "tarvel-test", "", "", true, 1, 1);
  int attempts = 0;
  transport->SetStartPause([&](MqttTransport::Duration) { ++attempts; });
  auto st = transport->Start();

  ASSERT_FALSE(st.has_value());
  // The error carries the broker's refusal, which tells it apart from a port that nobody listens
  // on.
  EXPECT_NE(st.error().text.find("connection refused: "), std::string::npos) << st.error().text;
  // A refused login is retried like a dead broker; it does not end the start-up early.
  EXPECT_EQ(attempts, 9);
  EXPECT_FALSE(transport->IsConnected());
  EXPECT_FALSE(log.Contains("<MqttAd> Connection established with MQTT broker ."));
  EXPECT_FALSE(log.Contains("<MqttAd> Connection lost with MQTT broker")) << "never connected";
}

// A transport subscribed to its own report topic: what it publishes comes back to its queue
// "own" through the subscription it replays after each reconnection, so it sees every
// publication the restarted broker got from it, in the broker's order.
class OutageTest : public ::testing::Test {
 protected:
  static constexpr auto kReportTopic = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";

  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    transport = NewMqttTransport(broker.Uri(), "tarvel-outage-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport->Start().has_value());
    // Registered before the subscription, so nothing can come back while there is no queue to hold
    // it.
    transport->RegisterChannel("own", own);
    ASSERT_TRUE(transport->Subscribe(kReportTopic).has_value());
  }

  // Puts a readable uid in place of the message's own so that the order can be checked. Publishing
  // has to succeed with the broker down as well, since being kept for later is not an error.
  void report(const std::string& uid) {
    TeskMessage msg = NewIntMessage("evt.lvl.report", "out_lvl_switch", 5);
    msg.UID = uid;
    EXPECT_TRUE(transport->PublishToTopic(kReportTopic, msg).has_value()) << uid;
  }
  // The uids from `from` up to but not including `to`: ("x-", 15, 20) gives x-15 to x-19.
  std::vector<std::string> reports(const std::string& prefix, int from, int to) {
    std::vector<std::string> uids;
    for (int i = from; i < to; ++i) uids.push_back(prefix + std::to_string(i));
    return uids;
  }
  // Takes `count` publications from "own", in arrival order.
  std::vector<std::string> received(size_t count) {
    std::vector<std::string> uids;
    while (uids.size() < count) {
      auto m = own->TakeFor(kDeadline);
      // A time-out returns the shorter list, so the comparison in the test shows which
      // publications are missing.
      if (!m) break;
      uids.push_back(m->Payload->UID);
    }
    return uids;
  }
  void restartBroker() {
    ASSERT_TRUE(broker.Start());
    // Waits for the connection, so that what a test reports next is published on the new one.
    ASSERT_TRUE(transport->WaitConnectedFor(kDeadline));
  }

  LogCapture log;  // first: sees everything the transport logs
  MosquittoBroker broker;
  std::shared_ptr<MqttTransport> transport;
  // Larger than the 21 publications of the longest case, so the limit under test is the
  // transport's buffer and not this queue.
  std::shared_ptr<MessageCh> own = NewMessageCh(100);
};

TEST_F(OutageTest, PublicationsWhileTheBrokerIsDownArriveInOrderAfterItsRestart) {
  const struct {
    const char* name;
    size_t capacity;
    int published;
    int kept;  // the newest ones
    // Expected count of "buffer full" lines. In the overflow case 15 publications are dropped, but
    // the line is logged only once.
    size_t fullLines;
  } cases[] = {
      {"all kept", MqttTransport::kPublishBufferCapacity, 20, 20, 0},
      {"overflow drops the oldest", 5, 20, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run on one fixture. Without clearing, the second would find the first one's
    // "Connection lost" line and start publishing too early.
    log.Clear();
    transport->SetPublishBufferCapacity(c.capacity);
    broker.Stop();
    ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker", 1, kDeadline));
    const std::string prefix = std::string(c.name) + "-";
    for (int i = 0; i < c.published; ++i) report(prefix + std::to_string(i));

    restartBroker();
    report(prefix + "after");  // published after the reconnection: comes last
    // The newest `kept` ones: with 20 published and 5 kept this is numbers 15 to 19, followed by
    // "after".
    auto want = reports(prefix, c.published - c.kept, c.published);
    want.push_back(prefix + "after");
    EXPECT_EQ(received(want.size()), want);
    // The mqtt thread kept (and dropped) them before it sent them.
    EXPECT_EQ(log.Count("<MqttAd> Publish buffer full, dropping the oldest publications"),
              c.fullLines);
  }
}

TEST_F(OutageTest, PublicationsTakenByADeadConnectionArriveAfterTheRestart) {
  // The paused broker's socket still takes the publications; killing it loses them unread,
  // with no acknowledgement: the client had them in flight.
  broker.Pause();
  // Each call reports success though the broker has acknowledged nothing, so the transport has to
  // hold on to these itself.
  for (int i = 0; i < 5; ++i) report("in-flight-" + std::to_string(i));
  broker.Kill();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker", 1, kDeadline));
  report("while-down");
  restartBroker();

  // What was in flight goes out again ahead of what was published during the outage, so the
  // original order holds across both.
  auto want = reports("in-flight-", 0, 5);
  want.push_back("while-down");
  EXPECT_EQ(received(want.size()), want);
}

TEST(TransportLateBrokerTest, ConnectsInTheBackgroundAfterStartGaveUp) {
  LogCapture log;
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  broker.Stop();

  auto transport = NewMqttTransport(broker.Uri(), "tarvel-late-test", "", "", true, 1, 1);
  // An empty pause lets the nine start-up attempts fail one straight after the other.
  transport->SetStartPause([](MqttTransport::Duration) {});
  // The hour keeps the transport from connecting before the hub has subscribed. The early
  // publication would then reach the broker with nobody there to receive it.
  transport->SetBackgroundRetryPause(std::chrono::hours(1));  // shortened once the hub listens
  auto commands = NewMessageCh(10);
  transport->RegisterChannel("commands", commands);
  ASSERT_FALSE(transport->Start().has_value());
  EXPECT_FALSE(transport->IsConnected());
  // Before any connection: kept for the first one.
  const TeskMessage early = NewStringMessage("evt.x", "hue", "early");
  EXPECT_TRUE(transport->PublishToTopic("pt:j1/mt:evt/rt:ad/rn:hue/ad:1", early).has_value());
  // The first background attempt comes at once and fails.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection failed , retrying in the background", 1, kDeadline));

  ASSERT_TRUE(broker.Start());
  MqttTestClient hub;
  ASSERT_TRUE(hub.Connect(broker.Uri(), "pt:j1/mt:evt/#"));
  // Has to cut short the hour that is already running; if it applied only to the next pause, the
  // wait below would time out.
  transport->SetBackgroundRetryPause(10ms);
  ASSERT_TRUE(transport->WaitConnectedFor(kDeadline));
  EXPECT_TRUE(transport->IsConnected());
  // With a connection in place even a wait of zero succeeds.
  EXPECT_TRUE(transport->WaitConnectedFor(0ms));

  // Start failed before anything was subscribed, so the command topics are subscribed only now.
  // The queue registered before Start is still in use.
  ASSERT_TRUE(transport->Subscribe(kCommandPattern).has_value());
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:ad/rn:hue/ad:1", payload("cmd.x", "hue", "late")));
  auto got = commands->TakeFor(kDeadline);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload->UID, "late");
  ASSERT_TRUE(hub.WaitForCount("pt:j1/mt:evt/rt:ad/rn:hue/ad:1", 1));
  // The hub listens to events only, so its first message is the one published before there was any
  // connection.
  EXPECT_NE(hub.Received()[0].payload.find(early.UID), std::string::npos);
}

// The process's TCP sockets connected to `port`.
std::vector<int> socketsConnectedTo(int port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    // atoi turns "." and ".." into 0, which the fd > 2 test drops along with the standard streams.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for files, pipes and sockets with no peer, which leaves the connected
    // ones. IPv6 peers are passed over.
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

// A failed query counts as "not set", so a descriptor that is no TCP socket gives false.
bool noDelay(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

TEST(TransportNoDelayTest, OnlyTheBrokerConnectionGetsTcpNoDelay) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  // Another TCP connection of this process, open while the transport connects.
  MosquittoBroker other;
  ASSERT_TRUE(other.Start());
  // Connected to a second broker, so its peer port differs from the one searched for below. It
  // shows whether the transport sets the option on sockets that are not its own.
  const int otherSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(other.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(otherSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto transport = NewMqttTransport(broker.Uri(), "tarvel-nodelay-test", "", "", true, 1, 1);
  ASSERT_TRUE(transport->Start().has_value());
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  std::vector<int> toBroker;
  // Polls because the option may be set a moment after Start returns. The loop ends early only
  // when exactly one connection to the broker exists and has the option; otherwise the checks
  // after it report the last state seen.
  while (std::chrono::steady_clock::now() < end) {
    toBroker = socketsConnectedTo(broker.Port());
    if (toBroker.size() == 1 && noDelay(toBroker[0])) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(toBroker.size(), 1u);
  EXPECT_TRUE(noDelay(toBroker[0]));
  EXPECT_FALSE(noDelay(otherSocket));
  ::close(otherSocket);
}

}  // namespace
}  // namespace tesk
