/*
 * Describes the bridge's lights, sensors, rooms and zones to the hub, as one inclusion report per
 * thing and as a list of devices. Free functions turn a bridge record into a report: small
 * builders make the services, and one shared function fills the fields around them. NetworkService
 * loads the bridge handle from the slot, fetches the records through the client, adds what the v2
 * resources offer and hands the message to publish, which passes it to the transport or to a
 * test's hook. A failed fetch ends a single report with an error, but only shortens the device
 * list.
 */
#include "src/things/net_service.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "common/decimal.h"
#include "src/things/contact_things.h"
#include "src/things/v2_scene_choices.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/codec/value.h"

namespace tarvel::model {
namespace {

using tesk::tesktype::Interface;
using tesk::tesktype::PropMap;
using tesk::tesktype::Service;
using tesk::tesktype::ThingInclusionReport;
using ojson = nlohmann::ordered_json;

// The sensor types that have a service of their own; the bridge's own helpers (Daylight, CLIP
// sensors, Geofence) have none.
bool typeHasService(const std::string& type) {
  // Keep in step with the branches of SensorThing: a type listed only here passes
  // IsDescribedSensor, yet is described with a battery service at most.
  return type == "ZLLPresence" || type == "ZLLTemperature" || type == "ZLLLightLevel" ||
         type == "ZLLSwitch" || type == "ZGPSwitch";
}

// Asks for the key, not for a usable value: a null level counts as a battery, which ContactThing
// relies on.
bool hasBattery(const hue::HueSensor& sensor) {
  return sensor.config.is_object() && sensor.config.contains("battery");
}

// The adapter event topic: inclusion reports and the device list go here whatever the
// configured instance address.
tesk::Address adapterEventAddress() {
  return tesk::Address{.GlobalPrefix = "",
                       .PayloadType = "j1",
                       .MsgType = "evt",
                       .ResourceType = "ad",
                       .ResourceName = "hue",
                       .ResourceAddress = "1",
                       .ServiceName = "",
                       .ServiceAddress = ""};
}

// Directions are seen from the thing: "in" is a command it takes, "out" a report it sends.
Interface in(const char* msgType, const char* valueType) {
  return Interface{"in", msgType, valueType, "1"};
}
Interface out(const char* msgType, const char* valueType) {
  return Interface{"out", msgType, valueType, "1"};
}

Service service(const std::string& name, const char* alias, const std::string& serviceAddress,
                PropMap props, std::vector<Interface> interfaces) {
  Service s;
  s.Name = name;
  s.Alias = alias;
  // The service name is part of the address, so services of one thing differ although they share
  // `serviceAddress`: "battery" with "s5_0" gives "/rt:dev/rn:hue/ad:1/sv:battery/ad:s5_0".
  s.Address = "/rt:dev/rn:hue/ad:1/sv:" + name + "/ad:" + serviceAddress;
  s.Enabled = true;
  s.Groups = std::vector<std::string>{"ch_0"};
  s.Props = std::move(props);
  s.PropSetReference = "";
  s.Interfaces = std::move(interfaces);
  return s;
}

// The hub learns the level range from the properties: `dimmerMaxVal` becomes "max_lvl", so the
// levels sent and received for the thing have to use the same maximum.
Service lightSwitchService(const std::string& address, int dimmerMaxVal) {
  return service(
      "out_lvl_switch", "Light control", address,
      PropMap{{"max_lvl", dimmerMaxVal}, {"min_lvl", 0}},
      {in("cmd.binary.set", "bool"), in("cmd.lvl.set", "int"), in("cmd.lvl.start", "string"),
       in("cmd.lvl.stop", "null"), out("evt.lvl.report", "int"), out("evt.binary.report", "bool")});
}

// A light that only switches: a plug, an on/off light.
Service binarySwitchService(const std::string& address) {
  return service("out_bin_switch", "Light control", address, PropMap{},
                 {in("cmd.binary.set", "bool"), out("evt.binary.report", "bool")});
}

// The names go into "sup_scenes" in the order given. An empty array, as SensorThing passes for
// switches, still declares the property and all three interfaces.
Service sceneService(const std::string& address, ojson scenes) {
  return service("scene_ctrl", "Alert scene", address, PropMap{{"sup_scenes", std::move(scenes)}},
                 {in("cmd.scene.set", "string"), in("cmd.scene.get_report", "null"),
                  out("evt.scene.report", "string")});
}

// The components of what the light or room has: colour, and a colour temperature in Kelvin.
Service colorService(const std::string& address, bool withColour, bool withTemperature) {
  // Both flags give hue, sat, red, green, blue, temp; a white light with a colour temperature
  // gives temp alone. With neither flag the list would be empty, so LightThing then leaves the
  // service out.
  ojson components = ojson::array();
  if (withColour) {
    for (const char* component : {"hue", "sat", "red", "green", "blue"}) {
      components.push_back(component);
    }
  }
  if (withTemperature) components.push_back("temp");
  return service("color_ctrl", "Color control", address,
                 PropMap{{"sup_components", std::move(components)}},
                 {in("cmd.color.set", "int_map"), in("cmd.color.get_report", "null"),
                  out("evt.color.report", "int_map")});
}

Service batteryService(const std::string& address) {
  return service("battery", "battery", address, PropMap{},
                 {in("cmd.lvl.get_report", "null"), out("evt.lvl.report", "int"),
                  out("evt.alarm.report", "str_map")});
}

Service presenceService(const std::string& address) {
  return service("sensor_presence", "Motion sensor", address, PropMap{},
                 {in("cmd.presence.get_report", "null"), out("evt.presence.report", "bool")});
}

Service measureService(const char* name, const char* alias, const char* unit,
                       const std::string& address) {
  // The unit is wrapped in an array because "sup_units" is a list, even with a single entry.
  return service(name, alias, address, PropMap{{"sup_units", ojson::array({unit})}},
                 {in("cmd.sensor.get_report", "string"), out("evt.sensor.report", "float")});
}

// The fields lights and sensors fill alike.
ThingInclusionReport thing(std::string address, const std::string& manufacturer,
                           const std::string& product, const std::string& name,
                           const std::string& uniqueId, const std::string& swVersion,
                           const char* powerSource, std::vector<Service> services) {
  ThingInclusionReport t;
  t.IntegrationId = "";
  t.Address = std::move(address);
  t.Type = "";
  // Manufacturer "A" and product "B" give "A_B". A room has no manufacturer and would get "_Room",
  // which is why GroupThing replaces the hash afterwards.
  t.ProductHash = manufacturer + "_" + product;
  t.Alias = product;
  t.CommTechnology = "hue";
  t.ProductId = product;
  t.ProductName = name;
  t.ManufacturerId = manufacturer;
  t.DeviceId = uniqueId;
  t.HwVersion = "1";
  t.SwVersion = swVersion;
  t.PowerSource = powerSource;
  t.WakeUpInterval = "-1";
  t.Security = "";
  t.Groups = std::vector<std::string>{"ch_0"};
  t.Services = std::move(services);
  return t;
}

}  // namespace

// nlohmann finds this function through the record's namespace when a record is converted to
// ordered JSON, so it has to stay in that namespace. The keys keep the order in which they are set
// here.
void to_json(nlohmann::ordered_json& j, const ListReportRecord& record) {
  j = nlohmann::ordered_json::object();
  j["address"] = record.Address;
  j["alias"] = record.Alias;
  j["power_source"] = record.PowerSource;
  j["hash"] = record.Hash;
}

// Light 7 becomes thing "l7", and its services share the address "l7_0". Switching and scenes are
// there for every light; whether it dims picks the kind of switch, and the colour service depends
// on what the light can show.
ThingInclusionReport LightThing(const hue::HueLight& light, int dimmerMaxVal) {
  const std::string serviceAddress = "l" + std::to_string(light.id) + "_0";
  const bool colour = hue::LightHasColour(light);
  const bool temperature = hue::LightHasColourTemperature(light);
  ojson scenes = ojson::array({"none", "select", "lselect"});
  // The effect cycles through the hues, so a light without colour isn't offered it.
  if (colour) scenes.push_back("colorloop");
  std::vector<Service> services{
      hue::LightDims(light) ? lightSwitchService(serviceAddress, dimmerMaxVal)
                            : binarySwitchService(serviceAddress),
      sceneService(serviceAddress, std::move(scenes)),
  };
  if (colour || temperature) {
    services.push_back(colorService(serviceAddress, colour, temperature));
  }
  return thing("l" + std::to_string(light.id), light.manufacturername, light.productid, light.name,
               light.uniqueid, light.swversion, "ac", std::move(services));
}

// The type adds at most one service after the battery's. A sensor with neither a known type nor a
// battery would give a report without services, so SendInclusionReport checks IsDescribedSensor
// before it calls this.
ThingInclusionReport SensorThing(const hue::HueSensor& sensor) {
  const std::string serviceAddress = "s" + std::to_string(sensor.id) + "_0";
  std::vector<Service> services;
  if (hasBattery(sensor)) services.push_back(batteryService(serviceAddress));
  if (sensor.type == "ZLLSwitch" || sensor.type == "ZGPSwitch") {
    services.push_back(sceneService(serviceAddress, ojson::array()));
  } else if (sensor.type == "ZLLPresence") {
    services.push_back(presenceService(serviceAddress));
  } else if (sensor.type == "ZLLTemperature") {
    services.push_back(measureService("sensor_temp", "Temperature sensor", "C", serviceAddress));
  } else if (sensor.type == "ZLLLightLevel") {
    services.push_back(measureService("sensor_lumin", "Light level sensor", "Lux", serviceAddress));
  }
  return thing("s" + std::to_string(sensor.id), sensor.manufacturername, sensor.modelid,
               sensor.name, sensor.uniqueid, sensor.swversion, "battery", std::move(services));
}

// Group 3 becomes thing "g3" with services at "g3_0". Every group is described as dimmable and
// coloured, whatever its lights are; only the colour temperature depends on them.
ThingInclusionReport GroupThing(const GroupThingInfo& group, int dimmerMaxVal) {
  const std::string serviceAddress = "g" + std::to_string(group.id) + "_0";
  ojson scenes = ojson::array();
  // The effects come before the scenes. GroupSceneChoices has already renamed a bridge scene
  // called "none", to "none (2)" if that is free, so its name can't be mistaken for the effect.
  for (const char* effect : kGroupEffectScenes) scenes.push_back(effect);
  for (const SceneChoice& scene : group.scenes) scenes.push_back(scene.name);
  std::vector<Service> services{
      lightSwitchService(serviceAddress, dimmerMaxVal),
      colorService(serviceAddress, /*withColour=*/true, group.hasColorTemperature),
      sceneService(serviceAddress, std::move(scenes)),
  };
  ThingInclusionReport t =
      thing("g" + std::to_string(group.id), /*manufacturer=*/"", group.type, group.name,
            /*uniqueId=*/"", /*swVersion=*/"", "ac", std::move(services));
  // Set after the shared function has run, because that one derives the hash from manufacturer and
  // product.
  t.ProductHash = "hue_group";
  return t;
}

// Decides both for inclusion reports and for the device list, so the list names no sensor whose
// report would be refused. A battery is enough, even for a type that has no service of its own.
bool IsDescribedSensor(const hue::HueSensor& sensor) {
  return typeHasService(sensor.type) || hasBattery(sensor);
}

// Tells the kinds apart by letter: "l12" is light 12, "g3" is group 3 and "s5" is sensor 5. The
// order of the tests matters, since "l" and "s" are found at any position while "g" has to come
// first. Contact addresses aren't known here; SendInclusionReport takes them out beforehand.
tesk::Result<ThingRef> ParseThingAddress(std::string_view address) {
  std::string rest(address);
  ThingRef ref;
  if (const auto l = rest.find('l'); l != std::string::npos) {
    ref.isLight = true;
    rest.erase(l, 1);
  } else if (rest.starts_with('g')) {
    ref.isGroup = true;
    auto id = ParseDecimal<int>(std::string_view(rest).substr(1), DecimalSign::kNone);
    if (!id) return tesk::Fail("invalid thing address \"" + std::string(address) + "\"");
    ref.id = *id;
    return ref;
  } else if (const auto s = rest.find('s'); s != std::string::npos) {
    rest.erase(s, 1);
  }
  // Lights and sensors meet here with their letter removed. With neither flag set the reference
  // means a sensor, so a bare "5" is sensor 5 too.
  auto id = ParseDecimal<int>(rest);
  if (!id) return tesk::Fail("invalid thing address \"" + std::string(address) + "\"");
  ref.id = *id;
  return ref;
}

// An empty `dimmerMaxVal` is replaced by a function that returns 255, because calling an empty
// std::function would throw.
NetworkService::NetworkService(std::shared_ptr<tesk::MqttTransport> mqt,
                               const hue::BridgeSlot& bridge, hue::HueClient& client,
                               std::function<int()> dimmerMaxVal)
    : mqt(std::move(mqt)),
      bridge(bridge),
      client(client),
      dimmerMaxVal(dimmerMaxVal ? std::move(dimmerMaxVal) : [] { return 255; }) {}

// Asks the function at each call and keeps no copy, so a changed maximum shows in the next report.
int NetworkService::DimmerMaxVal() const { return dimmerMaxVal(); }

// While a hook is set it receives each message in place of the transport; setting an empty one
// brings the transport back.
void NetworkService::SetPublishForTest(PublishFn publish) { publishForTest = std::move(publish); }

// Neither a missing transport nor a failed publish is passed on. The success that the callers
// return therefore means that the message was built, not that the hub received it.
void NetworkService::publish(const tesk::TeskMessage& msg) {
  tesk::Address address = adapterEventAddress();
  if (publishForTest) {
    (void)publishForTest(address.Serialize(), msg);
    return;
  }
  if (mqt == nullptr) return;
  // A lost report is not retried: the hub asks again when it misses a device.
  (void)mqt->Publish(address, msg);
}

// Fetches the thing's current record from the bridge and passes it to the overload for its kind.
// Contact sensors go first, because ParseThingAddress has no "c" form and would refuse them. An
// address that can't be read, or a failed fetch of a record, returns before anything is published.
tesk::Status NetworkService::SendInclusionReport(std::string_view address) {
  if (const auto contact = ContactNumberOf(address)) {
    return sendContactReport(*contact, *bridge.Load());
  }
  auto ref = ParseThingAddress(address);
  if (!ref) return std::unexpected(ref.error());
  // A group's record, scenes and lights are all asked for through this one handle, so the report
  // can't mix two bridges if the slot changes in between.
  const auto handle = bridge.Load();
  if (ref->isGroup) {
    auto group = client.GetGroup(*handle, ref->id);
    if (!group) return tesk::Fail(group.error().text);
    // Comes before the scenes and lights are fetched, so a group that is no thing doesn't cost
    // those requests.
    if (!IsRoomOrZone(*group)) {
      return tesk::Fail("group " + std::to_string(ref->id) + " is neither a room nor a zone");
    }
    auto scenes = client.GetScenes(*handle);
    if (!scenes) return tesk::Fail(scenes.error().text);
    // The group names its lights by id only; whether one of them takes a colour temperature shows
    // in the light's own record.
    auto lights = client.GetLights(*handle);
    if (!lights) return tesk::Fail(lights.error().text);
    GroupThingInfo info = DescribeGroup(*group, *scenes, LightsWithColorTemperature(*lights));
    addSmartScenes(info, *handle);
    return SendInclusionReport(info);
  }
  if (ref->isLight) {
    auto light = client.GetLight(*handle, ref->id);
    if (!light) return tesk::Fail(light.error().text);
    return SendInclusionReport(*light);
  }
  auto sensor = client.GetSensor(*handle, ref->id);
  if (!sensor) return tesk::Fail(sensor.error().text);
  return SendInclusionReport(*sensor);
}

// For callers that don't have the light's effects at hand: it looks them up in the v2 resources
// and passes null when the light has no entry. The pointer refers into the local `v2`, so the
// overload must not keep it beyond the call.
tesk::Status NetworkService::SendInclusionReport(const hue::HueLight& light) {
  const V2Things v2 = v2Now(*bridge.Load());
  const auto effects = v2.lightEffects.find(light.id);
  return SendInclusionReport(light,
                             effects == v2.lightEffects.end() ? nullptr : &effects->second);
}

tesk::Status NetworkService::SendInclusionReport(const hue::HueLight& light,
                                                 const hue::LightEffects* effects) {
  ThingInclusionReport thing = LightThing(light, dimmerMaxVal());
  // Has to happen before the thing is moved into the message; a change made after that would not
  // be sent.
  AddLightEffects(thing, effects);
  publish(tesk::NewMessage("evt.thing.inclusion_report", "hue", "object",
                           tesk::ObjectOf(std::move(thing))));
  return {};
}

tesk::Status NetworkService::SendInclusionReport(const hue::HueSensor& sensor) {
  if (!IsDescribedSensor(sensor)) {
    spdlog::debug("Sensor {} ({}) is one of the bridge's helpers; not described", sensor.id,
                  sensor.type);
    // Returned as an error so that a caller who asked for this address learns that no report was
    // sent.
    return tesk::Fail("sensor " + std::to_string(sensor.id) + " is no device");
  }
  publish(tesk::NewMessage("evt.thing.inclusion_report", "hue", "object",
                           tesk::ObjectOf(SensorThing(sensor))));
  return {};
}

// Publishes the group as it stands, without fetching anything from the bridge. Smart scenes
// therefore have to be added before the call, as both callers in this file do.
tesk::Status NetworkService::SendInclusionReport(const GroupThingInfo& group) {
  publish(tesk::NewMessage("evt.thing.inclusion_report", "hue", "object",
                           tesk::ObjectOf(GroupThing(group, dimmerMaxVal()))));
  return {};
}

// Uses the lights the caller has already fetched and asks only for groups and scenes. Both answers
// are in before the first report goes out, so a failed fetch sends no report at all instead of
// some of them.
tesk::Status NetworkService::SendRoomAndZoneReports(const hue::HueBridge& handle,
                                                    const std::vector<hue::HueLight>& lights) {
  auto groups = client.GetGroups(handle);
  if (!groups) return tesk::Fail(groups.error().text);
  // Without the scenes a room's report would offer none of them: better none at all.
  auto scenes = client.GetScenes(handle);
  if (!scenes) return tesk::Fail(scenes.error().text);
  // The returned vector lives until the loop ends, and the reference isn't const, so each group
  // can be given its smart scenes in place before it is sent.
  for (GroupThingInfo& group : DescribeRoomsAndZones(*groups, *scenes, lights)) {
    addSmartScenes(group, handle);
    (void)SendInclusionReport(group);  // always succeeds
  }
  return {};
}

// Builds the list in a fixed order: lights, sensors, contact sensors, then rooms and zones. One
// handle serves all the fetches, so the entries belong to one bridge.
std::vector<ListReportRecord> NetworkService::listDevices() {
  const auto handle = bridge.Load();
  std::vector<ListReportRecord> devices;
  // A list that fails adds nothing; the others still count.
  if (auto lights = client.GetLights(*handle)) {
    for (const hue::HueLight& light : *lights) {
      // Only address and alias are filled; power source and hash stay empty. Light 7 is listed as
      // "l7", which ParseThingAddress reads back when the hub asks for its report.
      devices.push_back({"l" + std::to_string(light.id),
                         light.manufacturername + " " + light.modelid + " " + light.name, "", ""});
    }
  }
  if (auto sensors = client.GetSensors(*handle)) {
    for (const hue::HueSensor& sensor : *sensors) {
      if (!IsDescribedSensor(sensor)) {
        spdlog::debug("Unsupported type {} , id = {}", sensor.type, sensor.id);
        continue;
      }
      // The alias starts with a space, unlike a light's; ContactListRecord writes the same form,
      // so a change here has to be made there too.
      devices.push_back({"s" + std::to_string(sensor.id),
                         " " + sensor.manufacturername + " " + sensor.modelid + " " + sensor.name,
                         "", ""});
    }
  }
  // Contact sensors after the sensors, as they are described.
  for (const ContactThingInfo& contact : v2Now(*handle).contacts) {
    devices.push_back(ContactListRecord(contact.contact, contact.number));
  }
  if (auto groups = client.GetGroups(*handle)) {
    for (const hue::HueGroup& group : *groups) {
      // Other groups are left out because SendInclusionReport would refuse their addresses.
      if (!IsRoomOrZone(group)) continue;
      devices.push_back({"g" + std::to_string(group.id), group.type + " " + group.name, "", ""});
    }
  }
  if (auto rules = client.GetRules(*handle)) {
    // Rules are only written to the debug log and add nothing to the list; if they can't be
    // fetched, the result is the same.
    for (const hue::HueRule& rule : *rules) spdlog::debug("{}", rule.name);
  }
  return devices;
}

// Reports success even when some fetches failed, so the list may be short or empty while the
// bridge doesn't answer. A device missing from it is no proof that the device is gone.
tesk::Status NetworkService::SendListOfDevices() {
  const std::vector<ListReportRecord> devices = listDevices();
  publish(
      tesk::NewMessage("evt.network.all_nodes_report", "hue", "object", tesk::ObjectOf(devices)));
  return {};
}

}  // namespace tarvel::model
