// The light and group changes the hub asked for: queued, merged while they wait, sent at the
// bridge's pace on the sender task, retried while the bridge is overloaded, and reported once
// taken.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "common/thread_name.h"
#include "src/devices/colour.h"
#include "src/devices/device_states.h"

namespace tarvel::router {
namespace {

// The bridge pushed back or could not be reached: the same change may be taken later.
bool worthRetrying(const hue::Error& error) {
  switch (error.kind) {
    case hue::ErrorKind::kTimeout:
    case hue::ErrorKind::kConnection:
      return true;
    case hue::ErrorKind::kHttpStatus:
      return error.code == 429 || error.code == 503;
    case hue::ErrorKind::kApi:
      return error.code == 901;  // internal error: the bridge is too busy
    default:
      return false;
  }
}

// The longest Retry-After taken as it stands; past the give-up time a change is dropped anyway.
constexpr std::chrono::seconds kLongestRetryAfter{60};

// "Light 3" or "Group 1", for the log.
std::string describe(const ChangeTarget& target) {
  return (target.isGroup() ? "Group " : "Light ") + std::to_string(target.id);
}

}  // namespace

DeviceStates::DeviceStates(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
                           hue::HueClient& client, std::string instanceId,
                           DeviceStatesOptions options)
    : mqt(std::move(mqt)),
      bridge(bridge),
      client(client),
      instanceId(std::move(instanceId)),
      options(options),
      lightPacer(options.lightChangesPerSecond, options.refusedPause),
      groupPacer(options.groupChangesPerSecond, options.refusedPause),
      sender(&DeviceStates::senderLoop, this) {}

DeviceStates::~DeviceStates() {
  {
    std::scoped_lock lock(statesMu);
    shuttingDown = true;
  }
  changed.notify_all();
  sender.join();
}

bool DeviceStates::merging(const ChangeTarget& target) const {
  return (target.isGroup() ? options.groupChangesPerSecond : options.lightChangesPerSecond) > 0;
}

void DeviceStates::SetDimmerMaxValue(int value) { dimmerMaxValue.store(value); }
void DeviceStates::SetPublishForTest(PublishFn publish) { publishForTest = std::move(publish); }

void DeviceStates::merge(Pending& into, Pending later) {
  if (later.colour) {
    // A later colour replaces the whole colour, a temperature still to work out included.
    into.change.hue.reset();
    into.change.sat.reset();
    into.change.xy.reset();
    into.change.ct.reset();
    into.colour = std::move(later.colour);
  }
  MergeInto(into.change, later.change);
  into.serviceAddress = std::move(later.serviceAddress);
  into.mustExist = into.mustExist || later.mustExist;
  if (later.binary) into.binary = std::move(later.binary);
  if (later.level) into.level = std::move(later.level);
  if (later.sweep != LightCommand::Sweep::kNone) {
    into.sweep = later.sweep;  // only ever into an empty change
    into.stopCorid = std::move(later.stopCorid);
  }
  const std::optional<bool> on = into.change.on;
  if (into.binary && on && *on != (into.binary->value != 0)) into.binary.reset();
  if (on == false) {
    into.level.reset();
    into.colour.reset();
  }
}

void DeviceStates::Want(ChangeTarget target, LightCommand command) {
  Pending wanted;
  wanted.change = std::move(command.change);
  wanted.serviceAddress = std::move(command.serviceAddress);
  wanted.mustExist = command.mustExist;
  wanted.sweep = command.sweep;
  if (command.sweep == LightCommand::Sweep::kStop) wanted.stopCorid = command.corid;
  if (command.report == LightCommand::Report::kBinary) {
    wanted.binary = Owed{wanted.change.on.value_or(false) ? 1 : 0, command.corid};
  } else if (command.report == LightCommand::Report::kLevel) {
    wanted.level = Owed{command.level, std::move(command.corid)};
  } else if (command.report == LightCommand::Report::kColour) {
    wanted.colour = OwedColour{std::move(command.colour), command.kelvin, std::move(command.corid)};
  }
  {
    std::scoped_lock lock(statesMu);
    if (shuttingDown) return;
    // A target is in `order` exactly while it has changes waiting.
    auto& queue = pending[target];
    if (queue.empty()) order.push_back(target);
    // A sweep's start or stop is a change of its own: nothing merges into it or with it.
    const bool apart = wanted.sweep != LightCommand::Sweep::kNone ||
                       (!queue.empty() && queue.back().sweep != LightCommand::Sweep::kNone);
    if (!queue.empty() && merging(target) && !apart) {
      merge(queue.back(), std::move(wanted));
    } else {
      Pending next;
      merge(next, std::move(wanted));
      queue.push_back(std::move(next));
    }
  }
  changed.notify_all();
}

bool DeviceStates::WaitIdleForTest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(statesMu);
  return changed.wait_for(
      lock, timeout, [this] { return order.empty() && !inFlight && asks.empty() && !askInFlight; });
}

