/*
 * Runs a single thread that alternates between sending kept publications, trying to connect and
 * sleeping until the next of these is due. The public operations only change fields under `mu` and
 * wake that thread, so they do not wait for a connection attempt or a drain. Each pass of the loop
 * handles one piece of work and then looks at the state afresh, with draining ahead of connecting.
 */
#include "tesk/broker_link.h"

#include <algorithm>
#include <utility>

namespace tesk {

BrokerLink::BrokerLink(Actions actions)
    : actions(std::move(actions)), thread([this] { run(); }) {}

BrokerLink::~BrokerLink() {
  {
    std::scoped_lock lock(mu);
    // Set under mu, so the thread cannot check the flag and then miss the wake-up just before it
    // starts to wait.
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void BrokerLink::RetryConnecting() { beginRetrying(/*growing=*/false); }

void BrokerLink::Reconnect() { beginRetrying(/*growing=*/true); }

void BrokerLink::beginRetrying(bool growing) {
  {
    std::scoped_lock lock(mu);
    retrying = true;
    backoff = growing ? firstReconnectPause : Duration{0};
    // After a loss at once; after start-up, whose last pause is already over, too.
    nextAttempt = Clock::now();
  }
  wake.notify_all();
}

void BrokerLink::SetFirstReconnectPause(Duration pause) {
  std::scoped_lock lock(mu);
  firstReconnectPause = pause;
}

BrokerLink::Duration BrokerLink::nextPause() {
  if (backoff == Duration{0}) return retryPause;
  // With the default pauses this gives 1, 2, 4, 8, 16, 32 and 64 seconds, then 81 from there on,
  // as doubling 64 is capped.
  const Duration pause = std::min(backoff, retryPause);
  backoff = std::min(backoff * 2, retryPause);
  return pause;
}

void BrokerLink::Connected() {
  {
    std::scoped_lock lock(mu);
    retrying = false;
    drainWanted = true;
  }
  wake.notify_all();
}

void BrokerLink::Drain() {
  {
    std::scoped_lock lock(mu);
    drainWanted = true;
  }
  wake.notify_all();
}

void BrokerLink::SetRetryPause(Duration pause) {
  {
    std::scoped_lock lock(mu);
    retryPause = pause;
    if (backoff != Duration{0}) {
      // Growing pauses stay within the new pause.
      backoff = std::min(backoff, pause);
      if (lastAttempt) nextAttempt = std::min(nextAttempt, *lastAttempt + pause);
    } else if (lastAttempt) {
      // With the last attempt ended at second 10, changing the pause from 81 to 5 seconds moves
      // the next one from 91 to 15.
      nextAttempt = *lastAttempt + pause;
    }
  }
  wake.notify_all();
}

void BrokerLink::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto now = Clock::now();
    if (drainWanted || (drainAgain && now >= *drainAgain)) {
      // Cleared before unlocking, so a request that arrives while the drain runs leads to another
      // pass. The lock is released because the action may take long and may call back into this
      // object.
      drainWanted = false;
      drainAgain.reset();
      lock.unlock();
      const bool leftBehind = actions.drain();
      lock.lock();
      if (leftBehind) drainAgain = Clock::now() + kDrainRetryPause;
      continue;
    }
    if (retrying && now >= nextAttempt) {
      lock.unlock();
      const bool up = actions.connect();
      lock.lock();
      // Connected() may have come from the client's callback meanwhile; either ends retrying.
      if (up) retrying = false;
      lastAttempt = Clock::now();
      if (!up) {
        const Duration pause = nextPause();
        nextAttempt = *lastAttempt + pause;
        // Called with mu held, unlike the other two actions, so it must not call the link's public
        // operations: they lock the same mutex and would deadlock.
        if (actions.paused) actions.paused(pause);
      }
      continue;
    }
    std::optional<Clock::time_point> wakeAt = drainAgain;
    if (retrying) wakeAt = wakeAt ? std::min(*wakeAt, nextAttempt) : nextAttempt;
    // Neither wait needs a condition of its own, since the loop checks everything again after a
    // wake-up, even a spurious one.
    if (wakeAt) {
      wake.wait_until(lock, *wakeAt);
    } else {
      wake.wait(lock);
    }
  }
}

}  // namespace tesk
