// poll_bench: the cost of one state monitor cycle on a bridge of 50 lights and 20 sensors.
// - Processing (processSensors + processLights) of a quiet cycle (nothing changed) and a busy
//   one (every light and sensor changed), CPU time and heap allocations per cycle. Reports go
//   to a transport that is not connected, which drops them after writing their JSON; the
//   "AtSeam" variant drops them before the transport to show what the transport adds.
// - The bridge side once: list lights + list sensors over real HTTP against the simulated
//   bridge holding the same 50 lights and 20 sensors.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "src/bridge/state_monitor.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/sim_bridge.h"

// Every heap allocation of the program is counted. GCC takes the replaced operator delete's
// free() for a mismatch with operator new once both are inlined; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ojson = nlohmann::ordered_json;
using tarvel::router::StateMonitor;

constexpr int kLights = 50;
constexpr int kSensors = 20;

// 50 lights cloned from the shipped fixture's five kinds, 20 sensors from its switch,
// presence, light level and temperature sensors, keyed by id as the bridge answers.
struct BridgeContent {
  ojson lights = ojson::object();
  ojson sensors = ojson::object();
};

BridgeContent bigBridge() {
  std::ifstream file(TARVEL_SIM_FIXTURE);
  const ojson fixture = ojson::parse(file);
  BridgeContent content;
  for (int id = 1; id <= kLights; ++id) {
    ojson light = fixture["lights"][std::to_string((id - 1) % 5 + 1)];
    light["name"] = "Light " + std::to_string(id);
    light["state"]["bri"] = 100 + id;
    content.lights[std::to_string(id)] = light;
  }
  for (int id = 1; id <= kSensors; ++id) {
    ojson sensor = fixture["sensors"][std::to_string((id - 1) % 4 + 2)];
    sensor["name"] = "Sensor " + std::to_string(id);
    content.sensors[std::to_string(id)] = sensor;
  }
  return content;
}

// The records as the client reads them; `variant` 1 changes every value a report covers.
std::vector<hue::HueLight> readLights(const BridgeContent& content, int variant) {
  std::vector<hue::HueLight> lights;
  for (const auto& [key, record] : content.lights.items()) {
    hue::HueLight light = hue::ReadLight(std::stoi(key), record);
    if (variant == 1) {
      light.state.on = !light.state.on;
      light.state.bri = static_cast<uint8_t>(light.state.bri - 1);
    }
    lights.push_back(light);
  }
  return lights;
}

std::vector<hue::HueSensor> readSensors(const BridgeContent& content, int variant) {
  std::vector<hue::HueSensor> sensors;
  for (const auto& [key, record] : content.sensors.items()) {
    hue::HueSensor sensor = hue::ReadSensor(std::stoi(key), record);
    if (variant == 1) {
      auto& state = sensor.state;
      state["lastupdated"] = "2024-01-01T00:00:0" + std::to_string(variant);
      if (state.contains("buttonevent")) state["buttonevent"] = 2002;
      if (state.contains("presence")) state["presence"] = !state["presence"].get<bool>();
      if (state.contains("temperature")) state["temperature"] = 2150;
      if (state.contains("lightlevel")) state["lightlevel"] = 16455;
      sensor.config["battery"] = 99;
    }
    sensors.push_back(sensor);
  }
  return sensors;
}

struct Processing {
  Processing() {
    spdlog::set_level(spdlog::level::info);  // the service's usual level
    for (int variant : {0, 1}) {
      lights[variant] = readLights(content, variant);
      sensors[variant] = readSensors(content, variant);
    }
  }
  BridgeContent content = bigBridge();
  std::vector<hue::HueLight> lights[2];
  std::vector<hue::HueSensor> sensors[2];
  hue::BridgeSlot slot;
  hue::HueClient client;
  // Never started: every publication is written as JSON, then dropped.
  std::shared_ptr<tesk::MqttTransport> unconnected = tesk::NewMqttTransport(
      "tcp://127.0.0.1:1", "poll-bench", "", "", /*cleanSession=*/true, 1, 1);
};

Processing& processing() {
  static Processing p;
  return p;
}

void runCycles(benchmark::State& state, StateMonitor& monitor, bool busy) {
  Processing& p = processing();
  // Prime: lights are stored by their first read.
  monitor.processSensors(p.sensors[0]);
  monitor.processLights(p.lights[0]);
  int variant = 0;
  uint64_t cycles = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (busy) variant ^= 1;
    monitor.processSensors(p.sensors[variant]);
    monitor.processLights(p.lights[variant]);
    ++cycles;
  }
  const uint64_t allocated = allocations.load() - before;
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocated) / static_cast<double>(cycles));
}

void BM_QuietCycle(benchmark::State& state) {
  Processing& p = processing();
  StateMonitor monitor(p.unconnected, p.slot, p.client, "1");
  runCycles(state, monitor, /*busy=*/false);
}
BENCHMARK(BM_QuietCycle);

void BM_BusyCycle(benchmark::State& state) {
  Processing& p = processing();
  StateMonitor monitor(p.unconnected, p.slot, p.client, "1");
  runCycles(state, monitor, /*busy=*/true);
}
BENCHMARK(BM_BusyCycle);

void BM_BusyCycleDroppedAtSeam(benchmark::State& state) {
  Processing& p = processing();
  StateMonitor monitor(p.unconnected, p.slot, p.client, "1");
  monitor.SetPublishForTest([](tesk::Address&, const tesk::TeskMessage& msg) {
    benchmark::DoNotOptimize(msg.UID.data());
  });
  runCycles(state, monitor, /*busy=*/true);
}
BENCHMARK(BM_BusyCycleDroppedAtSeam);

// The bridge side of one light cycle: both lists over HTTP, answers parsed into records.
void BM_BridgeReads(benchmark::State& state) {
  const BridgeContent content = bigBridge();
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("poll_bench_" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const std::string fixturePath = dir + "/bridge.json";
  {
    std::ofstream out(fixturePath);
    out << ojson{{"bridge_id", tarvel::testing::kSimBridgeId},
                 {"lights", content.lights},
                 {"sensors", content.sensors},
                 {"rules", ojson::object()}}
               .dump();
  }
  tarvel::testing::SimBridgeOptions options;
  options.fixture = fixturePath;
  tarvel::testing::SimBridge sim(options);
  if (!sim.ok()) {
    state.SkipWithError("the simulated bridge did not start");
    std::filesystem::remove_all(dir);
    return;
  }
  hue::HueClient client;
  const hue::HueBridge bridge = sim.Handle();
  for (auto _ : state) {
    auto lights = client.GetLights(bridge);
    auto sensors = client.GetSensors(bridge);
    if (!lights || !sensors || lights->size() != kLights || sensors->size() != kSensors) {
      state.SkipWithError("unexpected bridge answer");
      break;
    }
    benchmark::DoNotOptimize(lights->data());
    benchmark::DoNotOptimize(sensors->data());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BridgeReads)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
