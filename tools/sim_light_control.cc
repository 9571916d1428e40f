// Lights, groups and scenes changed from outside the API: a wall switch, the vendor's app or
// a person at the bridge. The v1 records change and the v2 event goes out, as on a real bridge.
#include <algorithm>
#include <cmath>

#include "tools/sim_bridge.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

// personalChangeLocked has one branch per key, and its last branch takes what is left as hue or
// sat, clamping it as such. A key added here needs its own branch there, and a mention in the
// error text below, which spells the names out.
constexpr const char* kPersonalKeys[] = {"on", "bri", "hue", "sat", "xy", "ct"};

// The members of a change a person can make, checked for their kind: the error text, or
// empty. Numbers out of range are clamped later, as the app's sliders would.
std::string checkPersonalChange(const ojson& change) {
  for (const auto& [key, value] : change.items()) {
    if (std::find(std::begin(kPersonalKeys), std::end(kPersonalKeys), key) ==
        std::end(kPersonalKeys)) {
      return "unknown member " + key + " (on, bri, hue, sat, xy, ct)";
    }
    if (key == "on" && !value.is_boolean()) return "on must be true or false";
    if (key == "xy" && !CheckedStateValue("xy", value)) return "xy must be [x, y]";
    // Whole means written without a fraction: 5 passes, 5.0 is refused, since the parser keeps it
    // as a float. The later get<int64_t>() calls rely on this test.
    if (key != "on" && key != "xy" && !value.is_number_integer()) {
      return key + " must be a whole number";
    }
  }
  return "";
}

// The scene record a bridge keeps, from what a test gives: lights from the light states,
// and the members an app would have set.
ojson sceneRecord(const ojson& given, const std::string& stamp) {
  ojson scene = given;
  // The id is the key in the scenes map, so it is not kept a second time inside the record.
  scene.erase("id");
  const ojson* states = Member(given, "lightstates");
  // Only derived when the caller gave no list: light states for "1" and "3" make ["1", "3"], and
  // no light states make an empty list.
  if (!scene.contains("lights")) {
    ojson lights = ojson::array();
    if (states && states->is_object()) {
      for (const auto& [light, state] : states->items()) lights.push_back(light);
    }
    scene["lights"] = lights;
  }
  const bool grouped = given.contains("group");
  const ojson defaults = {{"name", "Scene"},
                          {"type", grouped ? "GroupScene" : "LightScene"},
                          {"owner", "tarvelsimuser000000000000000000000000001"},
                          {"recycle", false},
                          {"locked", false},
                          {"appdata", ojson::object()},
                          {"picture", ""},
                          {"lastupdated", stamp},
                          {"version", 2},
                          {"lightstates", ojson::object()}};
  // Only absent members are filled in, so whatever the caller gave wins, including its own type or
  // lastupdated.
  for (const auto& [key, value] : defaults.items()) {
    if (!scene.contains(key)) scene[key] = value;
  }
  return scene;
}

}  // namespace

