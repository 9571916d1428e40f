/*
 * Folds a later change into one still pending and turns the result into the request's JSON.
 * MergeInto first drops the pending fields that the later change makes void, then copies the later
 * fields over what is left; ChangeBody writes out just the fields that are set.
 */
#include "src/devices/light_change.h"

#include "hue/records.h"

namespace tarvel::router {
namespace {

template <class T>
void take(std::optional<T>& pending, const std::optional<T>& later) {
  if (later) pending = later;
}

}  // namespace

void MergeInto(LightChange& pending, const LightChange& later) {
  // An unset on is not equal to false, so only an explicit off gets here. Pending brightness 200
  // with transition 4 and a later plain off leave just the off: the earlier transition goes too.
  if (later.on == false) {
    pending = LightChange{};
    pending.transitiontime = later.transitiontime;
    pending.on = false;
    return;
  }
  if (later.scene) {
    const std::optional<uint16_t> transition = pending.transitiontime;
    pending = LightChange{};
    pending.transitiontime = transition;
  }
  take(pending.on, later.on);
  if (later.bri) {
    pending.bri = later.bri;
    pending.briInc.reset();
  }
  // A later change that sets both brightness forms ends with the relative one.
  if (later.briInc) {
    pending.briInc = later.briInc;
    pending.bri.reset();
  }
  // Hue and saturation count as one form: a later saturation alone keeps the pending hue.
  if (later.hue || later.sat) {
    pending.xy.reset();
    pending.ct.reset();
  }
  if (later.xy) {
    pending.hue.reset();
    pending.sat.reset();
    pending.ct.reset();
  }
  if (later.ct) {
    pending.hue.reset();
    pending.sat.reset();
    pending.xy.reset();
  }
  take(pending.hue, later.hue);
  take(pending.sat, later.sat);
  take(pending.xy, later.xy);
  take(pending.ct, later.ct);
  take(pending.alert, later.alert);
  take(pending.effect, later.effect);
  take(pending.transitiontime, later.transitiontime);
  take(pending.scene, later.scene);
}

nlohmann::ordered_json ChangeBody(const LightChange& change) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (change.on) body["on"] = *change.on;
  if (change.bri) body["bri"] = *change.bri;
  if (change.briInc) body["bri_inc"] = *change.briInc;
  if (change.hue) body["hue"] = *change.hue;
  if (change.sat) body["sat"] = *change.sat;
  if (change.xy) {
    body["xy"] = nlohmann::ordered_json::array(
        {hue::ShortestDouble((*change.xy)[0]), hue::ShortestDouble((*change.xy)[1])});
  }
  if (change.ct) body["ct"] = *change.ct;
  if (change.alert) body["alert"] = *change.alert;
  if (change.effect) body["effect"] = *change.effect;
  if (change.transitiontime) body["transitiontime"] = *change.transitiontime;
  if (change.scene) body["scene"] = *change.scene;
  return body;
}

}  // namespace tarvel::router
