// Rooms, zones and other groups of lights, and the scenes stored for them, as the v1 API has
// them: a group's "state" always follows its lights, its "action" is the last change made
// through it, and a scene's stored light states are only shown one scene at a time.
#include <algorithm>

#include "tools/sim_bridge.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

// The keys a group's "action" keeps.
constexpr const char* kActionKeys[] = {"on", "bri", "hue", "sat", "xy", "ct", "alert", "effect"};

}  // namespace

// Group 0 is computed here as the whole light list, so it follows added and removed lights by
// itself. For other groups, an unknown id or a missing or malformed "lights" list gives an empty
// result, not an error.
std::vector<std::string> BridgeSimulator::groupLightsLocked(const std::string& id) {
  std::vector<std::string> members;
  if (id == "0") {
    for (const auto& [light, record] : lights.items()) members.push_back(light);
    return members;
  }
  auto group = groups.find(id);
  if (group == groups.end()) return members;
  const ojson* list = Member(*group, "lights");
  if (list == nullptr || !list->is_array()) return members;
  for (const auto& light : *list) {
    // Ids without a light record are dropped because callers index `lights` with the result, and
    // operator[] would add a null record for an unknown id. With lights 1 and 2, a stored list
    // ["1", "9"] gives just "1".
    if (light.is_string() && lights.contains(light.get<std::string>())) {
      members.push_back(light.get<std::string>());
    }
  }
  return members;
}

// The caller must have checked that the group exists, since indexing `groups` with an unknown id
// would create it. The reference points into the stored record, so don't hold it across an
// insertion or removal in `groups`.
ojson& BridgeSimulator::groupActionLocked(const std::string& id) {
  if (id == "0") return groupZeroAction;
  ojson& action = groups[id]["action"];
  if (!action.is_object()) action = ojson::object();
  return action;
}

// Builds a copy, so the computed "state" never reaches the stored group, and any "state" in the
// stored record is replaced in the answer. The id must be "0" or an existing group.
ojson BridgeSimulator::groupRecordLocked(const std::string& id) {
  const std::vector<std::string> members = groupLightsLocked(id);
  ojson record;
  if (id == "0") {
    record = {{"name", "Group 0"},   {"lights", members},  {"sensors", ojson::array()},
              {"type", "LightGroup"}, {"state", nullptr},   {"recycle", false},
              {"action", groupZeroAction}};
  } else {
    record = groups[id];
  }
  const size_t onCount = static_cast<size_t>(std::count_if(
      members.begin(), members.end(), [this](const std::string& light) {
        return LightIsOn(lights[light]);
      }));
  // An empty group would pass the count comparison as 0 == 0, hence the extra test: it reports
  // both flags false. With two of three lights on, all_on is false and any_on is true.
  record["state"] = {{"all_on", !members.empty() && onCount == members.size()},
                     {"any_on", onCount > 0}};
  return record;
}

ojson BridgeSimulator::groupListLocked() {
  ojson list = ojson::object();
  for (const auto& [id, group] : groups.items()) list[id] = groupRecordLocked(id);
  return list;
}

ojson BridgeSimulator::sceneListLocked() {
  ojson list = ojson::object();
  for (const auto& [id, scene] : scenes.items()) {
    list[id] = scene;
    // Erases from the copy in `list`; the stored scene keeps its light states for a later recall.
    if (list[id].is_object()) list[id].erase("lightstates");  // only GET /scenes/<id> has them
  }
  return list;
}

// Existence is checked before the method, so a DELETE of an unknown id answers error 3, not 4.
// `parts` must hold at least the collection name.
ojson BridgeSimulator::groupResourceLocked(const std::string& method,
                                           const std::vector<std::string>& parts,
                                           const std::string& path, const std::string& body) {
  auto notAvailable = [&] { return ErrorAnswer(3, path, "resource, " + path + ", not available"); };
  auto methodNotAvailable = [&] {
    return ErrorAnswer(4, path, "method, " + method + ", not available for resource, " + path);
  };
  const std::string& kind = parts[0];
  if (parts.size() == 1) {
    if (method != "GET") return methodNotAvailable();
    return kind == "groups" ? groupListLocked() : sceneListLocked();
  }
  const std::string& id = parts[1];
  if (kind == "scenes") {
    if (!scenes.contains(id)) return notAvailable();
    if (parts.size() != 2) return notAvailable();
    if (method == "GET") return scenes[id];
    if (method == "DELETE") {
      scenes.erase(id);
      return ojson::array({{{"success", "/scenes/" + id + " deleted"}}});
    }
    return methodNotAvailable();
  }
  if (id != "0" && !groups.contains(id)) return notAvailable();
  if (parts.size() == 2) {
    if (method == "GET") return groupRecordLocked(id);
    // Group 0 has no record in `groups` to erase, so deleting it falls through to error 4.
    if (method == "DELETE" && id != "0") {
      groups.erase(id);
      return ojson::array({{{"success", "/groups/" + id + " deleted"}}});
    }
    return methodNotAvailable();
  }
  if (parts.size() == 3 && parts[2] == "action") {
    if (method != "PUT") return methodNotAvailable();
    return setGroupActionLocked(id, body);
  }
  return notAvailable();
}

