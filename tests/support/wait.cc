/*
 * Polls a condition every 2 ms against the steady clock, which changes to the system time do not
 * move.
 */
#include "tests/support/wait.h"

#include <thread>

namespace tarvel::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // One more check, so a condition met since the last one still counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarvel::testing
