// Speed of the bus codec: reading a received command and writing the reports the service
// publishes most. Target: under 5 us for each.
#include <string>

#include <benchmark/benchmark.h>

#include "tesk/codec/message.h"
#include "tesk/codec/thing.h"

namespace {

// A colour command as the hub's UI sends it (about 300 bytes).
const std::string kColorCommand =
    R"({"type":"cmd.color.set","serv":"color_ctrl","val_t":"int_map",)"
    R"("val":{"red":200,"green":120,"blue":40},"tags":null,"props":{"duration":"5"},)"
    R"("ver":"1","corid":"","ctime":"2024-05-01T14:03:09.12+02:00",)"
    R"("uid":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:tpflow/ad:1","src":"tplex-ui"})";

// Same envelope as the colour command but with a single integer as val and no resp_to or src, so
// the two read benchmarks differ in both length and nesting. The adjacent raw literals join into
// one string without line breaks.
const std::string kLevelCommand =
    R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":50,"tags":null,)"
    R"("props":{"duration":"2"},"ver":"1","corid":"","ctime":"2024-05-01T14:03:09.12+02:00",)"
    R"("uid":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";

// Each pass parses the same text from scratch. The result lives inside the loop body, so its
// destruction is part of the measured time.
void BM_ReadColorCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto read = tesk::NewMessageFromBytes(kColorCommand);
    // Keeps the compiler from dropping the parse, whose result nothing else uses.
    benchmark::DoNotOptimize(read);
  }
  // Total input bytes over the whole run, from which the library prints a throughput beside the
  // time per pass.
  state.SetBytesProcessed(state.iterations() * kColorCommand.size());
}
BENCHMARK(BM_ReadColorCommand);

void BM_ReadLevelCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto read = tesk::NewMessageFromBytes(kLevelCommand);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * kLevelCommand.size());
}
BENCHMARK(BM_ReadLevelCommand);

void BM_WriteLevelReport(benchmark::State& state) {
  // Built once before the loop so that only serialization is timed; BM_NewLevelReport times
  // building the same message.
  tesk::TeskMessage report = tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch", 50);
  for (auto _ : state) {
    auto json = report.SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriteLevelReport);

// The name goes into both the service name and its address: "color_ctrl" gives
// "/rt:dev/rn:hue/ad:1/sv:color_ctrl/ad:l3_0". The l3 there is fixed and matches the address
// colourLight sets, so change the two together. Lists and props are taken by value and moved in.
tesk::tesktype::Service lightService(const std::string& name, const std::string& alias,
                                     std::vector<tesk::tesktype::Interface> interfaces,
                                     tesk::tesktype::PropMap props) {
  tesk::tesktype::Service s;
  s.Name = name;
  s.Alias = alias;
  s.Address = "/rt:dev/rn:hue/ad:1/sv:" + name + "/ad:l3_0";
  s.Enabled = true;
  s.Groups = std::vector<std::string>{"ch_0"};
  s.Props = std::move(props);
  s.Interfaces = std::move(interfaces);
  return s;
}

// An inclusion report for one colour light, as the service sends when a light is added.
tesk::tesktype::ThingInclusionReport colourLight() {
  using tesk::tesktype::Interface;
  tesk::tesktype::ThingInclusionReport r;
  r.Address = "l3";
  r.Type = "";
  r.ProductHash = "Philips - LCT015 - 1";
  r.Alias = "Living room lamp";
  r.CommTechnology = "hue";
  r.ProductId = "LCT015";
  r.ProductName = "Extended color light";
  r.ManufacturerId = "Philips";
  r.DeviceId = "00:17:88:01:03:2a:5b:7c-0b";
  r.HwVersion = "1";
  r.SwVersion = "1.50.2_r30933";
  r.PowerSource = "ac";
  r.WakeUpInterval = "-1";
  r.Security = "";
  r.Groups = std::vector<std::string>{"ch_0"};
  // The braced list copies its services into the vector, which costs nothing in the results
  // because the report is built before timing starts. In each interface row, "in" goes with a cmd.
  // type and "out" with an evt. type.
  r.Services = std::vector<tesk::tesktype::Service>{
      lightService("out_lvl_switch", "Light control",
                   {{"in", "cmd.binary.set", "bool", "1"},
                    {"in", "cmd.lvl.set", "int", "1"},
                    {"in", "cmd.lvl.get_report", "null", "1"},
                    {"out", "evt.binary.report", "bool", "1"},
                    {"out", "evt.lvl.report", "int", "1"}},
                   {{"max_lvl", 100}, {"min_lvl", 0}}),
      lightService("color_ctrl", "Color control",
                   {{"in", "cmd.color.set", "int_map", "1"},
                    {"in", "cmd.color.get_report", "null", "1"},
                    {"out", "evt.color.report", "int_map", "1"}},
                   {{"sup_components", nlohmann::ordered_json::array({"red", "green", "blue"})}}),
      lightService("scene_ctrl", "Scene control",
                   {{"in", "cmd.scene.set", "string", "1"},
                    {"in", "cmd.scene.get_report", "null", "1"},
                    {"out", "evt.scene.report", "string", "1"}},
                   {{"sup_scenes", nlohmann::ordered_json::array({"none", "colorloop", "flash"})}}),
  };
  return r;
}

void BM_WriteInclusionReport(benchmark::State& state) {
  // Both the report and its conversion by ObjectOf happen once, outside the loop, so the figure
  // covers serialization alone.
  tesk::TeskMessage report = tesk::NewMessage("evt.thing.inclusion_report", "hue", "object",
                                              tesk::ObjectOf(colourLight()));
  // Declared outside the loop so that the size from the last pass is still there for the counter.
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = report.SerializeToJson();
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  // A plain counter, printed as the size of one report and not divided by time or passes.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteInclusionReport);

// Times building and destroying the message, without serializing it.
void BM_NewLevelReport(benchmark::State& state) {
  for (auto _ : state) {
    auto report = tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch", 50);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_NewLevelReport);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace. The BENCHMARK lines above
// register their functions during static initialization, before main runs them.
BENCHMARK_MAIN();
