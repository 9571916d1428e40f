// The simulated bridge's v2 resources beside the v1 records: devices, contact sensors (which
// the v1 API does not list) with their battery and tamper services, the effects of colour
// lights, rooms and zones, and smart scenes; their changes through PUT /clip/v2/resource/...
// and through control requests, each sent on the event stream as a bridge does.
#include <algorithm>

#include "tools/sim_bridge.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

// Answers in the v2 envelope with one error description and an empty data array. It returns void,
// so handlers can write "return v2Answer(...)" to reply and leave in one step.
void v2Answer(httplib::Response& res, int status, const std::string& description) {
  ReplyJson(res,
            {{"errors", ojson::array({{{"description", description}}})}, {"data", ojson::array()}},
            status);
}

// A change past the rate: current firmware answers 429 (with its Retry-After), older 503.
void v2Overload(httplib::Response& res, const SimLimits& limits) {
  // Just the exact string "503" gives the bare 503 without a body; any other setting falls through
  // to 429.
  if (limits.overload == "503") {
    res.status = 503;
    return;
  }
  res.status = 429;
  // Zero or a negative value leaves the header out, so a client must then choose its own delay.
  if (limits.retryAfterS > 0) res.set_header("Retry-After", std::to_string(limits.retryAfterS));
  // The body is HTML and not the v2 error envelope, so a client that parses every reply as JSON
  // meets a parse failure here.
  res.set_content("<html><body>429 Too Many Requests</body></html>", "text/html");
}

// Returns a pointer into `effects`, or null when "values" is absent or not an array. The pointer
// holds only as long as that object lives unchanged.
const ojson* effectValues(const ojson& effects) {
  const ojson* values = Member(effects, "values");
  return values != nullptr && values->is_array() ? values : nullptr;
}

}  // namespace

// Puts the three v2 stores back to what the fixture says, dropping sensors paired or removed and
// scenes or effects changed since. The caller must hold mu, as for the other methods ending in
// Locked.
void BridgeSimulator::resetV2Locked() {
  auto objectOf = [this](const char* key) {
    // A section that is missing or not an object becomes an empty object, because the code below
    // uses contains(), items() and operator[] by key on it. The lambda returns a copy, so later
    // changes never reach the fixture.
    auto it = fixture.find(key);
    return it != fixture.end() && it->is_object() ? *it : ojson::object();
  };
  contactDevices = objectOf("contact_sensors");
  smartScenes = objectOf("smart_scenes");
  lightEffects = objectOf("light_effects");
}

// Derives a group's v2 id from its v1 type: group "3" of type "Zone" is hashed from "zone/3", any
// other from "room/3". An unknown group also takes the room form. The room, zone and smart scene
// lists share this method so that their ids agree.
std::string BridgeSimulator::groupV2IdLocked(const std::string& group) {
  // The contains() test comes first because operator[] on a mutable JSON object would insert a
  // null entry for an unknown group.
  const std::string type = groups.contains(group) ? groups[group].value("type", "") : "";
  return V2ResourceId(bridgeId, (type == "Zone" ? "zone/" : "room/") + group);
}

// Builds the part common to a contact sensor's services; callers add the state. For key "front"
// and type "tamper" the id comes from "tamper/contact/front" and the owner from
// "device/contact/front". The device list builds its ids from the same strings, so a change here
// must be made there too.
ojson BridgeSimulator::contactResourceLocked(const std::string& key, const std::string& type) {
  const std::string device = V2ResourceId(bridgeId, "device/contact/" + key);
  return {{"id", V2ResourceId(bridgeId, type + "/contact/" + key)},
          {"owner", {{"rid", device}, {"rtype", "device"}}},
          {"type", type}};
}

