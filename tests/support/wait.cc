/*
 * Bounds waits on the steady clock: one function polls a condition, the other runs a call on a
 * second thread and aborts the process if it overruns.
 */
#include "tests/support/wait.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tarvel::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // A last check after the deadline catches a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ReturnsWithin(const char* what, const std::function<void()>& call,
                   std::chrono::milliseconds deadline) {
  std::packaged_task<void()> task(call);
  // The future has to be taken before the task is moved into the thread.
  std::future<void> returned = task.get_future();
  std::thread caller(std::move(task));
  if (returned.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld ms; aborting\n", what,
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::abort();
  }
  caller.join();
  returned.get();  // passes on an exception from `call`
}

}  // namespace tarvel::testing
