// Thing descriptors: how an adapter describes a device, its services and their interfaces.
// Plain data, written as JSON by their own keys in field order; absent lists and maps as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk::tesktype {

struct Interface {
  std::string Type;       // "intf_t": "in" or "out"
  std::string MsgType;    // "msg_t"
  std::string ValueType;  // "val_t"
  std::string Version;    // "ver"
};

// Service property values are free JSON ("max_lvl": 255, "sup_units": ["C"]).
using PropMap = std::map<std::string, nlohmann::ordered_json>;

struct Service {
  std::string Name;                                 // "name"
  std::string Alias;                                // "alias"
  std::string Address;                              // "address"
  bool Enabled = false;                             // "enabled"
  std::optional<std::vector<std::string>> Groups;   // "groups"
  std::optional<PropMap> Props;                     // "props"
  std::optional<std::vector<std::string>> Tags;     // "tags"
  std::string PropSetReference;                     // "prop_set_ref"
  std::optional<std::vector<Interface>> Interfaces; // "interfaces"
};

struct ThingInclusionReport {
  std::string IntegrationId;   // "integr_id"
  std::string Address;         // "address"
  std::string Type;            // "type"
  std::string ProductHash;     // "product_hash"
  std::string Alias;           // "alias"
  std::string CommTechnology;  // "comm_tech"
  std::string ProductId;       // "product_id"
  std::string ProductName;     // "product_name"
  std::string ManufacturerId;  // "manufacturer_id"
  std::string DeviceId;        // "device_id"
  std::string HwVersion;       // "hw_ver"
  std::string SwVersion;       // "sw_ver"
  std::string PowerSource;     // "power_source"
  std::string WakeUpInterval;  // "wakeup_interval"
  std::string Security;        // "security"
  std::optional<std::vector<std::string>> Tags;                // "tags"
  std::optional<std::vector<std::string>> Groups;              // "groups"
  std::optional<std::map<std::string, PropMap>> PropSets;      // "prop_set"
  std::optional<std::map<std::string, std::string>> TechSpecificProps;  // "tech_specific_props"
  std::optional<std::vector<Service>> Services;                // "services"
};

void to_json(nlohmann::ordered_json& j, const Interface& v);
void to_json(nlohmann::ordered_json& j, const Service& v);
void to_json(nlohmann::ordered_json& j, const ThingInclusionReport& v);
// Readers for records that arrive inside messages or files; members absent keep their value.
void from_json(const nlohmann::json& j, Interface& v);

}  // namespace tesk::tesktype
