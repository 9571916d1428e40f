#include "src/app/lifecycle.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "common/json_fields.h"

namespace tarvel::model {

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

void Lifecycle::SetAppState(AppStatus state) {
  std::scoped_lock lock(mu);
  appState = state;
  spdlog::debug("<sysEvt> New APP state = {}", TextOf(appState));
  if (appObserver) appObserver(state);
}

void Lifecycle::OnAppState(std::function<void(AppStatus)> observer) {
  std::scoped_lock lock(mu);
  appObserver = std::move(observer);
}

void Lifecycle::PublishEvent(std::string_view name) {
  if (name == kEventConfigured) {
    SetAppState(AppStatus::kRunning);
  } else if (name == kEventConfError) {
    SetAppState(AppStatus::kNotConfigured);
  } else if (name == kEventConfiguring) {
    SetConfigState(ConfigStatus::kInProgress);
  }
}

AppStatus Lifecycle::App() const {
  std::scoped_lock lock(mu);
  return appState;
}

void Lifecycle::SetConnectionState(ConnectionStatus state) {
  spdlog::debug("<sysEvt> New CONNECTION state = {}", TextOf(state));
  std::scoped_lock lock(mu);
  connectionState = state;
}

ConnectionStatus Lifecycle::Connection() const {
  std::scoped_lock lock(mu);
  return connectionState;
}

void Lifecycle::SetConfigState(ConfigStatus state) {
  spdlog::debug("<sysEvt> New CONFIG state = {}", TextOf(state));
  std::scoped_lock lock(mu);
  configState = state;
}

ConfigStatus Lifecycle::Config() const {
  std::scoped_lock lock(mu);
  return configState;
}

State Lifecycle::AuthState() const { return State(kAuthNA); }

void Lifecycle::SetLastError(Error error) {
  std::scoped_lock lock(mu);
  lastError = std::move(error);
}

void Lifecycle::ClearLastError() {
  std::scoped_lock lock(mu);
  lastError.reset();
}

std::string Lifecycle::LastError() const {
  std::scoped_lock lock(mu);
  return lastError ? lastError->text : std::string();
}

AppStates Lifecycle::GetAllStates() const {
  std::scoped_lock lock(mu);
  return AppStates{State(TextOf(appState)),
                   State(TextOf(connectionState)),
                   State(TextOf(configState)),
                   State(kAuthNA),
                   lastError ? lastError->text : std::string(),
                   ""};
}

}  // namespace tarvel::model
