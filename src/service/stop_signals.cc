#include "src/service/stop_signals.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace tarvel::service {
namespace {

// What the watchdog's handler writes; set before the timer starts, kept until the process
// ends (the handler may still be running when the main task disarms).
utils::PreparedLine& ArmedLine() {
  static utils::PreparedLine line;
  return line;
}
// Lock-free atomics, which a signal handler may read.
std::atomic<int> armedFd{-1};
std::atomic<const char*> armedBytes{nullptr};
std::atomic<size_t> armedSize{0};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free &&
              std::atomic<size_t>::is_always_lock_free);

// Only async-signal-safe calls: write(2) and _Exit.
extern "C" void OnGraceOver(int /*signal*/) {
  const int fd = armedFd.load();
  const char* bytes = armedBytes.load();
  size_t left = armedSize.load();
  while (left > 0 && fd >= 0) {
    const ssize_t written = ::write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  std::_Exit(1);
}

void SetTimer(std::chrono::milliseconds in) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(in.count() / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(in.count() % 1000 * 1000);
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);  // fails only on values out of range
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
}

std::optional<int> StopSignals::TakeWithin(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::max(std::chrono::ceil<std::chrono::nanoseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::nanoseconds(0));
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
    const int signal = ::sigtimedwait(&stopSet, nullptr, &timeout);
    if (signal > 0) return signal;
    // Another signal's handler ended the wait early: wait for the rest.
    if (errno == EINTR && left.count() > 0) continue;
    return std::nullopt;  // none came in time
  }
}

void ArmShutdownWatchdog(std::chrono::milliseconds grace, utils::PreparedLine lastLine) {
  SetTimer(std::chrono::milliseconds(0));
  ArmedLine() = std::move(lastLine);
  armedBytes = ArmedLine().Bytes().data();
  armedSize = ArmedLine().Bytes().size();
  armedFd = ArmedLine().Fd();
  struct sigaction action {};
  action.sa_handler = OnGraceOver;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  SetTimer(std::max(grace, std::chrono::milliseconds(1)));
}

void DisarmShutdownWatchdog() { SetTimer(std::chrono::milliseconds(0)); }

}  // namespace tarvel::service
