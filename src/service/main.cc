// tarvel: connects one Hue bridge to the hub's MQTT bus. Runs until SIGTERM or SIGINT.
#include <malloc.h>
#include <pthread.h>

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

  std::thread([&service, stopSignals] {
    tarvel::NameThisThread("signals");
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0) return;
    {
      // Start-up may be replacing the default logger right now.
      std::scoped_lock lock(tarvel::utils::LoggerSwapMutex());
      spdlog::info("Signal {} received, stopping tarvel", signal);
    }
    service.PrepareExit();
    // Bridge requests in flight are not waited for; nothing they do is left half-written.
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  if (auto started = service.StartUp(); !started) {
    std::cout << started.error().text << std::endl;
    std::cerr << tarvel::utils::StandardErrorPriorityPrefix(spdlog::level::err)
              << "Can't load config file." << std::endl;
    return 2;
  }
  // Start-up parsed the configuration and manifest and set up TLS; give what it freed back.
  malloc_trim(0);
  service.RunMainLoop();
  // Only the signal task stops the loop, and it ends the process itself.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
