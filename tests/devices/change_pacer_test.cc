/*
 * Checks when the pacer lets the next change go, with times passed in by the test, so nothing
 * sleeps. NextSlot only gives the earliest time; the caller reports what happened through Sent,
 * Refused or Accepted, and these shape the later answers.
 */
#include "src/devices/change_pacer.h"

#include <gtest/gtest.h>

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;
using Clock = ChangePacer::Clock;

// Ten changes 10 ms apart fill the window, so the eleventh has to wait until the first is one
// second old.
TEST(ChangePacerTest, UpToThePaceGoAtOnceAndTheNextWhenTheFirstIsASecondOld) {
  ChangePacer pacer(10, PacerTimings{.window = 1s});
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10; ++i) {
    const auto at = t0 + i * 10ms;
    EXPECT_EQ(pacer.NextSlot(at), at) << "change " << i;
    pacer.Sent(at);
  }
  EXPECT_EQ(pacer.NextSlot(t0 + 100ms), t0 + 1s) << "the eleventh waits for the first";
  pacer.Sent(t0 + 1s);
  // The change at t0 has left the window, so the oldest is now the one sent at t0 + 10ms, which
  // sets the next slot.
  EXPECT_EQ(pacer.NextSlot(t0 + 1s), t0 + 1s + 10ms) << "the window slides";
  EXPECT_EQ(pacer.NextSlot(t0 + 5s), t0 + 5s) << "a quiet bridge takes a change at once";
}

// A pace of 0 means no limit, so even a thousand changes at one instant leave the next slot at
// that instant.
TEST(ChangePacerTest, UnpacedSendsAsChangesCome) {
  ChangePacer pacer(0);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) pacer.Sent(t0);
  EXPECT_EQ(pacer.NextSlot(t0), t0);
}

// The pause doubles with each refusal in a row, 250, 500, 1000 and then 2000 ms, where it stays.
// The pace is halved in whole numbers, 10, 5, 2, 1, and does not fall below 1.
TEST(ChangePacerTest, RefusalsPauseEveryChangeAndHalveThePace) {
  const struct {
    const char* name;
    int refusals;
    std::optional<std::chrono::milliseconds> retryAfter;
    std::chrono::milliseconds pause;
    int pace;
  } cases[] = {
      {"first refusal", 1, std::nullopt, 250ms, 5},
      {"second in a row", 2, std::nullopt, 500ms, 2},
      {"doubling stops at 2 s", 6, std::nullopt, 2000ms, 1},
      {"Retry-After is taken", 1, 1000ms, 1000ms, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangePacer pacer(10);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < c.refusals; ++i) pacer.Refused(t0, c.retryAfter);
    EXPECT_EQ(pacer.NextSlot(t0), t0 + c.pause);
    EXPECT_EQ(pacer.CurrentPace(), c.pace);
  }
  ChangePacer pacer(10);
  pacer.Refused(Clock::now(), std::nullopt);
  pacer.Accepted();
  EXPECT_EQ(pacer.CurrentPace(), 6) << "each accepted change wins one back";
  // Four of these bring the pace from 6 back to 10; the other six must change nothing.
  for (int i = 0; i < 10; ++i) pacer.Accepted();
  EXPECT_EQ(pacer.CurrentPace(), 10) << "never above the setting";
}

}  // namespace
}  // namespace tarvel::router
