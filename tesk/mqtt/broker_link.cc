#include "tesk/mqtt/broker_link.h"

#include <algorithm>
#include <utility>

#include "common/thread_name.h"

namespace tesk {

BrokerLink::BrokerLink(Actions actions)
    : actions(std::move(actions)), thread([this] {
        tarvel::NameThisThread("broker-link");
        run();
      }) {}

BrokerLink::~BrokerLink() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void BrokerLink::RetryConnecting() {
  {
    std::scoped_lock lock(mu);
    retrying = true;
    growing = false;
    // Start-up's last pause is already over.
    nextAttempt = Clock::now();
  }
  wake.notify_all();
}

BrokerLink::Duration BrokerLink::Reconnect(Duration connectedFor) {
  Duration pause{0};
  {
    std::scoped_lock lock(mu);
    retrying = true;
    ++losses;
    const bool shortLived = connectedFor < reconnectPauses.shortConnection;
    if (!growing || !shortLived) backoff = reconnectPauses.first;
    growing = true;
    // Accepted and closed at once (another client with our id, say): a failed attempt.
    if (shortLived) pause = nextPause();
    nextAttempt = Clock::now() + pause;
  }
  wake.notify_all();
  if (pause > Duration{0} && actions.paused) actions.paused(pause);
  return pause;
}

void BrokerLink::SetReconnectPauses(ReconnectPauses pauses) {
  std::scoped_lock lock(mu);
  reconnectPauses = pauses;
  backoff = std::min(backoff, pauses.longest);
}

BrokerLink::Duration BrokerLink::nextPause() {
  if (!growing) return retryPause;
  const Duration pause = std::min(backoff, reconnectPauses.longest);
  backoff = std::min(backoff * 2, reconnectPauses.longest);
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
    if (!growing && lastAttempt) nextAttempt = *lastAttempt + pause;
  }
  wake.notify_all();
}

void BrokerLink::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto now = Clock::now();
    if (drainWanted || (drainAgain && now >= *drainAgain)) {
      drainWanted = false;
      drainAgain.reset();
      lock.unlock();
      const bool leftBehind = actions.drain();
      lock.lock();
      if (leftBehind) drainAgain = Clock::now() + kDrainRetryPause;
      continue;
    }
    if (retrying && now >= nextAttempt) {
      const uint64_t lossesBefore = losses;
      lock.unlock();
      const bool up = actions.connect();
      lock.lock();
      lastAttempt = Clock::now();
      // A connection this attempt made and lost again at once: Reconnect, called meanwhile,
      // has chosen the next attempt.
      if (losses != lossesBefore) continue;
      // Connected() may have come from the client's callback meanwhile; either ends retrying.
      if (up) retrying = false;
      if (!up) {
        const Duration pause = nextPause();
        nextAttempt = *lastAttempt + pause;
        if (actions.paused) actions.paused(pause);
      }
      continue;
    }
    std::optional<Clock::time_point> wakeAt = drainAgain;
    if (retrying) wakeAt = wakeAt ? std::min(*wakeAt, nextAttempt) : nextAttempt;
    if (wakeAt) {
      wake.wait_until(lock, *wakeAt);
    } else {
      wake.wait(lock);
    }
  }
}

}  // namespace tesk
