// Service: builds the long-lived objects in dependency order (StartUp) and runs the main loop
// that connects the configured bridge each time the application state becomes "RUNNING".
// StartUp and RunMainLoop: the process's main task. Stop and the accessors: any task (tests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/model/configs.h"
#include "src/model/lifecycle.h"
#include "src/router/from_tesk.h"
#include "src/router/state_monitor.h"
#include "tesk/discovery/responder.h"
#include "tesk/error.h"
#include "tesk/mqtt_transport.h"

namespace tarvel::service {

// How long the main loop waits; the real values are the defaults.
struct ServiceTimings {
  int discoveryAttempts = 11;
  // After failed attempt k (k up to attempts - 1) the loop pauses k x unit: 5 s ... 50 s.
  std::chrono::milliseconds discoveryPauseUnit = std::chrono::seconds(5);
  // Nothing: wait for a state without limit, as the binary does. A slice lets Stop end the
  // loop (tests).
  std::optional<std::chrono::milliseconds> stateWaitSlice;
};

struct ServiceSettings {
  std::string workDir = "./";
  ServiceTimings timings;
  hue::HueClientOptions hue;  // the cloud discovery URL comes from the environment
  router::RouterTimings router;
  router::StateMonitorTimings monitor;
  // How long a received publication waits for a busy queue before it is dropped.
  std::chrono::milliseconds receiveChTimeout = tesk::MqttTransport::kReceiveChTimeout;

  // Test hooks: the transport's pauses between connection attempts; the main loop's pauses
  // (called instead of waiting); keeping the logger a test installed.
  tesk::MqttTransport::SleepFn transportSleepForTest;
  std::function<void(std::chrono::milliseconds)> sleepForTest;
  bool keepLoggerForTest = false;
};

class Service {
 public:
  explicit Service(ServiceSettings settings);
  // Stops the main loop and frees the objects in reverse order (tests; the binary runs until
  // it is killed).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up: lifecycle, configuration (which may end the process when the defaults cannot
  // be copied), logging, transport, discovery responder, bridge slot, bridge client, state
  // monitor, router, then the initial states. Fails only when the configuration can be
  // neither loaded nor saved; the caller then ends the process with status 2.
  [[nodiscard]] tesk::Status StartUp();

  // The main loop; returns only after Stop.
  void RunMainLoop();
  void Stop();

  // Valid after StartUp.
  model::Lifecycle& Lifecycle() { return *lifecycle; }
  model::Configs& Configs() { return *configs; }
  hue::BridgeSlot& BridgeSlot() { return *bridgeSlot; }
  router::StateMonitor& StateMonitor() { return *stateMonitor; }
  router::FromTeskRouter& Router() { return *teskRouter; }
  bool TransportStarted() const { return transportStarted; }

 private:
  // One pass of discovery, selection and the connection test; leaves the states set.
  void connectBridge();
  // False once stopped.
  bool waitForState(std::string_view state);
  bool pause(std::chrono::milliseconds duration);
  bool stopped();

  // Set at construction, read-only after.
  const ServiceSettings settings;

  // Built by StartUp in this order, used by the main task afterwards; freed in reverse.
  std::unique_ptr<model::Lifecycle> lifecycle;
  std::unique_ptr<model::Configs> configs;
  std::shared_ptr<tesk::MqttTransport> transport;
  bool transportStarted = false;
  std::unique_ptr<tesk::discovery::ServiceDiscoveryResponder> responder;
  std::unique_ptr<hue::BridgeSlot> bridgeSlot;
  std::unique_ptr<hue::HueClient> client;
  std::unique_ptr<router::StateMonitor> stateMonitor;
  std::unique_ptr<router::FromTeskRouter> teskRouter;

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false;  // guarded by stopMu
};

}  // namespace tarvel::service
