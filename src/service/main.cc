// tarvel: connects one Hue bridge to the hub's MQTT bus. Runs until SIGTERM or SIGINT.
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "src/service/environment.h"
#include "src/service/options.h"
#include "src/service/service.h"
#include "src/service/version.h"
#include "src/logging/log.h"

namespace {

// How long the tasks may take to end after a stop signal. Each ends at once unless it is
// inside a bridge request, which its time-out bounds.
constexpr std::chrono::milliseconds kShutdownGrace = std::chrono::seconds(5);

// Tells the signal task that the main task has ended every task.
class ShutdownWatch {
 public:
  void Done() {
    {
      std::scoped_lock lock(mu);
      done = true;
    }
    changed.notify_all();
  }
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [this] { return done; });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;  // guarded by mu
};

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

  // SIGTERM and SIGINT are taken by one task of their own: every thread started from here on
  // inherits the blocked mask, so no other thread is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tarvel::utils::InitEarlyLog();
  tarvel::service::ServiceSettings settings;
  settings.workDir = commandLine->workDir;
  tarvel::service::ApplyEnvironment(settings, [](const char* name) { return std::getenv(name); });
  tarvel::service::Service service(std::move(settings));

  // The signal task asks the service to stop; the main task then ends every task and the
  // process returns 0. Should a task not end in time, the signal task ends the process with
  // status 1 and says so, rather than hang until the system kills it.
  ShutdownWatch watch;
  std::thread signals([&service, &watch, stopSignals] {
    tarvel::NameThisThread("signals");
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0) return;
    {
      // Start-up may be replacing the default logger right now.
      std::scoped_lock lock(tarvel::utils::LoggerSwapMutex());
      spdlog::info("Signal {} received, stopping tarvel", signal);
    }
    service.Stop();
    if (watch.WaitDone(kShutdownGrace)) return;
    {
      std::scoped_lock lock(tarvel::utils::LoggerSwapMutex());
      spdlog::error("Tasks did not end within {} s of the stop signal; exiting without them",
                    std::chrono::duration_cast<std::chrono::seconds>(kShutdownGrace).count());
      spdlog::default_logger()->flush();
    }
    std::fflush(stdout);
    std::_Exit(1);
  });
  if (auto started = service.StartUp(); !started) {
    signals.detach();  // blocked in sigwait; the process ends around it
    std::cout << started.error().text << std::endl;
    std::cerr << tarvel::utils::StandardErrorPriorityPrefix(spdlog::level::err)
              << "Can't load config file." << std::endl;
    return 2;
  }
  // Start-up parsed the configuration and manifest and set up TLS; give what it freed back.
  malloc_trim(0);
  service.RunMainLoop();  // returns once the signal task asked the service to stop
  service.Shutdown();
  watch.Done();
  signals.join();
  std::fflush(stdout);
  return 0;
}
