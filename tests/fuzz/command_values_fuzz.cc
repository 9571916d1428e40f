// The values of a hub command as the router reads them: any payload the broker delivers, read
// by the bus reader, then by the router's readers of switches, levels (numbers of any form),
// fade durations, colour maps (components and Kelvin), configuration maps and objects, service
// addresses of thing deletes and scene names. What is sent to the bridge stays within the
// bridge's ranges.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/configs.h"
#include "src/things/group_things.h"
#include "src/devices/colour.h"
#include "src/commands/from_tesk.h"
#include "tesk/codec/message.h"

namespace {

using tarvel::router::FromTeskRouter;

void readAddress(std::string_view address) {
  (void)FromTeskRouter::LightNumberFromServiceAddress(address);
  (void)FromTeskRouter::SensorNumberFromServiceAddress(address);
  if (FromTeskRouter::IsGroupServiceAddress(address)) {
    (void)FromTeskRouter::GroupNumberFromServiceAddress(address);
  }
}

void readColour(const tesk::IntMap& c) {
  if (c.contains("red") && c.contains("green") && c.contains("blue")) {
    const auto xy = tarvel::router::XyFromRgb(c.at("red"), c.at("green"), c.at("blue"));
    (void)tarvel::router::RgbFromXy(xy[0], xy[1]);
    (void)tarvel::router::KelvinFromXy(xy[0], xy[1]);
  }
  if (c.contains("temp")) {
    const tarvel::router::CtRange range{.min = 153, .max = 454};
    const auto temperature = tarvel::router::TemperatureFor(c.at("temp"), range);
    if (temperature.ct < range.min || temperature.ct > range.max) std::abort();
    (void)tarvel::router::KelvinFromMired(temperature.ct);
    (void)tarvel::router::XyFromKelvin(static_cast<double>(c.at("temp")));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [msg, status] =
      tesk::NewMessageFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)status;
  (void)tarvel::router::TransitionTimeFromProps(msg.Properties);
  (void)tarvel::router::SwitchOfCommand(msg);
  if (const auto level = tarvel::router::LevelOfCommand(msg)) {
    for (int mode : {100, 255}) {
      const int64_t held = tarvel::router::ClampedLevel(*level, mode);
      if (held < 0 || held > std::min<int64_t>(mode, tarvel::router::kMaxBrightness)) std::abort();
      (void)tarvel::router::BrightnessFromLevel(held, mode);
    }
  }
  if (const auto colour = msg.GetIntMapValue()) readColour(*colour);
  if (const auto text = msg.GetStringValue()) {
    readAddress(*text);
    // A room's scene by the name the hub was offered.
    const tarvel::model::GroupThingInfo room{
        .id = 1, .name = "Living", .type = "Room", .scenes = {{"Relax", "a"}, {"Relax (2)", "b"}}};
    (void)tarvel::model::SceneIdByName(room, *text);
  }
  if (msg.ValueType == "object") {
    // The settings page's extended set: its members read into a fresh record.
    const auto parsed = nlohmann::json::parse(msg.ValueObj, nullptr, /*allow_exceptions=*/false);
    tarvel::model::ConfigRecord record;
    if (!parsed.is_discarded() && tarvel::model::ApplyConfigJson(parsed, record)) {
      (void)tarvel::model::ConfigFileText(record);
    }
  }
  if (const auto settings = msg.GetStrMapValue()) {
    if (auto address = settings->find("address"); address != settings->end()) {
      readAddress(address->second);
    }
  }
  return 0;
}
