/*
 * Converts device descriptors between structs and JSON. ordered_json keeps insertion order, so the
 * order of the assignments in each writer is the member order on the wire. ObjectOf reaches the
 * writers through nlohmann's argument-dependent lookup, and nested services and interfaces are
 * converted by their own overloads.
 */
#include "tesk/codec/thing.h"

#include "common/json_fields.h"

namespace tesk::tesktype {

void to_json(nlohmann::ordered_json& j, const Interface& v) {
  // Drops whatever j held, so no earlier member survives or upsets the order.
  j = nlohmann::ordered_json::object();
  j["intf_t"] = v.Type;
  j["msg_t"] = v.MsgType;
  j["val_t"] = v.ValueType;
  j["ver"] = v.Version;
}

void to_json(nlohmann::ordered_json& j, const Service& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.Name;
  j["alias"] = v.Alias;
  j["address"] = v.Address;
  j["enabled"] = v.Enabled;
  PutOptional(j, "groups", v.Groups);
  PutOptional(j, "props", v.Props);
  PutOptional(j, "tags", v.Tags);
  j["prop_set_ref"] = v.PropSetReference;
  PutOptional(j, "interfaces", v.Interfaces);
}

void to_json(nlohmann::ordered_json& j, const ThingInclusionReport& v) {
  j = nlohmann::ordered_json::object();
  j["integr_id"] = v.IntegrationId;
  j["address"] = v.Address;
  j["type"] = v.Type;
  j["product_hash"] = v.ProductHash;
  j["alias"] = v.Alias;
  j["comm_tech"] = v.CommTechnology;
  j["product_id"] = v.ProductId;
  j["product_name"] = v.ProductName;
  j["manufacturer_id"] = v.ManufacturerId;
  j["device_id"] = v.DeviceId;
  j["hw_ver"] = v.HwVersion;
  j["sw_ver"] = v.SwVersion;
  j["power_source"] = v.PowerSource;
  // Held as a string, so an interval of 300 goes out quoted as "300", not as a number.
  j["wakeup_interval"] = v.WakeUpInterval;
  j["security"] = v.Security;
  PutOptional(j, "tags", v.Tags);
  PutOptional(j, "groups", v.Groups);
  PutOptional(j, "prop_set", v.PropSets);
  PutOptional(j, "tech_specific_props", v.TechSpecificProps);
  PutOptional(j, "services", v.Services);
}

void from_json(const nlohmann::json& j, Interface& v) {
  // With no status to return, a false here leaves v unchanged and GetObjectValue still reports
  // success.
  if (!ExpectObject(j)) return;
  ReadMember(j, "intf_t", v.Type);
  ReadMember(j, "msg_t", v.MsgType);
  ReadMember(j, "val_t", v.ValueType);
  ReadMember(j, "ver", v.Version);
}

}  // namespace tesk::tesktype
