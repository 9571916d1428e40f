// BridgeSession: the one owner of the bridge connection and of the service's states. Only it
// writes the bridge slot and the application, configuration and connection states and the
// last error (the lifecycle publishes each change), and starts or stops the poller and the
// event stream; it discovers, pairs, tests, reconnects and forgets the bridge in jobs of the
// bridge task (the state monitor's), and keeps trying while the bridge or the discovery
// fails. It finds the bridge through a BridgeFinder (remembered address first) and follows
// it when it moves to another address. The main loop and the router ask it and wait for its
// answer.
// Public operations: any task (the main loop, the routing task); so is the client's news of
// a bridge that redirected to HTTPS, which only posts a job. Jobs and retries: the bridge
// task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/bridge/bridge_finder.h"
#include "src/bridge/bridge_pinning.h"
#include "src/bridge/event_stream.h"
#include "src/bridge/state_monitor.h"
#include "src/devices/task_queue.h"

namespace tarvel::router {

// How long the session waits between attempts; the real values are the defaults.
struct BridgeSessionTimings {
  int discoveryAttempts = 11;
  // After failed discovery k (k < attempts) the pause is k x unit: 5 s ... 50 s. From the last
  // of those attempts on, discovery goes on at the last pause, doubling up to discoveryPauseMax.
  std::chrono::milliseconds discoveryPauseUnit = std::chrono::seconds(5);
  std::chrono::milliseconds discoveryPauseMax = std::chrono::minutes(5);
  // A bridge that does not answer is tested again after 5 s, doubling up to 5 minutes.
  std::chrono::milliseconds testPauseFirst = std::chrono::seconds(5);
  std::chrono::milliseconds testPauseMax = std::chrono::minutes(5);
  // A bridge that refuses the stored user (removed in the vendor's app, or the bridge was
  // reset) is tested again only this often: nothing but pairing again helps.
  std::chrono::milliseconds refusedUserPause = std::chrono::minutes(5);
  // After this many failures in a row (a failed poll counts as one, each failed test as
  // one), every further failure looks for the bridge at another address.
  int relocateAfterFailures = 3;
  EventStreamTimings eventStream{};  // the bridge's event stream, open while connected over HTTPS
};

// The last error while a bridge that replaced the paired one waits for the hub to connect.
std::string ReplacementOffered(const std::string& pairedId, const std::string& newId);

// The last error while the bridge refuses the stored user.
inline constexpr const char* kUserRefused = "bridge no longer accepts this hub's user; pair again";

// Whether the bridge refused a request because it does not know the user (its error type 1,
// "unauthorized user"), rather than not answering.
bool IsUserRefused(const hue::Error& error);

// The pause before retry number `failures` (1 for the first retry): `first` doubled for each
// earlier failure, never above `max`.
std::chrono::milliseconds DoublingPause(std::chrono::milliseconds first,
                                        std::chrono::milliseconds max, int failures);

// What a pairing attempt ends with, and why it failed.
struct PairingOutcome {
  enum class Status {
    kSynchronised,  // paired, and the devices described to the hub: "ok"
    kFailed,        // "error"
    kUnsynced,      // paired without a synchronisation: ""
  } status = Status::kUnsynced;
  std::string errorText;
  // The status as the hub's reports carry it.
  std::string_view StatusText() const;
};

class BridgeSession {
 public:
  // Describes the paired bridge's devices to the hub; runs on the bridge task while the
  // caller of Pair waits. Returns kSynchronised, or kFailed with the text of the last failed
  // list.
  using SyncFn = std::function<PairingOutcome(const hue::HueBridge& paired)>;
  // Called instead of waiting whenever a retry is scheduled (tests).
  using PauseObserver = std::function<void(std::chrono::milliseconds)>;

  // Everything given must outlive the session; `slot` is written by the session alone, the
  // others read it through a const reference. Its jobs run on `stateMonitor`'s bridge task.
  BridgeSession(hue::BridgeSlot& slot, model::Lifecycle& appLifecycle, model::Configs& configs,
                hue::HueClient& client, BridgeFinder& finder, StateMonitor& stateMonitor,
                BridgeSessionTimings timings = {});
  // After the job in progress on the bridge task: stops the event stream, and the session's
  // jobs still waiting (retries) do nothing.
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // The application state became "RUNNING" (the service calls it then): connect the
  // configured bridge, unless it is connected already (then make sure the poller and the
  // stream run). Returns once the job is queued; the session keeps trying by itself while the
  // bridge or the discovery fails.
  void Connect();

  // Bridges the cloud and mDNS find now (the routing task's discover commands), ids in lower
  // case.
  [[nodiscard]] hue::Result<std::vector<hue::HueBridge>> Discover();

