// A light's state as a bulb keeps it: what PUT .../lights/<id>/state does, with the bridge's
// answers and refusals, and brightness or colour temperature that move over a transition.
#include <algorithm>
#include <cmath>

#include "tools/sim_bridge.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

// The step of "transitiontime".
constexpr auto kTransitionStep = std::chrono::milliseconds(100);

// Both names end in the four characters that applyLightStateLocked cuts off to find the value they
// move, bri or ct.
bool isIncrement(const std::string& key) { return key == "bri_inc" || key == "ct_inc"; }

}  // namespace

// The pointer leads into the object itself and holds only while that is neither changed nor
// destroyed. A member that is present with a JSON null gives a pointer, not nullptr.
const ojson* Member(const ojson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::pair<int64_t, int64_t> CtRange(const ojson& light) {
  const ojson* caps = Member(light, "capabilities");
  const ojson* control = caps ? Member(*caps, "control") : nullptr;
  const ojson* ct = control ? Member(*control, "ct") : nullptr;
  const ojson* min = ct ? Member(*ct, "min") : nullptr;
  const ojson* max = ct ? Member(*ct, "max") : nullptr;
  // The order is checked as well because callers pass the pair to std::clamp, which is undefined
  // when the low end is above the high one.
  if (min && max && min->is_number_integer() && max->is_number_integer() &&
      min->get<int64_t>() <= max->get<int64_t>()) {
    return {min->get<int64_t>(), max->get<int64_t>()};
  }
  return {153, 500};
}

// Anything but a literal true counts as off, including a light without a state.
bool LightIsOn(const ojson& light) {
  const ojson* state = Member(light, "state");
  const ojson* on = state ? Member(*state, "on") : nullptr;
  return on && on->is_boolean() && on->get<bool>();
}

// Gives the value to store, which may differ from the one sent, or nothing if it is to be refused.
// It knows neither the light nor its range; the callers see to those.
std::optional<ojson> CheckedStateValue(const std::string& key, const ojson& value) {
  if (key == "on") return value.is_boolean() ? std::optional<ojson>(value) : std::nullopt;
  if (key == "bri" || key == "sat") {
    // The range tested reaches 255 but the stored value stops at 254. A bri of 0 is stored as 1,
    // while a sat of 0 stays 0.
    auto v = IntIn(value, 0, 255);
    if (!v) return std::nullopt;
    return ojson(std::clamp<int64_t>(*v, key == "bri" ? 1 : 0, 254));
  }
  // For ct this is only a coarse test; applyLightStateLocked then clamps it to the light's own
  // range.
  if (key == "hue" || key == "ct" || key == "transitiontime") {
    return IntIn(value, 0, 65535) ? std::optional<ojson>(value) : std::nullopt;
  }
  if (key == "bri_inc") return IntIn(value, -254, 254) ? std::optional<ojson>(value) : std::nullopt;
  if (key == "ct_inc") {
    return IntIn(value, -65534, 65534) ? std::optional<ojson>(value) : std::nullopt;
  }
  if (key == "xy") {
    // The shape must be right, but numbers outside 0 to 1 are pulled in: [1.2, -0.1] becomes [1.0,
    // 0.0].
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() ||
        !value[1].is_number()) {
      return std::nullopt;
    }
    return ojson::array({std::clamp(value[0].get<double>(), 0.0, 1.0),
                         std::clamp(value[1].get<double>(), 0.0, 1.0)});
  }
  if (key == "alert") {
    const bool known = value == "none" || value == "select" || value == "lselect";
    return value.is_string() && known ? std::optional<ojson>(value) : std::nullopt;
  }
  if (key == "effect") {
    const bool known = value == "none" || value == "colorloop";
    return value.is_string() && known ? std::optional<ojson>(value) : std::nullopt;
  }
  return value;  // not a state parameter: the caller refuses it
}

ojson BridgeSimulator::setLightStateLocked(const std::string& id, const std::string& text) {
  const std::string base = "/lights/" + id + "/state";
  const ojson body = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  // Broken JSON and valid JSON that is not an object get the same answer, and the light is left
  // untouched.
  if (body.is_discarded() || !body.is_object()) {
    return ErrorAnswer(2, base, "body contains invalid json");
  }
  return applyLightStateLocked(id, body, base);
}

