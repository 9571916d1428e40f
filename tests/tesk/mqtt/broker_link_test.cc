// When the transport's next connection attempt is due: at a fixed pause after start-up gave
// up, at once and then at growing pauses after a lost connection, none once connected.
#include "tesk/mqtt/broker_link.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tesk {
namespace {

using namespace std::chrono_literals;
using Clock = BrokerLink::Clock;
using Pauses = std::vector<BrokerLink::Duration>;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(BrokerLinkTest, NoAttemptIsDueUntilAsked) {
  BrokerLink link;
  EXPECT_FALSE(link.NextAttempt().has_value());
}

TEST(BrokerLinkTest, PausesGrowAfterALostConnectionAndStayFixedAfterStartUpGaveUp) {
  const struct {
    const char* name;
    bool lost;  // Reconnect, else RetryConnecting
    BrokerLink::Duration connectedFor;
    BrokerLink::Duration firstAttemptAfter;
    int failures;
    Pauses want;
  } cases[] = {
      {"after a lost connection", true, 1h, 0ms, 6, {1ms, 2ms, 4ms, 8ms, 8ms, 8ms}},
      // Closed right after it was accepted: the loss itself counts as the first failure.
      {"after a short-lived connection", true, 1ms, 1ms, 2, {2ms, 4ms}},
      {"after start-up gave up", false, 0ms, 0ms, 2, {5ms, 5ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerLink link;
    link.SetRetryPause(5ms);
    link.SetReconnectPauses({.first = 1ms, .longest = 8ms, .shortConnection = 1s});
    if (c.lost) {
      EXPECT_EQ(link.Reconnect(c.connectedFor, t0), c.firstAttemptAfter);
    } else {
      link.RetryConnecting(t0);
    }
    EXPECT_EQ(link.NextAttempt(), t0 + c.firstAttemptAfter);
    Pauses pauses;
    Clock::time_point now = *link.NextAttempt();
    for (int i = 0; i < c.failures; ++i) {
      pauses.push_back(link.AttemptFailed(now));
      ASSERT_EQ(link.NextAttempt(), now + pauses.back());
      now = *link.NextAttempt();
    }
    EXPECT_EQ(pauses, c.want);
    link.Connected();
    EXPECT_FALSE(link.NextAttempt().has_value()) << "connected: no more attempts";
  }
}

// Two clients with one client id: each connection the broker accepts ends the other's. The
// pauses must go on growing across those short-lived connections, or both reconnect at once
// for ever.
TEST(BrokerLinkTest, ShortLivedConnectionsKeepThePausesGrowingUntilOneLasts) {
  BrokerLink link;
  link.SetReconnectPauses({.first = 1h, .longest = 4h, .shortConnection = 5s});
  EXPECT_EQ(link.Reconnect(1ms, t0), 1h);
  EXPECT_EQ(link.Reconnect(1ms, t0), 2h);
  EXPECT_EQ(link.Reconnect(4s, t0), 4h);
  EXPECT_EQ(link.Reconnect(4s, t0), 4h) << "never beyond the longest pause";
  EXPECT_EQ(link.Reconnect(5s, t0), 0ms) << "a connection that lasted: at once";
  EXPECT_EQ(link.NextAttempt(), t0);
  EXPECT_EQ(link.Reconnect(1ms, t0), 1h) << "and the pauses start afresh";
}

TEST(BrokerLinkTest, ANewRetryPauseMovesAPauseAlreadyBegun) {
  BrokerLink link;
  link.RetryConnecting(t0);
  EXPECT_EQ(link.AttemptFailed(t0), BrokerLink::kRetryPause);
  link.SetRetryPause(10ms);
  EXPECT_EQ(link.NextAttempt(), t0 + 10ms) << "from the last attempt, not from now";
}

TEST(BrokerLinkTest, AStartUpRetryAfterALossUsesTheFixedPause) {
  BrokerLink link;
  link.SetRetryPause(5ms);
  link.SetReconnectPauses({.first = 1ms, .longest = 8ms, .shortConnection = 1s});
  (void)link.Reconnect(1h, t0);
  EXPECT_EQ(link.AttemptFailed(t0), 1ms);
  link.RetryConnecting(t0);
  EXPECT_EQ(link.AttemptFailed(t0), 5ms);
}

}  // namespace
}  // namespace tesk
