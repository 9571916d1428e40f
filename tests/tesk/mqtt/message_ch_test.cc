/*
 * Exercises a bounded message queue whose writer never blocks. PutNow answers at once: done,
 * waiting or refused; a waiting writer keeps its ticket and asks again with it after the wake
 * callback has run. With capacity 0 the queue is a hand-over, where an envelope stays on offer
 * until a reader takes it or the writer withdraws it. The tests follow one envelope through these
 * answers, then through withdrawal and closing.
 */
#include "tesk/mqtt/message_ch.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tesk {
namespace {

using namespace std::chrono_literals;
using Put = MessageCh::Put;

// Long enough never to expire in a passing test; bounds a failing one.
constexpr auto kLong = 10s;

// The tests tell envelopes apart by topic alone; address and payload are empty defaults.
Message envelope(const std::string& topic) {
  return Message{topic, std::make_shared<const Address>(), std::make_shared<const TeskMessage>()};
}

// A queue whose writer wake counts how often it ran.
struct CountedQueue {
  // The callback captures this, so the object must stay where it was built.
  explicit CountedQueue(size_t capacity) : ch(capacity) {
    ch.SetWriterWake([this] { ++wakes; });
  }
  MessageCh ch;
  // Atomic because the wake may run on the thread of a reader that takes.
  std::atomic<int> wakes{0};
};

struct CapacityCase {
  const char* name;
  size_t capacity;
};

class MessageChCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

// With capacity 5, t0 to t4 go in at once and "late" waits. Taking t0 wakes the writer, "late"
// goes in, and t1 to t4 and "late" follow. With capacity 0 nothing fits at once, and the first
// take gets "late" itself.
TEST_P(MessageChCapacityTest, TakesWhatFitsAtOnceAndTheRestOnceAReaderTook) {
  const size_t capacity = GetParam().capacity;
  CountedQueue q(capacity);
  for (size_t i = 0; i < capacity; ++i) {
    MessageCh::Ticket ticket;
    EXPECT_EQ(q.ch.PutNow(envelope("t" + std::to_string(i)), ticket), Put::kDone) << "put " << i;
  }
  EXPECT_EQ(q.wakes, 0) << "no writer waited";

  // Full, or a hand-over, whose envelope waits on offer for its reader.
  MessageCh::Ticket late;
  EXPECT_EQ(q.ch.PutNow(envelope("late"), late), Put::kWaiting);
  // Asking again with the same ticket must not add a second envelope: "late" comes out only once
  // below.
  EXPECT_EQ(q.ch.PutNow(envelope("late"), late), Put::kWaiting) << "asked again, still waiting";
  auto first = q.ch.TakeFor(0s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Topic, capacity == 0 ? "late" : "t0");
  EXPECT_EQ(q.wakes, 1) << "the waiting writer is woken by the take";
  // Full: there is room now; a hand-over: it was taken.
  EXPECT_EQ(q.ch.PutNow(envelope("late"), late), Put::kDone);

  // What was accepted comes out in order, once.
  for (size_t i = 1; i < capacity; ++i) {
    auto got = q.ch.TakeFor(0s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Topic, "t" + std::to_string(i));
  }
  if (capacity > 0) {
    auto last = q.ch.TakeFor(0s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Topic, "late");
  }
  EXPECT_FALSE(q.ch.TakeFor(0s).has_value());
  EXPECT_EQ(q.wakes, 1) << "takes while no writer waits wake nobody";

  q.ch.Close();
  MessageCh::Ticket closed;
  EXPECT_EQ(q.ch.PutNow(envelope("closed"), closed), Put::kRefused);
}

INSTANTIATE_TEST_SUITE_P(Capacities, MessageChCapacityTest,
                         ::testing::Values(CapacityCase{"HandOver", 0}, CapacityCase{"One", 1},
                                           CapacityCase{"Router", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageChTest, HandOverReachesAReaderWaitingOnAnotherThread) {
  CountedQueue q(0);
  auto reader = std::async(std::launch::async, [&] { return q.ch.TakeFor(kLong); });
  MessageCh::Ticket ticket;
  // Waiting is the answer whether or not the reader has arrived yet; done is reported only when
  // the writer asks again after the take.
  EXPECT_EQ(q.ch.PutNow(envelope("a"), ticket), Put::kWaiting);
  auto got = reader.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Topic, "a");
  EXPECT_EQ(q.wakes, 1);
  EXPECT_EQ(q.ch.PutNow(envelope("a"), ticket), Put::kDone);
  // Withdraw reports what became of the envelope, so a writer that gives up too late learns that
  // it was delivered.
  EXPECT_EQ(q.ch.Withdraw(ticket), Put::kDone) << "taken before the writer gave up";
}

TEST(MessageChTest, HandOverWithdrawnIsNotTakenAndTheNextOneIs) {
  MessageCh ch(0);
  MessageCh::Ticket lost;
  ASSERT_EQ(ch.PutNow(envelope("lost"), lost), Put::kWaiting);
  // Refused here means that no reader got the envelope and none will.
  EXPECT_EQ(ch.Withdraw(lost), Put::kRefused);
  EXPECT_FALSE(ch.TakeFor(0s).has_value());

  MessageCh::Ticket next;
  ASSERT_EQ(ch.PutNow(envelope("next"), next), Put::kWaiting);
  EXPECT_EQ(ch.Take().Topic, "next");
  EXPECT_EQ(ch.PutNow(envelope("next"), next), Put::kDone);
}

// Compares the two ways an envelope can be in the queue at closing. One accepted with kDone is
// still handed out afterwards; one that was only waiting or on offer is refused, and its writer is
// woken to find out.
TEST(MessageChTest, CloseWakesTheWriterRefusesPutsAndKeepsWhatWasBuffered) {
  CountedQueue handOver(0);
  CountedQueue full(1);
  MessageCh::Ticket kept;
  ASSERT_EQ(full.ch.PutNow(envelope("kept"), kept), Put::kDone);
  MessageCh::Ticket waiting;
  ASSERT_EQ(full.ch.PutNow(envelope("w"), waiting), Put::kWaiting);
  MessageCh::Ticket offered;
  ASSERT_EQ(handOver.ch.PutNow(envelope("offered"), offered), Put::kWaiting);

  handOver.ch.Close();
  full.ch.Close();
  EXPECT_EQ(handOver.wakes, 1);
  EXPECT_EQ(handOver.ch.PutNow(envelope("offered"), offered), Put::kRefused);
  EXPECT_FALSE(handOver.ch.TakeFor(0s).has_value()) << "a refused offer is withdrawn";

  EXPECT_EQ(full.wakes, 1) << "the waiting writer learns of the close";
  EXPECT_EQ(full.ch.PutNow(envelope("w"), waiting), Put::kRefused);
  auto buffered = full.ch.TakeFor(0s);
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->Topic, "kept");
  EXPECT_FALSE(full.ch.TakeFor(0s).has_value());
}

// The outcome is the same whichever thread runs first: a reader already waiting is woken, and one
// that arrives after the close finds an empty, closed queue and gets nothing.
TEST(MessageChTest, CloseWakesAReaderWaitingOnAnEmptyQueue) {
  MessageCh ch(5);
  auto reader = std::async(std::launch::async, [&] { return ch.TakeFor(kLong); });
  ch.Close();
  ASSERT_EQ(reader.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
}

}  // namespace
}  // namespace tesk
