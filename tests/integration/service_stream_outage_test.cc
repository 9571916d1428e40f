// The built service against a simulated bridge reached over HTTPS, with its event stream open,
// when the home's ordinary faults happen: the bridge switched off for a while (once, or again
// and again), the bridge forgotten or paired again from the hub, and the service stopped. The
// service reports the outage, tests the bridge again, polls and reopens the stream once it is
// back, answers every command meanwhile, uses no CPU while it waits, and leaves no thread or
// open file behind. Every pause is shortened through the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSensorList = "/api/" "tarveltestuser00000000000000000000000001" "/sensors";

// What the kernel says of a process: its threads, open files and CPU time used.
struct ProcessFigures {
  size_t threads = 0;
  size_t openFiles = 0;
  double cpuSeconds = 0;
};

size_t CountIn(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

size_t entriesIn(const std::string& directory) {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

ProcessFigures FiguresOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  figures.threads = entriesIn(proc + "/task");
  figures.openFiles = entriesIn(proc + "/fd");
  std::ifstream stat(proc + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the command name in parentheses: state is field 3, utime 14 and stime 15.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return figures;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return figures;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  figures.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  return figures;
}

// The simulated bridge keeps its key across restarts, as a real one does: the service pinned it.
struct KeyFile {
  TempDir dir;
};

SimBridgeOptions HttpsBridgeWithKeyIn(const TempDir& dir) {
  SimBridgeOptions options;
  options.announceHttps = true;
  options.tlsKeyFile = dir.Join("sim-tls-key.pem");
  return options;
}

class ServiceStreamOutageTest : private KeyFile, public ServiceFixture {
 protected:
  ServiceStreamOutageTest() : ServiceFixture("tarvel-outage", HttpsBridgeWithKeyIn(dir)) {}

  void StartService() {
    StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                      {"TARVEL_HUE_TIMEOUT_MS", "2000"},
                      {"TARVEL_BRIDGE_RETRY_MS", "100"},
                      {"TARVEL_DISCOVERY_PAUSE_MS", "50"},
                      {"TARVEL_POLL_UNIT_MS", "200"},
                      {"TARVEL_STREAM_REOPEN_MS", "100"},
                      {"TARVEL_STREAM_CHECK_MS", "200"},
                      {"TARVEL_STREAM_LAG_MS", "1000"}});
  }

  // Connected, the stream open and a poll answered: as a home runs.
  void StartStreaming() {
    StartService();
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
    ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));
    ASSERT_TRUE(NextSensorPoll(10s));
  }

  bool NextSensorPoll(std::chrono::milliseconds deadline) {
    if (!sim.ClearRequests()) return false;
    return sim.WaitForRequest([](const SimRequest& r) { return r.path == kSensorList; }, deadline);
  }

  json FullReport() {
    const json report = WaitForStateReport(*hub, 5s);
    return report.is_object() ? report["val"] : json();
  }

  // The full report says "DISCONNECTED" with a reason as the last error.
  bool ReportedAway(std::chrono::milliseconds deadline = 20s) {
    return WaitUntil(
        [&] {
          const json states = FullReport();
          return states.value("connection", "") == "DISCONNECTED" &&
                 !states.value("last_err", "").empty();
        },
        deadline);
  }

  // The bridge switched off until the service has tested it `tests` times, then on again.
  void Outage(int tests) {
    sim.Stop();
    ASSERT_TRUE(ReportedAway());
    ASSERT_TRUE(service.WaitForStderr("Bridge test " + std::to_string(tests) + " failed", 30s));
    ASSERT_TRUE(sim.Restart());
  }

  // Back: connected, a poll, the stream open again.
  void Returned() {
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
    ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));
    ASSERT_TRUE(NextSensorPoll(10s));
  }

  bool LightReported(const std::string& type, const json& value) {
    return hub->WaitFor(
        [&](const auto& got) {
          for (const auto& p : got) {
            const json message = json::parse(p.payload, nullptr, false);
            if (p.topic == kLight3Evt && message.is_object() &&
                message.value("type", "") == type && message["val"] == value) {
              return true;
            }
          }
          return false;
        },
        10s);
  }
};

TEST_F(ServiceStreamOutageTest, ABridgeAwayWhileStreamingIsReportedAndItsReturnPollsAndReopens) {
  StartStreaming();
  EXPECT_TRUE(service.WaitForStderr("Event stream open"));
  // Switched off at the wall: the stream brings it.
  hub->Clear();
  ASSERT_TRUE(sim.SwitchLightAtWall(3, false));
  ASSERT_TRUE(LightReported("evt.binary.report", false));

  Outage(/*tests=*/8);  // about 12 s
  EXPECT_TRUE(service.WaitForStderr("Bridge does not answer"));
  // The restarted bridge has its records back: light 3 is on again, and that is reported.
  hub->Clear();
  Returned();
  EXPECT_TRUE(LightReported("evt.binary.report", true));
  EXPECT_TRUE(SwitchPressIsReported(sim, 1002));
  EXPECT_GE(CountIn(service.Stderr(), "Event stream open"), 2u);
}

