/*
 * Turns the discovery records into JSON whose keys keep the order of assignment, and fills in the
 * record that describes this adapter. The library finds the to_json overloads by
 * argument-dependent lookup, so assigning a nested part inside the Resource overload runs that
 * part's own overload.
 */
#include "tesk/discovery/resource.h"

namespace tesk::discovery {

namespace {

// Both branches name the JSON type because a conditional expression needs a common type. A list
// that is present but empty is written as [], not as null.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AppInfo& v) {
  j = nlohmann::ordered_json::object();
  j["services"] = orNull(v.Services);
}

void to_json(nlohmann::ordered_json& j, const AdapterInfo& v) {
  j = nlohmann::ordered_json::object();
  j["fw_version"] = v.FwVersion;
  j["technology"] = v.Technology;
  j["hw_dependency"] = orNull(v.HwDependency);
  j["network_management_type"] = v.NetworkManagementType;
  j["services"] = orNull(v.Services);
}

void to_json(nlohmann::ordered_json& j, const Resource& v) {
  j = nlohmann::ordered_json::object();
  j["resource_name"] = v.ResourceName;
  j["resource_type"] = v.ResourceType;
  j["resource_full_name"] = v.ResourceFullName;
  j["description"] = v.Description;
  j["author"] = v.Author;
  j["version"] = v.Version;
  j["package_name"] = v.PackageName;
  j["state"] = v.State;
  j["app_info"] = v.AppInfo;
  j["adapter_info"] = v.AdapterInfo;
  j["config_required"] = v.ConfigRequired;
  j["configs"] = orNull(v.Configs);
  j["props"] = orNull(v.Props);
  j["doc_url"] = v.DocUrl;
  j["is_instance_configurable"] = v.IsInstanceConfigurable;
  j["instance_id"] = v.InstanceId;
}

// Fields not set here keep their defaults and are still sent: strings as "", flags as false,
// optional maps and lists as null.
Resource ServiceResource() {
  Resource r;
  r.ResourceName = "hue";
  r.ResourceType = "ad";
  r.Author = TARVEL_AUTHOR;  // build setting: the maintainer's contact address
  r.Version = "1";
  r.PackageName = "tarvel";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = "hue";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.InstanceId = "1";
  return r;
}

}  // namespace tesk::discovery
