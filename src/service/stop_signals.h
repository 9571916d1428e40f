// How the process is told to stop, and what ends it should stopping take too long. The main
// task takes SIGTERM and SIGINT itself, when it looks for them (StopSignals); every task it
// starts inherits them blocked. The shutdown watchdog is armed by the main task and fires in
// a signal handler, which only writes its prepared line and ends the process.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

#include "src/logging/log.h"

namespace tarvel::service {

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT for the calling thread and every thread it starts from now on:
  // build it before any other thread exists. They stay blocked after it is gone, until the
  // process ends: a signal that came after the one taken changes nothing (the status stays 0).
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits at most `wait` (0: does not wait) for SIGTERM or SIGINT and takes it: its number,
  // nullopt when none came.
  std::optional<int> TakeWithin(std::chrono::milliseconds wait);

 private:
  sigset_t stopSet;
};

// In `grace`, writes `lastLine` and ends the process with status 1 (_Exit: no destructor
// runs), unless DisarmShutdownWatchdog came first. The main task; arming again replaces the
// earlier line and time.
void ArmShutdownWatchdog(std::chrono::milliseconds grace, utils::PreparedLine lastLine);
void DisarmShutdownWatchdog();

}  // namespace tarvel::service
