// tarvel: connects one Hue bridge to the hub's MQTT bus. Runs until SIGTERM or SIGINT.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "src/service/environment.h"
#include "src/service/options.h"
#include "src/service/service.h"
#include "src/service/stop_signals.h"
#include "src/service/version.h"
#include "src/logging/log.h"

namespace {

// How long the tasks may take to end after a stop signal. Each ends at once unless it is
// inside a bridge request, which its time-out bounds.
constexpr std::chrono::milliseconds kShutdownGrace = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
  // A handful of threads that mostly sleep: one malloc arena serves them all. An arena per
  // thread keeps each thread's freed memory resident apart (about 0.35 MB more at rest).
  mallopt(M_ARENA_MAX, 1);
  // A peer closing its socket must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto commandLine = tarvel::service::ParseCommandLine(args);
  if (!commandLine) {
    const std::string& reason = commandLine.error().text;
    if (!reason.empty()) std::cerr << "tarvel: " << reason << "\n";
    std::cerr << tarvel::service::Usage();
    return 2;
  }
  if (commandLine->versionWanted) {
    std::cout << "tarvel " << tarvel::service::Version() << std::endl;
    return 0;
  }
  if (commandLine->workDirGiven) std::cout << "Work dir  " << commandLine->workDir << std::endl;

  // SIGTERM and SIGINT wait, blocked in every thread, until the main task takes them: in
  // start-up's broker pauses and between the main loop's waits. The first one stops the
  // service, which then returns 0; should its tasks not end in time, the watchdog ends the
  // process with status 1 and says so, rather than hang until the system kills it.
  tarvel::service::StopSignals stopSignals;
  tarvel::utils::InitEarlyLog();
  tarvel::service::ServiceSettings settings;
  settings.workDir = commandLine->workDir;
  tarvel::service::ApplyEnvironment(settings, [](const char* name) { return std::getenv(name); });
  std::optional<int> stopSignal;
  settings.waitForStopSignal = [&stopSignals, &stopSignal](std::chrono::milliseconds wait) {
    if (stopSignal) return true;
    stopSignal = stopSignals.TakeWithin(wait);
    if (!stopSignal) return false;
    spdlog::info("Signal {} received, stopping tarvel", *stopSignal);
    const auto graceOver = std::chrono::system_clock::now() + kShutdownGrace;
    tarvel::service::ArmShutdownWatchdog(
        kShutdownGrace,
        tarvel::utils::PrepareLine(
            spdlog::level::err,
            "Tasks did not end within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kShutdownGrace).count()) +
                " s of the stop signal; exiting without them",
            graceOver));
    return true;
  };
  tarvel::service::Service service(std::move(settings));

  if (auto started = service.StartUp(); !started) {
    std::cout << started.error().text << std::endl;
    std::cerr << tarvel::utils::StandardErrorPriorityPrefix(spdlog::level::err)
              << "Can't load config file." << std::endl;
    return 2;
  }
  // Start-up parsed the configuration and manifest and set up TLS; give what it freed back.
  malloc_trim(0);
  service.RunMainLoop();  // returns once a stop signal came
  service.Shutdown();
  tarvel::service::DisarmShutdownWatchdog();
  std::fflush(stdout);
  return 0;
}
