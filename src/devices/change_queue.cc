// The light and group changes the hub asked for: queued, merged while they wait, let out at
// the bridge's pace, retried while the bridge is overloaded.
#include "src/devices/change_queue.h"

#include <spdlog/spdlog.h>

#include <algorithm>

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

// A change the bridge refused for good: why, in the log.
void logRefusal(const ChangeTarget& target, const PendingChange& change, const hue::Error& error) {
  const bool unknown = error.kind == hue::ErrorKind::kApi && error.code == 3;
  if (target.isGroup() && unknown) {
    spdlog::error("Can't find group with id = {}", target.id);
  } else if (target.isGroup() && change.change.scene) {
    spdlog::warn("Group {} did not recall scene {}: {}", target.id, *change.change.scene,
                 error.text);
  } else if (target.isGroup() && change.change.smartScene) {
    spdlog::warn("Group {} did not recall smart scene {}: {}", target.id, *change.change.smartScene,
                 error.text);
  } else if (change.change.v2Effect) {
    spdlog::warn("Light {} did not take effect {}: {}", target.id, *change.change.v2Effect,
                 error.text);
  } else if (!target.isGroup() && change.mustExist && unknown) {
    spdlog::error("Can't find light with id = {}", target.id);
  } else if (change.change.xy || change.change.hue || change.change.sat || change.change.ct) {
    spdlog::error("Errro setting color{}", error.text);
  } else {
    spdlog::debug("{} refused the change: {}", DescribeTarget(target), error.text);
  }
}

}  // namespace

std::string DescribeTarget(const ChangeTarget& target) {
  return (target.isGroup() ? "Group " : "Light ") + std::to_string(target.id);
}

PendingChange PendingChange::From(LightCommand command) {
  PendingChange wanted;
  wanted.change = std::move(command.change);
  wanted.serviceAddress = std::move(command.serviceAddress);
  wanted.switchService = std::move(command.switchService);
  wanted.mustExist = command.mustExist;
  wanted.sweep = command.sweep;
  if (command.sweep == LightCommand::Sweep::kStop) wanted.stopCorid = command.corid;
  if (command.report == LightCommand::Report::kBinary) {
    wanted.binary = Owed{wanted.change.on.value_or(false) ? 1 : 0, command.corid};
  } else if (command.report == LightCommand::Report::kLevel) {
    wanted.level = Owed{command.level, std::move(command.corid)};
  } else if (command.report == LightCommand::Report::kColour) {
    wanted.colour = OwedColour{std::move(command.colour), command.kelvin, std::move(command.corid)};
  } else if (command.report == LightCommand::Report::kScene) {
    wanted.scene = OwedScene{std::move(command.scene), std::move(command.corid)};
  }
  return wanted;
}

void PendingChange::Merge(PendingChange later) {
  if (later.colour) {
    // A later colour replaces the whole colour, a temperature still to work out included.
    change.hue.reset();
    change.sat.reset();
    change.xy.reset();
    change.ct.reset();
    colour = std::move(later.colour);
  }
  MergeInto(change, later.change);
  serviceAddress = std::move(later.serviceAddress);
  if (later.binary || later.level) switchService = std::move(later.switchService);
  mustExist = mustExist || later.mustExist;
  if (later.binary) binary = std::move(later.binary);
  if (later.level) level = std::move(later.level);
  if (later.scene) {
    scene = std::move(later.scene);
  } else if (later.change.effect || later.change.alert || later.change.v2Effect) {
    scene.reset();  // the effect reported is no longer the one sent
  }
  if (later.sweep != LightCommand::Sweep::kNone) {
    sweep = later.sweep;  // only ever into an empty change
    stopCorid = std::move(later.stopCorid);
  }
  const std::optional<bool> on = change.on;
  if (binary && on && *on != (binary->value != 0)) binary.reset();
  // Level 0 is the light switched off: its report stands with the off and falls with an on.
  const bool levelZero = level && level->value == 0;
  if ((on == false && !levelZero) || (on == true && levelZero)) level.reset();
  if (on == false) {
    colour.reset();
    scene.reset();
  }
}

