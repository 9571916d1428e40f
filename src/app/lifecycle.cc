#include "src/app/lifecycle.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "common/json_fields.h"

namespace tarvel::model {

SystemEventChannel::SystemEventChannel(size_t capacity) : capacity(capacity) {}

bool SystemEventChannel::TryPut(SystemEvent event) {
  {
    std::scoped_lock lock(mu);
    // Takers already waiting make room beyond the capacity, one event each.
    if (items.size() >= capacity + waitingTakers) return false;
    items.push_back(std::move(event));
  }
  ready.notify_one();
  return true;
}

std::optional<SystemEvent> SystemEventChannel::popLocked() {
  if (items.empty()) return std::nullopt;
  SystemEvent event = std::move(items.front());
  items.pop_front();
  return event;
}

SystemEvent SystemEventChannel::Take() {
  std::unique_lock lock(mu);
  ++waitingTakers;
  ready.wait(lock, [&] { return !items.empty(); });
  --waitingTakers;
  return *popLocked();
}

std::optional<SystemEvent> SystemEventChannel::TakeUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  ++waitingTakers;
  ready.wait_until(lock, deadline, [&] { return !items.empty(); });
  --waitingTakers;
  return popLocked();
}

std::optional<SystemEvent> SystemEventChannel::TryTake() {
  std::scoped_lock lock(mu);
  return popLocked();
}

size_t SystemEventChannel::Size() const {
  std::scoped_lock lock(mu);
  return items.size();
}

void to_json(nlohmann::ordered_json& j, const AppStates& states) {
  j = nlohmann::ordered_json{
      {"app", states.App},
      {"connection", states.Connection},
      {"config", states.Config},
      {"auth", states.Auth},
      {"last_error_text", states.LastErrorText},
      {"last_error_code", states.LastErrorCode},
  };
}

void from_json(const nlohmann::ordered_json& j, AppStates& states) {
  auto read = [&](std::string_view key, std::string& field) {
    if (const auto* member = tesk::FindValue(j, key)) field = member->get<std::string>();
  };
  read("app", states.App);
  read("connection", states.Connection);
  read("config", states.Config);
  read("auth", states.Auth);
  read("last_error_text", states.LastErrorText);
  read("last_error_code", states.LastErrorCode);
}

Lifecycle::Lifecycle()
    : appState(kAppStarting),
      connectionState(kConnDisconnected),
      authState(kAuthNA),
      configState(kConfigNotConfigured) {}

std::unique_ptr<Lifecycle> NewAppLifecycle() { return std::make_unique<Lifecycle>(); }

void Lifecycle::SetAppState(std::string_view state, std::optional<EventParams> params) {
  std::scoped_lock lock(busMux);
  appState = State(state);
  spdlog::debug("<sysEvt> New APP state = {}", appState);
  for (const auto& [name, channel] : systemEventBus) {
    SystemEvent event{"STATE", "", appState, "sys", params};
    if (!channel->TryPut(std::move(event))) {
      spdlog::warn("<sysEvt> State listener {} is busy , event dropped", name);
    }
  }
}

std::shared_ptr<SystemEventChannel> Lifecycle::Subscribe(std::string_view name, size_t capacity) {
  auto channel = std::make_shared<SystemEventChannel>(capacity);
  std::scoped_lock lock(busMux);
  systemEventBus.insert_or_assign(std::string(name), channel);
  return channel;
}

void Lifecycle::Unsubscribe(std::string_view name) {
  std::scoped_lock lock(busMux);
  auto it = systemEventBus.find(name);
  if (it != systemEventBus.end()) systemEventBus.erase(it);
}

void Lifecycle::unsubscribeIfSame(std::string_view name, const SystemEventChannel* channel) {
  std::scoped_lock lock(busMux);
  auto it = systemEventBus.find(name);
  if (it != systemEventBus.end() && it->second.get() == channel) systemEventBus.erase(it);
}

