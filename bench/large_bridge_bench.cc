// large_bridge_bench: the service on the largest bridge sold today, 150 lights and 50
// accessories, as a process against a private mosquitto and the simulated bridge loaded with
// 150 lights, 50 sensors, 20 rooms and 100 scenes. Prints
//  - resident memory (VmRSS, VmHWM) and CPU use while idling at 1 s polling;
//  - the time of a full poll cycle's reads (lights, sensors, groups, scenes: fetched and read
//    into records), and of one whose answers did not change;
//  - a scene of 150 light changes on a bridge that takes ten a second: how long until every
//    light has landed and been reported, and whether each was reported exactly once.
// With "BSB003" the bridge is the newest model, reached over HTTPS (mbedTLS) after its redirect,
// with the event stream open. Not run by scripts/test: it takes about a minute.
//   build/large_bridge_bench [idle seconds (default 30)] [BSB002 (default) | BSB003]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hue/client.h"
#include "tests/support/hub_requests.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tarvel::testing;
using nlohmann::json;

constexpr int kLights = 150;
constexpr int kSensors = 50;
constexpr int kRooms = 20;
constexpr int kScenesPerRoom = 5;

std::string uniqueId(int kind, int id) {
  char text[40];
  std::snprintf(text, sizeof text, "00:17:88:01:%02x:%02x:%02x:%02x-0b", kind, id >> 8, id & 0xff,
                kind);
  return text;
}

// The shipped fixture's records, repeated up to the sizes above.
json LargeFixture() {
  std::ifstream in(TARVEL_SIM_FIXTURE);
  json base = json::parse(in);
  json fixture = base;
  fixture["lights"] = json::object();
  fixture["sensors"] = json::object();
  fixture["groups"] = json::object();
  fixture["scenes"] = json::object();
  fixture["rules"] = json::object();
  std::vector<json> lights, sensors;
  // Every light dims: the scene sets levels (the fixture's plug has none).
  for (const auto& [id, light] : base["lights"].items()) {
    if (light["state"].contains("bri")) lights.push_back(light);
  }
  for (const auto& [id, sensor] : base["sensors"].items()) sensors.push_back(sensor);
  for (int id = 1; id <= kLights; ++id) {
    json light = lights[(id - 1) % lights.size()];
    light["name"] = "Light " + std::to_string(id);
    light["uniqueid"] = uniqueId(1, id);
    fixture["lights"][std::to_string(id)] = light;
  }
  for (int id = 1; id <= kSensors; ++id) {
    json sensor = sensors[(id - 1) % sensors.size()];
    sensor["name"] = "Sensor " + std::to_string(id);
    if (sensor.contains("uniqueid")) sensor["uniqueid"] = uniqueId(2, id);
    fixture["sensors"][std::to_string(id)] = sensor;
  }
  const json room = base["groups"]["1"];
  const json scene = base["scenes"].begin().value();
  const int perRoom = kLights / kRooms;
  for (int r = 1; r <= kRooms; ++r) {
    json members = json::array();
    const int last = r == kRooms ? kLights : r * perRoom;
    for (int l = (r - 1) * perRoom + 1; l <= last; ++l) members.push_back(std::to_string(l));
    json group = room;
    group["name"] = "Room " + std::to_string(r);
    group["lights"] = members;
    fixture["groups"][std::to_string(r)] = group;
    for (int s = 1; s <= kScenesPerRoom; ++s) {
      json recorded = scene;
      recorded["name"] = "Scene " + std::to_string(s);
      recorded["group"] = std::to_string(r);
      recorded["lights"] = members;
      json states = json::object();
      for (const auto& member : members) {
        states[member.get<std::string>()] = {{"on", true}, {"bri", 40 * s}};
      }
      recorded["lightstates"] = states;
      char sceneId[20];
      std::snprintf(sceneId, sizeof sceneId, "Room%02dScene%03d", r, s);
      fixture["scenes"][sceneId] = recorded;
    }
  }
  return fixture;
}

