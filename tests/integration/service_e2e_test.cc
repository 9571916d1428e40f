// The built service as a process, with a private mosquitto and the simulated bridge: what a
// hub sees on the bus and what the bridge receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tests/support/hub_requests.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/shared_bus_suite.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Starts the real binary and checks it from outside: by its messages on the bus, the requests at
// the bridge, its output, its log file, its threads and its exit status. The fixture writes the
// configuration when StartService is called, so a test that needs other settings changes `config`
// first. StartService does not wait for the service to be ready; the tests do that themselves with
// a state report, the bridge connection or a log line, since some of them never get a connection.
// Tests of the command line and of failing starts leave the fixture's service alone and run a
// process of their own.
class ServiceE2eTest : public SharedBusSuite<ServiceE2eTest> {
 protected:
  void SetUp() override {
    SharedBusSuite::SetUp();
    // ASSERTs in the base SetUp leave only that function, so this one has to stop by itself before
    // it uses the broker.
    if (HasFatalFailure()) return;
    config = PairedConfig(broker->Uri(), "tarvel-e2e-" + std::to_string(++runs));
    // "#" matches the command topics as well as the events, so the tests compare topics before
    // they look at a body.
    ASSERT_TRUE(hub.Connect(broker->Uri(), "#"));
  }

  void TearDown() override {
    // Also runs for failed EXPECTs, not just for those that ended the test.
    if (HasFailure()) std::cerr << "service log:\n" << service.Stderr() << std::endl;
    service.Kill();
  }