// Recalls a scene first, then applies the remaining keys on top, so {"scene": "a", "on": false}
// ends with the group's lights told to switch off. Keys are judged one by one: a bad one adds an
// error entry while the valid ones still take effect.
ojson BridgeSimulator::setGroupActionLocked(const std::string& id, const std::string& text) {
  const std::string base = "/groups/" + id + "/action";
  ojson body = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    return ErrorAnswer(2, base, "body contains invalid json");
  }
  const std::vector<std::string> members = groupLightsLocked(id);
  ojson answer = ojson::array();
  if (auto it = body.find("scene"); it != body.end()) {
    // A scene given as something other than text is looked up by its JSON text, so the number 5
    // means scene "5".
    const std::string sceneId = it->is_string() ? it->get<std::string>() : it->dump();
    const ojson* scene = scenes.contains(sceneId) ? &scenes[sceneId] : nullptr;
    const ojson* stored = scene ? Member(*scene, "lightstates") : nullptr;
    if (stored == nullptr || !stored->is_object()) {
      answer.push_back(ErrorAnswer(7, base + "/scene",
                                   "invalid value, " + sceneId + ", for parameter, scene")[0]);
    } else {
      // The scene's lights that are in this group take their stored states.
      bool first = true;
      for (const auto& [light, lightState] : stored->items()) {
        if (!lightState.is_object() ||
            std::find(members.begin(), members.end(), light) == members.end()) {
          continue;
        }
        (void)applyLightStateLocked(light, lightState, "/lights/" + light + "/state");
        // The group has one "action" for many lights, so the first stored state applied stands for
        // the whole scene. If no scene light is in the group, the action stays as it was and the
        // recall still answers success.
        if (first) recordGroupActionLocked(id, lightState);
        first = false;
      }
      answer.push_back({{"success", {{base + "/scene", sceneId}}}});
    }
    // Otherwise the loop below would report "scene" as an unknown parameter.
    body.erase("scene");
  }

  ojson change = ojson::object();
  for (const auto& [key, value] : body.items()) {
    const std::string address = base + "/" + key;
    const bool known = key == "on" || key == "bri" || key == "hue" || key == "sat" ||
                       key == "xy" || key == "ct" || key == "alert" || key == "effect" ||
                       key == "transitiontime" || key == "bri_inc" || key == "ct_inc";
    if (!known) {
      answer.push_back(ErrorAnswer(6, address, "parameter, " + key + ", not available")[0]);
      continue;
    }
    const auto stored = CheckedStateValue(key, value);
    if (!stored) {
      const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
      answer.push_back(
          ErrorAnswer(7, address, "invalid value, " + shown + ", for parameter, " + key)[0]);
      continue;
    }
    // The answer shows the checked value, while the change carries the raw one. A bri of 300 is
    // answered as 254, and recordGroupActionLocked checks it again before storing it.
    change[key] = value;
    answer.push_back({{"success", {{address, *stored}}}});
  }
  if (!change.empty()) {
    // Each light takes what it can; the group's answer does not tell which could not.
    for (const auto& light : members) {
      (void)applyLightStateLocked(light, change, "/lights/" + light + "/state");
    }
    // Must follow the loop over the lights: for bri_inc and ct_inc it reads the result from the
    // first light's state.
    recordGroupActionLocked(id, change);
  }
  return answer;
}

// Keys absent from the change keep their earlier values, so the action accumulates over several
// requests.
void BridgeSimulator::recordGroupActionLocked(const std::string& id, const ojson& change) {
  ojson& action = groupActionLocked(id);
  for (const char* key : kActionKeys) {
    auto it = change.find(key);
    if (it == change.end()) continue;
    if (auto stored = CheckedStateValue(key, *it)) action[key] = *stored;
  }
  // The order decides when a change carries several colour keys: ct overrides hue and sat, which
  // override xy. A change with xy and ct leaves "ct".
  if (change.contains("xy")) action["colormode"] = "xy";
  if (change.contains("hue") || change.contains("sat")) action["colormode"] = "hs";
  if (change.contains("ct") || change.contains("ct_inc")) action["colormode"] = "ct";
  // A step takes the first light's result as the group's brightness or colour temperature.
  const std::vector<std::string> members = groupLightsLocked(id);
  for (const char* key : {"bri", "ct"}) {
    // An empty group has no first light to read, so its old value stays.
    if (!change.contains(std::string(key) + "_inc") || members.empty()) continue;
    const ojson* state = Member(lights[members.front()], "state");
    if (const ojson* value = state ? Member(*state, key) : nullptr) action[key] = *value;
  }
}

// Handles both shapes a record uses: arrays of light ids, and "lightstates" objects keyed by light
// id. Groups and scenes left without lights are kept.
void BridgeSimulator::forgetLightLocked(const std::string& id) {
  auto dropFrom = [&id](ojson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return;
    if (it->is_array()) it->erase(std::remove(it->begin(), it->end(), ojson(id)), it->end());
    if (it->is_object()) it->erase(id);
  };
  for (auto& [groupId, group] : groups.items()) {
    if (group.is_object()) dropFrom(group, "lights");
  }
  for (auto& [sceneId, scene] : scenes.items()) {
    if (!scene.is_object()) continue;
    dropFrom(scene, "lights");
    dropFrom(scene, "lightstates");
  }
  // Pending failures and transitions are keyed by light id, so leftovers would act on a light
  // added later under the same id.
  failures.erase(id);
  sweeps.erase({id, "bri"});
  sweeps.erase({id, "ct"});
}

}  // namespace tarvel::sim