ChangePacer& DeviceStates::pacerFor(const ChangeTarget& target) {
  return target.isGroup() ? groupPacer : lightPacer;
}

std::optional<ChangeTarget> DeviceStates::nextDue(Clock::time_point now,
                                                  std::optional<Clock::time_point>& wakeAt) {
  wakeAt.reset();
  // A group waiting for its pace does not hold up the lights behind it, nor they it.
  for (auto it = order.begin(); it != order.end(); ++it) {
    const Clock::time_point slot = pacerFor(*it).NextSlot(now);
    if (slot <= now) {
      const ChangeTarget target = *it;
      order.erase(it);
      return target;
    }
    if (!wakeAt || slot < *wakeAt) wakeAt = slot;
  }
  return std::nullopt;
}

void DeviceStates::senderLoop() {
  NameThisThread("light-changes");
  std::unique_lock lock(statesMu);
  while (!shuttingDown) {
    if (serveAsk(lock)) {
      changed.notify_all();
      continue;
    }
    std::optional<Clock::time_point> wakeAt;
    const std::optional<ChangeTarget> target = nextDue(Clock::now(), wakeAt);
    if (!target) {
      if (wakeAt) {
        changed.wait_until(lock, *wakeAt);
      } else {
        changed.wait(lock);
      }
      continue;
    }
    auto queue = pending.find(*target);
    Pending change = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) {
      pending.erase(queue);
    } else {
      order.push_back(*target);  // its next change waits its turn behind the others
    }
    if (change.sweep == LightCommand::Sweep::kStop && !sweeping.contains(*target)) {
      spdlog::debug("{}: no sweep to stop", describe(*target));
      changed.notify_all();
      continue;
    }
    inFlight = *target;
    pacerFor(*target).Sent(Clock::now());
    lock.unlock();
    const hue::Status sent = [&]() -> hue::Status {
      try {
        return send(*target, change);
      } catch (const std::exception& e) {
        // Our own fault, not the bridge's: the change is given up, the task goes on.
        return hue::Fail(std::string("change not sent: ") + e.what());
      }
    }();
    if (sent && change.sweep == LightCommand::Sweep::kStop && !target->isGroup()) {
      // Where the sweep stopped: read on this task, so the routing task never waits for it.
      if (auto read = client.GetLight(*bridge.Load(), target->id)) {
        change.readAfter = std::move(*read);
      } else {
        spdlog::debug("Light {}: can't read its level after the stop: {}", target->id,
                      read.error().text);
      }
    }
    lock.lock();
    inFlight.reset();
    settle(*target, std::move(change), sent);
    changed.notify_all();
  }
}

hue::Status DeviceStates::send(const ChangeTarget& target, Pending& change) {
  const auto handle = bridge.Load();
  if (handle->user.empty()) return hue::Fail("no bridge is paired");
  if (target.isGroup()) {
    if (change.colour) resolveColour(target, change);
    return client.ChangeGroupAction(*handle, target.id, ChangeBody(change.change));
  }
  const int light = target.id;
  if (change.mustExist) {
    bool known = false;
    {
      std::scoped_lock lock(statesMu);
      known = lightsStates.contains(light);
    }
    if (!known) {
      const auto readAt = Clock::now();
      auto read = client.GetLight(*handle, light);
      if (!read) return std::unexpected(read.error());
      TakeLightRecord(*read, readAt);
    }
  }
  // After the read above: the light's own range holds the temperature.
  if (change.colour) resolveColour(target, change);
  return client.ChangeLightState(*handle, light, ChangeBody(change.change));
}

void DeviceStates::resolveColour(const ChangeTarget& target, Pending& change) {
  std::scoped_lock lock(statesMu);
  const hue::HueLight* held = nullptr;
  if (!target.isGroup()) {
    const auto known = lightsStates.find(target.id);
    if (known != lightsStates.end()) held = &known->second;
  }
  const CtRange range = held ? CtRangeOf(*held) : CtRange{};
  OwedColour& colour = *change.colour;
  std::optional<int64_t> kelvin = colour.kelvin;
  if (!kelvin && change.change.xy && held && held->state.hasCt && !held->state.hasXy) {
    // The bridge refuses xy for a bulb that has only a colour temperature.
    const auto [x, y] = *change.change.xy;
    const double nearest = KelvinFromXy(x, y);
    kelvin = std::isfinite(nearest) ? std::llround(std::clamp(nearest, 0.0, 1e6)) : 0;
  }
  if (!kelvin) return;
  const Temperature temperature = TemperatureFor(*kelvin, range);
  change.change.xy.reset();
  change.change.ct = temperature.ct;
  colour.components = tesk::IntMap{{"temp", temperature.kelvin}};
}