// Builds the data array for one resource type from the current records on each call, so nothing
// has to be kept in step. A known type without entries gives an empty array; an unknown type gives
// JSON null, which handleV2Get turns into 404.
ojson BridgeSimulator::v2ListLocked(const std::string& type) {
  ojson list = ojson::array();
  if (type == "device") {
    for (const auto& [id, light] : lights.items()) {
      // The device takes its id and its service's rid from the light resource itself, so the links
      // between the two lists hold. Both "owner" and "id" must be present, as reading a missing
      // key of a const object is undefined.
      const ojson v2 = v2ResourceLocked("light", "lights", id, "light/" + id);
      list.push_back(
          {{"id", v2["owner"]["rid"]},
           {"id_v1", "/lights/" + id},
           {"product_data",
            {{"model_id", light.value("modelid", "")},
             {"manufacturer_name", light.value("manufacturername", "")},
             {"product_name", light.value("productname", "")},
             {"software_version", light.value("swversion", "")}}},
           {"metadata", {{"name", light.value("name", "")}, {"archetype", "classic_bulb"}}},
           {"services", ojson::array({{{"rid", v2["id"]}, {"rtype", "light"}}})},
           {"type", "device"}});
    }
    for (const auto& [key, contact] : contactDevices.items()) {
      ojson services = ojson::array();
      for (const char* service : {"contact", "tamper", "device_power", "zigbee_connectivity"}) {
        services.push_back(
            {{"rid", V2ResourceId(bridgeId, std::string(service) + "/contact/" + key)},
             {"rtype", service}});
      }
      list.push_back(
          {{"id", V2ResourceId(bridgeId, "device/contact/" + key)},
           {"product_data",
            {{"model_id", contact.value("model_id", "SOC001")},
             {"manufacturer_name", contact.value("manufacturer_name", "Signify Netherlands B.V.")},
             {"product_name", contact.value("product_name", "Hue secure contact sensor")},
             {"software_version", contact.value("software_version", "2.67.9")}}},
           {"metadata",
            {{"name", contact.value("name", "Contact " + key)},
             {"archetype", "unknown_archetype"}}},
           {"services", std::move(services)},
           {"type", "device"}});
    }
  } else if (type == "contact") {
    for (const auto& [key, contact] : contactDevices.items()) {
      ojson resource = contactResourceLocked(key, "contact");
      resource["enabled"] = true;
      // "contact" means closed and "no_contact" means open. A record without "open" counts as
      // closed.
      resource["contact_report"] = {
          {"changed", contact.value("changed", "2024-01-01T00:00:00.000Z")},
          {"state", contact.value("open", false) ? "no_contact" : "contact"}};
      list.push_back(std::move(resource));
    }
  } else if (type == "tamper") {
    for (const auto& [key, contact] : contactDevices.items()) {
      ojson resource = contactResourceLocked(key, "tamper");
      resource["tamper_reports"] = ojson::array(
          {{{"changed", contact.value("tamper_changed", "1970-01-01T00:00:00.000Z")},
            {"source", "battery_door"},
            {"state", contact.value("tampered", false) ? "tampered" : "not_tampered"}}});
      list.push_back(std::move(resource));
    }
  } else if (type == "device_power") {
    for (const auto& [id, sensor] : sensors.items()) {
      const ojson* config = Member(sensor, "config");
      const ojson* battery = config != nullptr ? Member(*config, "battery") : nullptr;
      // Sensors without a numeric battery level in their v1 config have no device_power resource
      // at all.
      if (battery == nullptr || !battery->is_number()) continue;
      ojson resource = v2ResourceLocked("device_power", "sensors", id, "device_power/" + id);
      resource["power_state"] = {{"battery_level", *battery}, {"battery_state", "normal"}};
      list.push_back(std::move(resource));
    }
    for (const auto& [key, contact] : contactDevices.items()) {
      ojson resource = contactResourceLocked(key, "device_power");
      // A contact sensor without a level counts as full. Below 10 the state is critical, so 9
      // gives "critical" and 10 gives "normal". The POST control handler uses the same limit for
      // its event.
      const int level = contact.value("battery", 100);
      resource["power_state"] = {{"battery_level", level},
                                 {"battery_state", level < 10 ? "critical" : "normal"}};
      list.push_back(std::move(resource));
    }
  } else if (type == "light") {
    for (const auto& [id, light] : lights.items()) {
      ojson resource = v2ResourceLocked("light", "lights", id, "light/" + id);
      resource["metadata"] = {{"name", light.value("name", "")}, {"archetype", "classic_bulb"}};
      resource["on"] = {{"on", LightIsOn(light)}};
      // Lights without an entry in lightEffects get no effects member, which is how a client tells
      // that they support none.
      if (lightEffects.contains(id)) {
        const ojson& effects = lightEffects[id];
        const ojson values = effectValues(effects) ? *effectValues(effects) : ojson::array();
        const std::string running = effects.value("running", "no_effect");
        resource["effects"] = {
            {"status_values", values}, {"status", running}, {"effect_values", values}};
        // The older "effects" member is sent for both forms; "effects_v2" is added unless the
        // entry's "form" names something else. Both report the same running effect and values.
        if (effects.value("form", "effects_v2") == "effects_v2") {
          resource["effects_v2"] = {{"action", {{"effect_values", values}}},
                                    {"status", {{"effect", running}, {"effect_values", values}}}};
        }
      }
      list.push_back(std::move(resource));
    }
  } else if (type == "room" || type == "zone") {
    for (const auto& [id, group] : groups.items()) {
      // v1 groups of other types, or without a type, appear in neither list.
      if (group.value("type", "") != (type == "room" ? "Room" : "Zone")) continue;
      list.push_back(
          {{"id", groupV2IdLocked(id)},
           {"id_v1", "/groups/" + id},
           {"metadata", {{"name", group.value("name", "")}, {"archetype", "living_room"}}},
           {"services", ojson::array({{{"rid", V2ResourceId(bridgeId, "grouped_light/" + id)},
                                       {"rtype", "grouped_light"}}})},
           {"type", type}});
    }
  } else if (type == "smart_scene") {
    for (const auto& [key, scene] : smartScenes.items()) {
      // A scene without a group, or with an unknown one, is still listed, with a room as its
      // group.
      const std::string group = scene.value("group", "");
      const bool zone = groups.contains(group) && groups[group].value("type", "") == "Zone";
      list.push_back(
          {{"id", V2ResourceId(bridgeId, "smart_scene/" + key)},
           {"type", "smart_scene"},
           {"metadata", {{"name", scene.value("name", "Smart scene " + key)}}},
           {"group", {{"rid", groupV2IdLocked(group)}, {"rtype", zone ? "zone" : "room"}}},
           {"week_timeslots", ojson::array()},
           {"state", scene.value("state", "inactive")}});
    }
  } else {
    return nullptr;
  }
  return list;
}