ChangeQueue::ChangeQueue(const DeviceStatesOptions& options)
    : options(options),
      lightPacer(options.lightChangesPerSecond, options.refusedPause),
      groupPacer(options.groupChangesPerSecond, options.refusedPause) {}

bool ChangeQueue::merging(const ChangeTarget& target) const {
  return (target.isGroup() ? options.groupChangesPerSecond : options.lightChangesPerSecond) > 0;
}

void ChangeQueue::Want(ChangeTarget target, LightCommand command) {
  PendingChange wanted = PendingChange::From(std::move(command));
  auto& queue = pending[target];
  if (queue.empty()) order.push_back(target);
  // A sweep's start or stop is a change of its own: nothing merges into it or with it.
  const bool apart = wanted.sweep != LightCommand::Sweep::kNone ||
                     (!queue.empty() && queue.back().sweep != LightCommand::Sweep::kNone);
  if (!queue.empty() && merging(target) && !apart) {
    queue.back().Merge(std::move(wanted));
  } else {
    PendingChange next;
    next.Merge(std::move(wanted));
    queue.push_back(std::move(next));
  }
}

bool ChangeQueue::Busy(ChangeTarget target) const {
  return pending.contains(target) || inFlight == target;
}

ChangeQueue::Next ChangeQueue::TakeNext(Clock::time_point now) {
  Next next;
  if (inFlight) return next;  // one change at a time: the next is looked at after Settle
  // A group waiting for its pace does not hold up the lights behind it, nor they it.
  for (auto it = order.begin(); it != order.end();) {
    const Clock::time_point slot = pacerFor(it->isGroup()).NextSlot(now);
    if (slot > now) {
      if (!next.wakeAt || slot < *next.wakeAt) next.wakeAt = slot;
      ++it;
      continue;
    }
    const ChangeTarget target = *it;
    order.erase(it);
    auto queue = pending.find(target);
    PendingChange change = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) {
      pending.erase(queue);
    } else {
      order.push_back(target);  // its next change waits its turn behind the others
    }
    if (change.sweep == LightCommand::Sweep::kStop && !sweeping.contains(target)) {
      spdlog::debug("{}: no sweep to stop", DescribeTarget(target));
      return TakeNext(now);
    }
    inFlight = target;
    pacerFor(target.isGroup()).Sent(now);
    next.due = Due{target, std::move(change)};
    next.wakeAt.reset();
    return next;
  }
  return next;
}

std::optional<PendingChange> ChangeQueue::Settle(Due sent, const hue::Status& answer,
                                                 Clock::time_point now) {
  const ChangeTarget target = sent.target;
  PendingChange& change = sent.change;
  inFlight.reset();
  ChangePacer& pacer = pacerFor(target.isGroup());
  if (answer) {
    pacer.Accepted();
    if (change.sweep == LightCommand::Sweep::kStart) {
      // The bridge moves the brightness from here on: polls report it as it goes.
      sweeping.insert(target);
    } else if (change.sweep == LightCommand::Sweep::kStop) {
      sweeping.erase(target);
    }
    return std::move(change);
  }
  const hue::Error& error = answer.error();
  if (!worthRetrying(error)) {
    logRefusal(target, change, error);
    return std::nullopt;
  }
  pacer.Refused(now, error.retryAfter ? std::optional(std::min<std::chrono::milliseconds>(
                                            *error.retryAfter, kLongestRetryAfter))
                                      : std::nullopt);
  if (!change.failingSince) change.failingSince = now;
  if (now - *change.failingSince >= options.giveUpAfter) {
    spdlog::warn(
        "{}: change dropped after {} ms without success: {}", DescribeTarget(target),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *change.failingSince).count(),
        error.text);
    return std::nullopt;
  }
  // Back to the head of the line, taking in what the hub asked for since (a sweep's start or
  // stop stays apart).
  auto& queue = pending[target];
  if (!queue.empty() && change.sweep == LightCommand::Sweep::kNone &&
      queue.front().sweep == LightCommand::Sweep::kNone) {
    change.Merge(std::move(queue.front()));
    queue.pop_front();
  }
  queue.push_front(std::move(change));
  std::erase(order, target);
  order.push_front(target);
  return std::nullopt;
}

}  // namespace tarvel::router
