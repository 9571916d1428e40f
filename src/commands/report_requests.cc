// The hub asking for a light's or a sensor's state ("cmd.*.get_report"): handed to the device
// states, which answer from what they hold. Runs on the routing task, which never waits for
// the bridge here: a device not known yet is read by the device states' own task.
#include <spdlog/spdlog.h>

#include <optional>
#include <string_view>

#include "src/commands/from_tesk.h"

namespace tarvel::router {
namespace {

struct AskedFor {
  DeviceAsk::Kind kind;
  bool ofSensor;
};

// The request types the inclusion report offers, by service.
std::optional<AskedFor> askedFor(std::string_view service, std::string_view type,
                                 std::string_view serviceAddress) {
  using Kind = DeviceAsk::Kind;
  if (service == "color_ctrl" && type == "cmd.color.get_report") {
    return AskedFor{Kind::kColour, false};
  }
  if (service == "scene_ctrl" && type == "cmd.scene.get_report") {
    // A switch's scene service sits on its sensor address, a light's on its light address.
    if (serviceAddress.starts_with('s')) return AskedFor{Kind::kSwitchScene, true};
    return AskedFor{Kind::kLightScene, false};
  }
  if (service == "battery" && type == "cmd.lvl.get_report") return AskedFor{Kind::kBattery, true};
  if (service == "sensor_presence" && type == "cmd.presence.get_report") {
    return AskedFor{Kind::kPresence, true};
  }
  if (service == "sensor_temp" && type == "cmd.sensor.get_report") {
    return AskedFor{Kind::kTemperature, true};
  }
  if (service == "sensor_lumin" && type == "cmd.sensor.get_report") {
    return AskedFor{Kind::kLightLevel, true};
  }
  return std::nullopt;
}

}  // namespace

bool FromTeskRouter::handleGetReport(const tesk::TeskMessage& req,
                                     const std::string& serviceAddress) {
  const std::optional<AskedFor> asked = askedFor(req.Service, req.Type, serviceAddress);
  if (!asked) return false;
  const std::optional<int> id = asked->ofSensor ? SensorNumberFromServiceAddress(serviceAddress)
                                                : LightNumberFromServiceAddress(serviceAddress);
  if (!id) {
    spdlog::debug("No answer to {} on {}: no light or sensor there", req.Type, serviceAddress);
    return true;
  }
  if (!pairedBridge()) return true;
  stateMonitor.Devices().Ask(DeviceAsk{.kind = asked->kind,
                                       .id = *id,
                                       .type = req.Type,
                                       .service = req.Service,
                                       .serviceAddress = serviceAddress,
                                       .corid = req.UID});
  return true;
}

}  // namespace tarvel::router
