// BrokerLink: the transport's background task. After start-up gave up on the broker it goes
// on connecting at a fixed pause; after every connection it has the kept publications sent.
// Public operations: any thread (the transport's Start, the MQTT client's connection
// callback). The actions run on the link's own thread, never two at once.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // How soon a drain that left publications behind on a live connection runs again.
  static constexpr Duration kDrainRetryPause = std::chrono::milliseconds(100);

  struct Actions {
    // One connection attempt; true once connected. The destructor waits for a running
    // attempt, so it must end soon once the owner is going away.
    std::function<bool()> connect;
    // Sends the kept publications; true when some are left although the connection is up.
    std::function<bool()> drain;
  };

  explicit BrokerLink(Actions actions);
  // Stops the thread; a pending retry pause ends at once.
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // Start-up gave up: connect now and then after every pause until an attempt succeeds.
  void RetryConnecting();
  // A connection is up (whoever made it): stop retrying and drain.
  void Connected();
  // Publications wait again: drain (a drain without a connection leaves them waiting).
  void Drain();
  // The pause between background attempts (kRetryPause unless set). A pause already begun
  // ends `pause` after the last attempt.
  void SetRetryPause(Duration pause);

 private:
  void run();

  const Actions actions;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;                        // guarded by mu
  bool retrying = false;                        // guarded by mu
  bool drainWanted = false;                     // guarded by mu
  Duration retryPause = kRetryPause;            // guarded by mu
  Clock::time_point nextAttempt{};              // guarded by mu
  std::optional<Clock::time_point> lastAttempt;  // guarded by mu: when the last one ended
  std::optional<Clock::time_point> drainAgain;  // guarded by mu

  std::thread thread;  // last: starts once the fields above exist
};

}  // namespace tesk