// By way of sRGB.
std::pair<double, double> HsToXy(int64_t hue, int64_t sat) {
  // Dividing by 65536 rather than 65535 keeps h below 6 for the highest hue. The whole part of h
  // picks one of six sectors of the colour wheel and f is the position within it.
  const double h = static_cast<double>(hue) / 65536.0 * 6.0;
  const double s = std::clamp(static_cast<double>(sat) / 254.0, 0.0, 1.0);
  const double f = h - std::floor(h);
  const double p = 1 - s, q = 1 - s * f, t = 1 - s * (1 - f);
  double rgb[3];
  // One channel is 1 in each sector, as the colour is taken at full brightness. That also keeps
  // the sum below from being zero.
  switch (static_cast<int>(h) % 6) {
    case 0: rgb[0] = 1, rgb[1] = t, rgb[2] = p; break;
    case 1: rgb[0] = q, rgb[1] = 1, rgb[2] = p; break;
    case 2: rgb[0] = p, rgb[1] = 1, rgb[2] = t; break;
    case 3: rgb[0] = p, rgb[1] = q, rgb[2] = 1; break;
    case 4: rgb[0] = t, rgb[1] = p, rgb[2] = 1; break;
    default: rgb[0] = 1, rgb[1] = p, rgb[2] = q; break;
  }
  // The sRGB curve is undone first, because the matrix that follows holds for linear light only.
  for (double& c : rgb) c = c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
  const double x = rgb[0] * 0.4124 + rgb[1] * 0.3576 + rgb[2] * 0.1805;
  const double y = rgb[0] * 0.2126 + rgb[1] * 0.7152 + rgb[2] * 0.0722;
  const double z = rgb[0] * 0.0193 + rgb[1] * 0.1192 + rgb[2] * 0.9505;
  // Dividing by the sum drops brightness and leaves the colour alone. Hue 0 with sat 254 gives rgb
  // 1, 0, 0, then x = 0.4124 / 0.6443 = 0.6401 and y = 0.2126 / 0.6443 = 0.33.
  const double sum = x + y + z;
  auto round4 = [](double v) { return std::round(v * 10000) / 10000; };
  return {round4(x / sum), round4(y / sum)};
}

// Works in two passes: the first picks the members the light has a state for, the second writes
// them and builds one v2 event. With skipUnfit false, an unfit member returns its error before any
// value is written, so a change is taken whole or not at all. The caller holds mu, has settled the
// lights and knows that the id exists, as lights[id] would otherwise create an entry.
std::string BridgeSimulator::personalChangeLocked(const std::string& id, const ojson& change,
                                                  bool skipUnfit) {
  if (std::string error = checkPersonalChange(change); !error.empty()) return error;
  ojson& light = lights[id];
  if (!light["state"].is_object()) light["state"] = ojson::object();
  ojson& state = light["state"];
  ojson fitting = ojson::object();
  for (const auto& [key, value] : change.items()) {
    if (key == "on" || state.contains(key)) {
      fitting[key] = value;
    } else if (!skipUnfit) {
      return "light " + id + " has no " + key;
    }
  }
  // Nothing fits, for instance a ct change on a light without ct: that is no error, but no event
  // goes out either.
  if (fitting.empty()) return "";

  ojson resource = v2ResourceLocked("light", "lights", id, "light/" + id);
  const auto [ctLow, ctHigh] = CtRange(light);
  bool hsChanged = false;
  for (const auto& [key, value] : fitting.items()) {
    if (key == "on") {
      state["on"] = value;
      resource["on"] = {{"on", value}};
      // Switching off ends moves in progress; otherwise the next settling would go on changing a
      // light that is off. Switching on leaves them alone.
      if (!value.get<bool>()) {
        sweeps.erase({id, "bri"});
        sweeps.erase({id, "ct"});
      }
    } else if (key == "bri") {
      // The lowest brightness is 1, so a bri of 0 dims to 1 and does not switch the light off.
      const int64_t bri = std::clamp<int64_t>(value.get<int64_t>(), 1, 254);
      state["bri"] = bri;
      // A sweep left in place would overwrite the new value at the next settling.
      sweeps.erase({id, "bri"});
      // v2 brightness is a percentage with two decimals.
      resource["dimming"] = {{"brightness", std::round(bri / 2.54 * 100) / 100}};
    } else if (key == "ct") {
      // Held to this light's own range: with 153 to 500, a ct of 100 becomes 153.
      const int64_t mirek = std::clamp(value.get<int64_t>(), ctLow, ctHigh);
      state["ct"] = mirek;
      // The colour mode is updated only where the light has one; it is not added to others.
      if (state.contains("colormode")) state["colormode"] = "ct";
      sweeps.erase({id, "ct"});
      resource["color_temperature"] = {{"mirek", mirek}, {"mirek_valid", true}};
    } else if (key == "xy") {
      // Can be dereferenced because checkPersonalChange has accepted the same value. The result
      // has both coordinates clamped to 0 to 1.
      const ojson xy = *CheckedStateValue("xy", value);
      state["xy"] = xy;
      if (state.contains("colormode")) state["colormode"] = "xy";
      sweeps.erase({id, "ct"});
      resource["color"] = {{"xy", {{"x", xy[0]}, {"y", xy[1]}}}};
    } else {
      state[key] = std::clamp<int64_t>(value.get<int64_t>(), 0, key == "hue" ? 65535 : 254);
      // Converted once after the loop, so that a hue and a sat in the same change give a single xy
      // made from both.
      hsChanged = true;
    }
  }
  // Runs last, so hue or sat wins over an xy or ct in the same change, both for the colour mode
  // and for the colour in the event.
  if (hsChanged) {
    // The bridge reports a hue and saturation change in v2 as the colour's xy.
    if (state.contains("colormode")) state["colormode"] = "hs";
    sweeps.erase({id, "ct"});
    const ojson* hue = Member(state, "hue");
    const ojson* sat = Member(state, "sat");
    // A light lacking one of the two counts as hue 0 or full saturation.
    const auto [x, y] = HsToXy(hue && hue->is_number_integer() ? hue->get<int64_t>() : 0,
                               sat && sat->is_number_integer() ? sat->get<int64_t>() : 254);
    if (state.contains("xy")) state["xy"] = ojson::array({x, y});
    resource["color"] = {{"xy", {{"x", x}, {"y", y}}}};
  }
  // Goes out even if the values equal the old ones, unlike emitLightChangeLocked, which compares
  // first.
  emitLocked(std::move(resource));
  return "";
}