struct ProcStat {
  double cpuSeconds = 0;
  double onCpuSeconds = 0;  // schedstat of every thread: exact, where utime+stime count ticks
  std::map<std::string, double> onCpuByThread;  // by thread name
  long rssKb = 0;
  long hwmKb = 0;
  int threads = 0;
};

ProcStat ReadProc(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12) {
    s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    double nanoseconds = 0;
    if (schedstat >> nanoseconds) {
      s.onCpuSeconds += nanoseconds / 1e9;
      s.onCpuByThread[name] += nanoseconds / 1e9;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) s.hwmKb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The reads of one full poll cycle as the service makes them, timed from this process.
void PollCycle(const SimBridge& sim, bool https) {
  hue::HueClient client(SimClientOptions());
  hue::HueBridge bridge = sim.Handle();
  if (https) {
    bridge.host = sim.address();
    bridge.httpsPort = sim.httpsPort();
  }
  std::vector<double> full, unchanged;
  hue::ListAnswerMemo lights, sensors, groups, scenes;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    const bool ok = client.GetLights(bridge) && client.GetSensors(bridge) &&
                    client.GetGroups(bridge) && client.GetScenes(bridge);
    if (!ok) return (void)std::printf("  poll cycle: a list read failed\n");
    if (i > 0) full.push_back(Ms(Clock::now() - start));  // the first opens the connection
    (void)client.GetLightsIfChanged(bridge, lights);
    (void)client.GetSensorsIfChanged(bridge, sensors);
    (void)client.GetGroupsIfChanged(bridge, groups);
    (void)client.GetScenesIfChanged(bridge, scenes);
    const auto quiet = Clock::now();
    (void)client.GetLightsIfChanged(bridge, lights);
    (void)client.GetSensorsIfChanged(bridge, sensors);
    (void)client.GetGroupsIfChanged(bridge, groups);
    (void)client.GetScenesIfChanged(bridge, scenes);
    unchanged.push_back(Ms(Clock::now() - quiet));
  }
  std::printf("full poll cycle (lights + sensors + groups + scenes, read into records) over %s, "
              "median of %zu:\n  %.1f ms; with every answer unchanged: %.1f ms\n",
              https ? "HTTPS" : "HTTP", full.size(), Median(full), Median(unchanged));
}

std::string cmdTopic(int light) {
  return "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l" + std::to_string(light) + "_0";
}
std::string evtTopic(int light) {
  return "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l" + std::to_string(light) + "_0";
}

