/*
 * Paces changes with a sliding window of recent send times, narrowed after refusals. NextSlot only
 * computes a time, so the caller has to report back through Sent, Refused and Accepted.
 */
#include "src/devices/change_pacer.h"

#include <algorithm>

namespace tarvel::router {
ChangePacer::ChangePacer(int perSecond, PacerTimings timings)
    : limit(std::max(perSecond, 0)), timings(timings), current(limit) {}

ChangePacer::Clock::time_point ChangePacer::NextSlot(Clock::time_point now) const {
  Clock::time_point slot = std::max(now, pausedUntil);
  // With limit 0 nothing is counted, but a pause after a refusal still holds.
  if (limit == 0 || static_cast<int>(sentLastSecond.size()) < current) return slot;
  // The change `current` places back must be a window old.
  const Clock::time_point freed = sentLastSecond[sentLastSecond.size() - current] + timings.window;
  return std::max(slot, freed);
}

void ChangePacer::Sent(Clock::time_point at) {
  if (limit == 0) return;
  sentLastSecond.push_back(at);
  while (!sentLastSecond.empty() && (sentLastSecond.front() + timings.window <= at ||
                                     static_cast<int>(sentLastSecond.size()) > limit)) {
    sentLastSecond.pop_front();
  }
}

void ChangePacer::Refused(Clock::time_point at,
                          std::optional<std::chrono::milliseconds> retryAfter) {
  ++refusalsInRow;
  std::chrono::milliseconds pause = timings.refusedFirst;
  for (int i = 1; i < refusalsInRow && pause < timings.refusedMax; ++i) pause *= 2;
  pause = std::min(pause, timings.refusedMax);
  // Replaces the doubled pause, even above refusedMax.
  if (retryAfter) pause = *retryAfter;
  pausedUntil = std::max(pausedUntil, at + pause);
  // Refusals take 10 to 5, 2, then 1; at 0, NextSlot would index past the last send time.
  if (limit > 0) current = std::max(1, current / 2);
}

void ChangePacer::Accepted() {
  refusalsInRow = 0;
  // Climbs back one per accepted change; a pause already set still runs out.
  if (current < limit) ++current;
}

}  // namespace tarvel::router