  // Returns as soon as the process is started. The polls keep their normal pace here, since no
  // shorter unit is set in the environment.
  void StartService() {
    service.WriteConfig(config);
    ASSERT_TRUE(service.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
    ASSERT_TRUE(service.Start({"-c", service.WorkDir()},
                              {{"TARVEL_HUE_DISCOVERY_URL", sim->discoveryUrl()}}));
  }

  static inline int runs = 0;

  ServiceProcess service{TARVEL_BINARY_PATH};
  MqttTestClient hub;
  nlohmann::json config;
};

// No command is sent at all: the token in the configuration must be enough to get a first device
// report onto the bus.
TEST_F(ServiceE2eTest, StoredTokenConnectsAndReportsWithoutAnyCommand) {
  StartService();
  // The state monitor's first cycle reports every sensor once.
  ASSERT_TRUE(hub.WaitFor([](const auto& got) {
    for (const auto& p : got) {
      if (p.topic.starts_with("pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:")) return true;
    }
    return false;
  }));
  EXPECT_NE(service.Stdout().find("Work dir  " + service.WorkDir()), std::string::npos);
  EXPECT_NE(service.Stderr().find("--------------Starting tarvel----------------"),
            std::string::npos);
  // The bridge user is a credential: never in the log.
  EXPECT_EQ(service.Stderr().find(kSimUser), std::string::npos);
}

// Follows a level down to the bridge and back up. Level 50 is 50 * 2.55 = 127.5, cut to 127 for
// the bridge, and the hub is told the 50 it asked for, not a level worked out from 127.
TEST_F(ServiceE2eTest, LevelInHundredModeReachesTheBridgeAndIsReported) {
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(hub));
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0",
                          Command("cmd.lvl.set", "out_lvl_switch", "int", 50, "lvl-50").dump()));
  ASSERT_TRUE(sim->WaitForRequest([](const SimRequest& r) {
    // The whole body is compared as json, so the order of the members doesn't matter but one more
    // member would fail.
    return r.method == "PUT" && r.path.ends_with("/lights/3/state") &&
           nlohmann::json::parse(r.body) == nlohmann::json{{"on", true}, {"bri", 127}};
  }));
  ASSERT_TRUE(hub.WaitFor([&](const auto& got) {
    for (const auto& p : got) {
      if (p.topic != topic) continue;
      auto body = nlohmann::json::parse(p.payload);
      // The corid ties the report to this command; a report from a poll has none of that name.
      if (body["type"] == "evt.lvl.report" && body["val"] == 50 && body["corid"] == "lvl-50") {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(ServiceE2eTest, RedReachesTheBridgeAsXy) {
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(hub));
  ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:color_ctrl/ad:l1_0",
                          Command("cmd.color.set", "color_ctrl", "int_map",
                                  {{"red", 255}, {"green", 0}, {"blue", 0}}, "red")
                              .dump()));
  ASSERT_TRUE(sim->WaitForRequest([](const SimRequest& r) {
    if (r.method != "PUT" || !r.path.ends_with("/lights/1/state")) return false;
    auto body = nlohmann::json::parse(r.body);
    // contains() comes first because turning a missing value into a double would throw inside the
    // predicate. The tolerance allows for rounding in the conversion from red to (0.64, 0.33).
    return body.contains("xy") && std::abs(body["xy"][0].get<double>() - 0.640) < 1e-3 &&
           std::abs(body["xy"][1].get<double>() - 0.330) < 1e-3;
  }));
}

TEST_F(ServiceE2eTest, ConfiguredIdMatchingNoBridgeIsNotConfigured) {
  // Has to be set before StartService, which writes the file.
  config["bridge_id"] = "NOSUCHBRIDGE";
  StartService();
  ASSERT_TRUE(service.WaitForStderr("Adapter is not configured"));
  const auto report = WaitForStateReport(hub);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["val"]["app"], "NOT_CONFIGURED");
}

// Sends broken messages in one go and then asks for a state report. An answer shows that the
// service got past them, and Running() that it is still the process that was started.
TEST_F(ServiceE2eTest, MalformedPayloadsAndTopicsNeverStopTheService) {
  StartService();
  // The answer shows that the service is listening; junk sent earlier might reach nobody and prove
  // nothing.
  ASSERT_TRUE(WaitForStateReport(hub).is_object());
  const std::string device = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/";
  // Goes from text that is no JSON, over JSON of the wrong shape, to values and topics out of
  // range: 1e400 is beyond a double, the address with twenty nines is beyond 64 bits, and one
  // topic has no service part. The last payload is an ordinary string literal because a raw one
  // would keep \xff as four characters instead of the byte, which is not valid UTF-8.
  const std::pair<std::string, std::string> junk[] = {
      {kAdapterCmd, "not json"},
      {kAdapterCmd, ""},
      {kAdapterCmd, "[1,2,3]"},
      {kAdapterCmd, R"({"type":null,"serv":{"a":1},"val_t":7,"val":[[]]})"},
      {kAdapterCmd, R"({"type":"cmd.thing.delete","serv":"hue","val_t":"str_map","val":"l1"})"},
      {kAdapterCmd, R"({"type":"cmd.thing.inclusion","serv":"hue","val_t":"bool","val":"yes"})"},
      {device + "sv:out_lvl_switch/ad:l3_0",
       R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":1e400})"},
      {device + "sv:color_ctrl/ad:l1_0",
       R"({"type":"cmd.color.set","serv":"color_ctrl","val_t":"int_map","val":{"red":"x"}})"},
      {device + "sv:out_lvl_switch/ad:",
       R"({"type":"cmd.binary.set","serv":"out_lvl_switch","val_t":"bool","val":true})"},
      {device + "garbage",
       R"({"type":"cmd.binary.set","serv":"out_lvl_switch","val_t":"bool","val":true})"},
      {device + "sv:out_lvl_switch/ad:l99999999999999999999_0",
       R"({"type":"cmd.binary.set","serv":"out_lvl_switch","val_t":"bool","val":true})"},
      {device + "sv:scene_ctrl/ad:l1_0",
       std::string("{\"type\":\"cmd.scene.set\",\"serv\":\"scene_ctrl\",\"val_t\":\"string\","
                   "\"val\":\"\xff\xfe\"}")},
  };
  for (const auto& [topic, payload] : junk) ASSERT_TRUE(hub.Publish(topic, payload));
  const auto report = WaitForStateReport(hub);
  ASSERT_TRUE(report.is_object()) << "the service stopped answering";
  EXPECT_TRUE(service.Running());
}

TEST_F(ServiceE2eTest, DiscoveryRequestsAreAnswered) {
  StartService();
  // A request published before the service has subscribed would be lost, so one answer is awaited
  // first.
  ASSERT_TRUE(WaitForStateReport(hub).is_object());
  ASSERT_TRUE(
      hub.Publish("pt:j1/mt:cmd/rt:discovery",
                  Command("cmd.discovery.request", "system", "null", nullptr, "disc").dump()));
  ASSERT_TRUE(hub.WaitForCount("pt:j1/mt:evt/rt:discovery", 1));
  // The count awaited above makes sure there is a first entry.
  const auto report = nlohmann::json::parse(hub.ReceivedOn("pt:j1/mt:evt/rt:discovery")[0].payload);
  EXPECT_EQ(report["val"]["resource_name"], "hue");
  EXPECT_EQ(report["val"]["package_name"], "tarvel");
}

// Runs one process per case and expects status 2 with a telling text on standard error. Asking for
// help counts among these cases; --version, tested further down, ends with 0.
TEST_F(ServiceE2eTest, StartUpStopsWithStatusTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for the work directory
    std::function<void(ServiceProcess&)> prepare;
    const char* stderrText;
  };
  // The fourth case needs no preparation: nothing has been copied in, as StartService would do, so
  // there are no defaults to start from.
  const Case cases[] = {
      {"help", {"-h"}, nullptr, "usage: tarvel"},
      {"unknown option", {"-x"}, nullptr, "unknown option: -x"},
      {"missing value", {"-c"}, nullptr, "option needs a value: -c"},
      {"no defaults to copy", {"-c", "{dir}"}, nullptr, "Can't copy config file."},
      {"config neither loadable nor savable",
       {"-c", "{dir}"},
       [](ServiceProcess& p) {
         // A directory where the live file belongs: it can be neither read nor replaced.
         p.WriteFile("data/config.json/keep", "");
       },
       "Can't load config file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A process of its own per case, so what one case prepares doesn't reach the next.
    ServiceProcess process(TARVEL_BINARY_PATH);
    // An empty std::function throws when it is called, and most cases have none.
    if (c.prepare) c.prepare(process);
    std::vector<std::string> args;
    // The work directory exists only once the process object does, so the table holds a
    // placeholder. It is replaced where it is the whole argument.
    for (const auto& a : c.args) args.push_back(a == "{dir}" ? process.WorkDir() : a);
    ASSERT_TRUE(process.Start(args));
    EXPECT_EQ(process.WaitForExit(10s), 2);
    EXPECT_NE(process.Stderr().find(c.stderrText), std::string::npos) << process.Stderr();
  }
}

// The names of the process's threads, as top -H and gdb show them.
std::set<std::string> ThreadNames(pid_t pid) {
  // A set, so threads that share a name appear once, and the names come out sorted for
  // std::includes.
  std::set<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // With the error code, a process that has already gone gives an empty range instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; its file then yields no line and is left
    // out.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

TEST_F(ServiceE2eTest, ThreadsAreNamedForTheirRoles) {
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(hub));
  // The bridge side is one task (polls, light changes, session jobs, the stream's checks);
  // the routing task answers discovery requests too.
  const std::set<std::string> want = {"mqtt", "bridge", "routing"};
  std::set<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Looks again until the wanted names are there or 10 s have passed, since connecting to the
  // bridge does not prove that all the threads carry their names yet.
  do {
    names = ThreadNames(service.Pid());
    // Other names may be present too; both ranges must be sorted, which the sets ensure.
    if (std::includes(names.begin(), names.end(), want.begin(), want.end())) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // Checked one by one, so that a timeout says which name is missing.
  for (const auto& name : want) EXPECT_EQ(names.count(name), 1u) << name;
  // The main task takes the stop signals itself.
  EXPECT_EQ(names.count("signals"), 0u);
}

TEST_F(ServiceE2eTest, VersionIsPrintedWithStatusZero) {
  ServiceProcess process(TARVEL_BINARY_PATH);
  ASSERT_TRUE(process.Start({"--version"}));
  EXPECT_EQ(process.WaitForExit(10s), 0);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(process.Stdout().rfind("tarvel ", 0), 0u) << process.Stdout();
  EXPECT_TRUE(process.Stderr().empty()) << process.Stderr();
}

// How often `text` stands in `log`.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t count = 0;
  // The search goes on one character later, not after the whole match, so overlapping matches
  // would count as well.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST_F(ServiceE2eTest, LogFileLinesAreUncolouredAndNameVersionWorkDirBrokerAndBridge) {
  // Inside the work directory, so ReadFile can reach it by the relative path "log/tarvel.log".
  config["log_file"] = service.WorkDir() + "/log/tarvel.log";
  config["log_level"] = "info";
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(hub));
  const auto logged = [&](const std::string& text) {
    return service.ReadFile("log/tarvel.log").find(text) != std::string::npos;
  };
  // The hub can learn of the connection before the line is in the file. WaitForStderr is no help
  // here because the log goes to the file, so the file is read again and again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!logged("Bridge connected") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string log = service.ReadFile("log/tarvel.log");
  EXPECT_NE(log.find("] [info] tarvel 1."), std::string::npos) << log;
  EXPECT_NE(log.find(", work directory " + service.WorkDir()), std::string::npos) << log;
  EXPECT_NE(log.find("<MqttAd> Connecting to MQTT broker " + broker->Uri()), std::string::npos)
      << log;
  // The log has the bridge id in lower case, whatever case the simulated bridge uses.
  EXPECT_NE(log.find("Bridge connected, id = " + AsciiLower(sim->bridgeId()) +
                     " , address = http://" + sim->host()),
            std::string::npos)
      << log;
  // Escape and "[" begin the terminal's colour sequences.
  EXPECT_EQ(log.find("\033["), std::string::npos) << "colour codes in a file";
  // Only what is logged while the configuration loads goes to standard error.
  EXPECT_EQ(service.Stderr().find("Starting tarvel"), std::string::npos) << service.Stderr();
}

