// Waiting for a condition in tests: polls until it holds or the deadline passes, never a
// fixed sleep. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tarvel::testing {

// True as soon as `done` returns true; false when it still does not at the deadline.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace tarvel::testing