void Lifecycle::Publish(SystemEvent event, std::optional<EventParams> params) {
  {
    std::scoped_lock lock(busMux);
    event.Type = "EVENT";
    event.State = appState;
    event.Params = std::move(params);
    for (const auto& [name, channel] : systemEventBus) {
      if (!channel->TryPut(event)) {
        spdlog::warn("<sysEvt> Event listener {} is busy , event dropped", name);
      }
    }
  }
  if (event.Name == kEventConfigured) {
    SetAppState(kAppRunning);
  } else if (event.Name == kEventConfError) {
    SetAppState(kAppNotConfigured);
  } else if (event.Name == kEventConfiguring) {
    SetConfigState(kConfigInProgress);
  }
}

void Lifecycle::PublishEvent(std::string_view name, std::optional<EventParams> params) {
  SystemEvent event;
  event.Name = std::string(name);
  Publish(std::move(event), std::move(params));
}

void Lifecycle::WaitForState(std::string_view name, std::string_view state) {
  waitForState(name, state, std::nullopt);
}

bool Lifecycle::WaitForStateFor(std::string_view name, std::string_view state,
                                std::chrono::milliseconds timeout) {
  return waitForState(name, state, std::chrono::steady_clock::now() + timeout);
}

bool Lifecycle::WaitForState(std::string_view name, std::string_view state,
                             std::stop_token stop) {
  return waitForState(name, state, std::nullopt, std::move(stop));
}

bool Lifecycle::waitForState(std::string_view name, std::string_view state,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::stop_token stop) {
  std::shared_ptr<SystemEventChannel> channel;
  {
    // Compare and subscribe under one lock: a change right after the comparison is queued.
    std::scoped_lock lock(busMux);
    spdlog::debug("<sysEvt> Waiting for state = {} , current state = {}", state, appState);
    if (appState == state) return true;
    channel = std::make_shared<SystemEventChannel>(5);
    systemEventBus.insert_or_assign(std::string(name), channel);
  }
  // A stop wakes the taker; should the queue be full, the queued events wake it instead.
  std::stop_callback wakeOnStop(stop, [&channel] {
    SystemEvent wake;
    wake.Type = "STOP";
    (void)channel->TryPut(std::move(wake));
  });
  for (;;) {
    std::optional<SystemEvent> event;
    if (deadline) {
      event = channel->TakeUntil(*deadline);
      if (!event) {
        unsubscribeIfSame(name, channel.get());
        return false;
      }
    } else {
      event = channel->Take();
    }
    if (event->Type == "STATE" && event->State == state) {
      // A later Subscribe under the same name keeps its registration.
      unsubscribeIfSame(name, channel.get());
      return true;
    }
    if (stop.stop_requested()) {
      unsubscribeIfSame(name, channel.get());
      return false;
    }
  }
}

State Lifecycle::AppState() const {
  std::scoped_lock lock(busMux);
  return appState;
}

void Lifecycle::SetConnectionState(std::string_view state) {
  spdlog::debug("<sysEvt> New CONNECTION state = {}", state);
  std::scoped_lock lock(busMux);
  connectionState = State(state);
}

State Lifecycle::ConnectionState() const {
  std::scoped_lock lock(busMux);
  return connectionState;
}

void Lifecycle::SetConfigState(std::string_view state) {
  spdlog::debug("<sysEvt> New CONFIG state = {}", state);
  std::scoped_lock lock(busMux);
  configState = State(state);
}

State Lifecycle::ConfigState() const {
  std::scoped_lock lock(busMux);
  return configState;
}

State Lifecycle::AuthState() const {
  std::scoped_lock lock(busMux);
  return authState;
}

void Lifecycle::SetLastError(std::string_view text) {
  std::scoped_lock lock(busMux);
  lastError = std::string(text);
}

std::string Lifecycle::LastError() const {
  std::scoped_lock lock(busMux);
  return lastError;
}

AppStates Lifecycle::GetAllStates() const {
  std::scoped_lock lock(busMux);
  return AppStates{appState, connectionState, configState, authState, lastError, ""};
}

}  // namespace tarvel::model