TEST_F(ServiceE2eTest, LogFileThatCannotBeMadeWarnsOnceAndLogsToStandardError) {
  // A file where the log's directory belongs, so not even root can make it.
  service.WriteFile("log", "not a directory");
  // The path runs through "log", which is a plain file by now, so creating the directory below it
  // has to fail.
  config["log_file"] = service.WorkDir() + "/log/tarvel/tarvel.log";
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(hub));
  ASSERT_TRUE(service.WaitForStderr("Bridge connected"));
  const std::string err = service.Stderr();
  // Exactly one warning: neither silence nor one for every line that could not be written.
  EXPECT_EQ(Occurrences(err, "can't open log file " + service.WorkDir() + "/log/tarvel/tarvel.log"),
            1u)
      << err;
  EXPECT_NE(err.find("--------------Starting tarvel----------------"), std::string::npos) << err;
}

// Sends two different stop signals straight after each other. The exit status must still be 0, and
// the log may announce the stop just once.
TEST_F(ServiceE2eTest, ASecondStopSignalChangesNothing) {
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(hub));
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(service.Pid(), SIGINT), 0);
  EXPECT_EQ(service.WaitForExit(5s), 0);
  const std::string err = service.Stderr();
  EXPECT_EQ(Occurrences(err, "received, stopping tarvel"), 1u) << err;
  EXPECT_NE(err.find("tarvel stopped"), std::string::npos) << err;
}

