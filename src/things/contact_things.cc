/*
 * Describes a contact sensor to the hub and converts between its number and its "c" address. The
 * description is borrowed: the sensor's fields go into a HueSensor, SensorThing builds a report
 * from that, and the addresses and the second service are then put in place here. The same address
 * form serves the report and the device list entry.
 */
#include "src/things/contact_things.h"

#include <utility>

#include "common/decimal.h"

namespace tarvel::model {

using tesk::tesktype::Interface;
using tesk::tesktype::Service;
using tesk::tesktype::ThingInclusionReport;

std::string ContactThingAddress(int number) { return "c" + std::to_string(number); }

std::optional<int> ContactNumberOf(std::string_view address) {
  if (!address.starts_with('c')) return std::nullopt;
  address.remove_prefix(1);
  // "c12" and "c12_0" both give 12; "c0" is refused below, as numbers start at 1.
  if (address.ends_with("_0")) address.remove_suffix(2);
  auto number = ParseDecimal<int>(address, DecimalSign::kNone);
  if (!number || *number < 1) return std::nullopt;
  return number;
}

ThingInclusionReport ContactThing(const hue::ContactSensorInfo& contact, int number) {
  // Described as a battery sensor is, so that the two stay alike; then moved to its address.
  hue::HueSensor asSensor;
  asSensor.name = contact.name;
  asSensor.modelid = contact.modelId;
  asSensor.manufacturername = contact.manufacturer;
  asSensor.uniqueid = contact.deviceId;
  asSensor.swversion = contact.swVersion;
  // A contact sensor runs on a battery whether or not its level has been read yet.
  asSensor.config["battery"] =
      contact.battery ? nlohmann::json(*contact.battery) : nlohmann::json();
  // SensorThing looks only for the battery key, so a null level still brings the battery service;
  // no type is set, so no other service joins it.
  ThingInclusionReport thing = SensorThing(asSensor);
  const std::string address = ContactThingAddress(number);
  const std::string serviceAddress = address + "_0";
  thing.Address = address;
  if (!thing.Services || thing.Services->empty()) return thing;
  Service contactService = thing.Services->front();  // battery: the same frame
  contactService.Name = "sensor_contact";
  contactService.Alias = "Contact sensor";
  contactService.Props = tesk::tesktype::PropMap{};
  contactService.Interfaces = std::vector<Interface>{
      Interface{"in", "cmd.open.get_report", "null", "1"},
      Interface{"out", "evt.open.report", "bool", "1"},
  };
  thing.Services->resize(1);  // battery only
  thing.Services->push_back(std::move(contactService));
  for (Service& service : *thing.Services) {
    service.Address = "/rt:dev/rn:hue/ad:1/sv:" + service.Name + "/ad:" + serviceAddress;
  }
  return thing;
}

ListReportRecord ContactListRecord(const hue::ContactSensorInfo& contact, int number) {
  return {ContactThingAddress(number),
          " " + contact.manufacturer + " " + contact.modelId + " " + contact.name, "", ""};
}

}  // namespace tarvel::model
