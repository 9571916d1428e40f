/*
 * Merges the v2 names into the scene lists offered to the hub, and later tells from a choice's id
 * whether it stands for a smart scene. AddSmartScenes writes the prefixed id that SmartSceneIdOf
 * takes apart, so both must keep to the same prefix.
 */
#include "src/things/v2_scene_choices.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace tarvel::model {

void AddLightEffects(tesk::tesktype::ThingInclusionReport& thing,
                     const hue::LightEffects* effects) {
  if (effects == nullptr || effects->effects.empty() || !thing.Services) return;
  for (auto& service : *thing.Services) {
    if (service.Name != "scene_ctrl" || !service.Props) continue;
    // Indexing creates a missing member as null; the next line makes it an array, so find and
    // push_back have a list to work on.
    nlohmann::ordered_json& scenes = (*service.Props)["sup_scenes"];
    if (!scenes.is_array()) scenes = nlohmann::ordered_json::array();
    for (const std::string& effect : effects->effects) {
      if (std::find(scenes.begin(), scenes.end(), effect) == scenes.end()) {
        scenes.push_back(effect);
      }
    }
  }
}

void AddSmartScenes(GroupThingInfo& group, const std::vector<hue::SmartSceneRef>& smartScenes) {
  std::set<std::string, std::less<>> taken(std::begin(kGroupEffectScenes),
                                           std::end(kGroupEffectScenes));
  for (const SceneChoice& scene : group.scenes) taken.insert(scene.name);
  for (const hue::SmartSceneRef& smart : smartScenes) {
    std::string name = smart.name;
    // With "Relax" taken, a smart scene "Relax" becomes "Relax (2)" and a second one "Relax (3)",
    // because each name given out joins the taken set.
    for (int n = 2; taken.contains(name); ++n) name = smart.name + " (" + std::to_string(n) + ")";
    taken.insert(name);
    group.scenes.push_back(SceneChoice{name, std::string(kSmartScenePrefix) + smart.id});
  }
}

std::optional<std::string> SmartSceneIdOf(std::string_view choiceId) {
  // The bare prefix carries no v2 id, so it gives nothing too.
  if (!choiceId.starts_with(kSmartScenePrefix) || choiceId.size() == kSmartScenePrefix.size()) {
    return std::nullopt;
  }
  return std::string(choiceId.substr(kSmartScenePrefix.size()));
}

}  // namespace tarvel::model