bool Scene(MqttTestClient& hub, SimBridge& sim) {
  if (!sim.SetLimits(SimLimits{.rateLimit = 10, .overload = "429"})) return false;
  std::this_thread::sleep_for(1100ms);  // the pace's window empties
  if (!sim.ClearRequests()) return false;
  hub.Clear();
  std::map<std::string, std::string> uids;
  const int level = 77;
  const auto start = Clock::now();
  for (int light = 1; light <= kLights; ++light) {
    const std::string uid = NewUid("scene");
    uids[evtTopic(light)] = uid;
    if (!hub.Publish(cmdTopic(light),
                     Command("cmd.lvl.set", "out_lvl_switch", "int", level, uid).dump())) {
      return false;
    }
  }
  auto reportsOf = [&](const std::vector<ReceivedPublication>& got) {
    std::map<std::string, int> count;
    for (const auto& p : got) {
      const auto it = uids.find(p.topic);
      if (it != uids.end()) ++count[p.topic];
    }
    return count;
  };
  const bool all = hub.WaitFor(
      [&](const auto& got) { return reportsOf(got).size() == uids.size(); }, 60s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(3s);  // a poll or two: a report given twice would show now
  int once = 0, twice = 0;
  for (const auto& [topic, count] : reportsOf(hub.Received())) (count == 1 ? once : twice) += 1;
  int landed = 0;
  for (int light = 1; light <= kLights; ++light) {
    landed += sim.Light(light)["state"].value("bri", 0) == level ? 1 : 0;
  }
  int puts = 0, refused = 0;
  for (const auto& r : sim.Requests()) {
    if (r.method != "PUT" || !r.path.ends_with("/state")) continue;
    ++puts;
    refused += r.refused() ? 1 : 0;
  }
  std::printf("scene of %d lights on a bridge taking 10 changes a second:\n"
              "  %d landed, all reported: %s, in %.2f s (the bridge's pace: 15 s); reported once: "
              "%d, more than once: %d; %d requests, %d refused\n",
              kLights, landed, all ? "yes" : "NO", seconds, once, twice, puts, refused);
  return all && twice == 0 && landed == kLights;
}

int Run(int idleSeconds, const std::string& model) {
  MosquittoBroker broker;
  if (!broker.Start()) return std::fprintf(stderr, "mosquitto did not start\n"), 1;
  TempDir dir;
  const std::string fixturePath = dir.Path() + "/fixture.json";
  std::ofstream(fixturePath) << LargeFixture().dump();
  SimBridgeOptions options;
  options.fixture = fixturePath;
  options.model = model;
  SimBridge sim(options);
  if (!sim.ok()) return std::fprintf(stderr, "the simulator did not start\n"), 1;
  MqttTestClient hub;
  if (!hub.Connect(broker.Uri(), "pt:j1/mt:evt/#")) return 1;

  ServiceProcess service(TARVEL_BINARY_PATH);
  json config = PairedConfig(broker.Uri(), "tarvel-large-bench");
  config["log_level"] = "warn";
  config["dimmer_range_mode"] = "255";
  service.WriteConfig(config);
  if (!service.Start({"-c", service.WorkDir()},
                     {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                      {"TARVEL_MDNS_DESTINATION", "127.0.0.1:9"}})) {
    return std::fprintf(stderr, "the service did not start\n"), 1;
  }
  if (!WaitForBridgeConnected(hub, 30s)) {
    std::fprintf(stderr, "not connected:\n%s\n", service.Stderr().c_str());
    return 1;
  }
  // The service stays on HTTPS once redirected; this program's own reads of the records
  // (plain HTTP) are answered again from here on.
  if (model == "BSB003" && !sim.SetRedirect("")) return 1;
  std::this_thread::sleep_for(10s);  // past the first cycles, which report every device once
  hub.Clear();
  const ProcStat before = ReadProc(service.Pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const ProcStat after = ReadProc(service.Pid());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s bridge (%s), idle with %d lights, %d sensors, %d rooms, %d scenes, 1 s polling, "
              "over %.1f s:\n",
              model.c_str(), model == "BSB003" ? "HTTPS, event stream" : "plain HTTP", kLights,
              kSensors, kRooms, kRooms * kScenesPerRoom, wall);
  std::printf("  resident memory (VmRSS)   %ld kB (peak VmHWM %ld kB), %d threads\n", after.rssKb,
              after.hwmKb, after.threads);
  std::printf("  CPU (utime+stime)         %.2f s = %.2f %% of one core\n",
              after.cpuSeconds - before.cpuSeconds,
              100.0 * (after.cpuSeconds - before.cpuSeconds) / wall);
  const double onCpu = after.onCpuSeconds - before.onCpuSeconds;
  std::printf("  on-CPU (schedstat)        %.3f s = %.3f s per 60 s:", onCpu, onCpu * 60 / wall);
  for (const auto& [name, seconds] : after.onCpuByThread) {
    const auto was = before.onCpuByThread.find(name);
    const double spent = seconds - (was == before.onCpuByThread.end() ? 0 : was->second);
    if (spent >= 0.0005) std::printf(" %s %.3f", name.c_str(), spent);
  }
  std::printf("\n");
  std::printf("  reports while idle        %zu\n", hub.Received().size());

  PollCycle(sim, model == "BSB003");
  const bool ok = Scene(hub, sim);
  const ProcStat end = ReadProc(service.Pid());
  std::printf("after the scene: VmRSS %ld kB, peak VmHWM %ld kB\n", end.rssKb, end.hwmKb);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  return Run(idleSeconds, argc > 2 ? argv[2] : "BSB002");
}
