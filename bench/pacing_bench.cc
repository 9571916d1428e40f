// pacing_bench: light commands on a bridge that takes ten changes a second. The service as a
// process against a private mosquitto and the simulated bridge refusing past 10 changes a
// second (429 with an HTML page, or error 901) and answering 30 ms late. Two scenes:
//   scene: 50 lights set at once; targets: all land within 6 s of the first command, at most
//          55 requests.
//   slider: 50 levels for one light 40 ms apart; targets: the light at the last level within
//           200 ms of the last command, at most 25 requests.
// Prints the figures of each repetition for each kind of refusal. Not run by scripts/test.
//   build/pacing_bench [repetitions (default 3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/hub_requests.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/sim_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tarvel::testing;
using nlohmann::json;

constexpr int kLights = 50;

std::string cmdTopic(int light) {
  return "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l" + std::to_string(light) + "_0";
}
std::string evtTopic(int light) {
  return "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l" + std::to_string(light) + "_0";
}

// When the report naming `uid` arrived; nothing when it did not within `deadline`.
bool waitForReports(MqttTestClient& hub, const std::map<std::string, std::string>& uidByTopic,
                    std::chrono::milliseconds deadline) {
  return hub.WaitFor(
      [&](const auto& got) {
        size_t seen = 0;
        for (const auto& p : got) {
          const auto it = uidByTopic.find(p.topic);
          if (it != uidByTopic.end() && p.payload.find(it->second) != std::string::npos) ++seen;
        }
        return seen == uidByTopic.size();
      },
      deadline);
}

int statePuts(SimBridge& sim, const std::string& lightPath = "") {
  int count = 0;
  for (const auto& r : sim.Requests()) {
    if (r.method != "PUT" || !r.path.ends_with("/state")) continue;
    if (lightPath.empty() || r.path.ends_with(lightPath)) ++count;
  }
  return count;
}

int refusedPuts(SimBridge& sim) {
  int count = 0;
  for (const auto& r : sim.Requests()) count += r.method == "PUT" && r.refused() ? 1 : 0;
  return count;
}

bool scene(MqttTestClient& hub, SimBridge& sim, int base) {
  if (!sim.ClearRequests()) return false;
  hub.Clear();
  std::map<std::string, std::string> uids;
  const auto start = Clock::now();
  for (int light = 1; light <= kLights; ++light) {
    const std::string uid = NewUid("scene");
    uids[evtTopic(light)] = uid;
    if (!hub.Publish(cmdTopic(light),
                     Command("cmd.lvl.set", "out_lvl_switch", "int", base + light, uid).dump())) {
      return false;
    }
  }
  const bool all = waitForReports(hub, uids, 30s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int landed = 0;
  for (int light = 1; light <= kLights; ++light) {
    landed += sim.Light(light)["state"].value("bri", 0) == base + light ? 1 : 0;
  }
  std::printf("  scene:  %d/%d lights landed, all reported: %s, in %.2f s (target 6 s); "
              "%d requests, %d refused (target at most 55)\n",
              landed, kLights, all ? "yes" : "NO", seconds, statePuts(sim), refusedPuts(sim));
  return all;
}

bool slider(MqttTestClient& hub, SimBridge& sim, int base) {
  if (!sim.ClearRequests()) return false;
  hub.Clear();
  std::string last;
  int lastLevel = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_until(start + i * 40ms);
    last = NewUid("slider");
    lastLevel = base + i;
    if (!hub.Publish(cmdTopic(3),
                     Command("cmd.lvl.set", "out_lvl_switch", "int", lastLevel, last).dump())) {
      return false;
    }
  }
  const auto lastSent = Clock::now();
  const bool reported = waitForReports(hub, {{evtTopic(3), last}}, 10s);
  const double millis = std::chrono::duration<double, std::milli>(Clock::now() - lastSent).count();
  const bool landed = sim.Light(3)["state"].value("bri", 0) == lastLevel;
  std::printf("  slider: at the last level: %s, reported %.0f ms after the last command (target "
              "200 ms); %d requests, %d refused (target at most 25)\n",
              landed && reported ? "yes" : "NO", millis, statePuts(sim, "/lights/3/state"),
              refusedPuts(sim));
  return reported && landed;
}

int run(int repetitions) {
  MosquittoBroker broker;
  if (!broker.Start()) return std::fprintf(stderr, "mosquitto did not start\n"), 1;
  SimBridgeOptions options;
  options.rateLimit = 10;
  options.answerDelayMs = 30;
  SimBridge sim(options);
  if (!sim.ok()) return std::fprintf(stderr, "the simulator did not start\n"), 1;
  json light = sim.Light(1);
  for (int id = 2; id <= kLights; ++id) {
    light["name"] = "Light " + std::to_string(id);
    if (!sim.PutLight(id, light)) return std::fprintf(stderr, "no light %d\n", id), 1;
  }
  MqttTestClient hub;
  if (!hub.Connect(broker.Uri(), "pt:j1/mt:evt/#")) return 1;

  ServiceProcess service(TARVEL_BINARY_PATH);
  json config = PairedConfig(broker.Uri(), "tarvel-pacing-bench");
  config["dimmer_range_mode"] = "255";
  config["log_level"] = "info";
  service.WriteConfig(config);
  if (!service.Start({"-c", service.WorkDir()},
                     {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()}})) {
    return std::fprintf(stderr, "the service did not start\n"), 1;
  }
  if (!WaitForBridgeConnected(hub, 30s)) return std::fprintf(stderr, "not connected\n"), 1;
  std::this_thread::sleep_for(1500ms);  // past the first second's changes of the start

  bool ok = true;
  for (const char* overload : {"429", "901"}) {
    if (!sim.SetLimits(SimLimits{.overload = overload})) return 1;
    std::printf("bridge: 10 changes a second, 30 ms an answer, refusing with %s\n", overload);
    for (int rep = 0; rep < repetitions; ++rep) {
      // Levels that differ from the last repetition's and stay below 254.
      const int base = 20 + 60 * (rep % 3) + (overload[0] == '9' ? 5 : 0);
      ok = scene(hub, sim, base) && ok;
      std::this_thread::sleep_for(1100ms);  // the pace's window empties between scenes
      ok = slider(hub, sim, base + 10) && ok;
      std::this_thread::sleep_for(1100ms);
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return run(repetitions);
}
