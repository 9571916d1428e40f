// The device reports, on the device event topic of the service and its address.
#include "src/devices/device_rules.h"
#include "src/devices/device_states.h"

namespace tarvel::router {
namespace {

std::string sensorAddress(int id) { return "s" + std::to_string(id) + "_0"; }

}  // namespace

void DeviceStates::publish(const std::string& service, const std::string& serviceAddress,
                           const tesk::TeskMessage& msg) {
  tesk::Address address{.GlobalPrefix = "",
                        .PayloadType = "j1",
                        .MsgType = "evt",
                        .ResourceType = "dev",
                        .ResourceName = "hue",
                        .ResourceAddress = instanceId,
                        .ServiceName = service,
                        .ServiceAddress = serviceAddress};
  if (publishForTest) {
    publishForTest(address, msg);
    return;
  }
  if (!mqt) return;
  // A lost report is not retried: the next change of that value is reported again.
  (void)mqt->Publish(address, msg);
}

void DeviceStates::sendButtonReport(double value, int id) {
  publish("scene_ctrl", sensorAddress(id),
          tesk::NewStringMessage("evt.scene.report", "scene_ctrl", ButtonEventText(value)));
}

void DeviceStates::sendPresenceReport(bool value, int id) {
  publish("sensor_presence", sensorAddress(id),
          tesk::NewBoolMessage("evt.presence.report", "sensor_presence", value));
}

void DeviceStates::sendTemperatureReport(double value, int id) {
  publish(
      "sensor_temp", sensorAddress(id),
      tesk::NewFloatMessage("evt.sensor.report", "sensor_temp", value, tesk::Props{{"unit", "C"}}));
}

void DeviceStates::sendLightLevelReport(double value, int id) {
  publish("sensor_lumin", sensorAddress(id),
          tesk::NewFloatMessage("evt.sensor.report", "sensor_lumin", value,
                                tesk::Props{{"unit", "Lux"}}));
}

void DeviceStates::sendBatteryReport(double value, int id) {
  publish("battery", sensorAddress(id),
          tesk::NewIntMessage("evt.lvl.report", "battery", Truncated(value)));
}

}  // namespace tarvel::router
