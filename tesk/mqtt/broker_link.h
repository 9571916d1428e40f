// BrokerLink: when the transport connects to the broker next. After start-up gave up on the
// broker an attempt is due at a fixed pause; after a lost connection one is due at once and
// then at growing pauses. A connection that ends soon after the broker accepted it counts as
// a failed attempt: two clients with one client id, each closing the other's connection,
// then reconnect at the growing pauses instead of at once.
// Not thread-safe, and no thread of its own: the transport's "mqtt" thread owns it and makes
// the attempts it asks for.
#pragma once

#include <chrono>
#include <optional>

namespace tesk {

class BrokerLink {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  static constexpr Duration kRetryPause = std::chrono::seconds(81);

  // After a lost connection: the pause after the first failed attempt, doubled after each
  // further one up to `longest`. A connection that ended within `shortConnection` of being
  // accepted is such a failed attempt, and the pauses go on growing from the last one; a
  // longer one starts them afresh.
  struct ReconnectPauses {
    Duration first = std::chrono::seconds(1);
    Duration longest = std::chrono::minutes(1);
    Duration shortConnection = std::chrono::seconds(5);
  };

  // Start-up gave up at `now`: an attempt is due now and then after every pause until one
  // connects.
  void RetryConnecting(Clock::time_point now);
  // A connection that lasted `connectedFor` was lost at `now`: an attempt is due at once
  // (after a short one: after the next growing pause), then at growing pauses until one
  // connects. Returns the pause chosen; zero for at once.
  Duration Reconnect(Duration connectedFor, Clock::time_point now);
  // The attempt that was due failed at `now`: returns the pause before the next one.
  Duration AttemptFailed(Clock::time_point now);
  // A connection is up (whoever made it), or the transport is closing: no attempt is due.
  void Connected();
  // When the next attempt is due; nothing while none is wanted.
  std::optional<Clock::time_point> NextAttempt() const;

  // The pause between attempts after start-up gave up (kRetryPause unless set). A pause
  // already begun ends `pause` after the last attempt.
  void SetRetryPause(Duration pause);
  // The growing pauses after a lost connection (ReconnectPauses{} unless set); for the next
  // loss.
  void SetReconnectPauses(ReconnectPauses pauses);
  const ReconnectPauses& Pauses() const { return reconnectPauses; }

 private:
  // The pause after an attempt that failed: the next growing pause, or the fixed one.
  Duration nextPause();

  bool retrying = false;
  Duration retryPause = kRetryPause;
  ReconnectPauses reconnectPauses;
  bool growing = false;  // growing pauses (after a loss), else the fixed one
  Duration backoff{0};   // the next growing pause
  Clock::time_point nextAttempt{};
  std::optional<Clock::time_point> lastAttempt;  // when the last one failed
};

}  // namespace tesk
