// Contact sensors as things of the hub: a v2 device with a contact service and no v1 sensor
// is the thing "c" N (N from ContactNumbers), described as a sensor is, with the services
// "battery" and "sensor_contact". Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hue/v2_view.h"
#include "src/things/net_service.h"
#include "src/things/v2_things.h"
#include "tesk/codec/thing.h"

namespace tarvel::model {

// "c" N, and its service address "c" N "_0".
std::string ContactThingAddress(int number);
// N of "c" N or "c" N "_0"; nothing for any other address.
std::optional<int> ContactNumberOf(std::string_view address);

tesk::tesktype::ThingInclusionReport ContactThing(const hue::ContactSensorInfo& contact,
                                                  int number);
// Its device list entry, written as a sensor's.
ListReportRecord ContactListRecord(const hue::ContactSensorInfo& contact, int number);

}  // namespace tarvel::model