// Handles each member by itself, in the order sent, and answers each with its own success or
// error, so a refused member does not hold back the rest. The event comes once at the end, from
// comparing the state with the copy taken at the start. The caller holds the lock and has settled
// the lights.
ojson BridgeSimulator::applyLightStateLocked(const std::string& id, const ojson& body,
                                             const std::string& base) {
  ojson& light = lights[id];
  if (!light.is_object()) light = ojson::object();
  ojson& state = light["state"];
  if (!state.is_object()) state = ojson::object();
  // A copy, not a reference: state is altered below and emitLightChangeLocked needs the old
  // values.
  const ojson before = state;
  bool on = LightIsOn(light);
  // Read ahead of the loop so that the order of members does not matter: {"bri": 100, "on": true}
  // works on a light that is off, and {"on": false, "bri": 100} has its bri refused.
  if (auto it = body.find("on"); it != body.end() && it->is_boolean()) on = it->get<bool>();
  // A step of bri_inc or ct_inc moves over the transition given in the same request; without
  // one it lands at once (a real bridge takes its default 400 ms).
  std::optional<int64_t> transition;
  // Also read ahead, as it may come after the step it applies to. A bad value leaves this empty,
  // so the step lands at once, and the loop refuses the member itself.
  if (auto it = body.find("transitiontime"); it != body.end()) {
    transition = IntIn(*it, 0, 65535);
  }
  // Taken once, so that a bri_inc and a ct_inc in the same request start together.
  const auto now = Clock::now();

  ojson answer = ojson::array();
  for (const auto& [key, value] : body.items()) {
    const std::string address = base + "/" + key;
    const std::string target = isIncrement(key) ? key.substr(0, key.size() - 4) : key;
    const bool colourKey = target == "bri" || key == "hue" || key == "sat" || key == "xy" ||
                           target == "ct" || key == "effect";
    // The order of the tests decides which error is given: read-only first, then not available,
    // then switched off, then a bad value. ErrorAnswer returns an array, of which the one entry is
    // added.
    if (key == "reachable" || key == "colormode" || key == "mode") {
      answer.push_back(ErrorAnswer(8, address, "parameter, " + key + ", is not modifiable")[0]);
      continue;
    }
    // Steps are looked up by what they move, so ct_inc needs a ct in the state.
    if (key != "on" && key != "alert" && key != "transitiontime" && !state.contains(target)) {
      // Not a parameter of this light (xy on a white ambiance bulb, "reachable", typos).
      answer.push_back(ErrorAnswer(6, address, "parameter, " + key + ", not available")[0]);
      continue;
    }
    if (!on && colourKey) {
      answer.push_back(ErrorAnswer(201, address,
                                   "parameter, " + key +
                                       ", is not modifiable. Device is set to off.")[0]);
      continue;
    }
    std::optional<ojson> stored = CheckedStateValue(key, value);
    if (!stored) {
      // Text is shown bare, as dump() would put quotes around it.
      const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
      answer.push_back(
          ErrorAnswer(7, address, "invalid value, " + shown + ", for parameter, " + key)[0]);
      continue;
    }
    const auto [ctLow, ctHigh] = CtRange(light);
    // Clamped before it is stored and answered: with a range of 153 to 500, a ct of 600 reports
    // success with 500.
    if (key == "ct") *stored = std::clamp(stored->get<int64_t>(), ctLow, ctHigh);

    // Whatever sets a value stops it moving where it is now (the caller settled the lights).
    if (target == "bri" || (key == "on" && !on)) sweeps.erase({id, "bri"});
    // Setting the colour in another way ends a ct move too, or settling would go on writing ct.
    if (target == "ct" || key == "xy" || key == "hue" || key == "sat" || (key == "on" && !on)) {
      sweeps.erase({id, "ct"});
    }
    if (isIncrement(key)) {
      const auto [low, high] = target == "bri" ? std::pair<int64_t, int64_t>{1, 254}
                                               : std::pair<int64_t, int64_t>{ctLow, ctHigh};
      const ojson& current = state[target];
      // The start is brought into range, and a current value that is no number counts as the low
      // end. From bri 240, a bri_inc of 30 ends at 254, not 270.
      const int64_t from =
          std::clamp<int64_t>(current.is_number() ? current.get<int64_t>() : low, low, high);
      const int64_t to = std::clamp<int64_t>(from + stored->get<int64_t>(), low, high);
      // A transitiontime of 10 makes a sweep of one second. No sweep is made for a step that goes
      // nowhere, such as bri_inc 10 at 254.
      if (transition && *transition > 0 && to != from) {
        sweeps[{id, target}] = Sweep{static_cast<double>(from), static_cast<double>(to), now,
                                     *transition * kTransitionStep};
        // The state stays at the start for now; settleLightsLocked moves it and sends the events.
        state[target] = from;
      } else {
        state[target] = to;
      }
    } else if (key != "transitiontime") {
      // A transitiontime is answered with success but never becomes part of the state.
      state[key] = *stored;
    }
    if (state.contains("colormode")) {
      if (key == "hue" || key == "sat") state["colormode"] = "hs";
      if (key == "xy") state["colormode"] = "xy";
      if (target == "ct") state["colormode"] = "ct";
    }
    // Reports the value as stored, after clamping; for a step that is the step, not where it ends.
    answer.push_back({{"success", {{address, *stored}}}});
  }
  emitLightChangeLocked(id, before);
  return answer;
}

