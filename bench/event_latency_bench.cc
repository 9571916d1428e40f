// event_latency_bench: the service as a process against a private mosquitto and the simulated
// bridge announced with its HTTPS port. Presses buttons through the simulator's control API
// (which changes the record and emits the stream event together, as a bridge does) and times
// each press until its report reaches the hub. Prints p50/p90/p99; the target is p99 under
// 50 ms, where polling alone gives up to a poll interval. Polls are 30 s apart, so the reports
// come from the event stream; the first poll (which makes the sensors known) is waited for.
// Not run by scripts/test: it takes about a minute.
//   build/event_latency_bench [presses (default 200)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr const char* kSwitch2Evt = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:scene_ctrl/ad:s2_0";

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[at];
}

int run(int presses) {
  MosquittoBroker broker;
  if (!broker.Start()) return std::fprintf(stderr, "mosquitto did not start\n"), 1;
  SimBridgeOptions options;
  options.announceHttps = true;
  SimBridge sim(options);
  if (!sim.ok()) return std::fprintf(stderr, "the simulator did not start\n"), 1;
  MqttTestClient hub;
  if (!hub.Connect(broker.Uri(), "pt:j1/mt:evt/#")) return 1;

  ServiceProcess service(TARVEL_BINARY_PATH);
  nlohmann::json config = PairedConfig(broker.Uri(), "tarvel-event-bench");
  config["state_pooling_interval"] = 30;
  config["log_level"] = "info";
  service.WriteConfig(config);
  if (!service.Start({"-c", service.WorkDir()},
                     {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()}})) {
    return std::fprintf(stderr, "the service did not start\n"), 1;
  }
  if (!sim.WaitForEventStreams(1, 30s)) {
    std::fprintf(stderr, "no event stream opened\n%s", service.Stderr().c_str());
    return 1;
  }
  const std::string sensorList = "/api/" + sim.user() + "/sensors";
  std::printf("waiting for the first poll (up to 30 s)...\n");
  if (!sim.WaitForRequest([&](const SimRequest& r) { return r.path == sensorList; }, 45s)) {
    return std::fprintf(stderr, "no poll\n"), 1;
  }
  std::this_thread::sleep_for(500ms);

  std::vector<double> millis;
  size_t expected = hub.ReceivedOn(kSwitch2Evt).size();
  for (int i = 0; i < presses; ++i) {
    // Alternating buttons, so every press changes the record; a press alone (no release).
    const int button = 1 + i % 4;
    const auto start = Clock::now();
    if (!sim.PressButton(2, button, {"initial_press"})) return 1;
    ++expected;
    if (!hub.WaitForCount(kSwitch2Evt, expected, 5s)) {
      std::fprintf(stderr, "press %d was not reported\n", i);
      return 1;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("bridge event -> hub report over %d presses (ms): p50 %.2f  p90 %.2f  p99 %.2f"
              "  max %.2f\n",
              presses, percentile(millis, 0.50), percentile(millis, 0.90),
              percentile(millis, 0.99), *std::max_element(millis.begin(), millis.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  return run(presses);
}
