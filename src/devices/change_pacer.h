// ChangePacer: how many changes may go to the bridge, and when. At most `perSecond` in any one
// second (a window that slides, so a scene of up to that many lights goes out at once and the
// next waits until the first is a second old). While the bridge refuses, every change waits
// out a pause (the bridge's Retry-After, else 250 ms doubling up to 2 s) and the pace halves,
// down to one a second; each accepted change wins one back. Pure: the caller passes the time.
// Used under the device states' lock by whichever thread holds it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace tarvel::router {

struct PacerTimings {
  // The pace counts changes within this window: a second, and a little more, since the
  // bridge counts when they arrive and answers do not all take the same time.
  std::chrono::milliseconds window{1025};
  std::chrono::milliseconds refusedFirst{250};
  std::chrono::milliseconds refusedMax{2000};
};

class ChangePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 changes a second: unpaced (refusals still pause).
  explicit ChangePacer(int perSecond, PacerTimings timings = {});

  // The first moment a change may leave: `now` or later.
  Clock::time_point NextSlot(Clock::time_point now) const;
  void Sent(Clock::time_point at);
  // The bridge refused a change as overloaded; `retryAfter` is what it asked for, if it did.
  void Refused(Clock::time_point at, std::optional<std::chrono::milliseconds> retryAfter);
  void Accepted();

  int CurrentPace() const { return current; }

 private:
  const int limit;
  const PacerTimings timings;
  int current;
  int refusalsInRow = 0;
  Clock::time_point pausedUntil{};
  std::deque<Clock::time_point> sentLastSecond;  // oldest first, at most `current` kept
};

}  // namespace tarvel::router
