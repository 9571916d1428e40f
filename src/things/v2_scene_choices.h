// What the v2 resources add to the scenes the hub is offered: a light's effects (candle,
// fire, ...) after its own scene names, and a room's or zone's smart scenes after its
// scenes. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hue/v2_view.h"
#include "src/things/group_things.h"
#include "tesk/codec/thing.h"

namespace tarvel::model {

// Appends `effects` (the bridge's order) to the "sup_scenes" of the thing's "scene_ctrl",
// leaving out names it offers already. Nothing without effects or without that service.
void AddLightEffects(tesk::tesktype::ThingInclusionReport& thing, const hue::LightEffects* effects);

// The SceneChoice id of a smart scene: this prefix and its v2 id. Stored scene ids never hold
// a "/", so the two cannot meet.
inline constexpr std::string_view kSmartScenePrefix = "smart_scene/";

// Appends the room's smart scenes to its scenes, by name; a name the room offers already
// (a scene's, "none", "colorloop") gets the first free " (2)", " (3)", ...
void AddSmartScenes(GroupThingInfo& group, const std::vector<hue::SmartSceneRef>& smartScenes);

// The v2 id of the smart scene a SceneChoice id names; nothing for a stored scene.
std::optional<std::string> SmartSceneIdOf(std::string_view choiceId);

}  // namespace tarvel::model
