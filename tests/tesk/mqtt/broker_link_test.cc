// The transport's background task with fake actions: retries at its pause until connected,
// drains after connections, and stops at once whatever it is waiting for.
#include "tesk/mqtt/broker_link.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tesk {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class BrokerLinkTest : public ::testing::Test {
 protected:
  std::atomic<int> attempts{0};
  std::atomic<int> succeedAt{3};    // the attempt that connects
  std::atomic<int> drains{0};
  std::atomic<int> drainsLeaving{0};  // how many drains leave publications behind
  std::unique_ptr<BrokerLink> link = std::make_unique<BrokerLink>(BrokerLink::Actions{
      .connect = [this] { return ++attempts >= succeedAt; },
      .drain =
          [this] {
            ++drains;
            return drainsLeaving-- > 0;
          },
      .paused = nullptr,
  });
};

TEST_F(BrokerLinkTest, RetriesAtItsPauseUntilAnAttemptConnects) {
  link->SetRetryPause(1ms);
  link->RetryConnecting();
  ASSERT_TRUE(eventually([&] { return attempts == 3; }));
  std::this_thread::sleep_for(20ms);  // room for a wrong fourth attempt
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(drains, 0) << "the connection's own callback asks for the drain";
}

TEST_F(BrokerLinkTest, ShorterPauseEndsAPauseAlreadyBegun) {
  link->RetryConnecting();  // first attempt at once, then an 81 s pause
  ASSERT_TRUE(eventually([&] { return attempts == 1; }));
  link->SetRetryPause(1ms);
  EXPECT_TRUE(eventually([&] { return attempts == 3; }));
}

TEST_F(BrokerLinkTest, DrainsAfterEachConnectionAndAgainWhilePublicationsAreLeft) {
  drainsLeaving = 2;
  link->Connected();
  EXPECT_TRUE(eventually([&] { return drains == 3; }));
  link->Connected();
  EXPECT_TRUE(eventually([&] { return drains == 4; }));
}

TEST_F(BrokerLinkTest, ConnectedStopsRetrying) {
  succeedAt = 1000;
  link->SetRetryPause(1ms);
  link->RetryConnecting();
  ASSERT_TRUE(eventually([&] { return attempts >= 2; }));
  link->Connected();
  ASSERT_TRUE(eventually([&] { return drains == 1; }));
  const int seen = attempts;
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(attempts, seen + 1);  // at most the attempt already running
}

TEST(BrokerLinkPausesTest, GrowAfterALostConnectionAndStayFixedAfterStartUpGaveUp) {
  using Pauses = std::vector<BrokerLink::Duration>;
  const struct {
    const char* name;
    bool lost;  // Reconnect, else RetryConnecting
    BrokerLink::Duration connectedFor;
    int connectsAt;
    Pauses want;
  } cases[] = {
      {"after a lost connection", true, 1h, 7, {1ms, 2ms, 4ms, 8ms, 8ms, 8ms}},
      // Closed right after it was accepted: the loss itself counts as the first failure.
      {"after a short-lived connection", true, 1ms, 3, {1ms, 2ms, 4ms}},
      {"after start-up gave up", false, 0ms, 3, {5ms, 5ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> attempts{0};
    std::mutex mu;
    Pauses pauses;
    auto link = std::make_unique<BrokerLink>(BrokerLink::Actions{
        .connect = [&] { return ++attempts >= c.connectsAt; },
        .drain = [] { return false; },
        .paused =
            [&](BrokerLink::Duration pause) {
              std::scoped_lock lock(mu);
              pauses.push_back(pause);
            },
    });
    link->SetRetryPause(5ms);
    link->SetReconnectPauses({.first = 1ms, .longest = 8ms, .shortConnection = 1s});
    if (c.lost) {
      link->Reconnect(c.connectedFor);
    } else {
      link->RetryConnecting();
    }
    ASSERT_TRUE(eventually([&] { return attempts == c.connectsAt; }));
    link.reset();
    EXPECT_EQ(pauses, c.want);
  }
}

// Two clients with one client id: each connection the broker accepts ends the other's. The
// pauses must go on growing across those short-lived connections, or both reconnect at once
// for ever.
TEST(BrokerLinkPausesTest, ShortLivedConnectionsKeepThePausesGrowingUntilOneLasts) {
  std::atomic<int> attempts{0};
  auto link = std::make_unique<BrokerLink>(BrokerLink::Actions{
      .connect = [&] { return ++attempts > 0; },
      .drain = [] { return false; },
      .paused = nullptr,
  });
  link->SetReconnectPauses({.first = 1h, .longest = 4h, .shortConnection = 5s});
  EXPECT_EQ(link->Reconnect(1ms), 1h);
  EXPECT_EQ(link->Reconnect(1ms), 2h);
  EXPECT_EQ(link->Reconnect(4s), 4h);
  EXPECT_EQ(link->Reconnect(4s), 4h) << "never beyond the longest pause";
  EXPECT_EQ(link->Reconnect(5s), 0ms) << "a connection that lasted: at once";
  ASSERT_TRUE(eventually([&] { return attempts == 1; }));
  EXPECT_EQ(link->Reconnect(1ms), 1h) << "and the pauses start afresh";
}

TEST_F(BrokerLinkTest, AConnectionLostWhileItsAttemptReturnsIsRetried) {
  // The attempt connects, but the broker ends that connection before the attempt has
  // returned: the loss must not be forgotten when the attempt reports success.
  std::atomic<int> made{0};
  BrokerLink* self = nullptr;
  auto racing = std::make_unique<BrokerLink>(BrokerLink::Actions{
      .connect =
          [&] {
            if (++made == 1) self->Reconnect(0ms);  // lost at once
            return true;
          },
      .drain = [] { return false; },
      .paused = nullptr,
  });
  self = racing.get();
  racing->SetReconnectPauses({.first = 1ms, .longest = 1ms, .shortConnection = 1s});
  racing->Reconnect(1h);
  EXPECT_TRUE(eventually([&] { return made == 2; }));
  racing.reset();
}

TEST_F(BrokerLinkTest, DestructionDoesNotWaitForAPendingPause) {
  succeedAt = 1000;
  link->RetryConnecting();  // 81 s to the second attempt
  ASSERT_TRUE(eventually([&] { return attempts == 1; }));
  auto gone = std::async(std::launch::async, [&] { link.reset(); });
  EXPECT_EQ(gone.wait_for(kDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace tesk
