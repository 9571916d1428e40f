/*
 * Keeps the due time of the next connection attempt as plain state; callers pass in the current
 * time. RetryConnecting or Reconnect opens a round and picks fixed or growing pauses,
 * AttemptFailed moves the due time on, and Connected ends the round.
 */
#include "tesk/mqtt/broker_link.h"

#include <algorithm>

namespace tesk {

void BrokerLink::RetryConnecting(Clock::time_point now) {
  retrying = true;
  growing = false;
  // Start-up's last pause is already over.
  nextAttempt = now;
}

BrokerLink::Duration BrokerLink::Reconnect(Duration connectedFor, Clock::time_point now) {
  retrying = true;
  const bool shortLived = connectedFor < reconnectPauses.shortConnection;
  // Connected leaves backoff alone, so with the defaults repeated short connections wait 1 s, 2 s,
  // 4 s; one that lasted 5 s starts again from 1 s.
  if (!growing || !shortLived) backoff = reconnectPauses.first;
  growing = true;
  // Accepted and closed at once (another client with our id, say): a failed attempt.
  const Duration pause = shortLived ? nextPause() : Duration{0};
  nextAttempt = now + pause;
  return pause;
}

BrokerLink::Duration BrokerLink::AttemptFailed(Clock::time_point now) {
  lastAttempt = now;
  const Duration pause = nextPause();
  nextAttempt = now + pause;
  return pause;
}

void BrokerLink::Connected() { retrying = false; }

std::optional<BrokerLink::Clock::time_point> BrokerLink::NextAttempt() const {
  if (!retrying) return std::nullopt;
  return nextAttempt;
}

void BrokerLink::SetRetryPause(Duration pause) {
  retryPause = pause;
  if (retrying && !growing && lastAttempt) nextAttempt = *lastAttempt + pause;
}

void BrokerLink::SetReconnectPauses(ReconnectPauses pauses) {
  reconnectPauses = pauses;
  backoff = std::min(backoff, pauses.longest);
}

BrokerLink::Duration BrokerLink::nextPause() {
  if (!growing) return retryPause;
  const Duration pause = std::min(backoff, reconnectPauses.longest);
  // With the defaults, 32 s is followed by 60 s, not 64 s.
  backoff = std::min(backoff * 2, reconnectPauses.longest);
  return pause;
}

}  // namespace tesk