void BridgeSimulator::handleV2Get(const httplib::Request& req, httplib::Response& res) {
  std::scoped_lock lock(mu);
  // The key is checked before the type, so an unknown key gets 403 even for a type that does not
  // exist.
  if (!users.contains(req.get_header_value("hue-application-key"))) {
    return v2Answer(res, 403, "unauthorized user");
  }
  const ojson list = v2ListLocked(req.matches[1]);
  if (list.is_null()) return v2Answer(res, 404, "Not Found");
  ReplyJson(res, {{"errors", ojson::array()}, {"data", list}});
}

// Refusals come in a fixed order: key (403), body (400), type (405), rate, then the resource and
// its values. A request over the rate therefore gets the overload reply even when its id is
// unknown. `outcome` is written just for that case.
void BridgeSimulator::handleV2Put(const httplib::Request& req, httplib::Response& res,
                                  std::string& outcome) {
  const std::string type = req.matches[1], rid = req.matches[2];
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so ends
  // in the 400 below. Parsing needs no shared state and is done before the lock.
  const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  std::scoped_lock lock(mu);
  if (!users.contains(req.get_header_value("hue-application-key"))) {
    return v2Answer(res, 403, "unauthorized user");
  }
  if (!body.is_object()) return v2Answer(res, 400, "body is not a JSON object");
  const bool light = type == "light";
  if (!light && type != "smart_scene") return v2Answer(res, 405, "method not supported");
  // Lights have their own counter and limit; smart scenes use those of groups, so recalling scenes
  // does not use up the rate for lights.
  if (!(light ? lightChanges : groupChanges)
           .Admit(Clock::now(), light ? limits.rateLimit : limits.groupRateLimit)) {
    v2Overload(res, limits);
    outcome = "rate_limited";
    return;
  }
  const ojson done = {{"errors", ojson::array()},
                      {"data", ojson::array({{{"rid", rid}, {"rtype", type}}})}};
  if (light) {
    std::string id;
    // The id is found by deriving each light's v2 id again and comparing it with the one asked
    // for. `id` stays empty when none matches.
    for (const auto& [key, record] : lights.items()) {
      if (V2ResourceId(bridgeId, "light/" + key) == rid) id = key;
    }
    if (id.empty()) return v2Answer(res, 404, "Not Found");
    ojson& effects = lightEffects[id];
    // A light without an entry has a null here, on which value() would throw. As an empty object
    // it has no values list, so the request ends in a 400 further down.
    if (!effects.is_object()) effects = ojson::object();
    const bool v2Form = effects.value("form", "effects_v2") == "effects_v2";
    std::string effect;
    // If "effects_v2" is present, "effects" is ignored, even when the first holds no usable
    // effect. The name sits at effects_v2.action.effect in the new form and at effects.effect in
    // the old one.
    if (const ojson* e2 = Member(body, "effects_v2")) {
      if (!v2Form) return v2Answer(res, 400, "effects_v2 not supported by this light");
      const ojson* action = Member(*e2, "action");
      const ojson* value = action ? Member(*action, "effect") : nullptr;
      if (value != nullptr && value->is_string()) effect = value->get<std::string>();
    } else if (const ojson* e1 = Member(body, "effects")) {
      const ojson* value = Member(*e1, "effect");
      if (value != nullptr && value->is_string()) effect = value->get<std::string>();
    }
    if (effect.empty()) return v2Answer(res, 400, "no effect given");
    const ojson* values = effectValues(effects);
    // The name must match a listed value exactly. This holds for "no_effect" too: a light accepts
    // it just when its list contains it.
    if (values == nullptr || std::find(values->begin(), values->end(), effect) == values->end()) {
      return v2Answer(res, 400, "invalid value for effect: " + effect);
    }
    effects["running"] = effect;
    // Starting an effect also switches the v1 light on; "no_effect" leaves the on state as it was.
    if (effect != "no_effect") lights[id]["state"]["on"] = true;
    // The event carries the new status without the list of values, and "effects_v2" just for
    // lights of that form.
    ojson resource = v2ResourceLocked("light", "lights", id, "light/" + id);
    resource["effects"] = {{"status", effect}};
    if (v2Form) resource["effects_v2"] = {{"status", {{"effect", effect}}}};
    emitLocked(std::move(resource));
    return ReplyJson(res, done);
  }
  std::string key;
  for (const auto& [k, scene] : smartScenes.items()) {
    if (V2ResourceId(bridgeId, "smart_scene/" + k) == rid) key = k;
  }
  if (key.empty()) return v2Answer(res, 404, "Not Found");
  const ojson* recall = Member(body, "recall");
  const ojson* action = recall ? Member(*recall, "action") : nullptr;
  if (action == nullptr || !action->is_string() ||
      (*action != "activate" && *action != "deactivate")) {
    return v2Answer(res, 400, "recall.action must be activate or deactivate");
  }
  const bool activate = *action == "activate";
  smartScenes[key]["state"] = activate ? "active" : "inactive";
  // Counts activations, including those of a scene already active; a deactivation adds 0.
  // Activate, deactivate, activate gives 2, which GET /control/v2 shows.
  smartScenes[key]["recalls"] = smartScenes[key].value("recalls", 0) + (activate ? 1 : 0);
  emitLocked({{"id", rid}, {"type", "smart_scene"}, {"state", activate ? "active" : "inactive"}});
  ReplyJson(res, done);
}

