// A bounded soak: random and malformed publications on every topic the service listens to,
// as fast as a busy hub might send them. Afterwards the service must still be up, answer the
// state report, carry out a light command, and hold no more memory than after the warm-up.
//   TARVEL_SOAK_SECONDS  length of the soak (default 90)
//   TARVEL_SOAK_SEED     random seed (default: a fixed one, so a failure can be replayed)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hub_requests.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atol(text) > 0 ? std::atol(text) : fallback;
}

// A field of /proc/PID/status in kB, -1 when missing.
long StatusKb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Memory the service allocated (heap and stacks): what a leak grows. VmRSS also counts code
// first run late in the soak (error paths), a few hundred kB that say nothing about leaks.
long AnonymousKb(pid_t pid) { return StatusKb(pid, "RssAnon:"); }

// The last `count` lines of `text`.
std::string Tail(const std::string& text, size_t count) {
  size_t start = text.size();
  // Every newline but a final one ends a line that is kept.
  for (size_t lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && start != text.size() && ++lines == count) break;
  }
  return text.substr(start);
}

// On a failure, what both sides last did: a failed soak is seldom replayed the same way.
class SoakEvidence {
 public:
  SoakEvidence(ServiceProcess& service, SimBridge& sim) : service(service), sim(sim) {}
  SoakEvidence(const SoakEvidence&) = delete;
  SoakEvidence& operator=(const SoakEvidence&) = delete;

  // Keeps the simulator's last requests now, before a reset clears its log.
  void KeepSimulatorRequests(const std::string& when) {
    kept += "---- the simulator's last requests " + when + " (its process: " +
            sim.ProcessState() + "):\n" + lastRequests();
  }

  ~SoakEvidence() {
    if (!::testing::Test::HasFailure()) return;
    std::cerr << "---- the service's log, last lines"
              << (service.Running() ? "" : " (it is not running)") << ":\n"
              << Tail(service.Stderr(), 200) << kept
              << "---- the simulator's last requests at the end (its process: "
              << sim.ProcessState() << "):\n"
              << lastRequests() << "---- end of the soak's evidence\n";
  }

 private:
  std::string lastRequests() {
    const std::vector<SimRequest> requests = sim.Requests();
    if (requests.empty()) return "(none: the simulator does not answer its control side)\n";
    std::string text = std::to_string(requests.size()) + " logged, the last:\n";
    for (size_t i = requests.size() > 40 ? requests.size() - 40 : 0; i < requests.size(); ++i) {
      const SimRequest& r = requests[i];
      text += r.method + " " + r.path + " -> " + std::to_string(r.status) +
              (r.outcome.empty() ? "" : " (" + r.outcome + ")") + " " + r.body.substr(0, 120) +
              "\n";
    }
    return text;
  }

  ServiceProcess& service;
  SimBridge& sim;
  std::string kept;
};

// Makes the publications: real message types with values of every shape, texts that are
// not JSON or are cut short, and topics the service must refuse.
class PayloadMaker {
 public:
  explicit PayloadMaker(unsigned seed) : rng(seed) {}

