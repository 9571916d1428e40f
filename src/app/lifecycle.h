// The service's states (application, connection, configuration, authentication, last error).
// They have one writer: the bridge session, on the bridge task (start-up sets "STARTING"
// before the session exists). Any task reads them; one observer (the service's) hears each
// application state as it is set. One lock guards the states and the observer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::model {

using State = std::string;

// The states; the hub sees them as the texts TextOf gives ("RUNNING", "CONNECTED", ...).
enum class AppStatus { kStarting, kNotConfigured, kRunning, kStartupError };
enum class ConnectionStatus { kDisconnected, kConnecting, kConnected };
enum class ConfigStatus { kNotConfigured, kConfigured, kInProgress };
std::string_view TextOf(AppStatus state);
std::string_view TextOf(ConnectionStatus state);
std::string_view TextOf(ConfigStatus state);
// The only authentication state.
inline constexpr std::string_view kAuthNA = "NA";

// Event names the lifecycle acts on.
inline constexpr std::string_view kEventConfigured = "CONFIGURED";
inline constexpr std::string_view kEventConfError = "CONF_ERROR";
inline constexpr std::string_view kEventConfiguring = "CONFIGURING";

// The states as reported to the hub.
struct AppStates {
  std::string App;            // "app"
  std::string Connection;     // "connection"
  std::string Config;         // "config"
  std::string Auth;           // "auth"
  std::string LastErrorText;  // "last_error_text"
  std::string LastErrorCode;  // "last_error_code"
};

void to_json(nlohmann::ordered_json& j, const AppStates& states);
// Members matched exactly, else ignoring case; absent or null members leave the field;
// throws nlohmann::json::type_error on a non-text member.
void from_json(const nlohmann::ordered_json& j, AppStates& states);

class Lifecycle {
 public:
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  void SetAppState(AppStatus state);
  // Called with every application state set from now on, on the task that sets it, in the
  // order they are set (under the states' lock: it must neither read or set a state nor wait
  // for a task that may). Null removes it; once that returned, no call is in progress.
  void OnAppState(std::function<void(AppStatus)> observer);
  // Acts on an event's name: "CONFIGURED" sets RUNNING, "CONF_ERROR" NOT_CONFIGURED,
  // "CONFIGURING" the config state IN_PROGRESS; any other name changes nothing.
  void PublishEvent(std::string_view name);

  AppStatus App() const;
  State AppState() const { return State(TextOf(App())); }
  void SetConnectionState(ConnectionStatus state);
  ConnectionStatus Connection() const;
  State ConnectionState() const { return State(TextOf(Connection())); }
  void SetConfigState(ConfigStatus state);
  ConfigStatus Config() const;
  State ConfigState() const { return State(TextOf(Config())); }
  State AuthState() const;
  // The last error the bridge side met, its kind kept for those who decide on it.
  void SetLastError(Error error);
  void ClearLastError();
  std::string LastError() const;  // its text; empty when none
  AppStates GetAllStates() const;

 private:
  // Serves the bridge task (the states' one writer) and the tasks that read them (routing's
  // reports, start-up).
  mutable std::mutex mu;
  // Guarded by mu.
  std::function<void(AppStatus)> appObserver;
  AppStatus appState = AppStatus::kStarting;
  std::optional<Error> lastError;
  ConnectionStatus connectionState = ConnectionStatus::kDisconnected;
  ConfigStatus configState = ConfigStatus::kNotConfigured;
};

std::unique_ptr<Lifecycle> NewAppLifecycle();

}  // namespace tarvel::model