// Both routes go through bridgeRoute. The type is the first capture and the id the second; the id
// pattern takes lower-case hex digits and dashes, so an id in capitals does not match this route.
void BridgeSimulator::mountV2Resources(httplib::Server& server) {
  server.Get(
      R"(/clip/v2/resource/([a-z_]+))",
      bridgeRoute([this](const auto& req, auto& res, std::string&) { handleV2Get(req, res); }));
  server.Put(R"(/clip/v2/resource/([a-z_]+)/([0-9a-f-]+))",
             bridgeRoute([this](const auto& req, auto& res, std::string& outcome) {
               handleV2Put(req, res, outcome);
             }));
}

// The control routes are mounted without bridgeRoute, ask for no application key and do not touch
// the rate counters, so they work whatever limits are set.
void BridgeSimulator::mountV2Control(httplib::Server& server) {
  // A contact sensor changes as the door does: {"open": bool}, {"tampered": bool},
  // {"battery": percent}, any together. The record changes and the event goes out.
  server.Post(R"(/control/contacts/([A-Za-z0-9_]+))", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
    // An empty body counts as {}, which changes nothing and returns the sensor's current record.
    const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
    const std::string key = req.matches[1];
    std::scoped_lock lock(mu);
    if (!contactDevices.contains(key)) {
      return ReplyJson(res, {{"error", "no contact sensor " + key}}, 404);
    }
    ojson& contact = contactDevices[key];
    // One time is taken for the whole request, so "changed" and "tamper_changed" agree when both
    // are set. The suffix gives the form of the default times in v2ListLocked.
    const std::string now = nextTimestampLocked() + ".000Z";
    // Each field is handled by itself: one that is missing or of the wrong type is skipped without
    // an error. A value equal to the old one still sends an event, and several fields send theirs
    // in the order contact, tamper, battery.
    if (const ojson* open = Member(body, "open"); open != nullptr && open->is_boolean()) {
      contact["open"] = *open;
      contact["changed"] = now;
      ojson resource = contactResourceLocked(key, "contact");
      resource["contact_report"] = {{"changed", now},
                                    {"state", open->get<bool>() ? "no_contact" : "contact"}};
      emitLocked(std::move(resource));
    }
    if (const ojson* tampered = Member(body, "tampered"); tampered && tampered->is_boolean()) {
      contact["tampered"] = *tampered;
      contact["tamper_changed"] = now;
      ojson resource = contactResourceLocked(key, "tamper");
      resource["tamper_reports"] =
          ojson::array({{{"changed", now},
                         {"source", "battery_door"},
                         {"state", tampered->get<bool>() ? "tampered" : "not_tampered"}}});
      emitLocked(std::move(resource));
    }
    // A missing battery is passed on as null. When IntIn yields no number, the level stays as it
    // was and no event goes out.
    if (auto level = IntIn(body.value("battery", ojson()), 0, 100)) {
      contact["battery"] = *level;
      ojson resource = contactResourceLocked(key, "device_power");
      resource["power_state"] = {{"battery_level", *level},
                                 {"battery_state", *level < 10 ? "critical" : "normal"}};
      emitLocked(std::move(resource));
    }
    ReplyJson(res, contact);
  });

  // Pairs a contact sensor ({"name", "open", "battery", ...}) or replaces one; "add" goes out.
  server.Put(R"(/control/contacts/([A-Za-z0-9_]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
               if (!body.is_object())
                 return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
               const std::string key = req.matches[1];
               std::scoped_lock lock(mu);
               // The body replaces the whole record and is not merged, so fields left out fall
               // back to the defaults in v2ListLocked: closed, not tampered, battery 100.
               contactDevices[key] = body;
               // The event names just the device, also when an existing sensor is replaced; a
               // client must fetch the lists to learn its name and services.
               emitTypedLocked("add", {{"id", V2ResourceId(bridgeId, "device/contact/" + key)},
                                       {"type", "device"}});
               ReplyJson(res, contactDevices[key]);
             });

  // Removes a contact sensor, as deleting it in the vendor's app does; "delete" goes out.
  server.Delete(R"(/control/contacts/([A-Za-z0-9_]+))", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
    const std::string key = req.matches[1];
    std::scoped_lock lock(mu);
    if (!contactDevices.contains(key)) {
      return ReplyJson(res, {{"error", "no contact sensor " + key}}, 404);
    }
    // The event's id depends on the key alone, so it can still be derived after the record is
    // gone. Its services get no delete events of their own.
    contactDevices.erase(key);
    emitTypedLocked("delete",
                    {{"id", V2ResourceId(bridgeId, "device/contact/" + key)}, {"type", "device"}});
    ReplyJson(res, {{"deleted", key}});
  });

  // What the v2 side holds: the contact sensors, the smart scenes (with their recall count)
  // and the lights' effects.
  server.Get("/control/v2", [this](const auto&, auto& res) {
    // The lock is held until the reply is built, so the three parts belong to the same moment.
    std::scoped_lock lock(mu);
    ReplyJson(res, {{"contact_sensors", contactDevices},
                    {"smart_scenes", smartScenes},
                    {"light_effects", lightEffects}});
  });
}

}  // namespace tarvel::sim
