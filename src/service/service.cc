#include "src/service/service.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "src/app/files.h"
#include "src/logging/log.h"
#include "src/service/version.h"
#include "tesk/discovery/resource.h"

namespace tarvel::service {
namespace {

// After start-up gave up on the broker it is tried at start-up's last pause: 9² units.
constexpr int kLastBrokerPauseUnits = 81;

// How long one wait for a stop signal lasts; the main task waits again after it.
constexpr std::chrono::milliseconds kStopSignalWait = std::chrono::hours(1);

}  // namespace

Service::Service(ServiceSettings settings) : settings(std::move(settings)) {}

// Members are freed in reverse order of construction: the router first, the lifecycle last.
Service::~Service() { Stop(); }

tesk::Status Service::StartUp() {
  lifecycle = model::NewAppLifecycle();

  configs = model::NewConfigs(settings.workDir);  // ends the process if it cannot seed
  if (auto loaded = configs->LoadFromFile(); !loaded) return loaded;
  const model::ConfigRecord record = configs->Record();

  if (!settings.keepLoggerForTest) {
    utils::SetupLog(record.LogFile, record.LogLevel, record.LogFormat);
  }
  spdlog::info("--------------Starting tarvel----------------");
  {
    std::error_code ignored;  // the directory as given, then
    const auto absolute = std::filesystem::absolute(settings.workDir, ignored);
    spdlog::info("tarvel {}, work directory {}", Version(),
                 absolute.empty() ? settings.workDir : absolute.lexically_normal().string());
  }
  // The one state set outside the bridge task, before the session exists.
  lifecycle->SetAppState(model::AppStatus::kStarting);

  // The client identifier is the configured prefix as it stands.
  transport = tesk::NewMqttTransport(record.MqttServerURI, record.MqttClientIdPrefix,
                                     record.MqttUsername, record.MqttPassword,
                                     /*cleanSession=*/true, /*subQos=*/1, /*pubQos=*/1);
  transport->SetReceiveChTimeout(settings.receiveChTimeout);
  transport->SetStartRetryPauseUnit(settings.brokerRetryPauseUnit);
  transport->SetBackgroundRetryPause(settings.brokerRetryPauseUnit * kLastBrokerPauseUnits);
  if (settings.transportSleepForTest) {
    transport->SetStartPause(settings.transportSleepForTest);
  } else if (settings.waitForStopSignal) {
    // Start-up's broker pauses wait for a stop signal: with the hook set, the stop comes
    // from there rather than from Stop on another task.
    transport->SetStartPause([this](std::chrono::milliseconds pause) {
      (void)stopSignalled(pause);
    });
  }
  // The transport logs its own failures; a service without a broker waits unconfigured.
  transportStarted.store(transport->Start(stopSource.get_token()).has_value());

  responder = tesk::discovery::NewServiceDiscoveryResponder(transport);
  responder->RegisterResource(tesk::discovery::ServiceResource());
  // Answered on the routing task, which receives every publication of the subscriptions.
  responder->Attach();

  bridgeSlot = std::make_unique<hue::BridgeSlot>();  // no host, user or id yet
  client = std::make_unique<hue::HueClient>(settings.hue);

  router::StateMonitorTimings monitorTimings = settings.monitor;
  monitorTimings.devices.dimmerMaxValue = [&configs = *configs] {
    return configs.DimmerMaxValue();
  };
  stateMonitor = std::make_unique<router::StateMonitor>(transport, *bridgeSlot, *client,
                                                        record.InstanceAddress, monitorTimings);
  stateMonitor->SetPoolingInterval(record.StatePoolingInterval);
  contactNumbers = std::make_unique<model::ContactNumbers>(
      utils::JoinPath({settings.workDir, "data", "contact_sensors.json"}));
  stateMonitor->Devices().SetContactNumbers(*contactNumbers);

  // One finder for the life of the process: the cloud's back-off lasts between searches.
  // The real mDNS query: sent before the cloud request, read after it.
  finder = std::make_unique<router::BridgeFinder>(*client, settings.workDir, settings.mdns);
  session = std::make_unique<router::BridgeSession>(
      *bridgeSlot, *lifecycle, *configs, *client, *finder, *stateMonitor, settings.timings.session);
  if (settings.sessionPauseObserverForTest) {
    session->SetPauseObserverForTest(settings.sessionPauseObserverForTest);
  }

  teskRouter =
      std::make_unique<router::FromTeskRouter>(transport, *lifecycle, *configs, *bridgeSlot,
                                               *client, *stateMonitor, *session, settings.router);
  teskRouter->SetDiscoveryResponder(responder.get());
  teskRouter->Start();  // commands are handled from here on

  // Each time the application becomes "RUNNING" at the start or after "NOT_CONFIGURED"
  // (pairing, a new configuration), the session takes the bridge; it keeps trying by itself
  // from there while the bridge or the discovery fails.
  lifecycle->OnAppState([this](model::AppStatus state) {
    if (state == model::AppStatus::kNotConfigured) {
      bridgeDue.store(true);
    } else if (state == model::AppStatus::kRunning && bridgeDue.exchange(false)) {
      session->Connect();
    }
  });
  // The session owns the connection state, which the lifecycle starts as "DISCONNECTED".
  setInitialStates();
  startedUp.store(true);
  return {};
}

void Service::setInitialStates() {
  session->SetStartStates(configs->IsConfigured() && transportStarted);
}

void Service::RunMainLoop() {
  if (!transportStarted && !waitForLateBroker()) return;
  // The session takes the bridge whenever the application becomes "RUNNING" (start-up's
  // observer); the main task only waits to be stopped.
  if (settings.waitForStopSignal) {
    while (!stopSignalled(kStopSignalWait)) {
    }
    return;
  }
  stopRequested.wait(false);
}

bool Service::waitForLateBroker() {
  while (!transport->WaitConnectedFor(settings.timings.stopCheckSlice)) {
    if (stopSignalled(std::chrono::milliseconds(0))) return false;
  }
  spdlog::info("The broker answered after start-up; carrying on");
  // The subscriptions made at start-up failed; the transport replays only accepted ones.
  (void)responder->Subscribe();
  (void)teskRouter->Subscribe();
  transportStarted.store(true);
  setInitialStates();
  return true;
}

bool Service::stopped() const { return stopSource.stop_requested(); }

bool Service::stopSignalled(std::chrono::milliseconds wait) {
  if (stopped()) return true;
  if (settings.waitForStopSignal && settings.waitForStopSignal(wait)) Stop();
  return stopped();
}

void Service::Stop() {
  stopSource.request_stop();
  stopRequested.store(true);
  stopRequested.notify_all();
}

void Service::Shutdown() {
  Stop();
  if (lifecycle) lifecycle->OnAppState(nullptr);  // no Connect on a session being ended
  // Newest first: each object's tasks use only objects built before it.
  teskRouter.reset();
  session.reset();
  finder.reset();
  stateMonitor.reset();
  responder.reset();
  transport.reset();
  spdlog::info("tarvel stopped");
  spdlog::default_logger()->flush();
}

}  // namespace tarvel::service
