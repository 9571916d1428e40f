// The sensor and contact sensor reports, on the device event topic of their service and the
// device's address.
#include "src/devices/device_model.h"
#include "src/devices/device_rules.h"
#include "src/things/contact_things.h"

namespace tarvel::router {
namespace {

// Sensor 7 becomes "s7_0"; the contact reports take their address from ContactThingAddress instead
// and add the same "_0" ending.
std::string sensorAddress(int id) { return "s" + std::to_string(id) + "_0"; }

}  // namespace

DeviceReport ButtonReport(double value, int sensorId) {
  // The event goes out as text, not as a number: 1002.0 leaves as the string "1002".
  return {"scene_ctrl", sensorAddress(sensorId),
          tesk::NewStringMessage("evt.scene.report", "scene_ctrl", ButtonEventText(value))};
}

DeviceReport PresenceReport(bool value, int sensorId) {
  return {"sensor_presence", sensorAddress(sensorId),
          tesk::NewBoolMessage("evt.presence.report", "sensor_presence", value)};
}

DeviceReport TemperatureReport(double celsius, int sensorId) {
  return {"sensor_temp", sensorAddress(sensorId),
          tesk::NewFloatMessage("evt.sensor.report", "sensor_temp", celsius,
                                tesk::Props{{"unit", "C"}})};
}

DeviceReport LightLevelReport(double lux, int sensorId) {
  return {"sensor_lumin", sensorAddress(sensorId),
          tesk::NewFloatMessage("evt.sensor.report", "sensor_lumin", lux,
                                tesk::Props{{"unit", "Lux"}})};
}

DeviceReport BatteryReport(double value, int sensorId) {
  // The message holds an integer, so a fraction is cut, not rounded: 87.9 is reported as 87, and
  // NaN as 0.
  return {"battery", sensorAddress(sensorId),
          tesk::NewIntMessage("evt.lvl.report", "battery", Truncated(value))};
}

// A null corid leaves CorrelationID as NewBoolMessage set it. Otherwise the text is copied, so the
// caller's string need only last for this call.
DeviceReport ContactReport(int number, bool open, const std::string* corid) {
  tesk::TeskMessage report = tesk::NewBoolMessage("evt.open.report", "sensor_contact", open);
  if (corid != nullptr) report.CorrelationID = *corid;
  return {"sensor_contact", model::ContactThingAddress(number) + "_0", std::move(report)};
}

// Shares the "battery" service with BatteryReport; the service address tells the two apart. The
// level is already an integer and goes in unchanged.
DeviceReport ContactBatteryReport(int number, int level, const std::string* corid) {
  tesk::TeskMessage report = tesk::NewIntMessage("evt.lvl.report", "battery", level);
  if (corid != nullptr) report.CorrelationID = *corid;
  return {"battery", model::ContactThingAddress(number) + "_0", std::move(report)};
}

}  // namespace tarvel::router
