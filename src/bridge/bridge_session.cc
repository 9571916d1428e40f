#include "src/bridge/bridge_session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/thread_name.h"
#include "hue/bridge_config.h"
#include "tesk/mqtt/utils.h"

namespace tarvel::router {
namespace {

constexpr const char* kNotDiscovered = "hue bridge can't be discovered";
using PairingStatus = PairingOutcome::Status;
// The bridge's error type for a user it does not know: "unauthorized user".
constexpr int kUnauthorizedUser = 1;

}  // namespace

std::string_view PairingOutcome::StatusText() const {
  switch (status) {
    case Status::kSynchronised:
      return "ok";
    case Status::kFailed:
      return "error";
    case Status::kUnsynced:
      return "";
  }
  return "";
}

bool IsUserRefused(const hue::Error& error) {
  return error.kind == hue::ErrorKind::kApi && error.code == kUnauthorizedUser;
}

std::string ReplacementOffered(const std::string& pairedId, const std::string& newId) {
  return "bridge " + hue::LowerBridgeId(pairedId) + " was replaced by bridge " +
         hue::LowerBridgeId(newId) + "; connect to take the new bridge over";
}

std::chrono::milliseconds DoublingPause(std::chrono::milliseconds first,
                                        std::chrono::milliseconds max, int failures) {
  std::chrono::milliseconds pause = first;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

BridgeSession::BridgeSession(hue::BridgeSlot& slot, model::Lifecycle& appLifecycle,
                             model::Configs& configs, hue::HueClient& client, BridgeFinder& finder,
                             StateMonitor& stateMonitor, BridgeSessionTimings timings)
    : slot(slot),
      appLifecycle(appLifecycle),
      configs(configs),
      client(client),
      finder(finder),
      stateMonitor(stateMonitor),
      timings(timings),
      jobs(stateMonitor.Task()),
      pinning(client, configs.WorkDir()),
      eventStream(slot, client, stateMonitor, this->timings.eventStream) {
  finder.SetPinning([this](hue::HueBridge& handle) { pinning.ApplyPin(handle); });
  // Any request may be the first to meet the redirect: the session takes it from there. Set
  // on the bridge task, where every request is made.
  jobs.Task().Run([this] {
    this->client.SetHttpsObserver([this](const hue::HueBridge& upgraded) {
      post([this, upgraded] { adoptHttps(upgraded); });
    });
  });
  // A poll that fails ends polling and hands the bridge back to the session.
  stateMonitor.SetPollFailureHandler(
      [this](const std::string& reason) { post([this, reason] { pollFailed(reason); }); });
}

BridgeSession::~BridgeSession() {
  jobs.Close([this] {
    client.SetHttpsObserver(nullptr);
    jobs.Cancel(retryTimer);
    stateMonitor.SetPollFailureHandler(nullptr);
    eventStream.Stop();
  });
}

void BridgeSession::SetPauseObserverForTest(PauseObserver observer) {
  jobs.Task().Run([&] { pauseObserver = std::move(observer); });
}

void BridgeSession::schedule(std::chrono::milliseconds pause, std::function<void()> job) {
  jobs.Cancel(retryTimer);
  retryTimer = jobs.ScheduleAfter(pause, [this, job = std::move(job)] {
    retryTimer = 0;
    job();
  });
  if (pauseObserver) pauseObserver(pause);
}

void BridgeSession::Connect() {
  post([this] {
    if (phase == Phase::kConnected &&
        appLifecycle.Connection() == model::ConnectionStatus::kConnected) {
      // Pairing or a connect command already connected the bridge.
      stateMonitor.Start();
      if (!eventStream.IsRunning()) eventStream.Start();
      return;
    }
    startPass();
  });
}

hue::Result<std::vector<hue::HueBridge>> BridgeSession::Discover() {
  return ask<hue::Result<std::vector<hue::HueBridge>>>([this] { return finder.Discover(); });
}

PairingOutcome BridgeSession::Pair(const std::string& bridgeId, const std::string& deviceType,
                                   bool connectButton, SyncFn sync) {
  return ask<PairingOutcome>([&, this] {
    if (connectButton) appLifecycle.SetConnectionState(model::ConnectionStatus::kConnecting);
    PairingOutcome outcome;
    bool registered = false;
    [&] {
      auto bridges = finder.Discover();
      if (!bridges) {
        outcome = {PairingStatus::kFailed,
                   kNotDiscovered};  // the discovery's own text is not passed on
        return;
      }
      // Connecting to the replaced bridge, or to the one that replaced it, takes the new one
      // over.
      const bool takeOver = replacement && (hue::SameBridgeId(bridgeId, replacement->id) ||
                                            hue::SameBridgeId(bridgeId, replacedId));
      const std::string wantedId = takeOver ? replacement->id : bridgeId;
      auto chosen = std::find_if(bridges->begin(), bridges->end(), [&](const hue::HueBridge& b) {
        return hue::SameBridgeId(b.id, wantedId);
      });
      if (chosen == bridges->end()) {
        outcome = {PairingStatus::kFailed, kNotDiscovered};
        return;
      }
      // Registered against a handle of its own: a refusal leaves the slot, and a connection
      // that works, untouched. The id keeps the form the hub gave; over HTTPS the key shown
      // now is pinned.
      hue::HueBridge paired = *chosen;  // no user
      if (!takeOver) paired.id = bridgeId;
      if (auto shown = pinning.ReadForPairing(paired); !shown) {
        spdlog::error("Can't create user bridge {}", shown.error().text);
        outcome = {PairingStatus::kFailed, shown.error().text};
        return;
      }
      if (finder.Check(paired) == BridgeAnswer::kAnotherBridge) {
        outcome = {PairingStatus::kFailed,
                   kNotDiscovered};  // never register on a bridge not asked for
        return;
      }
      if (const hue::HueBridge reached = client.Reached(paired); reached != paired) {
        // Its plain address redirected to HTTPS: the key shown there is pinned now.
        paired = reached;
        if (auto shown = pinning.ReadForPairing(paired); !shown) {
          spdlog::error("Can't create user bridge {}", shown.error().text);
          outcome = {PairingStatus::kFailed, shown.error().text};
          return;
        }
      }
      hue::Result<std::string> user = hue::Fail("no user yet");
      if (takeOver && !configs.Token().empty()) {
        hue::HueBridge asPaired = paired;
        asPaired.user = configs.Token();
        if (auto lights = client.GetLights(asPaired)) {
          spdlog::info("Bridge {} takes over from bridge {} with this hub's user",
                       hue::LowerBridgeId(paired.id), hue::LowerBridgeId(replacedId));
          user = asPaired.user;
        } else if (IsUserRefused(lights.error())) {
          spdlog::info("Bridge {} does not know this hub's user: pairing with the link button",
                       hue::LowerBridgeId(paired.id));
        } else {
          spdlog::error("Can't take over bridge {}: {}", hue::LowerBridgeId(paired.id),
                        lights.error().text);
          outcome = {PairingStatus::kFailed, lights.error().text};
          return;
        }
      }
      if (!user) {
        user = client.RegisterUser(paired, deviceType);
        if (!user) {
          spdlog::error("Can't create user bridge {}", user.error().text);
          outcome = {PairingStatus::kFailed, user.error().text};
          return;
        }
        // The new user name is a credential: it goes to the slot and the stored
        // configuration, never into a log line.
        spdlog::info("User added");
      }
      replacement.reset();
      replacedId.clear();
      registered = true;
      newGeneration();  // attempts for the previous bridge end here
      phase = Phase::kReconnecting;
      paired.user = *user;
      slot.Store(paired);
      pinning.Keep(paired);  // pairing again replaces the pin
      configs.Update([&](model::ConfigRecord& record) {
        record.Token = *user;
        record.BridgeId = paired.id;
      });
      appLifecycle.PublishEvent(model::kEventConfigured);
      if (auto saved = configs.SaveToFile(); !saved) {
        // The pairing stands in memory; the next save stores it.
        spdlog::warn("Can't save config file: {}", saved.error().text);
      }
      if (sync) outcome = sync(paired);
    }();

    if (outcome.status == PairingStatus::kSynchronised) {
      connected();
      if (connectButton) {
        appLifecycle.SetConfigState(model::ConfigStatus::kConfigured);
        appLifecycle.SetAppState(model::AppStatus::kRunning);
      }
      return outcome;
    }
    const bool wasConnected = phase == Phase::kConnected;
    appLifecycle.SetConnectionState(model::ConnectionStatus::kDisconnected);
    appLifecycle.SetLastError(hue::Error(outcome.errorText));
    if (registered || wasConnected) {
      // The new (or the still working) bridge is tested again shortly; a failing one is
      // then retried like any bridge that does not answer.
      const uint64_t current = generation;
      schedule(timings.testPauseFirst, [this, current] { testAttempt(current); });
    }
    return outcome;
  });
}

void BridgeSession::Forget() {
  (void)ask<bool>([this] {
    newGeneration();
    phase = Phase::kIdle;
    replacement.reset();
    replacedId.clear();
    outageLogged = false;
    searchLogged = false;
    failuresInRow = 0;
    stateMonitor.Stop();
    // Without a user no request can reach the bridge: light commands are dropped from here on.
    slot.Store(hue::HueBridge{});
    appLifecycle.SetConnectionState(model::ConnectionStatus::kDisconnected);
    return true;
  });
}

void BridgeSession::MarkNotConfigured() {
  (void)ask<bool>([this] {
    appLifecycle.SetConfigState(model::ConfigStatus::kNotConfigured);
    appLifecycle.SetAppState(model::AppStatus::kNotConfigured);
    return true;
  });
}

void BridgeSession::SetStartStates(bool paired) {
  (void)ask<bool>([this, paired] {
    if (paired) {
      appLifecycle.SetConfigState(model::ConfigStatus::kConfigured);
      appLifecycle.SetAppState(model::AppStatus::kRunning);
    } else {
      appLifecycle.SetAppState(model::AppStatus::kNotConfigured);
      appLifecycle.SetConfigState(model::ConfigStatus::kNotConfigured);
    }
    return true;
  });
}

void BridgeSession::MarkConfigured() {
  (void)ask<bool>([this] {
    appLifecycle.SetConfigState(model::ConfigStatus::kConfigured);
    return true;
  });
}

void BridgeSession::ClearLastError() {
  (void)ask<bool>([this] {
    appLifecycle.ClearLastError();
    return true;
  });
}

bool BridgeSession::AnswersAsConnected() {
  return ask<bool>([this] {
    if (appLifecycle.Connection() != model::ConnectionStatus::kConnected) return false;
    return stateMonitor.TestConnection().has_value();
  });
}

bool BridgeSession::stillWanted(uint64_t passGeneration) const {
  if (passGeneration != generation) return false;
  const model::AppStatus app = appLifecycle.App();
  return app == model::AppStatus::kRunning || app == model::AppStatus::kStartupError;
}

void BridgeSession::newGeneration() {
  ++generation;
  eventStream.Stop();  // the stream belongs to the connection that ends here
  jobs.Cancel(retryTimer);
  retryTimer = 0;
}

void BridgeSession::startPass() {
  newGeneration();
  phase = Phase::kDiscovering;
  discoveryFailures = 0;
  testFailures = 0;
  failuresInRow = 0;
  discoveryAttempt(generation);
}

void BridgeSession::discoveryAttempt(uint64_t passGeneration) {
  if (!stillWanted(passGeneration)) {
    phase = Phase::kIdle;
    return;
  }
  // While a replacement is offered the state stays as it says, whatever a discover command
  // stored meanwhile: the paired bridge is looked for, the new one waits for the hub.
  if (!replacement) appLifecycle.SetConnectionState(model::ConnectionStatus::kConnecting);
  // The configured bridge (remembered address first), else the handle the slot already holds.
  hue::HueBridge handle = *slot.Load();
  const std::string bridgeId = replacement ? replacedId : configs.BridgeId();
  if (bridgeId.empty()) {
    auto listed = finder.Discover();
    if (!listed) return discoveryFailed(passGeneration, listed.error().text);
  } else {
    bool unlisted = false;
    auto located = finder.Locate(bridgeId, unlisted);
    if (located) {
      handle = *located;
      replacement.reset();  // the paired bridge is back
      replacedId.clear();
    } else if (offerReplacement(bridgeId)) {
      return discoveryFailed(passGeneration, ReplacementOffered(replacedId, replacement->id));
    } else if (!unlisted) {
      return discoveryFailed(passGeneration, located.error().text);
    }
    // The cloud answered without the configured bridge: the slot's handle, if any, as before.
  }
  if (handle.id.empty()) {
    spdlog::info("Adapter is not configured");
    phase = Phase::kIdle;
    appLifecycle.SetAppState(model::AppStatus::kNotConfigured);
    return;
  }
  if (discoveryFailures >= timings.discoveryAttempts) {
    spdlog::info("Bridge found again after {} failed discoveries", discoveryFailures);
  }
  if (appLifecycle.App() == model::AppStatus::kStartupError) {
    appLifecycle.SetAppState(model::AppStatus::kRunning);
  }
  discoveryFailures = 0;
  spdlog::info("Bridge discovered on address = {} , id = {}", handle.host, handle.id);
  handle.user = configs.Token();
  handle = client.Reached(handle);  // over HTTPS at once when it redirected there before
  pinning.ApplyPin(handle);
  slot.Store(handle);
  phase = Phase::kReconnecting;
  testAttempt(passGeneration);
}

void BridgeSession::discoveryFailed(uint64_t passGeneration, const std::string& reason) {
  ++discoveryFailures;
  const int attempts = timings.discoveryAttempts;
  if (discoveryFailures <= attempts) {
    spdlog::error("Can't discover the bridge. retrying... {}", reason);
  } else {
    spdlog::debug("Can't discover the bridge. retrying... {}", reason);
  }
  if (discoveryFailures == attempts) {
    // The hub sees the failure; the search goes on at a slower pace.
    appLifecycle.SetAppState(model::AppStatus::kStartupError);
  }
  const auto pause =
      discoveryFailures < attempts
          ? timings.discoveryPauseUnit * discoveryFailures
          : DoublingPause(timings.discoveryPauseUnit * std::max(attempts - 1, 1),
                          timings.discoveryPauseMax, discoveryFailures - attempts + 1);
  schedule(pause, [this, passGeneration] { discoveryAttempt(passGeneration); });
}

void BridgeSession::testAttempt(uint64_t passGeneration) {
  if (!stillWanted(passGeneration)) {
    if (passGeneration == generation) phase = Phase::kIdle;
    return;
  }
  // A bridge paired before it was reached over HTTPS pins its key on the first connection.
  hue::HueBridge handle = client.Reached(*slot.Load());
  if (handle.httpsPort != slot.Load()->httpsPort) pinning.ApplyPin(handle);
  tesk::Status tested;
  if (auto pinned = pinning.PinFirst(handle); !pinned) {
    tested = std::unexpected(pinned.error());
  } else {
    if (handle != *slot.Load()) slot.Store(handle);  // with the key just pinned
    tested = stateMonitor.TestConnection();
  }
  if (tested) {
    connected();
    return;
  }
  if (IsUserRefused(tested.error())) {
    // The bridge is there and answers: no search elsewhere, no growing pauses; a pairing
    // (which starts a new generation) ends the wait at once.
    userRefused(tested.error());
    schedule(timings.refusedUserPause, [this, passGeneration] { testAttempt(passGeneration); });
    return;
  }
  if (hue::IsPeerRefused(tested.error())) {
    certificateRefused(tested.error());
  } else {
    notAnswering(tested.error());
  }
  ++testFailures;
  // A bridge that redirects where it is not followed is there: looking elsewhere won't help.
  const bool answered = hue::IsRefusedRedirect(tested.error());
  if (!answered && ++failuresInRow >= timings.relocateAfterFailures && relocate()) {
    testAttempt(passGeneration);  // at the new address, at once
    return;
  }
  const auto pause = DoublingPause(timings.testPauseFirst, timings.testPauseMax, testFailures);
  spdlog::debug("Bridge test {} failed; testing again in {} ms", testFailures, pause.count());
  schedule(pause, [this, passGeneration] { testAttempt(passGeneration); });
}

void BridgeSession::connected() {
  // A switch's last press read now happened before this connection: not a press to report.
  // Reading the devices at once makes that baseline now, so that a press from now on is one.
  stateMonitor.Devices().Rebaseline();
  stateMonitor.Devices().ReadUnknown(*slot.Load());
  appLifecycle.SetConnectionState(model::ConnectionStatus::kConnected);
  if (phase != Phase::kConnected) {
    const auto handle = slot.Load();
    spdlog::info("Bridge connected, id = {} , address = {}", hue::LowerBridgeId(handle->id),
                 hue::BridgeOrigin(*handle));
  }
  if (outageLogged) spdlog::info("Bridge answers again");
  outageLogged = false;
  searchLogged = false;
  testFailures = 0;
  failuresInRow = 0;
  phase = Phase::kConnected;
  certificateLogged = false;
  userRefusalLogged = false;
  if (appLifecycle.App() == model::AppStatus::kRunning) {
    stateMonitor.Start();
    eventStream.Start();
  }
  // The next start or reconnect asks this address first.
  if (const auto handle = slot.Load(); !handle->id.empty() && !handle->host.empty()) {
    finder.Remember(*handle);
  }
}

void BridgeSession::notAnswering(const hue::Error& reason) {
  appLifecycle.SetConnectionState(model::ConnectionStatus::kDisconnected);
  appLifecycle.SetLastError(reason);
  if (!outageLogged) {
    spdlog::warn("Bridge does not answer, trying again until it does: {}", reason.text);
    outageLogged = true;
  }
  phase = Phase::kReconnecting;
}

void BridgeSession::certificateRefused(const hue::Error& reason) {
  appLifecycle.SetConnectionState(model::ConnectionStatus::kDisconnected);
  appLifecycle.SetLastError(hue::Error(kCertificateChanged, reason.kind, reason.code));
  if (!certificateLogged) {
    spdlog::error("Bridge certificate refused, nothing is sent to it: {}", reason.text);
    certificateLogged = true;
  }
  phase = Phase::kReconnecting;
}

void BridgeSession::userRefused(const hue::Error& reason) {
  appLifecycle.SetConnectionState(model::ConnectionStatus::kDisconnected);
  appLifecycle.SetLastError(hue::Error(kUserRefused, reason.kind, reason.code));
  if (!userRefusalLogged) {
    spdlog::error(
        "Bridge no longer accepts this hub's user (removed in the vendor's app, or the bridge "
        "was reset); pair again: press the link button, then connect from the hub's settings "
        "page. Testing again every {} s meanwhile: {}",
        tesk::SecondsText(timings.refusedUserPause), reason.text);
    userRefusalLogged = true;
  }
  phase = Phase::kReconnecting;
}

void BridgeSession::pollFailed(const std::string& reason) {
  if (phase != Phase::kConnected) return;  // forgotten, or already reconnecting
  spdlog::debug("Polling stopped, testing the bridge: {}", reason);
  eventStream.Stop();
  phase = Phase::kReconnecting;
  testFailures = 0;
  failuresInRow = 1;  // the poll that failed
  testAttempt(generation);
}

bool BridgeSession::relocate() {
  const hue::HueBridge current = *slot.Load();
  if (current.id.empty()) return false;
  auto found = finder.Relocate(current.id);
  if (!found && offerReplacement(current.id)) return false;
  if (!found) {
    // Looked for again after every further failure, at the test's growing pace.
    appLifecycle.SetLastError(found.error());
    if (!searchLogged) {
      spdlog::warn("Looking for the bridge at another address: {}", found.error().text);
      searchLogged = true;
    }
    return false;
  }
  // Found where it was: it answers who it is but not the light list; keep testing there.
  if (found->host == current.host && found->httpsPort == current.httpsPort) return false;
  spdlog::warn("bridge {} moved from {} to {}", hue::LowerBridgeId(current.id), current.host,
               found->host);
  hue::HueBridge moved = current;  // same id, same user: no new pairing
  moved.host = found->host;
  moved.httpsPort = found->httpsPort;
  slot.Store(moved);
  finder.Remember(moved);
  searchLogged = false;
  failuresInRow = 0;
  return true;
}

bool BridgeSession::offerReplacement(const std::string& pairedId) {
  auto found = finder.FindReplacement(pairedId);
  if (!found) return false;
  const bool first = !replacement || !hue::SameBridgeId(replacement->id, found->id);
  replacement = *found;
  replacedId = pairedId;
  const std::string offer = ReplacementOffered(pairedId, found->id);
  appLifecycle.SetConnectionState(model::ConnectionStatus::kDisconnected);
  appLifecycle.SetLastError(hue::Error(offer));
  if (first) spdlog::warn("{} (found at {})", offer, found->host);
  return true;
}

void BridgeSession::adoptHttps(const hue::HueBridge& upgraded) {
  const hue::HueBridge current = *slot.Load();
  if (current.httpsPort != 0 || !hue::SameBridgeId(current.id, upgraded.id)) return;
  hue::HueBridge handle = client.Reached(current);
  if (handle.httpsPort == 0) return;  // another address of it redirected
  spdlog::warn("Bridge {} redirects plain HTTP to HTTPS: reached at {} from now on",
               hue::LowerBridgeId(current.id), hue::BridgeOrigin(handle));
  pinning.ApplyPin(handle);
  slot.Store(handle);
  // Tested there at once: its key pinned, the address remembered, the event stream opened.
  if (phase == Phase::kConnected) {
    eventStream.Stop();
    phase = Phase::kReconnecting;
    testAttempt(generation);
  }
}

}  // namespace tarvel::router