  std::pair<std::string, std::string> Next() {
    const std::string topic = topicOf(pick(10));
    switch (pick(10)) {
      case 0: return {topic, randomBytes(pick(200))};
      case 1: return {topic, cut(command().dump())};
      case 2: return {topic, flip(command().dump())};
      case 3: return {topic, randomValue(3).dump()};
      default: return {topic, command().dump()};
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  template <typename T>
  const T& oneOf(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  std::string topicOf(size_t kind) {
    static const std::vector<std::string> services = {"out_lvl_switch", "color_ctrl",
                                                      "scene_ctrl",     "battery",
                                                      "sensor_presence", "hue"};
    static const std::vector<std::string> addresses = {
        "l1_0", "l2_0", "l3_0", "l99_0", "s1_0", "s2_0", "l_0", "lx_0", "", "l-1_0",
        "l99999999999999999999_0"};
    const std::string device = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/";
    if (kind < 4) return kAdapterCmd;
    if (kind < 8) return device + "sv:" + oneOf(services) + "/ad:" + oneOf(addresses);
    if (kind < 9) return "pt:j1/mt:cmd/rt:discovery";
    return device + oneOf(std::vector<std::string>{"garbage", "sv:/ad:", "sv:out_lvl_switch",
                                                   "sv:a/ad:b/extra", "::/::"});
  }

  // Commands that do not make the service pair, forget the bridge or point it at another
  // host: those would end the soak's bridge connection or leave the loopback.
  json command() {
    static const std::vector<std::string> types = {
        "cmd.binary.set", "cmd.lvl.set", "cmd.lvl.start", "cmd.lvl.stop", "cmd.color.set",
        "cmd.scene.set", "cmd.system.sync", "cmd.network.get_all_nodes",
        "cmd.thing.get_inclusion_report", "cmd.thing.inclusion", "cmd.thing.delete",
        "cmd.app.uninstall", "cmd.app.get_manifest", "cmd.config.get_extended_report",
        "cmd.config.set", "cmd.config.get_report", "cmd.log.set_level",
        "cmd.state.get_full_report", "cmd.system.get_connect_params", "cmd.bridge.discover",
        "cmd.discovery.request", "cmd.no.such", ""};
    static const std::vector<std::string> valueTypes = {
        "bool", "int", "float", "string", "str_map", "int_map", "object", "null",
        "str_array", "int_array", "bool_map", "??"};
    static const std::vector<std::string> servs = {"hue", "tarvel", "out_lvl_switch",
                                                   "color_ctrl", "scene_ctrl", "system", ""};
    json c = Command(oneOf(types), oneOf(servs), oneOf(valueTypes), randomValue(2),
                     NewUid("soak"));
    if (pick(4) == 0) c["props"] = {{"duration", randomValue(0)}};
    if (pick(8) == 0) c["resp_to"] = "pt:j1/mt:rsp/rt:app/rn:soak/ad:1";
    if (pick(8) == 0) c.erase(oneOf(std::vector<std::string>{"type", "serv", "val_t", "val"}));
    return c;
  }

  json randomValue(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<int64_t>(pick(600)) - 100;
      case 3: return oneOf(std::vector<json>{INT64_MIN, INT64_MAX, 1e308, -0.0, 0.5});
      case 4: return randomText();
      case 5: return oneOf(std::vector<std::string>{"on", "off", "true", "colorloop", "none",
                                                    "lselect", "255", "100", "l3", "s1"});
      case 6: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
      case 7: {
        json list = json::array();
        for (size_t i = pick(5); i > 0; --i) list.push_back(randomValue(depth - 1));
        return list;
      }
      default: {
        static const std::vector<std::string> keys = {
            "red", "green", "blue", "hue", "sat", "address", "dimmer_range_mode",
            "start", "duration", "id", "x", ""};
        json object = json::object();
        for (size_t i = pick(5); i > 0; --i) object[oneOf(keys)] = randomValue(depth - 1);
        return object;
      }
    }
  }

  std::string randomText() {
    std::string text;
    for (size_t i = pick(24); i > 0; --i) text.push_back(static_cast<char>(32 + pick(95)));
    return text;
  }

  std::string randomBytes(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(pick(256)));
    return bytes;
  }

  std::string cut(std::string text) { return text.substr(0, pick(text.size() + 1)); }

  std::string flip(std::string text) {
    for (size_t i = 1 + pick(4); i > 0 && !text.empty(); --i) {
      text[pick(text.size())] = oneOf(std::vector<char>{'"', '{', '}', '[', ']', ',', ':',
                                                       '\\', '\0', '\xff', '1', ' '});
    }
    return text;
  }

  std::mt19937 rng;
};

TEST(ServiceSoakTest, RandomPayloadsNeitherStopTheServiceNorGrowItsMemory) {
  const long seconds = EnvNumber("TARVEL_SOAK_SECONDS", 90);
  const auto seed = static_cast<unsigned>(EnvNumber("TARVEL_SOAK_SEED", 20261215));
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  MqttTestClient hub;
  ASSERT_TRUE(hub.Connect(broker.Uri(), "pt:j1/mt:evt/rt:ad/#"));
  MqttTestClient sender;
  ASSERT_TRUE(sender.Connect(broker.Uri(), ""));

  ServiceProcess service(TARVEL_BINARY_PATH);
  json config = PairedConfig(broker.Uri(), "tarvel-soak");
  config["log_level"] = "info";
  service.WriteConfig(config);
  ASSERT_TRUE(service.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
  // A router busy for longer than this drops the publication instead of holding the rest.
  SoakEvidence evidence(service, sim);
  ASSERT_TRUE(service.Start({"-c", service.WorkDir()},
                            {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                             {"TARVEL_RECEIVE_TIMEOUT_MS", "100"}}));
  ASSERT_TRUE(WaitForStateReport(hub).is_object());

  PayloadMaker maker(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto warmUpEnd = start + std::chrono::seconds(seconds) / 4;
  const auto end = start + std::chrono::seconds(seconds);
  long warmKb = -1;
  long sent = 0;
  while (std::chrono::steady_clock::now() < end && service.Running()) {
    auto [topic, payload] = maker.Next();
    ASSERT_TRUE(sender.Publish(topic, payload)) << "the broker refused a publication";
    ++sent;
    if (sent % 50 == 0) std::this_thread::sleep_for(50ms);  // about 1,000 a second at most
    if (warmKb < 0 && std::chrono::steady_clock::now() >= warmUpEnd) {
      warmKb = AnonymousKb(service.Pid());
    }
    if (sent % 2000 == 0) hub.Clear();  // the replies are not looked at
  }
  ASSERT_TRUE(service.Running()) << "the service died after " << sent << " publications (seed "
                                 << seed << ")";

  // Whatever the soak left running (a search, queued commands) ends; then it answers.
  const auto report = WaitForStateReport(hub, 60s);
  ASSERT_TRUE(report.is_object()) << "no state report after the soak (seed " << seed << ")";
  EXPECT_EQ(report["val"]["connection"], "CONNECTED") << report["val"].dump();  // with last_err

  // A light command is still carried out (the soak may have switched the range or deleted
  // lights on the simulator: both are put back first).
  evidence.KeepSimulatorRequests("before its reset");
  ASSERT_TRUE(sim.Reset()) << "the simulator did not take its reset";
  ASSERT_TRUE(sender.Publish(kAdapterCmd, Command("cmd.config.set", "hue", "str_map",
                                                  {{"dimmer_range_mode", "100"}}, NewUid("mode"))
                                              .dump()));
  ASSERT_TRUE(sender.Publish("pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0",
                             Command("cmd.lvl.set", "out_lvl_switch", "int", 50, "after-soak")
                                 .dump()));
  EXPECT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return r.method == "PUT" && r.path.ends_with("/lights/3/state") &&
           json::parse(r.body) == json{{"on", true}, {"bri", 127}};
  }, 20s));

  const long endKb = AnonymousKb(service.Pid());
  const long endRssKb = StatusKb(service.Pid(), "VmRSS:");
  const std::string log = service.Stderr();
  long dropped = 0;
  for (size_t at = 0; (at = log.find("Channel is not read for", at)) != std::string::npos; ++at) {
    ++dropped;
  }
  std::cout << "soak: " << sent << " publications in " << seconds << " s (seed " << seed
            << "), " << dropped << " dropped by a busy queue; anonymous memory after warm-up "
            << warmKb << " kB, at the end " << endKb << " kB (all resident: " << endRssKb
            << " kB)\n";
  ::testing::Test::RecordProperty("publications", std::to_string(sent));
  ::testing::Test::RecordProperty("anon_warm_kb", std::to_string(warmKb));
  ::testing::Test::RecordProperty("anon_end_kb", std::to_string(endKb));
  ASSERT_GT(warmKb, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Allocator noise is well below this; a leak per publication is far above it. (A sanitizer
  // build holds freed memory back on purpose, so there it says nothing.)
  EXPECT_LT(endKb - warmKb, 2048) << "resident memory grew during the soak";
#endif
}

}  // namespace
}  // namespace tarvel::testing