void BridgeSimulator::emitLightChangeLocked(const std::string& id, const ojson& before) {
  const ojson* state = Member(lights[id], "state");
  if (state == nullptr) return;
  // A value that was not there before counts as changed, one that has gone does not.
  auto changed = [&](const char* key) {
    const ojson* now = Member(*state, key);
    const ojson* was = Member(before, key);
    return now != nullptr && (was == nullptr || *was != *now);
  };
  ojson resource = v2ResourceLocked("light", "lights", id, "light/" + id);
  if (changed("on")) resource["on"] = {{"on", (*state)["on"]}};
  if (changed("bri") && (*state)["bri"].is_number()) {
    // v2 brightness is a percentage with two decimals.
    resource["dimming"] = {
        {"brightness", std::round((*state)["bri"].get<double>() / 2.54 * 100) / 100}};
  }
  if (changed("ct") && (*state)["ct"].is_number_integer()) {
    resource["color_temperature"] = {{"mirek", (*state)["ct"]}, {"mirek_valid", true}};
  }
  const ojson* xy = Member(*state, "xy");
  // A changed xy is sent as it is; hue and sat are converted only when xy did not change.
  if (changed("xy") && xy && xy->is_array() && xy->size() == 2) {
    resource["color"] = {{"xy", {{"x", (*xy)[0]}, {"y", (*xy)[1]}}}};
  } else if (changed("hue") || changed("sat")) {
    // The bridge reports a hue and saturation change in v2 as the colour's xy.
    const ojson* hue = Member(*state, "hue");
    const ojson* sat = Member(*state, "sat");
    const auto [x, y] = HsToXy(hue && hue->is_number_integer() ? hue->get<int64_t>() : 0,
                               sat && sat->is_number_integer() ? sat->get<int64_t>() : 254);
    resource["color"] = {{"xy", {{"x", x}, {"y", y}}}};
  }
  if (resource.size() > 4) emitLocked(std::move(resource));  // more than id, id_v1, owner, type
}

// Nothing moves by itself between calls: each call works out where every sweep should be by now,
// writes that to the state and drops the sweeps that are done. It has to run before a state is
// changed, so that stopping a move leaves the current value.
void BridgeSimulator::settleLightsLocked() {
  const auto now = Clock::now();
  for (auto it = sweeps.begin(); it != sweeps.end();) {
    const auto& [id, key] = it->first;
    const Sweep& sweep = it->second;
    auto light = lights.find(id);
    // The light may have gone or lost its state since the sweep began; its sweep is then dropped.
    if (light == lights.end() || !light->is_object() || !(*light)["state"].is_object()) {
      it = sweeps.erase(it);
      continue;
    }
    // Measured from the start of the sweep, not from the last call, so rounding does not add up:
    // from 100 to 200 over one second gives 125 after 250 ms. A length of zero counts as finished,
    // which avoids dividing by it.
    const double share =
        sweep.length.count() <= 0
            ? 1.0
            : std::min(1.0, std::chrono::duration<double>(now - sweep.start) /
                                std::chrono::duration<double>(sweep.length));
    const ojson before = (*light)["state"];
    (*light)["state"][key] = std::lround(sweep.from + (sweep.to - sweep.from) * share);
    const std::string lightId = id;  // the sweep's key goes with the erase
    // At a share of 1 the end value has just been written, so the sweep can go.
    it = share >= 1.0 ? sweeps.erase(it) : std::next(it);
    emitLightChangeLocked(lightId, before);
  }
}

}  // namespace tarvel::sim
