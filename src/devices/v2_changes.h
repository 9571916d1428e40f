// The bodies of the changes sent through the bridge's v2 API: a light's effect and a smart
// scene's recall. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarvel::router {

// PUT /clip/v2/resource/light/<id>: {"effects_v2": {"action": {"effect": ...}}}, or for a
// light that lists only "effects" (older firmware) {"effects": {"effect": ...}}.
nlohmann::ordered_json EffectBody(const std::string& effect, bool effectsV2);

// PUT /clip/v2/resource/smart_scene/<id>: {"recall": {"action": "activate"}}.
nlohmann::ordered_json SmartSceneRecallBody();

// The effect that ends a running one.
inline constexpr const char* kNoEffect = "no_effect";

}  // namespace tarvel::router
