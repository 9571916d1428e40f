// latency_bench: the service as a process against a private mosquitto and the simulated
// bridge (run in this process so that request arrival can be time-stamped). Prints
//  - latency from publishing "cmd.lvl.set" to the bridge receiving the PUT, and to the
//    "evt.lvl.report" arriving (p50, p99);
//  - the adapter's own share of the report latency (minus the bridge's handling time);
//  - the sustained command rate;
//  - resident memory and CPU use while idling with 50 lights and 20 sensors at 1 s polling.
// Not run by scripts/test: it takes about a minute.
//   build/latency_bench [commands (default 300)] [idle seconds (default 20)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tools/sim_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUser = "benchuser0000000000000000000000000000001";
constexpr const char* kBridgeId = "001788FFFE4A7B99";
constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1";
constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1";

// The simulated bridge on a free loopback port, in this process, with the arrival and the
// handling time of every light state change recorded.
class TimedBridge {
 public:
  explicit TimedBridge(nlohmann::ordered_json fixture)
      : sim(std::move(fixture), options()) {
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(60);
    // Headers and body go out as separate writes; without this the body waits for the
    // client's delayed ACK (about 40 ms), which no real bridge adds.
    server.set_tcp_nodelay(true);
    // The body is read after pre-routing, so arrivals are keyed by path and matched with the
    // handled requests (which have their body) in order.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.method == "PUT") {
        std::scoped_lock lock(mu);
        arrivals[req.path].push_back(Clock::now());
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.method == "PUT") {
        std::scoped_lock lock(mu);
        handled[req.path].push_back({req.body, Clock::now()});
      }
    });
    sim.Mount(server);
    port = server.bind_to_any_port("127.0.0.1");
    sim.SetAdvertisedHost("127.0.0.1:" + std::to_string(port));
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~TimedBridge() {
    server.stop();
    thread.join();
  }

  std::string DiscoveryUrl() const { return "http://127.0.0.1:" + std::to_string(port) + "/discovery"; }
  // When the bridge got, and finished handling, the first PUT on `path` since Clear, if it
  // had this body.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> Put(const std::string& path,
                                                                      const std::string& body) {
    std::scoped_lock lock(mu);
    auto a = arrivals.find(path);
    auto h = handled.find(path);
    if (a == arrivals.end() || h == handled.end() || h->second.front().first != body) {
      return std::nullopt;
    }
    return std::make_pair(a->second.front(), h->second.front().second);
  }
  void Clear() {
    std::scoped_lock lock(mu);
    arrivals.clear();
    handled.clear();
  }

 private:
  static tarvel::sim::SimOptions options() {
    tarvel::sim::SimOptions o;
    o.bridgeId = kBridgeId;
    o.users = {kUser};
    return o;
  }

  tarvel::sim::BridgeSimulator sim;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> arrivals;  // guarded by mu
  // Guarded by mu: body and end of handling of each PUT, by path.
  std::map<std::string, std::vector<std::pair<std::string, Clock::time_point>>> handled;
};

nlohmann::ordered_json Fixture(int lights, int sensors) {
  nlohmann::ordered_json f;
  f["bridge_id"] = kBridgeId;
  f["users"] = nlohmann::ordered_json::array({kUser});
  for (int i = 1; i <= lights; ++i) {
    f["lights"][std::to_string(i)] = {
        {"state", {{"on", true}, {"bri", 200}, {"hue", 8000}, {"sat", 100}, {"effect", "none"},
                   {"xy", {0.45, 0.41}}, {"ct", 366}, {"alert", "none"}, {"reachable", true}}},
        {"type", "Extended color light"},
        {"name", "Lamp " + std::to_string(i)},
        {"modelid", "LCA001"},
        {"manufacturername", "Signify Netherlands B.V."},
        {"uniqueid", "00:17:88:01:00:00:00:" + std::to_string(i) + "-0b"},
        {"swversion", "1.76.6"},
        {"productid", "Philips-LCA001-5-A19ECLv6"}};
  }
  const char* types[] = {"ZLLPresence", "ZLLTemperature", "ZLLLightLevel", "ZLLSwitch"};
  for (int i = 1; i <= sensors; ++i) {
    const std::string type = types[i % 4];
    nlohmann::ordered_json state = {{"lastupdated", "2024-05-01T10:00:00"}};
    if (type == "ZLLPresence") state["presence"] = false;
    if (type == "ZLLTemperature") state["temperature"] = 2150;
    if (type == "ZLLLightLevel") state["lightlevel"] = 12000;
    if (type == "ZLLSwitch") state["buttonevent"] = 1002;
    f["sensors"][std::to_string(i)] = {{"state", state},
                                       {"config", {{"on", true}, {"battery", 90}, {"reachable", true}}},
                                       {"name", "Sensor " + std::to_string(i)},
                                       {"type", type},
                                       {"modelid", "SML001"},
                                       {"manufacturername", "Signify Netherlands B.V."},
                                       {"uniqueid", "00:17:88:01:02:00:00:" + std::to_string(i) + "-02-0406"},
                                       {"swversion", "6.1.1.27575"}};
  }
  f["rules"] = nlohmann::ordered_json::object();
  f["new_lights"] = nlohmann::ordered_json::object();
  return f;
}

