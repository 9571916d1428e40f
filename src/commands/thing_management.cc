// Thing management: sync, single inclusion reports, the device list, the search for new
// lights with its polls, deletion and uninstall, and the reports of rooms and zones that
// appear, change or go. The handlers run on the routing task and hand what asks the bridge
// (the sync, the device list, inclusion reports, the search and its polls, deletion,
// uninstall) to the bridge task, where reportGroupThings runs too.
#include <spdlog/spdlog.h>

#include <exception>

#include "src/commands/from_tesk.h"
#include "src/things/contact_things.h"

namespace tarvel::router {
namespace {

// An "evt.thing.exclusion_report" for one thing address. With a request (uninstall) it
// carries its uid as corid and "hue" as source.
tesk::TeskMessage ExclusionReport(const std::string& address, const tesk::TeskMessage* request) {
  tesk::ObjectValue val = tesk::ObjectValue::object();
  val["address"] = address;
  auto msg = tesk::NewMessage("evt.thing.exclusion_report", "hue", "object",
                              tesk::Value{std::in_place_type<tesk::ObjectValue>, std::move(val)},
                              std::nullopt, std::nullopt, request);
  if (request != nullptr) msg.Source = "hue";
  return msg;
}

}  // namespace

void FromTeskRouter::handleSync() {
  bridgeJobs.Post([this] { sync(); });
}

void FromTeskRouter::sync() {
  const auto handle = bridge.Load();
  auto lights = client.GetLights(*handle);
  if (!lights) return;
  netService.RefreshV2(*handle);  // the effects, contact sensors and smart scenes as they are
  // The reports are built from the records of the two lists: no request per device.
  for (const auto& light : *lights) (void)netService.SendInclusionReport(light);
  auto sensors = client.GetSensors(*handle);
  if (!sensors) return;
  for (const auto& sensor : *sensors) (void)netService.SendInclusionReport(sensor);
  (void)netService.SendContactReports(*handle);  // always succeeds
  // A bridge that cannot list its groups or scenes leaves the rooms out, like a failed list.
  (void)netService.SendRoomAndZoneReports(*handle, *lights);
}

void FromTeskRouter::reportGroupThings(const GroupThingChanges& changes) {
  for (const auto& group : changes.included) {
    spdlog::info("Room or zone g{} is new or changed; sending its inclusion report", group.id);
    (void)netService.SendInclusionReport(group);  // always succeeds
  }
  for (int id : changes.excluded) {
    spdlog::info("Room or zone g{} is gone; sending its exclusion report", id);
    publishAdapterEvent(ExclusionReport("g" + std::to_string(id), nullptr));
  }
}

void FromTeskRouter::handleGetAllNodes() {
  bridgeJobs.Post([this] { (void)netService.SendListOfDevices(); });  // always succeeds
}

void FromTeskRouter::handleGetInclusionReport(const tesk::TeskMessage& req) {
  // An address that names no light or sensor produces nothing.
  bridgeJobs.Post([this, address = req.GetStringValue().value_or("")] {
    (void)netService.SendInclusionReport(address);
  });
}

void FromTeskRouter::handleInclusion(const tesk::TeskMessage& req) {
  const bool start = req.GetBoolValue().value_or(false);
  // The search and its polls are the bridge's business: they run on the bridge task.
  bridgeJobs.Post([this, start] { inclusion(start); });
}

void FromTeskRouter::inclusion(bool start) {
  if (!start) {
    isInclusionRunning = false;
    ++inclusionGeneration;
    if (inclusionTimer != 0) {
      bridgeJobs.Cancel(inclusionTimer);  // a waiting poll ends now rather than after its pause
      inclusionTimer = 0;
      spdlog::info("Inclusion monitor just quit");
    }
    return;
  }
  if (isInclusionRunning) {
    spdlog::info("One inclusion is alredy running");
    return;
  }
  auto started = client.StartLightSearch(*bridge.Load());
  if (!started) {
    spdlog::error("Failed to start lights inclusion {}", started.error().text);
    return;
  }
  spdlog::debug("inclusion start response{}", *started);
  isInclusionRunning = true;
  inclusionPoll(++inclusionGeneration, 0);
}

void FromTeskRouter::inclusionPoll(uint64_t generation, int polls) {
  inclusionTimer = 0;
  if (generation != inclusionGeneration || !isInclusionRunning) return;
  bool done = true;
  try {
    auto found = client.GetNewLights(*bridge.Load());
    if (!found) {
      spdlog::debug("Nothing found err :{}", found.error().text);
    } else {
      for (const auto& id : found->ids) {
        spdlog::info("Discovered light {}", id);
        (void)netService.SendInclusionReport("l" + id);  // an unreadable light is skipped
      }
      done = !found->ids.empty() || polls + 1 > 10;
    }
  } catch (const std::exception& e) {
    spdlog::error("Inclusion monitor failed: {}", e.what());
  }
  if (!done) {
    inclusionTimer = bridgeJobs.ScheduleAfter(
        timings.inclusionPollPause,
        [this, generation, polls] { inclusionPoll(generation, polls + 1); });
    return;
  }
  spdlog::info("Inclusion monitor just quit");
  isInclusionRunning = false;
}

void FromTeskRouter::handleThingDelete(const tesk::TeskMessage& req) {
  bridgeJobs.Post([this, req] { thingDelete(req); });
}

void FromTeskRouter::thingDelete(const tesk::TeskMessage& req) {
  auto val = req.GetStrMapValue();
  if (!val) {
    spdlog::error("Wrong msg format");
    return;
  }
  auto address = val->find("address");
  if (address == val->end()) {
    spdlog::error("Incorrect address");
    return;
  }
  if (IsGroupServiceAddress(address->second)) {
    // Rooms and zones belong to the vendor's app that made them.
    spdlog::info("Rooms and zones are not deleted at the bridge: {}", address->second);
    return;
  }
  std::string number = address->second;
  if (auto at = number.find('l'); at != std::string::npos) number.erase(at, 1);
  // Sensor addresses (s12) end here: the bridge deletes only lights this way.
  auto id = ParseDecimal<int>(number, DecimalSign::kPlusOrMinus);
  if (!id) return;
  if (auto deleted = client.DeleteLight(*bridge.Load(), *id); !deleted) {
    spdlog::error("Failed to delete resource {}", deleted.error().text);
    return;
  }
  publishAdapterEvent(ExclusionReport("l" + std::to_string(*id), nullptr));
  spdlog::info("{}", number);
}

void FromTeskRouter::handleAppUninstall(const tesk::TeskMessage& req) {
  bridgeJobs.Post([this, req] { appUninstall(req); });
}

void FromTeskRouter::appUninstall(const tesk::TeskMessage& req) {
  const auto handle = bridge.Load();
  std::vector<std::string> addresses;
  // A list the bridge cannot give counts as empty: uninstall withdraws what it can.
  if (auto lights = client.GetLights(*handle)) {
    for (const auto& light : *lights) addresses.push_back("l" + std::to_string(light.id));
  }
  if (auto sensors = client.GetSensors(*handle)) {
    for (const auto& sensor : *sensors) addresses.push_back("s" + std::to_string(sensor.id));
  }
  for (const auto& contact : stateMonitor.Devices().V2Now().contacts) {
    addresses.push_back(model::ContactThingAddress(contact.number));
  }
  if (auto groups = client.GetGroups(*handle)) {
    for (const auto& group : *groups) {
      if (model::IsRoomOrZone(group)) addresses.push_back("g" + std::to_string(group.id));
    }
  }
  for (const auto& address : addresses) {
    spdlog::info("Deleting device {{{}}}", address);
    publishAdapterEvent(ExclusionReport(address, &req));
  }
}

}  // namespace tarvel::router
