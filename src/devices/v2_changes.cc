/*
 * Builds JSON from nested braces: a list made up only of two-element lists that start with a
 * string becomes an object.
 */
#include "src/devices/v2_changes.h"

namespace tarvel::router {

nlohmann::ordered_json EffectBody(const std::string& effect, bool effectsV2) {
  if (effectsV2) return {{"effects_v2", {{"action", {{"effect", effect}}}}}};
  return {{"effects", {{"effect", effect}}}};
}

nlohmann::ordered_json SmartSceneRecallBody() { return {{"recall", {{"action", "activate"}}}}; }

}  // namespace tarvel::router