nlohmann::json Command(const std::string& type, const std::string& serv,
                       const std::string& valType, nlohmann::json val, const std::string& uid) {
  return {{"type", type}, {"serv", serv}, {"val_t", valType}, {"val", std::move(val)},
          {"props", nullptr}, {"tags", nullptr}, {"ver", "1"}, {"uid", uid},
          {"ctime", "2024-05-01T12:00:00+02:00"}};
}

bool StartService(tarvel::testing::ServiceProcess& service, const std::string& brokerUri,
                  const std::string& discoveryUrl) {
  service.WriteConfig({{"instance_address", "1"},
                       {"mqtt_server_uri", brokerUri},
                       {"mqtt_client_id_prefix", "tarvel-bench"},
                       {"token", kUser},
                       {"bridge_id", kBridgeId},
                       {"state_pooling_interval", 1},
                       {"dimmer_range_mode", "100"},
                       {"log_file", ""},
                       {"log_level", "info"},
                       {"log_format", "text"}});
  return service.Start({"-c", service.WorkDir()}, {{"TARVEL_HUE_DISCOVERY_URL", discoveryUrl}});
}

// Asks for the state report until the connection is up.
bool WaitConnected(tarvel::testing::MqttTestClient& hub, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  for (int n = 0; Clock::now() < until; ++n) {
    const std::string uid = "ready-" + std::to_string(n);
    if (!hub.Publish(kAdapterCmd,
                     Command("cmd.state.get_full_report", "hue", "null", nullptr, uid).dump())) {
      return false;
    }
    bool connected = false;
    hub.WaitFor(
        [&](const auto& got) {
          for (const auto& p : got) {
            if (p.topic == kAdapterEvt && p.payload.find(uid) != std::string::npos) {
              connected = p.payload.find("\"CONNECTED\"") != std::string::npos;
              return true;
            }
          }
          return false;
        },
        500ms);
    if (connected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

struct ProcStat {
  double cpuSeconds = 0;
  long rssKb = 0;
  long pssKb = 0;
  long anonKb = 0;
};

ProcStat ReadProc(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12) {
    // utime and stime are fields 14 and 15 of the whole line (11 and 12 here, from 0).
    s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKb = std::stol(line.substr(6));
  }
  // How much of it is the process's own: most of VmRSS is shared-library code that other
  // processes map as well (libc, libstdc++, OpenSSL).
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) s.pssKb = std::stol(line.substr(4));
    if (line.starts_with("Anonymous:")) s.anonKb = std::stol(line.substr(10));
  }
  return s;
}