// The handlers capture this, so the simulator has to outlive the server's use of them. Each parses
// its body before taking mu and holds the lock until the answer is written.
void BridgeSimulator::mountLightControl(httplib::Server& server) {
  // A light switched at the wall or changed in the vendor's app: any of {"on", "bri", "hue",
  // "sat", "xy", "ct"}; a key the light has no state for is refused.
  server.Post(R"(/control/lights/(\d+)/wall)", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
    // No body counts as an empty change, which answers with the light as it is. Broken JSON does
    // not throw here: it gives a discarded value, which is not an object and ends in the 400.
    const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
    const std::string id = req.matches[1];
    std::scoped_lock lock(mu);
    if (!lights.contains(id)) return ReplyJson(res, {{"error", "no lights " + id}}, 404);
    // Brings moving values up to now before the change may drop their sweeps. A light halfway from
    // bri 100 to 200 that is switched off thus stays at 150, not at the value of the last
    // settling.
    settleLightsLocked();
    if (std::string error = personalChangeLocked(id, body, /*skipUnfit=*/false); !error.empty()) {
      return ReplyJson(res, {{"error", error}}, 400);
    }
    ReplyJson(res, lights[id]);
  });

  // A group switched in the vendor's app: every light takes what it can of the change.
  server.Post(R"(/control/groups/(\d+))", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
    const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
    // Checked once up front, so a bad body is refused before any light changes, and even if the
    // group has no lights.
    if (std::string error = checkPersonalChange(body); !error.empty()) {
      return ReplyJson(res, {{"error", error}}, 400);
    }
    const std::string id = req.matches[1];
    std::scoped_lock lock(mu);
    // Group 0 is accepted without an entry in groups.
    if (id != "0" && !groups.contains(id)) {
      return ReplyJson(res, {{"error", "no groups " + id}}, 404);
    }
    settleLightsLocked();
    for (const auto& light : groupLightsLocked(id)) {
      (void)personalChangeLocked(light, body, /*skipUnfit=*/true);  // checked above
    }
    recordGroupActionLocked(id, body);
    // Group 0 is kept away from groups[id], which would insert an entry for it.
    const std::string type = id == "0" ? "" : groups[id].value("type", "");
    ojson resource = {
        {"id", V2ResourceId(bridgeId, "grouped_light/" + id)},
        {"id_v1", "/groups/" + id},
        {"owner",
         {{"rid", V2ResourceId(bridgeId, (type == "Zone" ? "zone/" : "room/") + id)},
          {"rtype", id == "0" ? "bridge_home" : type == "Zone" ? "zone" : "room"}}},
        {"type", "grouped_light"}};
    const ojson record = groupRecordLocked(id);
    if (body.contains("on")) resource["on"] = {{"on", body["on"]}};
    if (body.contains("bri")) {
      const int64_t bri = std::clamp<int64_t>(body["bri"].get<int64_t>(), 1, 254);
      resource["dimming"] = {{"brightness", std::round(bri / 2.54 * 100) / 100}};
    }
    // A change of colour alone sends no grouped_light event; it shows only in the events of the
    // single lights.
    if (resource.contains("on") || resource.contains("dimming")) emitLocked(resource);
    ReplyJson(res, record);
  });

  // Adds or replaces a group: {"id", "name", "lights": [...], "type", "class", ...}.
  server.Post("/control/groups", [this](const httplib::Request& req, httplib::Response& res) {
    ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    const ojson* id = Member(body, "id");
    const ojson* members = Member(body, "lights");
    // Member gives null for anything but an object, so broken JSON and an empty body end here as
    // well.
    if (!id || !id->is_string() || id->get<std::string>() == "0" || !members ||
        !members->is_array()) {
      return ReplyJson(res, {{"error", "need id (text, not \"0\") and lights"}}, 400);
    }
    // Copied before the erase, because id points into body.
    const std::string groupId = id->get<std::string>();
    body.erase("id");
    const ojson defaults = {{"name", "Group " + groupId},
                            {"sensors", ojson::array()},
                            {"type", "LightGroup"},
                            {"recycle", false},
                            {"action", {{"on", false}, {"alert", "none"}}}};
    for (const auto& [key, value] : defaults.items()) {
      if (!body.contains(key)) body[key] = value;
    }
    std::scoped_lock lock(mu);
    // Replaces the whole record: members of an earlier group with this id that are not given again
    // are lost.
    groups[groupId] = body;
    ReplyJson(res, groupRecordLocked(groupId));
  });
  server.Delete(R"(/control/groups/(\d+))", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
    const std::string id = req.matches[1];
    std::scoped_lock lock(mu);
    if (!groups.contains(id)) return ReplyJson(res, {{"error", "no groups " + id}}, 404);
    // Only the group's record goes; scenes that name it stay.
    groups.erase(id);
    ReplyJson(res, {{"deleted", id}});
  });

  // Adds or replaces a scene: {"id", "name", "group", "lightstates": {light: state}, ...}.
  server.Post("/control/scenes", [this](const httplib::Request& req, httplib::Response& res) {
    const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    const ojson* id = Member(body, "id");
    const ojson* states = Member(body, "lightstates");
    // Light states may be left out, but if given must be an object, since sceneRecord reads the
    // light ids from its keys.
    if (!id || !id->is_string() || id->get<std::string>().empty() ||
        (states && !states->is_object())) {
      return ReplyJson(res, {{"error", "need id (text) and lightstates (object)"}}, 400);
    }
    std::scoped_lock lock(mu);
    ojson& scene = scenes[id->get<std::string>()];
    // Built under the lock, which nextTimestampLocked needs. An earlier scene with this id is
    // overwritten, not merged.
    scene = sceneRecord(body, nextTimestampLocked());
    ReplyJson(res, scene);
  });
  // Scene ids are any text, not just digits, hence the wider pattern than for groups.
  server.Delete(R"(/control/scenes/([^/]+))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
    const std::string id = req.matches[1];
    std::scoped_lock lock(mu);
    if (!scenes.contains(id)) return ReplyJson(res, {{"error", "no scenes " + id}}, 404);
    scenes.erase(id);
    ReplyJson(res, {{"deleted", id}});
  });
}

}  // namespace tarvel::sim
