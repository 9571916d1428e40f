#include "tesk/mqtt/message_ch.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tesk {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire in a passing test; bounds a failing one.
constexpr auto kLong = 10s;
constexpr auto kShort = 20ms;

Message envelope(const std::string& topic) {
  return Message{topic, std::make_shared<const Address>(), std::make_shared<const TeskMessage>()};
}

struct CapacityCase {
  const char* name;
  size_t capacity;
};

class MessageChCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(MessageChCapacityTest, AcceptsCapacityPutsWithoutReaderThenTimesOut) {
  MessageCh ch(GetParam().capacity);
  for (size_t i = 0; i < GetParam().capacity; ++i) {
    EXPECT_TRUE(ch.PutFor(envelope("t" + std::to_string(i)), kShort)) << "put " << i;
  }
  EXPECT_FALSE(ch.PutFor(envelope("overflow"), kShort));

  // What was accepted comes out in order; the refused envelope is not there.
  for (size_t i = 0; i < GetParam().capacity; ++i) {
    auto got = ch.TakeFor(kShort);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Topic, "t" + std::to_string(i));
  }
  EXPECT_FALSE(ch.TakeFor(kShort).has_value());
}

TEST_P(MessageChCapacityTest, TryPutTakesOnlyWhatFitsWithoutWaiting) {
  MessageCh ch(GetParam().capacity);
  for (size_t i = 0; i < GetParam().capacity; ++i) {
    EXPECT_TRUE(ch.HasRoom()) << "put " << i;
    EXPECT_TRUE(ch.TryPut(envelope("t" + std::to_string(i)))) << "put " << i;
  }
  // Full, or a hand-over, which never completes without waiting for its reader.
  EXPECT_FALSE(ch.HasRoom());
  EXPECT_FALSE(ch.TryPut(envelope("overflow")));
  for (size_t i = 0; i < GetParam().capacity; ++i) {
    auto got = ch.TakeFor(kShort);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Topic, "t" + std::to_string(i));
  }
  ch.Close();
  EXPECT_FALSE(ch.HasRoom());
  EXPECT_FALSE(ch.TryPut(envelope("closed")));
}

INSTANTIATE_TEST_SUITE_P(Capacities, MessageChCapacityTest,
                         ::testing::Values(CapacityCase{"HandOver", 0}, CapacityCase{"One", 1},
                                           CapacityCase{"Router", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageChTest, HandOverPutCompletesWhenReaderTakes) {
  MessageCh ch(0);
  auto reader = std::async(std::launch::async, [&] { return ch.TakeFor(kLong); });
  EXPECT_TRUE(ch.PutFor(envelope("a"), kLong));
  auto got = reader.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Topic, "a");
}

TEST(MessageChTest, HandOverNotTakenInTimeIsWithdrawnAndNextIsTaken) {
  MessageCh ch(0);
  EXPECT_FALSE(ch.PutFor(envelope("lost"), kShort));

  auto reader = std::async(std::launch::async, [&] { return ch.Take(); });
  EXPECT_TRUE(ch.PutFor(envelope("next"), kLong));
  EXPECT_EQ(reader.get().Topic, "next");
}

TEST(MessageChTest, HandOverSerializesConcurrentWriters) {
  MessageCh ch(0);
  auto first = std::async(std::launch::async, [&] { return ch.PutFor(envelope("x"), kLong); });
  auto second = std::async(std::launch::async, [&] { return ch.PutFor(envelope("x"), kLong); });
  ASSERT_TRUE(ch.TakeFor(kLong).has_value());
  ASSERT_TRUE(ch.TakeFor(kLong).has_value());
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(ch.TakeFor(kShort).has_value());
}

// A writer waiting for room gets in when a reader that takes slowly frees a place, not only
// once the queue is half empty or the writer's time-out ends.
TEST(MessageChTest, WriterWaitingForRoomGetsInAtEachSlowTake) {
  MessageCh ch(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.TryPut(envelope("queued")));
  for (int round = 0; round < 2; ++round) {
    auto writer = std::async(std::launch::async, [&] { return ch.PutFor(envelope("late"), kLong); });
    std::this_thread::sleep_for(5ms);  // slower than the writer wake spacing
    ASSERT_TRUE(ch.TakeFor(kShort).has_value());
    ASSERT_EQ(writer.wait_for(kLong / 2), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(writer.get());
  }
}

TEST(MessageChTest, CloseWakesReaderAndWriterAndRefusesLaterPuts) {
  MessageCh handOver(0);
  auto reader = std::async(std::launch::async, [&] { return handOver.TakeFor(kLong); });
  MessageCh full(1);
  ASSERT_TRUE(full.PutFor(envelope("kept"), kShort));
  auto writer = std::async(std::launch::async, [&] { return full.PutFor(envelope("w"), kLong); });

  handOver.Close();
  full.Close();
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_FALSE(writer.get());
  EXPECT_FALSE(handOver.PutFor(envelope("late"), kShort));
  // Envelopes accepted before Close can still be taken.
  auto kept = full.TakeFor(kShort);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Topic, "kept");
  EXPECT_FALSE(full.TakeFor(kShort).has_value());
}

}  // namespace
}  // namespace tesk
