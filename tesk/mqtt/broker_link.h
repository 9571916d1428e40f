// BrokerLink: the transport's background task. After start-up gave up on the broker it goes
// on connecting at a fixed pause; after a lost connection it reconnects at once and then at
// growing pauses; after every connection it has the kept publications sent. A connection
// that ends soon after the broker accepted it counts as a failed attempt: two clients with
// one client id, each closing the other's connection, then reconnect at the growing pauses
// instead of at once.
// Public operations: any thread (the transport's Start and setters, the MQTT client's
// network thread). The actions run on the link's own thread ("broker-link"), never two at
// once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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
  // How soon a drain that left publications behind on a live connection runs again.
  static constexpr Duration kDrainRetryPause = std::chrono::milliseconds(100);

  struct Actions {
    // One connection attempt; true once connected. The destructor waits for a running
    // attempt, so it must end soon once the owner is going away.
    std::function<bool()> connect;
    // Sends the kept publications; true when some are left although the connection is up.
    std::function<bool()> drain;
    // Told each pause chosen after a failed attempt (may be empty).
    std::function<void(Duration)> paused;
  };

  explicit BrokerLink(Actions actions);
  // Stops the thread; a pending retry pause ends at once.
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // Start-up gave up: connect now and then after every pause until an attempt succeeds.
  void RetryConnecting();
  // A connection that lasted `connectedFor` was lost: connect now (after a short one: after
  // the next growing pause), then at growing pauses until an attempt succeeds. The pause
  // chosen, if any, is returned; zero for at once.
  Duration Reconnect(Duration connectedFor);
  // A connection is up (whoever made it): stop retrying and drain.
  void Connected();
  // Publications wait again: drain (a drain without a connection leaves them waiting).
  void Drain();
  // The pause between background attempts after start-up gave up (kRetryPause unless set).
  // A pause already begun ends `pause` after the last attempt.
  void SetRetryPause(Duration pause);
  // The growing pauses after a lost connection (ReconnectPauses{} unless set); for the next
  // Reconnect.
  void SetReconnectPauses(ReconnectPauses pauses);

 private:
  void run();
  // The pause after the attempt that just failed: the next growing pause, or the fixed one.
  // mu held.
  Duration nextPause();

  const Actions actions;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;                        // guarded by mu
  bool retrying = false;                        // guarded by mu
  bool drainWanted = false;                     // guarded by mu
  Duration retryPause = kRetryPause;            // guarded by mu
  ReconnectPauses reconnectPauses;              // guarded by mu
  uint64_t losses = 0;   // guarded by mu: Reconnect calls so far
  bool growing = false;  // guarded by mu: growing pauses (after a loss), else the fixed one
  Duration backoff{0};   // guarded by mu: the next growing pause
  Clock::time_point nextAttempt{};              // guarded by mu
  std::optional<Clock::time_point> lastAttempt;  // guarded by mu: when the last one ended
  std::optional<Clock::time_point> drainAgain;  // guarded by mu

  std::thread thread;  // last: starts once the fields above exist
};

}  // namespace tesk
