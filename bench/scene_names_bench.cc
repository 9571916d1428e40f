// Numbering a room's scenes: k scenes of one name, the worst case (each repeat takes a number).
// The time per scene must stay about flat as k grows (near-linear in k).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/things/group_things.h"

namespace {

void BM_ScenesOfOneName(benchmark::State& state) {
  std::vector<hue::HueScene> scenes;
  for (int64_t i = 0; i < state.range(0); ++i) {
    scenes.push_back(hue::HueScene{"s" + std::to_string(i), "Relax", "GroupScene", "1"});
  }
  for (auto _ : state) {
    auto choices = tarvel::model::GroupSceneChoices(1, scenes);
    benchmark::DoNotOptimize(choices);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScenesOfOneName)->RangeMultiplier(4)->Range(16, 4096);

}  // namespace

BENCHMARK_MAIN();