TEST_F(ServiceStreamOutageTest, ABridgeAwayCostsAlmostNoCpu) {
  StartStreaming();
  sim.Stop();
  ASSERT_TRUE(ReportedAway());
  const auto from = std::chrono::steady_clock::now();
  const ProcessFigures before = FiguresOf(service.Pid());
  // Eight tests of the bridge, 100 ms doubling up to 6 s: about 12 s.
  ASSERT_TRUE(service.WaitForStderr("Bridge test 8 failed", 40s));
  const ProcessFigures after = FiguresOf(service.Pid());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const double cpu = after.cpuSeconds - before.cpuSeconds;
  std::cout << "CPU while the bridge is away: " << cpu << " s in " << seconds << " s\n";
  EXPECT_LT(cpu, 0.5);
}

TEST_F(ServiceStreamOutageTest, SixOutagesInARowLeaveTheThreadsAndOpenFilesAsBefore) {
  StartStreaming();
  const ProcessFigures before = FiguresOf(service.Pid());
  for (int outage = 1; outage <= 6; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    Outage(/*tests=*/2);
    Returned();
    ASSERT_TRUE(SwitchPressIsReported(sim, 1000 + outage));
  }
  EXPECT_GE(CountIn(service.Stderr(), "Event stream open"), 7u);
  ProcessFigures after;
  const bool settled = WaitUntil([&] {
    after = FiguresOf(service.Pid());
    return after.threads == before.threads && after.openFiles == before.openFiles;
  });
  std::cout << "threads " << before.threads << " -> " << after.threads << ", open files "
            << before.openFiles << " -> " << after.openFiles << "\n";
  EXPECT_TRUE(settled);
}

TEST_F(ServiceStreamOutageTest, ForgettingOrPairingAgainWhileStreamingIsAnswered) {
  // No poll within the test: the stream is open when the commands come.
  config["state_pooling_interval"] = 30;
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));

  // Pairing again: the light list fails, so the connect command pairs anew.
  ASSERT_TRUE(sim.SetCannedAnswer("GET", "/api/" + sim.user() + "/lights", "{}", 503));
  ASSERT_TRUE(sim.PressLinkButton());
  json reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object()) << "no answer to a pairing while streaming";
  EXPECT_EQ(reply["val"].value("op_status", ""), "ok") << reply.dump();
  ASSERT_TRUE(sim.ClearCannedAnswers());
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 10s));
  // The stream of the new pairing.
  EXPECT_TRUE(WaitUntil([&] { return CountIn(service.Stderr(), "Event stream open") == 2; }));
  const std::string token = service.LiveConfig().value("token", "");
  ASSERT_FALSE(token.empty());

  // Forgetting it.
  reply = AskAdapter(*hub, "cmd.bridge.disconnect", "null", nullptr);
  ASSERT_TRUE(reply.is_object()) << "no answer to a disconnect while streaming";
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.disconnect", "ok", "", ""));
  ASSERT_TRUE(sim.ClearRequests());
  EXPECT_TRUE(service.WaitForStderr("Polling ended"));
  const json states = FullReport();
  ASSERT_TRUE(states.is_object()) << "no full report after the disconnect";
  EXPECT_EQ(states.value("connection", ""), "DISCONNECTED");
  // The simulator notices a stream its reader closed when it writes to it: changes go out
  // until no stream is left.
  int temperature = 2000;
  EXPECT_TRUE(WaitUntil([&] {
    return sim.SetTemperature(5, ++temperature) && sim.OpenEventStreams() == 0;
  }));
  for (const SimRequest& r : sim.Requests()) {
    EXPECT_EQ(r.path.find(token), std::string::npos) << r.method << " with the old token";
    EXPECT_EQ(r.path.find(sim.user()), std::string::npos) << r.method << " with a token";
  }
}

// The two states a home leaves the service in: streaming, and with the bridge away, its
// session pausing before the next test while the stream waits to reopen.
TEST_F(ServiceStreamOutageTest, SigtermWhileStreamingOrWhileTheBridgeIsAwayEndsEveryTask) {
  for (const bool away : {false, true}) {
    SCOPED_TRACE(away ? "bridge away" : "streaming");
    if (away) {
      // A fresh bridge: the stream the stopped service left is not counted as open.
      sim.Stop();
      ASSERT_TRUE(sim.Restart());
    }
    StartStreaming();
    if (away) {
      sim.Stop();
      ASSERT_TRUE(ReportedAway());
      ASSERT_TRUE(service.WaitForStderr("Bridge test 2 failed", 30s));
    }
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
    const auto status = service.WaitForExit(2s);
    ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGTERM";
    std::cout << "exited "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms after SIGTERM\n";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(service.Stderr().find("tarvel stopped"), std::string::npos);
    EXPECT_EQ(service.Stderr().find("did not end"), std::string::npos);
    if (away) {
      ASSERT_TRUE(sim.Restart());
    }
  }
}

}  // namespace
}  // namespace tarvel::testing