void DeviceStates::settle(const ChangeTarget& target, Pending change, const hue::Status& sent) {
  const auto now = Clock::now();
  ChangePacer& pacer = pacerFor(target);
  if (sent) {
    pacer.Accepted();
    accepted(target, change);
    return;
  }
  const hue::Error& error = sent.error();
  if (!worthRetrying(error)) {
    const bool unknown = error.kind == hue::ErrorKind::kApi && error.code == 3;
    if (target.isGroup() && unknown) {
      spdlog::error("Can't find group with id = {}", target.id);
    } else if (target.isGroup() && change.change.scene) {
      spdlog::warn("Group {} did not recall scene {}: {}", target.id, *change.change.scene,
                   error.text);
    } else if (!target.isGroup() && change.mustExist && unknown) {
      spdlog::error("Can't find light with id = {}", target.id);
    } else if (change.change.xy || change.change.hue || change.change.sat || change.change.ct) {
      spdlog::error("Errro setting color{}", error.text);
    } else {
      spdlog::debug("{} refused the change: {}", describe(target), error.text);
    }
    return;
  }
  pacer.Refused(now, error.retryAfter ? std::optional(std::min<std::chrono::milliseconds>(
                                            *error.retryAfter, kLongestRetryAfter))
                                      : std::nullopt);
  if (!change.failingSince) change.failingSince = now;
  if (now - *change.failingSince >= options.giveUpAfter) {
    spdlog::warn(
        "{}: change dropped after {} ms without success: {}", describe(target),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *change.failingSince).count(),
        error.text);
    return;
  }
  // Back to the head of the line, taking in what the hub asked for since (a sweep's start or
  // stop stays apart).
  auto& queue = pending[target];
  if (!queue.empty() && change.sweep == LightCommand::Sweep::kNone &&
      queue.front().sweep == LightCommand::Sweep::kNone) {
    merge(change, std::move(queue.front()));
    queue.pop_front();
  }
  queue.push_front(std::move(change));
  std::erase(order, target);
  order.push_front(target);
}

void DeviceStates::accepted(const ChangeTarget& target, const Pending& change) {
  if (change.binary) {
    tesk::TeskMessage report =
        tesk::NewBoolMessage("evt.binary.report", "out_lvl_switch", change.binary->value != 0);
    report.CorrelationID = change.binary->corid;
    publish("out_lvl_switch", change.serviceAddress, report);
  }
  if (change.level) {
    tesk::TeskMessage report =
        tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch", change.level->value);
    report.CorrelationID = change.level->corid;
    publish("out_lvl_switch", change.serviceAddress, report);
  }
  if (change.colour) {
    tesk::TeskMessage report = tesk::NewMessage("evt.color.report", "color_ctrl", "int_map",
                                                tesk::Value{change.colour->components});
    report.CorrelationID = change.colour->corid;
    publish("color_ctrl", change.serviceAddress, report);
  }
  // The bridge holds the change now: a poll or stream event that shows it reports nothing,
  // and an answer read before it is older than what is held.
  changedOutsidePolls.store(true);
  (target.isGroup() ? groupHeldAt : lightHeldAt)[target.id] = Clock::now();
  if (change.sweep == LightCommand::Sweep::kStart) {
    // The bridge moves the brightness from here on: polls report it as it goes.
    sweeping.insert(target);
    return;
  }
  if (change.sweep == LightCommand::Sweep::kStop) {
    sweeping.erase(target);
    if (change.readAfter) processLight(*change.readAfter, &change.stopCorid);
    return;
  }
  if (target.isGroup()) {
    // The lights' own records are left to the next read, which reports them as it finds them.
    const auto known = groupStates.find(target.id);
    if (known == groupStates.end()) return;
    hue::HueGroup& held = known->second.group;
    if (change.change.on) {
      held.state.any_on = *change.change.on;
      held.state.all_on = *change.change.on;
      held.action.on = *change.change.on;
    }
    if (change.change.bri) held.action.bri = *change.change.bri;
    return;
  }
  const auto known = lightsStates.find(target.id);
  if (known == lightsStates.end()) return;
  hue::HueLightState& held = known->second.state;
  const LightChange& sent = change.change;
  if (sent.on) held.on = *sent.on;
  if (sent.bri) held.bri = *sent.bri;
  // A bridge keeps "colormode" only for lights with colour; it is followed where it is kept.
  const bool modeKept = !held.colormode.empty();
  if (sent.hue) held.hue = *sent.hue;
  if (sent.sat) held.sat = *sent.sat;
  if ((sent.hue || sent.sat) && modeKept) held.colormode = "hs";
  if (sent.xy) held.xy = *sent.xy;
  if (sent.xy && modeKept) held.colormode = "xy";
  if (sent.ct) held.ct = *sent.ct;
  if (sent.ct && modeKept) held.colormode = "ct";
  if (sent.effect) held.effect = *sent.effect;
  if (sent.alert) held.alert = *sent.alert;
}

}  // namespace tarvel::router
