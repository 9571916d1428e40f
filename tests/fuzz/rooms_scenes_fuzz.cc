// The bridge's groups, scenes and lights as rooms and zones of the hub. The input is one JSON
// object holding the three list answers under "groups", "scenes" and "lights" (a member left
// out reads the whole input as that list). Every scene a room offers has a name of its own,
// found again by that name, and never the name of an effect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "hue/answers.h"
#include "src/things/group_things.h"

namespace {

using ojson = nlohmann::ordered_json;

const ojson& listIn(const ojson& answer, const char* name) {
  if (answer.is_object()) {
    if (auto it = answer.find(name); it != answer.end()) return *it;
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = hue::ParseAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  const auto groups = hue::ReadGroupList(listIn(*answer, "groups"));
  const auto scenes = hue::ReadSceneList(listIn(*answer, "scenes"));
  const auto lights = hue::ReadLightList(listIn(*answer, "lights"));
  if (!groups || !scenes) return 0;
  const auto things = tarvel::model::DescribeRoomsAndZones(
      *groups, *scenes, lights ? *lights : std::vector<hue::HueLight>{});
  for (const tarvel::model::GroupThingInfo& thing : things) {
    if (!tarvel::model::IsRoomOrZone(hue::HueGroup{.type = thing.type})) std::abort();
    std::set<std::string> names(std::begin(tarvel::model::kGroupEffectScenes),
                                std::end(tarvel::model::kGroupEffectScenes));
    for (const tarvel::model::SceneChoice& choice : thing.scenes) {
      if (!names.insert(choice.name).second) std::abort();  // offered twice, or an effect's
      if (tarvel::model::SceneIdByName(thing, choice.name) != choice.id) std::abort();
    }
  }
  return 0;
}