int RunLatency(const std::string& brokerUri, int commands) {
  TimedBridge bridge(Fixture(5, 6));
  tarvel::testing::ServiceProcess service(TARVEL_BINARY_PATH);
  if (!StartService(service, brokerUri, bridge.DiscoveryUrl())) return 1;
  tarvel::testing::MqttTestClient hub;
  if (!hub.Connect(brokerUri, "pt:j1/mt:evt/#")) return 1;
  if (!WaitConnected(hub, 20s)) {
    std::cerr << "the service did not connect:\n" << service.Stderr();
    return 1;
  }

  const std::string cmdTopic = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";
  std::vector<double> toBridge, toReport, bridgeOwn, overhead;
  for (int i = 0; i < commands; ++i) {
    const int level = 1 + i % 100;  // each body differs from the one before
    const std::string uid = "lat-" + std::to_string(i);
    bridge.Clear();
    hub.Clear();
    const auto sent = Clock::now();
    if (!hub.Publish(cmdTopic, Command("cmd.lvl.set", "out_lvl_switch", "int", level, uid).dump())) {
      return 1;
    }
    const bool reported = hub.WaitFor(
        [&](const auto& got) {
          for (const auto& p : got) {
            if (p.payload.find(uid) != std::string::npos) return true;
          }
          return false;
        },
        5s);
    const auto arrived = Clock::now();
    if (!reported) {
      std::cerr << "no report for command " << i << "\n";
      return 1;
    }
    const int bri = static_cast<int>(level * 2.55);
    const std::string body = nlohmann::ordered_json{{"on", true}, {"bri", bri}}.dump();
    auto put = bridge.Put("/api/" + std::string(kUser) + "/lights/3/state", body);
    if (!put) {
      std::cerr << "the bridge saw no PUT " << body << "\n";
      return 1;
    }
    toBridge.push_back(Ms(put->first - sent));
    toReport.push_back(Ms(arrived - sent));
    bridgeOwn.push_back(Ms(put->second - put->first));
    overhead.push_back(Ms(arrived - sent) - Ms(put->second - put->first));
  }
  std::printf("commands measured: %d (cmd.lvl.set, 100 mode, one at a time)\n", commands);
  std::printf("publish -> bridge PUT        p50 %7.2f ms   p99 %7.2f ms\n",
              Percentile(toBridge, 0.5), Percentile(toBridge, 0.99));
  std::printf("publish -> evt.lvl.report    p50 %7.2f ms   p99 %7.2f ms\n",
              Percentile(toReport, 0.5), Percentile(toReport, 0.99));
  std::printf("bridge's own handling        p50 %7.2f ms   p99 %7.2f ms\n",
              Percentile(bridgeOwn, 0.5), Percentile(bridgeOwn, 0.99));
  std::printf("adapter overhead (report - bridge handling)  p50 %7.2f ms   p99 %7.2f ms\n",
              Percentile(overhead, 0.5), Percentile(overhead, 0.99));

  // Sustained rate with at most `window` commands outstanding (window 5 fits the router's
  // queue), and with everything published back to back.
  for (const int window : {1, 5, commands}) {
    hub.Clear();
    const std::string tag = "rate" + std::to_string(window) + "-";
    auto reported = [&] {
      size_t n = 0;
      for (const auto& p : hub.Received()) n += p.payload.find(tag) != std::string::npos ? 1 : 0;
      return n;
    };
    const auto begin = Clock::now();
    bool stalled = false;
    for (int i = 0; i < commands && !stalled; ++i) {
      if (i >= window) {
        const size_t needed = static_cast<size_t>(i - window + 1);
        stalled = !hub.WaitFor(
            [&](const auto& got) {
              size_t n = 0;
              for (const auto& p : got) n += p.payload.find(tag) != std::string::npos ? 1 : 0;
              return n >= needed;
            },
            30s);
      }
      const std::string uid = tag + std::to_string(i);
      if (!hub.Publish(cmdTopic,
                       Command("cmd.lvl.set", "out_lvl_switch", "int", 1 + i % 100, uid).dump())) {
        return 1;
      }
    }
    const bool all = !stalled && hub.WaitFor(
        [&](const auto& got) {
          size_t n = 0;
          for (const auto& p : got) n += p.payload.find(tag) != std::string::npos ? 1 : 0;
          return n >= static_cast<size_t>(commands);
        },
        30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (all) {
      std::printf("sustained rate, %3d outstanding: %d commands in %.2f s = %.0f commands/s\n",
                  window, commands, seconds, commands / seconds);
    } else {
      std::printf("sustained rate, %3d outstanding: STALLED, %zu of %d reported after %.1f s\n",
                  window, reported(), commands, seconds);
    }
  }
  return 0;
}

int RunIdle(const std::string& brokerUri, int idleSeconds) {
  TimedBridge bridge(Fixture(50, 20));
  tarvel::testing::ServiceProcess service(TARVEL_BINARY_PATH);
  if (!StartService(service, brokerUri, bridge.DiscoveryUrl())) return 1;
  tarvel::testing::MqttTestClient hub;
  if (!hub.Connect(brokerUri, kAdapterEvt)) return 1;
  if (!WaitConnected(hub, 20s)) {
    std::cerr << "the service did not connect:\n" << service.Stderr();
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past the first cycles, which report every sensor once
  const ProcStat before = ReadProc(service.Pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const ProcStat after = ReadProc(service.Pid());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("idle with 50 lights, 20 sensors, 1 s polling, over %.1f s:\n", wall);
  std::printf("  resident memory (VmRSS)   %ld kB\n", after.rssKb);
  std::printf("    proportional (Pss)      %ld kB\n", after.pssKb);
  std::printf("    anonymous (heap, stacks) %ld kB\n", after.anonKb);
  std::printf("  CPU (utime+stime)         %.2f s = %.2f %% of one core\n",
              after.cpuSeconds - before.cpuSeconds,
              100.0 * (after.cpuSeconds - before.cpuSeconds) / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 300;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  // Without TCP_NODELAY the broker's small writes wait for delayed ACKs (about 40 ms a hop),
  // which would hide the service's own latency.
  tarvel::testing::MosquittoBroker broker("set_tcp_nodelay true");
  if (!broker.Start()) {
    std::cerr << "mosquitto did not start\n";
    return 1;
  }
  if (int rc = RunLatency(broker.Uri(), commands); rc != 0) return rc;
  return RunIdle(broker.Uri(), idleSeconds);
}
