#include "src/service/service.h"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "src/utils/log.h"
#include "tesk/discovery/resource.h"

namespace tarvel::service {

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
  lifecycle->SetAppState(model::kAppStarting);

  // The client identifier is the configured prefix as it stands.
  transport = tesk::NewMqttTransport(record.MqttServerURI, record.MqttClientIdPrefix,
                                     record.MqttUsername, record.MqttPassword,
                                     /*cleanSession=*/true, /*subQos=*/1, /*pubQos=*/1);
  transport->SetReceiveChTimeout(settings.receiveChTimeout);
  if (settings.transportSleepForTest) transport->SetSleepForTest(settings.transportSleepForTest);
  // The transport logs its own failures; a service without a broker waits unconfigured.
  transportStarted = transport->Start().has_value();

  responder = tesk::discovery::NewServiceDiscoveryResponder(transport);
  responder->RegisterResource(tesk::discovery::ServiceResource());
  responder->Start();

  bridgeSlot = std::make_unique<hue::BridgeSlot>();  // no host, user or id yet
  client = std::make_unique<hue::HueClient>(settings.hue);

  stateMonitor = std::make_unique<router::StateMonitor>(
      transport, *bridgeSlot, *client, record.InstanceAddress, settings.monitor);
  stateMonitor->SetPoolingInterval(record.StatePoolingInterval);

  teskRouter = std::make_unique<router::FromTeskRouter>(transport, *lifecycle, *configs,
                                                        *bridgeSlot, *client, *stateMonitor,
                                                        settings.router);
  teskRouter->Start();  // commands are handled from here on

  lifecycle->SetConnectionState(model::kConnDisconnected);
  if (configs->IsConfigured() && transportStarted) {
    lifecycle->SetConfigState(model::kConfigConfigured);
    lifecycle->SetAppState(model::kAppRunning);
  } else {
    lifecycle->SetAppState(model::kAppNotConfigured);
    lifecycle->SetConfigState(model::kConfigNotConfigured);
  }
  return {};
}

void Service::RunMainLoop() {
  while (!stopped()) {
    if (!waitForState(model::kAppRunning)) return;
    if (lifecycle->ConnectionState() == model::kConnConnected) {
      // Pairing or a connect command already connected the bridge.
      stateMonitor->Start();
    } else {
      connectBridge();
    }
    if (!waitForState(model::kAppNotConfigured)) return;
  }
}

void Service::connectBridge() {
  std::optional<std::vector<hue::HueBridge>> found;
  for (int attempt = 1; attempt <= settings.timings.discoveryAttempts; ++attempt) {
    lifecycle->SetConnectionState(model::kConnConnecting);
    auto discovered = client->DiscoverBridges();
    if (discovered) {
      found = std::move(*discovered);
      break;
    }
    spdlog::error("Can't discover the bridge. retrying... {}", discovered.error().text);
    if (attempt < settings.timings.discoveryAttempts &&
        !pause(attempt * settings.timings.discoveryPauseUnit)) {
      return;
    }
  }
  if (!found) {
    lifecycle->SetAppState(model::kAppStartupError);
    return;
  }

  // The configured bridge, else the handle the slot already holds (pairing may have put one).
  hue::HueBridge handle = *bridgeSlot->Load();
  const std::string bridgeId = configs->BridgeId();
  for (const auto& candidate : *found) {
    if (candidate.id == bridgeId) {
      handle = hue::HueBridge{candidate.host, "", candidate.id};
      break;
    }
  }
  if (handle.id.empty()) {
    spdlog::info("Adapter is not configured");
    lifecycle->SetAppState(model::kAppNotConfigured);
    return;
  }

  spdlog::info("Bridge discovered on address = {} , id = {}", handle.host, handle.id);
  handle.user = configs->Token();
  bridgeSlot->Store(handle);
  if (auto tested = stateMonitor->TestConnection(); !tested) {
    // Not retried here: a connect command or a new "RUNNING" starts the next attempt.
    lifecycle->SetConnectionState(model::kConnDisconnected);
    lifecycle->SetLastError(tested.error().text);
    return;
  }
  lifecycle->SetConnectionState(model::kConnConnected);
  stateMonitor->Start();
}

bool Service::waitForState(std::string_view state) {
  if (!settings.timings.stateWaitSlice) {
    lifecycle->WaitForState("main", state);
    return true;
  }
  while (!stopped()) {
    if (lifecycle->WaitForStateFor("main", state, *settings.timings.stateWaitSlice)) return true;
  }
  return false;
}

bool Service::pause(std::chrono::milliseconds duration) {
  if (settings.sleepForTest) {
    settings.sleepForTest(duration);
    return !stopped();
  }
  std::unique_lock lock(stopMu);
  return !stopCv.wait_for(lock, duration, [this] { return stopRequested; });
}

bool Service::stopped() {
  std::scoped_lock lock(stopMu);
  return stopRequested;
}

void Service::Stop() {
  {
    std::scoped_lock lock(stopMu);
    stopRequested = true;
  }
  stopCv.notify_all();
}

}  // namespace tarvel::service
