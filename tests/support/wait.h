// Waiting for a condition in tests: polls until it holds or the deadline passes, never a
// fixed sleep. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tarvel::testing {

// True as soon as `done` returns true; false when it still does not at the deadline.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Runs `call` (a Stop, a destructor) on a thread of its own and waits for it to return. A
// call still running at the deadline would never return: the process then prints `what`
// and aborts, since the objects the call uses cannot be destroyed under it.
void ReturnsWithin(const char* what, const std::function<void()>& call,
                   std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace tarvel::testing
