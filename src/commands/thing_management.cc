// Thing management: sync, single inclusion reports, the device list, the search for new
// lights with its inclusion monitor, deletion and uninstall, and the reports of rooms and
// zones that appear, change or go. Handlers run on the routing task; inclusionMonitor runs on
// a task of its own, reportGroupThings on whichever task read the groups.
#include "src/commands/from_tesk.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"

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
  const auto handle = bridge.Load();
  auto lights = client.GetLights(*handle);
  if (!lights) return;
  // The reports are built from the records of the two lists: no request per device.
  for (const auto& light : *lights) (void)netService.SendInclusionReport(light);
  auto sensors = client.GetSensors(*handle);
  if (!sensors) return;
  for (const auto& sensor : *sensors) (void)netService.SendInclusionReport(sensor);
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
  (void)netService.SendListOfDevices();  // always succeeds
}

void FromTeskRouter::handleGetInclusionReport(const tesk::TeskMessage& req) {
  // An address that names no light or sensor produces nothing.
  (void)netService.SendInclusionReport(req.GetStringValue().value_or(""));
}

void FromTeskRouter::handleInclusion(const tesk::TeskMessage& req) {
  const bool start = req.GetBoolValue().value_or(false);
  if (!start) {
    {
      std::scoped_lock lock(taskMu);
      isInclusionRunning = false;
      ++inclusionGeneration;
    }
    wake.notify_all();  // a sleeping monitor ends now rather than after its pause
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

  std::vector<MonitorTask> finished;
  {
    std::scoped_lock lock(taskMu);
    if (shuttingDown) return;
    const uint64_t generation = ++inclusionGeneration;
    isInclusionRunning = true;
    for (auto it = monitorTasks.begin(); it != monitorTasks.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = monitorTasks.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    monitorTasks.push_back(MonitorTask{std::thread([this, generation, done] {
                                         NameThisThread("inclusion");
                                         inclusionMonitor(generation);
                                         done->store(true);
                                       }),
                                       done});
  }
  // These have passed their last step, so the joins return at once.
  for (auto& task : finished) task.thread.join();
}

void FromTeskRouter::inclusionMonitor(uint64_t generation) {
  auto current = [&] { return inclusionGeneration.load() == generation && isInclusionRunning; };
  try {
    for (int polls = 0;;) {
      auto found = client.GetNewLights(*bridge.Load());
      if (!found) {
        spdlog::debug("Nothing found err :{}", found.error().text);
        break;
      }
      for (const auto& id : found->ids) {
        spdlog::info("Discovered light {}", id);
        (void)netService.SendInclusionReport("l" + id);  // an unreadable light is skipped
      }
      if (!found->ids.empty()) break;

      bool stopped = false;
      {
        std::unique_lock lock(taskMu);
        stopped = wake.wait_for(lock, timings.inclusionPollPause,
                                [&] { return shuttingDown || !current(); });
      }
      ++polls;
      if (stopped || polls > 10 || !current()) break;
    }
  } catch (const std::exception& e) {
    spdlog::error("Inclusion monitor failed: {}", e.what());
  } catch (...) {
    spdlog::error("Inclusion monitor failed: unknown exception");
  }
  spdlog::info("Inclusion monitor just quit");
  std::scoped_lock lock(taskMu);
  // A newer search owns the flag now.
  if (inclusionGeneration.load() == generation) isInclusionRunning = false;
}

void FromTeskRouter::handleThingDelete(const tesk::TeskMessage& req) {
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
  const auto handle = bridge.Load();
  std::vector<std::string> addresses;
  // A list the bridge cannot give counts as empty: uninstall withdraws what it can.
  if (auto lights = client.GetLights(*handle)) {
    for (const auto& light : *lights) addresses.push_back("l" + std::to_string(light.id));
  }
  if (auto sensors = client.GetSensors(*handle)) {
    for (const auto& sensor : *sensors) addresses.push_back("s" + std::to_string(sensor.id));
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
