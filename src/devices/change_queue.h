// ChangeQueue: the light and group changes the hub asked for that the bridge has not taken
// yet, and the two pacers (lights, rooms and zones) that say when the next may leave.
// Commands for a target whose change waits merge into it; a refused change goes back to the
// head of the line until it is given up. Pure: no client, lock or thread; the caller passes
// the time, sends what Next returns and hands the bridge's answer to Settle. One task at a
// time (the bridge task).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "hue/client.h"
#include "src/devices/change_pacer.h"
#include "src/devices/device_options.h"
#include "src/devices/light_change.h"
#include "tesk/codec/value.h"

namespace tarvel::router {

// One hub command for a light or group, and what the hub is told once the bridge takes it.
struct LightCommand {
  LightChange change{};
  std::string serviceAddress{};  // "l3_0" or "g1_0": where the report goes
  std::string corid{};           // the command's uid
  enum class Report { kNone, kBinary, kLevel, kColour, kScene } report = Report::kNone;
  std::string scene{};  // kScene: the "evt.scene.report" once the bridge takes the change: a
                        // v2 effect, or the name a room's scene was recalled by
  int64_t level = 0;    // kLevel: on the hub's scale
  // kColour: the components asked, held in range: "hue" and "sat", or "red", "green" and
  // "blue". What is sent and reported is made fit for the light when the change is sent.
  tesk::IntMap colour{};
  // kColour: a colour temperature asked in Kelvin. It becomes "ct" when the change is sent,
  // held inside the light's own range, and is reported as "temp".
  std::optional<int64_t> kelvin{};
  // Hold-to-dim. A start or a stop never merges with another command. A stop while no sweep
  // runs changes nothing; after one the light is read and its level reported.
  enum class Sweep { kNone, kStart, kStop } sweep = Sweep::kNone;
  // Colour and scene commands: a light the bridge does not know is not changed, and logged
  // as "Can't find light with id = %d".
  bool mustExist = false;
  // The service of the on/off and level reports: "out_bin_switch" for a light that only
  // switches.
  std::string switchService = "out_lvl_switch";
  // A "scene_ctrl" command's value, worked out on the bridge task from what was last read
  // (DeviceModel::ResolveScene): for a light one of its v2 effects, "colorloop", "none" or an
  // alert; for a room or zone a scene or smart scene by the name it offers it under.
  std::optional<std::string> sceneName{};
  std::string type{};  // the hub's command type, for the log
};

// A change waiting for its turn, with the reports the hub is owed once the bridge takes it.
struct PendingChange {
  using Clock = std::chrono::steady_clock;
  // A report owed: the value and the uid of the last command merged into it.
  struct Owed {
    int64_t value = 0;  // the on/off state as 0 or 1, or the level on the hub's scale
    std::string corid;
  };
  // "evt.color.report" once the bridge takes the change.
  struct OwedColour {
    tesk::IntMap components;        // as asked; what was sent once sent
    std::optional<int64_t> kelvin;  // a temperature asked, turned into "ct" when sent
    std::string corid;
  };

  // "evt.scene.report" once the bridge takes the change.
  struct OwedScene {
    std::string value;
    std::string corid;
  };

  LightChange change;
  std::string serviceAddress;
  std::string switchService = "out_lvl_switch";
  std::optional<Owed> binary;  // "evt.binary.report"
  std::optional<Owed> level;   // "evt.lvl.report"
  std::optional<OwedColour> colour;
  std::optional<OwedScene> scene;  // a v2 effect, or a room's scene by name
  // A sweep's start or stop: nothing merges into it and it merges into nothing.
  LightCommand::Sweep sweep = LightCommand::Sweep::kNone;
  std::string stopCorid;                    // kStop: the uid its level report carries
  std::optional<hue::HueLight> readAfter;   // kStop: the light read once the bridge took it
  std::optional<hue::HueGroup> groupAfter;  // kStop: the group likewise
  bool mustExist = false;
  std::optional<Clock::time_point> failingSince;

  // The pending form of a command.
  static PendingChange From(LightCommand command);
  // Takes `later` in: its fields and its reports; a report the merged change no longer
  // bears out (an "off" undone by a later "on", a level to a light switched off) is dropped.
  void Merge(PendingChange later);
};

// "Light 3" or "Group 1", for the log.
std::string DescribeTarget(const ChangeTarget& target);

class ChangeQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChangeQueue(const DeviceStatesOptions& options);

  // Queues the change; merges it into the target's change that has not left yet. Light and
  // group changes each keep their own pace.
  void Want(ChangeTarget target, LightCommand command);

  // A change to send now: it is in flight until Settle.
  struct Due {
    ChangeTarget target;
    PendingChange change;
  };
  struct Next {
    std::optional<Due> due;
    // Nothing due now: when to look again; none when nothing waits.
    std::optional<Clock::time_point> wakeAt;
  };
  // The first target in line whose pace allows, its pace counted from `now`. A sweep's stop
  // while no sweep runs is dropped here (logged) and the next is looked at.
  Next TakeNext(Clock::time_point now);
  // What the bridge answered to the change in flight. Returns the change when it was taken,
  // for its reports; a refusal worth retrying puts it back at the head of the line, merged
  // with what the hub asked since, until giveUpAfter; any other failure is logged here.
  std::optional<PendingChange> Settle(Due sent, const hue::Status& answer, Clock::time_point now);

  // A change for the light waits or is in flight: its state questions wait for it.
  bool Busy(ChangeTarget target) const;
  bool Idle() const { return order.empty() && !inFlight; }
  int CurrentPace(bool groups) const { return pacerFor(groups).CurrentPace(); }

 private:
  bool merging(const ChangeTarget& target) const;
  ChangePacer& pacerFor(bool group) { return group ? groupPacer : lightPacer; }
  const ChangePacer& pacerFor(bool group) const { return group ? groupPacer : lightPacer; }

  // Set at construction, read-only after.
  const DeviceStatesOptions options;

  // The changes still wanted, by light or group; served in the order of their first command.
  // A target is in `order` exactly while it has changes waiting.
  std::map<ChangeTarget, std::deque<PendingChange>> pending;
  std::deque<ChangeTarget> order;
  std::optional<ChangeTarget> inFlight;
  std::set<ChangeTarget> sweeping;  // targets whose sweep the bridge took, no stop ended yet
  ChangePacer lightPacer;
  ChangePacer groupPacer;
};

}  // namespace tarvel::router