TEST_F(ServiceE2eTest, StopWhileTheBrokerIsAwayEndsTheLogFileWithTheLastLine) {
  // Start-up is still trying the broker: nothing to stop yet, but the log says it stopped.
  MosquittoBroker gone;
  // Started and stopped again to obtain a well-formed address at which no broker answers any more.
  ASSERT_TRUE(gone.Start());
  gone.Stop();
  config["mqtt_server_uri"] = gone.Uri();
  config["log_file"] = service.WorkDir() + "/tarvel.log";
  StartService();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The signal must come while the service is trying to connect. Sent sooner, it could arrive
  // before the log file is even open.
  while (service.ReadFile("tarvel.log").find("Connection failed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  EXPECT_EQ(service.WaitForExit(5s), 0);
  const std::string log = service.ReadFile("tarvel.log");
  // Keeps size() - 2 below from wrapping around on an empty log.
  ASSERT_GT(log.size(), 1u);
  // Starting two from the end skips the newline that closes the last line and finds the one before
  // it. In "a\nb\n", of size 4, the search starts at index 2 and stops at 1, so the last line is
  // "b".
  const size_t lastLine = log.rfind('\n', log.size() - 2);
  // With no earlier newline the log is a single line, and the search starts at 0.
  EXPECT_NE(log.find("tarvel stopped", lastLine == std::string::npos ? 0 : lastLine),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarvel::testing
