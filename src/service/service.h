// Service: builds the long-lived objects in dependency order (StartUp), waits for a broker
// that was down at start and then to be stopped (RunMainLoop), and ends them (Shutdown). The
// service hands the bridge to the session each time the application becomes "RUNNING".
// StartUp, RunMainLoop and Shutdown: the process's main task, which also takes the stop
// signals (ServiceSettings::waitForStopSignal). Stop and the accessors: any task (tests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/discovery/mdns_query.h"
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/commands/from_tesk.h"
#include "src/bridge/state_monitor.h"
#include "src/things/contact_numbers.h"
#include "tesk/discovery/responder.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tarvel::service {

// How long the main loop waits; the real values are the defaults.
struct ServiceTimings {
  router::BridgeSessionTimings session;
  // How often the main loop looks whether it was stopped (or a stop signal came) while it
  // waits for a broker that was down at start.
  std::chrono::milliseconds stopCheckSlice = std::chrono::milliseconds(200);
};

struct ServiceSettings {
  std::string workDir = "./";
  ServiceTimings timings;
  hue::HueClientOptions hue;  // the cloud discovery URL comes from the environment
  // Where and how long the local discovery asks (TARVEL_MDNS_* in the environment).
  hue::MdnsQueryOptions mdns = hue::MdnsQueryOptionsFromEnv();
  router::RouterTimings router;
  router::StateMonitorTimings monitor;
  // The unit of the broker connection's pauses at start-up (n² units after attempt n); once
  // start-up gave up, the broker is tried every 81 units.
  std::chrono::milliseconds brokerRetryPauseUnit = tesk::MqttTransport::kStartRetryPauseUnit;
  // How long a received publication waits for a busy queue before it is dropped.
  std::chrono::milliseconds receiveChTimeout = tesk::MqttTransport::kReceiveChTimeout;

  // Waits at most the time given for the process to be told to stop (the entry point: SIGTERM
  // or SIGINT) and says whether it was; the service then stops as on Stop. Start-up's broker
  // pauses wait in it, the wait for a late broker looks into it every stopCheckSlice, and the
  // main loop then waits in it. Null: only Stop stops the service.
  std::function<bool(std::chrono::milliseconds)> waitForStopSignal;

  // Test hooks: the transport's pauses between connection attempts; an observer of every
  // retry pause the bridge session schedules; keeping the logger a test installed.
  tesk::MqttTransport::SleepFn transportSleepForTest;
  router::BridgeSession::PauseObserver sessionPauseObserverForTest;
  bool keepLoggerForTest = false;
};

class Service {
 public:
  explicit Service(ServiceSettings settings);
  // Stops the main loop and frees the objects in reverse order (as Shutdown does).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up: lifecycle, configuration (which may end the process when the defaults cannot
  // be copied), logging, transport, discovery responder, bridge slot, bridge client, state
  // monitor, router, then the initial states. Fails only when the configuration can be
  // neither loaded nor saved; the caller then ends the process with status 2.
  [[nodiscard]] tesk::Status StartUp();

  // The main loop; returns only after Stop (or a stop signal).
  void RunMainLoop();
  // Any task: the main loop returns soon after.
  void Stop();

  // After the main loop returned (SIGTERM, SIGINT): ends every task, newest object first, so
  // that nothing is left running on an object already freed: the router (no command is taken
  // any more), the session and its event stream, the state monitor with the bridge task
  // (polls, light changes), the discovery responder, then the broker connection, which
  // disconnects cleanly. A save in
  // progress completes; each task ends within a bridge request's time-out at worst.
  void Shutdown();

  // Valid after StartUp.
  model::Lifecycle& Lifecycle() { return *lifecycle; }
  model::Configs& Configs() { return *configs; }
  const hue::BridgeSlot& BridgeSlot() const { return *bridgeSlot; }
  router::BridgeSession& Session() { return *session; }
  router::StateMonitor& StateMonitor() { return *stateMonitor; }
  router::FromTeskRouter& Router() { return *teskRouter; }
  bool TransportStarted() const { return transportStarted.load(); }

 private:
  // A broker that was down at start: waits until it answers, then subscribes and sets the
  // states start-up would have set. False once stopped.
  bool waitForLateBroker();
  // Start-up's last step: "RUNNING" with a stored token and a broker, else "NOT_CONFIGURED".
  void setInitialStates();
  bool stopped() const;
  // Stopped, or a stop signal came within `wait` (then stops).
  bool stopSignalled(std::chrono::milliseconds wait);

  // Set at construction, read-only after.
  const ServiceSettings settings;

  // Built by StartUp in this order, used by the main task afterwards; freed in reverse.
  std::unique_ptr<model::Lifecycle> lifecycle;
  std::unique_ptr<model::Configs> configs;
  std::shared_ptr<tesk::MqttTransport> transport;
  std::atomic<bool> transportStarted{false};  // written by the main task
  std::unique_ptr<tesk::discovery::ServiceDiscoveryResponder> responder;
  std::unique_ptr<hue::BridgeSlot> bridgeSlot;
  std::unique_ptr<hue::HueClient> client;
  std::unique_ptr<model::ContactNumbers> contactNumbers;  // the "c" N of contact sensors
  std::unique_ptr<router::StateMonitor> stateMonitor;
  std::unique_ptr<router::BridgeFinder> finder;
  std::unique_ptr<router::BridgeSession> session;
  std::unique_ptr<router::FromTeskRouter> teskRouter;
  std::atomic<bool> startedUp{false};  // every object above is built

  std::stop_source stopSource;  // requested by Stop, from any thread
  std::atomic<bool> stopRequested{false};  // set by Stop; the main loop waits on it
  std::atomic<bool> bridgeDue{true};       // the next "RUNNING" hands the bridge to the session
};

}  // namespace tarvel::service
