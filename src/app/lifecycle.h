// The service's states (application, connection, configuration, authentication, last error)
// and a small in-process event bus whose subscribers each read their own bounded queue.
// The states have one writer: the bridge session, on the bridge task (start-up sets
// "STARTING" before the session exists); a change is published from there to the
// subscribers. Any task reads them and waits for them. One lock guards the states and the
// subscriber map, and senders never wait on a subscriber.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::model {

using State = std::string;
using EventParams = std::map<std::string, std::string>;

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

struct SystemEvent {
  std::string Type;   // "STATE" (application state change) or "EVENT" (named event)
  std::string Name;   // event name; empty in "STATE" records
  std::string State;  // new application state, or the one current when an event was published
  std::string Info;   // "sys" in "STATE" records
  std::optional<EventParams> Params;
};

// Bounded blocking queue of events. Any thread may put; one subscriber task takes.
// Capacity 0 is a hand-over: a put succeeds only while a taker is waiting.
class SystemEventChannel {
 public:
  explicit SystemEventChannel(size_t capacity);
  SystemEventChannel(const SystemEventChannel&) = delete;
  SystemEventChannel& operator=(const SystemEventChannel&) = delete;

  // Never waits; false when the queue is full.
  [[nodiscard]] bool TryPut(SystemEvent event);
  // Waits as long as needed.
  SystemEvent Take();
  // nullopt when nothing arrived before the deadline.
  std::optional<SystemEvent> TakeUntil(std::chrono::steady_clock::time_point deadline);
  std::optional<SystemEvent> TryTake();
  size_t Size() const;
  size_t Capacity() const { return capacity; }

 private:
  std::optional<SystemEvent> popLocked();

  const size_t capacity;
  // Serves the publisher (the bridge task, where the states change) and the subscriber's task
  // (the main loop waiting for a state).
  mutable std::mutex mu;
  // Guarded by mu.
  std::condition_variable ready;
  std::deque<SystemEvent> items;
  size_t waitingTakers = 0;
};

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

  // Sets the application state and offers a "STATE" record to every subscriber.
  void SetAppState(AppStatus state, std::optional<EventParams> params = std::nullopt);
  // Called with every application state set from now on, on the task that sets it, in the
  // order they are set (under the subscribers' lock: it must neither set a state nor wait for
  // a task that may). Null removes it; once that returned, no call is in progress.
  void OnAppState(std::function<void(AppStatus)> observer);
  // Registers a new queue under `name`, replacing (and silencing) an earlier one.
  std::shared_ptr<SystemEventChannel> Subscribe(std::string_view name, size_t capacity);
  // Unknown names are ignored; the queue is not closed.
  void Unsubscribe(std::string_view name);
  // Offers the event as "EVENT" to every subscriber, then acts on its name: "CONFIGURED"
  // sets RUNNING, "CONF_ERROR" NOT_CONFIGURED, "CONFIGURING" the config state IN_PROGRESS.
  void Publish(SystemEvent event, std::optional<EventParams> params = std::nullopt);
  void PublishEvent(std::string_view name, std::optional<EventParams> params = std::nullopt);

  // Blocks until the application state is `state`, subscribed as `name` while waiting.
  // Returns at once when the state already holds; a change after that check is never missed.
  void WaitForState(std::string_view name, AppStatus state);
  // The same with a time limit; false when it ran out.
  [[nodiscard]] bool WaitForStateFor(std::string_view name, AppStatus state,
                                     std::chrono::milliseconds timeout);
  // The same until `stop` is requested, which ends the wait at once with false.
  [[nodiscard]] bool WaitForState(std::string_view name, AppStatus state, std::stop_token stop);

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
  bool waitForState(std::string_view name, AppStatus state,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    std::stop_token stop = {});
  void unsubscribeIfSame(std::string_view name, const SystemEventChannel* channel);

  // Serves the bridge task (the states' one writer) and the tasks that read them (routing's
  // reports, start-up).
  mutable std::mutex busMux;
  // Guarded by busMux.
  std::map<std::string, std::shared_ptr<SystemEventChannel>, std::less<>> systemEventBus;
  std::function<void(AppStatus)> appObserver;
  AppStatus appState = AppStatus::kStarting;
  std::optional<Error> lastError;
  ConnectionStatus connectionState = ConnectionStatus::kDisconnected;
  ConfigStatus configState = ConfigStatus::kNotConfigured;
};

std::unique_ptr<Lifecycle> NewAppLifecycle();

}  // namespace tarvel::model