  // Registers a user on the discovered bridge `bridgeId` (any case) and, on success, stores it
  // (slot, token, bridge id, the event "CONFIGURED", a save) and runs `sync` when given. A refused
  // registration leaves the slot and a working connection as they were. The connection state
  // ends "CONNECTED" only on kSynchronised. `connectButton` (the settings page's): the
  // connection state shows "CONNECTING" at once, and a synchronised pairing makes the
  // configuration "CONFIGURED" and the application "RUNNING".
  // While a bridge that replaced the paired one is offered, pairing with either id takes the
  // new bridge over: the stored user is tried there first, the link button needed only when
  // the new bridge refuses it.
  PairingOutcome Pair(const std::string& bridgeId, const std::string& deviceType,
                      bool connectButton, SyncFn sync);

  // Forgets the bridge: stops the poller, empties the slot, connection "DISCONNECTED" and no
  // more attempts until the next Connect or Pair.
  void Forget();
  // The bridge was disconnected and its settings restored: configuration and application
  // "NOT_CONFIGURED".
  void MarkNotConfigured();

  // The states the service starts in (again, for a broker that answered late): configuration
  // "CONFIGURED" and application "RUNNING" when `paired`, else both "NOT_CONFIGURED".
  void SetStartStates(bool paired);
  // The hub stored a bridge's settings: configuration "CONFIGURED".
  void MarkConfigured();
  void ClearLastError();

  // The connection state is "CONNECTED" and the bridge answers a light list now.
  bool AnswersAsConnected();

  void SetPauseObserverForTest(PauseObserver observer);

 private:
  enum class Phase { kIdle, kDiscovering, kReconnecting, kConnected };

  // Runs `job` on the bridge task and waits for its result (at once when called there).
  template <typename T>
  T ask(std::function<T()> job) {
    return jobs.Task().Run(std::move(job));
  }
  void post(std::function<void()> job) { jobs.Post(std::move(job)); }
  // Runs `job` after `pause`, unless a newer generation was started by then.
  void schedule(std::chrono::milliseconds pause, std::function<void()> job);

  // Bridge task only.
  // Ends the attempts of the current generation: a pending retry is dropped.
  void newGeneration();
  void startPass();
  void discoveryAttempt(uint64_t generation);
  void discoveryFailed(uint64_t generation, const std::string& reason);
  void testAttempt(uint64_t generation);
  void connected();
  void notAnswering(const hue::Error& reason);
  void pollFailed(const std::string& reason);
  // Looks for the bridge at another address; true when the slot moved there.
  bool relocate();
  // The bridge's certificate failed its check: nothing is sent until it passes again.
  void certificateRefused(const hue::Error& reason);
  // The bridge answers but no longer knows the stored user: pairing again is the way out.
  void userRefused(const hue::Error& reason);
  // Looks for a bridge that replaced `pairedId`; when one is found it is offered (connection
  // "DISCONNECTED", the last error naming it) until the hub connects. Nothing is sent to it
  // with the stored user before then.
  bool offerReplacement(const std::string& pairedId);
  // A request found the bridge at `upgraded` (HTTPS) after its plain address redirected there.
  void adoptHttps(const hue::HueBridge& upgraded);
  bool stillWanted(uint64_t generation) const;

  // Set at construction, read-only after.
  hue::BridgeSlot& slot;  // written on the bridge task only
  model::Lifecycle& appLifecycle;
  model::Configs& configs;
  hue::HueClient& client;
  BridgeFinder& finder;  // used on the bridge task only
  StateMonitor& stateMonitor;
  const BridgeSessionTimings timings;
  PauseObserver pauseObserver;  // set before any job runs
  TaskJobs jobs;                // on the state monitor's bridge task

  // Bridge task only.
  BridgePinning pinning;
  EventStream eventStream;  // started and stopped with the poller

  // Bridge task only.
  uint64_t generation = 0;  // each pass, pairing and forget starts a new one
  Phase phase = Phase::kIdle;
  int discoveryFailures = 0;
  int testFailures = 0;
  int failuresInRow = 0;           // failed polls and tests since the bridge last answered
  bool outageLogged = false;       // the first failure of an outage was logged
  bool searchLogged = false;       // the first failed search for a moved bridge was logged
  bool certificateLogged = false;  // a refused certificate was logged since the last connection
  bool userRefusalLogged = false;  // a refused user was logged since the last connection
  // A bridge that says it replaced the paired one (`replacedId`), offered until a pairing or
  // a forget; the paired bridge is still looked for meanwhile.
  std::optional<hue::HueBridge> replacement;
  std::string replacedId;

  TaskQueue::TimerId retryTimer = 0;  // the attempt scheduled next, if any
};

}  // namespace tarvel::router
