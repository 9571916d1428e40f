// The light changes the hub asked for: queued, merged while they wait, sent at the bridge's
// pace on the sender task, retried while the bridge is overloaded, and reported once taken.
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "src/router/colour.h"
#include "src/router/device_states.h"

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
      sender(&DeviceStates::senderLoop, this) {}

DeviceStates::~DeviceStates() {
  {
    std::scoped_lock lock(statesMu);
    shuttingDown = true;
  }
  changed.notify_all();
  sender.join();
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

void DeviceStates::Want(int light, LightCommand command) {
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
    wanted.colour =
        OwedColour{std::move(command.colour), command.kelvin, std::move(command.corid)};
  }
  {
    std::scoped_lock lock(statesMu);
    if (shuttingDown) return;
    auto& queue = pending[light];
    const bool wasEmpty = queue.empty();
    if (wasEmpty || queue.back().sweep != LightCommand::Sweep::kNone ||
        wanted.sweep != LightCommand::Sweep::kNone) {
      Pending own;
      merge(own, std::move(wanted));
      queue.push_back(std::move(own));
      if (wasEmpty) order.push_back(light);
    } else {
      merge(queue.back(), std::move(wanted));
    }
  }
  changed.notify_all();
}

bool DeviceStates::WaitIdleForTest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(statesMu);
  return changed.wait_for(lock, timeout, [this] {
    return order.empty() && !inFlight && asks.empty() && !askInFlight;
  });
}

std::optional<int> DeviceStates::nextDue(Clock::time_point now,
                                         std::optional<Clock::time_point>& wakeAt) {
  wakeAt.reset();
  if (order.empty()) return std::nullopt;
  const Clock::time_point slot = lightPacer.NextSlot(now);
  if (slot > now) {
    wakeAt = slot;
    return std::nullopt;
  }
  const int light = order.front();
  order.pop_front();
  return light;
}

void DeviceStates::senderLoop() {
  pthread_setname_np(pthread_self(), "light changes");
  std::unique_lock lock(statesMu);
  while (!shuttingDown) {
    if (serveAsk(lock)) {
      changed.notify_all();
      continue;
    }
    std::optional<Clock::time_point> wakeAt;
    const std::optional<int> light = nextDue(Clock::now(), wakeAt);
    if (!light) {
      if (wakeAt) {
        changed.wait_until(lock, *wakeAt);
      } else {
        changed.wait(lock);
      }
      continue;
    }
    auto queue = pending.find(*light);
    Pending change = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) {
      pending.erase(queue);
    } else {
      order.push_back(*light);  // its next change waits its turn
    }
    if (change.sweep == LightCommand::Sweep::kStop && !sweeping.contains(*light)) {
      spdlog::debug("Light {}: no sweep to stop", *light);
      changed.notify_all();
      continue;
    }
    inFlight = *light;
    lightPacer.Sent(Clock::now());
    lock.unlock();
    const hue::Status sent = [&]() -> hue::Status {
      try {
        return send(*light, change);
      } catch (const std::exception& e) {
        // Our own fault, not the bridge's: the change is given up, the task goes on.
        return hue::Fail(std::string("change not sent: ") + e.what());
      }
    }();
    if (sent && change.sweep == LightCommand::Sweep::kStop) {
      // Where the sweep stopped: read on this task, so the routing task never waits for it.
      if (auto read = client.GetLight(*bridge.Load(), *light)) {
        change.readAfter = std::move(*read);
      } else {
        spdlog::debug("Light {}: can't read its level after the stop: {}", *light,
                      read.error().text);
      }
    }
    lock.lock();
    inFlight.reset();
    settle(*light, std::move(change), sent);
    changed.notify_all();
  }
}

hue::Status DeviceStates::send(int light, Pending& change) {
  const auto handle = bridge.Load();
  if (handle->user.empty()) return hue::Fail("no bridge is paired");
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
  if (change.colour) resolveColour(light, change);
  return client.ChangeLightState(*handle, light, ChangeBody(change.change));
}

void DeviceStates::resolveColour(int light, Pending& change) {
  std::scoped_lock lock(statesMu);
  const auto known = lightsStates.find(light);
  const hue::HueLight* held = known == lightsStates.end() ? nullptr : &known->second;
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

void DeviceStates::settle(int light, Pending change, const hue::Status& sent) {
  const auto now = Clock::now();
  if (sent) {
    lightPacer.Accepted();
    accepted(light, change);
    return;
  }
  const hue::Error& error = sent.error();
  if (!worthRetrying(error)) {
    if (change.mustExist && error.kind == hue::ErrorKind::kApi && error.code == 3) {
      spdlog::error("Can't find light with id = {}", light);
    } else if (change.change.xy || change.change.hue || change.change.sat || change.change.ct) {
      spdlog::error("Errro setting color{}", error.text);
    } else {
      spdlog::debug("Light {} refused the change: {}", light, error.text);
    }
    return;
  }
  lightPacer.Refused(now, error.retryAfter ? std::optional(std::min<std::chrono::milliseconds>(
                                                 *error.retryAfter, kLongestRetryAfter))
                                           : std::nullopt);
  if (!change.failingSince) change.failingSince = now;
  if (now - *change.failingSince >= options.giveUpAfter) {
    spdlog::warn(
        "Light {}: change dropped after {} ms without success: {}", light,
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *change.failingSince).count(),
        error.text);
    return;
  }
  // Back to the head of the line, taking in what the hub asked for since (a sweep's start or
  // stop stays apart).
  auto& queue = pending[light];
  if (!queue.empty() && change.sweep == LightCommand::Sweep::kNone &&
      queue.front().sweep == LightCommand::Sweep::kNone) {
    merge(change, std::move(queue.front()));
    queue.pop_front();
  }
  queue.push_front(std::move(change));
  std::erase(order, light);
  order.push_front(light);
}

void DeviceStates::accepted(int light, const Pending& change) {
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
  lightHeldAt[light] = Clock::now();
  changedOutsidePolls.store(true);
  if (change.sweep == LightCommand::Sweep::kStart) {
    // The bridge moves the brightness from here on: polls report it as it goes.
    sweeping.insert(light);
    return;
  }
  if (change.sweep == LightCommand::Sweep::kStop) {
    sweeping.erase(light);
    if (change.readAfter) processLight(*change.readAfter, &change.stopCorid);
    return;
  }
  const auto known = lightsStates.find(light);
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
