// The description of a service that the discovery responder sends: Resource and its parts.
// Plain data, written as JSON by their own keys in field order; absent maps and lists as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tesk/codec/thing.h"

namespace tesk::discovery {

using TextMap = std::map<std::string, std::string>;

struct AppInfo {
  std::optional<std::vector<tesktype::Service>> Services;  // "services"
};

struct AdapterInfo {
  std::string FwVersion;                                   // "fw_version"
  std::string Technology;                                  // "technology"
  std::optional<TextMap> HwDependency;                     // "hw_dependency"
  std::string NetworkManagementType;                       // "network_management_type"
  std::optional<std::vector<tesktype::Service>> Services;  // "services"
};

struct Resource {
  std::string ResourceName;             // "resource_name"
  std::string ResourceType;             // "resource_type"
  std::string ResourceFullName;         // "resource_full_name"
  std::string Description;              // "description"
  std::string Author;                   // "author"
  std::string Version;                  // "version"
  std::string PackageName;              // "package_name"
  std::string State;                    // "state"
  discovery::AppInfo AppInfo;           // "app_info"
  discovery::AdapterInfo AdapterInfo;   // "adapter_info"
  bool ConfigRequired = false;          // "config_required"
  std::optional<TextMap> Configs;       // "configs"
  std::optional<TextMap> Props;         // "props"
  std::string DocUrl;                   // "doc_url"
  bool IsInstanceConfigurable = false;  // "is_instance_configurable"
  std::string InstanceId;               // "instance_id"
};

void to_json(nlohmann::ordered_json& j, const AppInfo& v);
void to_json(nlohmann::ordered_json& j, const AdapterInfo& v);
void to_json(nlohmann::ordered_json& j, const Resource& v);

// This adapter's own description, as start-up registers it with the responder.
Resource ServiceResource();

}  // namespace tesk::discovery
