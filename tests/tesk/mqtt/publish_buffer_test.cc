// The kept publications: order, the bound with its one warn line per outage, and publications
// the client gave up with its connection.
#include "tesk/mqtt/publish_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace tesk {
namespace {

constexpr auto kFullLine = "<MqttAd> Publish buffer full, dropping the oldest publications";

class PublishBufferTest : public ::testing::Test {
 protected:
  // Keeps publications named by their payloads, numbered in order.
  void keep(const std::vector<std::string>& payloads) {
    for (const auto& p : payloads) buffer.Keep(buffer.NextSeq(), {"t", p});
  }
  // Takes everything waiting (the client took it all).
  std::vector<std::string> sendAll() {
    std::vector<std::string> sent;
    while (auto e = buffer.TakeOldest()) {
      sent.push_back(e->publication.payload);
      buffer.Sent(e->seq, std::move(e->publication));
    }
    return sent;
  }

  tarvel::testing::LogCapture log;
  PublishBuffer buffer{3};
};

TEST_F(PublishBufferTest, KeepsInOrderAndDropsTheOldestWithOneWarnLinePerOutage) {
  keep({"a", "b", "c", "d", "e"});
  EXPECT_EQ(sendAll(), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(log.Count(kFullLine), 1u);

  // The next outage overflows again: one more line.
  keep({"f", "g", "h", "i"});
  EXPECT_EQ(sendAll(), (std::vector<std::string>{"g", "h", "i"}));
  EXPECT_EQ(log.Count(kFullLine), 2u);
}

TEST_F(PublishBufferTest, LoweringTheCapacityDropsTheOldestAtOnce) {
  keep({"a", "b", "c"});
  buffer.SetCapacity(0);  // counts as 1
  EXPECT_EQ(sendAll(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(log.Count(kFullLine), 1u);
}

TEST_F(PublishBufferTest, PublicationGivenUpInFlightGoesBeforeLaterOnes) {
  const auto first = buffer.NextSeq();
  const auto second = buffer.NextSeq();
  buffer.Sent(first, {"t", "first"});
  buffer.Sent(second, {"t", "second"});
  keep({"third"});  // refused by the client while the first two were in flight

  buffer.Acknowledged(first);
  buffer.Resend(second);
  buffer.Resend(first);  // already acknowledged: nothing to resend
  EXPECT_EQ(buffer.InFlightCount(), 0u);
  EXPECT_EQ(sendAll(), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(buffer.InFlightCount(), 2u);
  EXPECT_EQ(log.Count(kFullLine), 0u);
}

TEST_F(PublishBufferTest, PublicationWhoseConnectionKeepsDroppingIsGivenUp) {
  keep({"poison"});
  int sends = 0;
  while (auto e = buffer.TakeOldest()) {
    ++sends;
    buffer.Sent(e->seq, std::move(e->publication));
    buffer.ResendAll();
  }
  EXPECT_EQ(sends, PublishBuffer::kMaxSends);
  EXPECT_EQ(buffer.InFlightCount(), 0u);
  EXPECT_TRUE(log.Contains("<MqttAd> Publication dropped after 5 attempts, topic:t"));
}

}  // namespace
}  // namespace tesk
