#include "src/app/lifecycle.h"

#include <spdlog/spdlog.h>

#include <utility>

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

std::string_view TextOf(AppStatus state) {
  switch (state) {
    case AppStatus::kStarting:
      return "STARTING";
    case AppStatus::kNotConfigured:
      return "NOT_CONFIGURED";
    case AppStatus::kRunning:
      return "RUNNING";
    case AppStatus::kStartupError:
      return "STARTUP_ERROR";
  }
  return "";
}

std::string_view TextOf(ConnectionStatus state) {
  switch (state) {
    case ConnectionStatus::kDisconnected:
      return "DISCONNECTED";
    case ConnectionStatus::kConnecting:
      return "CONNECTING";
    case ConnectionStatus::kConnected:
      return "CONNECTED";
  }
  return "";
}

std::string_view TextOf(ConfigStatus state) {
  switch (state) {
    case ConfigStatus::kNotConfigured:
      return "NOT_CONFIGURED";
    case ConfigStatus::kConfigured:
      return "CONFIGURED";
    case ConfigStatus::kInProgress:
      return "IN_PROGRESS";
  }
  return "";
}

Lifecycle::Lifecycle() = default;

std::unique_ptr<Lifecycle> NewAppLifecycle() { return std::make_unique<Lifecycle>(); }

void Lifecycle::SetAppState(AppStatus state, std::optional<EventParams> params) {
  std::scoped_lock lock(busMux);
  appState = state;
  spdlog::debug("<sysEvt> New APP state = {}", TextOf(appState));
  for (const auto& [name, channel] : systemEventBus) {
    SystemEvent event{"STATE", "", State(TextOf(appState)), "sys", params};
    if (!channel->TryPut(std::move(event))) {
      spdlog::warn("<sysEvt> State listener {} is busy , event dropped", name);
    }
  }
  if (appObserver) appObserver(state);
}

void Lifecycle::OnAppState(std::function<void(AppStatus)> observer) {
  std::scoped_lock lock(busMux);
  appObserver = std::move(observer);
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
    event.State = State(TextOf(appState));
    event.Params = std::move(params);
    for (const auto& [name, channel] : systemEventBus) {
      if (!channel->TryPut(event)) {
        spdlog::warn("<sysEvt> Event listener {} is busy , event dropped", name);
      }
    }
  }
  if (event.Name == kEventConfigured) {
    SetAppState(AppStatus::kRunning);
  } else if (event.Name == kEventConfError) {
    SetAppState(AppStatus::kNotConfigured);
  } else if (event.Name == kEventConfiguring) {
    SetConfigState(ConfigStatus::kInProgress);
  }
}

void Lifecycle::PublishEvent(std::string_view name, std::optional<EventParams> params) {
  SystemEvent event;
  event.Name = std::string(name);
  Publish(std::move(event), std::move(params));
}

void Lifecycle::WaitForState(std::string_view name, AppStatus state) {
  waitForState(name, state, std::nullopt);
}

bool Lifecycle::WaitForStateFor(std::string_view name, AppStatus state,
                                std::chrono::milliseconds timeout) {
  return waitForState(name, state, std::chrono::steady_clock::now() + timeout);
}

bool Lifecycle::WaitForState(std::string_view name, AppStatus state, std::stop_token stop) {
  return waitForState(name, state, std::nullopt, std::move(stop));
}

bool Lifecycle::waitForState(std::string_view name, AppStatus state,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::stop_token stop) {
  std::shared_ptr<SystemEventChannel> channel;
  {
    // Compare and subscribe under one lock: a change right after the comparison is queued.
    std::scoped_lock lock(busMux);
    spdlog::debug("<sysEvt> Waiting for state = {} , current state = {}", TextOf(state),
                  TextOf(appState));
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
    if (event->Type == "STATE" && event->State == TextOf(state)) {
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

AppStatus Lifecycle::App() const {
  std::scoped_lock lock(busMux);
  return appState;
}

void Lifecycle::SetConnectionState(ConnectionStatus state) {
  spdlog::debug("<sysEvt> New CONNECTION state = {}", TextOf(state));
  std::scoped_lock lock(busMux);
  connectionState = state;
}

ConnectionStatus Lifecycle::Connection() const {
  std::scoped_lock lock(busMux);
  return connectionState;
}

void Lifecycle::SetConfigState(ConfigStatus state) {
  spdlog::debug("<sysEvt> New CONFIG state = {}", TextOf(state));
  std::scoped_lock lock(busMux);
  configState = state;
}

ConfigStatus Lifecycle::Config() const {
  std::scoped_lock lock(busMux);
  return configState;
}

State Lifecycle::AuthState() const { return State(kAuthNA); }

void Lifecycle::SetLastError(Error error) {
  std::scoped_lock lock(busMux);
  lastError = std::move(error);
}

void Lifecycle::ClearLastError() {
  std::scoped_lock lock(busMux);
  lastError.reset();
}

std::string Lifecycle::LastError() const {
  std::scoped_lock lock(busMux);
  return lastError ? lastError->text : std::string();
}

AppStates Lifecycle::GetAllStates() const {
  std::scoped_lock lock(busMux);
  return AppStates{State(TextOf(appState)),
                   State(TextOf(connectionState)),
                   State(TextOf(configState)),
                   State(kAuthNA),
                   lastError ? lastError->text : std::string(),
                   ""};
}

}  // namespace tarvel::model
