// Every control the inclusion report offers, tried on the built service against the simulated
// bridge as a hub would: hold-to-dim, colour both ways, colour temperature, the get_report
// answers, and values of the wrong type.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_fixture.h"
#include "tests/support/service_process.h"
#include "tests/support/shared_bus_suite.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/wait.h"

namespace tarvel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Publishes commands on the device topics, then judges the service by two records: the requests
// the simulated bridge kept and the reports the hub client received. A command's uid comes back as
// the report's corid, which is how ReportFor tells an answer from an unprompted report. Tests that
// expect silence first wait for a later event, such as two reads of the light list or the answer
// to another command, and only then count. Both records pile up, so they are cleared just before
// the step whose effects are counted. Most tests share one fixture that polls the bridge; the last
// one uses a fixture whose bridge also offers an event stream.
std::string deviceTopic(const char* messageType, const std::string& service,
                        const std::string& address) {
  return std::string("pt:j1/mt:") + messageType + "/rt:dev/rn:hue/ad:1/sv:" + service + "/ad:" +
         address;
}
std::string cmdTopic(const std::string& service, const std::string& address) {
  return deviceTopic("cmd", service, address);
}
std::string evtTopic(const std::string& service, const std::string& address) {
  return deviceTopic("evt", service, address);
}

// The bodies of what the hub received on `topic`, in order.
std::vector<json> bodiesOn(const std::vector<ReceivedPublication>& received,
                           const std::string& topic) {
  std::vector<json> out;
  for (const auto& p : received) {
    // Parsing with exceptions off turns a malformed payload into a discarded value that still
    // takes its place in the list. Calling value() on something that is no object throws, which is
    // why ReportFor asks is_object() first.
    if (p.topic == topic) out.push_back(json::parse(p.payload, nullptr, false));
  }
  return out;
}

bool isLightChange(const SimRequest& r, int light) {
  // The leading "/lights/" keeps light 1 from matching light 11, and comparing only the end leaves
  // the user in the path out of it.
  return r.method == "PUT" && r.path.ends_with("/lights/" + std::to_string(light) + "/state");
}

bool isLightList(const SimRequest& r) {
  // The whole path is compared, so a request for a single light does not count as a read of the
  // list.
  return r.method == "GET" && r.path == std::string("/api/") + kSimUser + "/lights";
}

// The service polls every 100 ms (lights every 400 ms), so changes at the bridge show soon.
const std::map<std::string, std::string> kQuickPolls = {{"TARVEL_POLL_UNIT_MS", "100"}};

// The broker and the bridge come from the shared suite, while the service process, the hub client
// and the configuration are members and so are new for each test.
class ServiceControlsTest : public SharedBusSuite<ServiceControlsTest> {
 protected:
  void SetUp() override {
    SharedBusSuite::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // next line would use a broker that may not be there.
    if (HasFatalFailure()) return;
    // The counter is static because gtest builds a new fixture for each test; it gives every test
    // in this process its own name, "tarvel-controls-1", then "tarvel-controls-2".
    config = PairedConfig(broker->Uri(), "tarvel-controls-" + std::to_string(++runs));
    // The hub listens to events alone, so the commands it publishes don't show up among what it
    // received. It connects before the service starts and so misses none of the start-up reports.
    ASSERT_TRUE(hub.Connect(broker->Uri(), "pt:j1/mt:evt/#"));
  }
  void TearDown() override {
    // HasFailure() also covers failed EXPECTs, so the log is printed for those too.
    if (HasFailure()) std::cerr << "service log:\n" << service.Stderr() << std::endl;
    service.Kill();
  }

  // Writes `config` as it stands at the call and returns once the hub has seen the bridge
  // connected, so commands sent afterwards find a bridge. A test may call it again after Kill() to
  // start the same ServiceProcess a second time.
  void StartService() {
    service.WriteConfig(config);
    ASSERT_TRUE(service.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
    // A copy, because the shared map is const and the discovery address is known only at run time.
    auto env = kQuickPolls;
    env["TARVEL_HUE_DISCOVERY_URL"] = sim->discoveryUrl();
    ASSERT_TRUE(service.Start({"-c", service.WorkDir()}, env));
    ASSERT_TRUE(WaitForBridgeConnected(hub));
  }

  // The function returns void because ASSERT_TRUE needs that. `uid` is what a test later hands to
  // ReportFor.
  void Publish(const std::string& service, const std::string& address, const std::string& type,
               const std::string& valueType, const json& val, const std::string& uid) {
    ASSERT_TRUE(hub.Publish(cmdTopic(service, address),
                            Command(type, service, valueType, val, uid).dump()));
  }

  // The report on `topic` whose corid is `uid`; null when none comes in time.
  json ReportFor(const std::string& topic, const std::string& uid,
                 std::chrono::milliseconds deadline = 10s) {
    // Stays null unless the predicate finds a match, so callers test the result with is_object()
    // to notice a timeout.
    json found;
    hub.WaitFor(
        [&](const auto& got) {
          for (const json& body : bodiesOn(got, topic)) {
            // The default "" lets a report without a corid be passed over instead of throwing.
            if (body.is_object() && body.value("corid", "") == uid) {
              found = body;
              return true;
            }
          }
          return false;
        },
        deadline);
    return found;
  }

  // Waits for the light list to be read twice from now on, so one whole poll ran since.
  void WaitForALightPoll() {
    // The first read may belong to a poll already under way when the wait began. The second shows
    // that the service has moved on from the first one. Clearing before each wait keeps an older
    // recorded read from ending it early.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sim->ClearRequests());
      ASSERT_TRUE(sim->WaitForRequest(isLightList, 10s));
    }
  }

  static inline int runs = 0;
  ServiceProcess service{TARVEL_BINARY_PATH};
  MqttTestClient hub;
  json config;
};

// Covers a hold from start to release. The sweep starts at brightness 1 and would need 5 s to the
// top, so a stop after about 1 s should leave the light near 52, which is level 20.
TEST_F(ServiceControlsTest, HoldUpThenStopLeavesTheLevelBetweenTheEndsAndReportsIt) {
  StartService();
  // Starting at the bottom gives the sweep its full way up; a light already at the top could not
  // show that the stop came in between.
  ASSERT_TRUE(sim->WallChange(1, {{"on", true}, {"bri", 1}}));
  Publish("out_lvl_switch", "l1_0", "cmd.lvl.start", "string", "up", "hold");
  // Waits until the sweep has reached the bridge, so the second of holding is measured from there.
  // The body is parsed only for changes of light 1, and a body without "bri_inc" counts as 0.
  ASSERT_TRUE(sim->WaitForRequest([](const SimRequest& r) {
    return isLightChange(r, 1) && json::parse(r.body).value("bri_inc", 0) == 254;
  }));
  std::this_thread::sleep_for(1s);  // the button is held this long; the sweep takes 5 s
  Publish("out_lvl_switch", "l1_0", "cmd.lvl.stop", "null", nullptr, "release");
  const json report = ReportFor(evtTopic("out_lvl_switch", "l1_0"), "release");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["type"], "evt.lvl.report");
  const int level = report["val"].get<int>();
  EXPECT_GT(level, 0);
  EXPECT_LT(level, 99);  // brightness 254 is level 99 on the 100 scale
  // The light stays where the stop left it, and that is the level reported.
  const int stoppedAt = sim->Light(1)["state"]["bri"].get<int>();
  // If the stop had not ended the sweep, the brightness would have moved on during this poll.
  WaitForALightPoll();
  EXPECT_EQ(sim->Light(1)["state"]["bri"].get<int>(), stoppedAt);
  // The cast drops the fraction: brightness 52 gives 20.39 and so level 20, and 254 gives 99.6 and
  // so level 99.
  EXPECT_EQ(level, static_cast<int>(stoppedAt * 0.39215686274509803));
}

TEST_F(ServiceControlsTest, ColourChangedAtTheBridgeIsReportedOnce) {
  StartService();
  WaitForALightPoll();  // the lights are known: a change from here on is reported
  // Drops the reports of the start, so the count below begins with the change at the wall.
  hub.Clear();
  ASSERT_TRUE(sim->WallChange(1, {{"xy", {0.64, 0.33}}}));
  const std::string colourTopic = evtTopic("color_ctrl", "l1_0");
  ASSERT_TRUE(hub.WaitForCount(colourTopic, 1));
  // The wait above ends with the first report. Another whole poll reads the same colour again and
  // gives a repeated report the chance to appear before the size is checked.
  WaitForALightPoll();
  ASSERT_TRUE(WaitForStateReport(hub).is_object());  // anything the poll sent has arrived
  const auto reports = bodiesOn(hub.Received(), colourTopic);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["type"], "evt.color.report");
  // The point (0.64, 0.33) is the red corner of sRGB, so the conversion back has to give full red
  // and nothing of the other two.
  EXPECT_EQ(reports[0]["val"], (json{{"red", 255}, {"green", 0}, {"blue", 0}}));
  // Only the colour changed.
  EXPECT_TRUE(bodiesOn(hub.Received(), evtTopic("out_lvl_switch", "l1_0")).empty());
}

// Asks for the inclusion report of one light after another and compares it with a table. The
// services are read by position, so their order is checked as well: the switch first, then the
// scenes, then the colour.
TEST_F(ServiceControlsTest, LightsAreIncludedWithWhatTheyCanDo) {
  StartService();
  const json effects = {"none", "select", "lselect", "colorloop"};
  const json alerts = {"none", "select", "lselect"};
  const json colourAndTemp = {"hue", "sat", "red", "green", "blue", "temp"};
  // A null `components` is not an expected value. It says that the light has two services instead
  // of three and that the colour checks are skipped.
  const struct {
    const char* address;
    const char* switchService;
    json scenes;
    json components;  // null: no "color_ctrl"
  } lights[] = {
      {"l1", "out_lvl_switch", effects, colourAndTemp},  // extended colour
      {"l2", "out_lvl_switch", alerts, {"temp"}},          // white ambiance
      {"l3", "out_lvl_switch", alerts, nullptr},           // dimmable
      {"l4", "out_bin_switch", alerts, nullptr},           // plug
      {"l5", "out_lvl_switch", effects, {"hue", "sat", "red", "green", "blue"}},  // colour
  };
  for (const auto& light : lights) {
    const std::string address = light.address;
    SCOPED_TRACE(address);
    hub.Clear();
    ASSERT_TRUE(hub.Publish(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue",
                                                 "string", address, NewUid("incl"))
                                             .dump()));
    json thing;
    // The address is compared as well as the type, so a report about another light can't be taken
    // for this one.
    ASSERT_TRUE(hub.WaitFor([&](const auto& got) {
      for (const json& body : bodiesOn(got, kAdapterEvt)) {
        if (body.value("type", "") == "evt.thing.inclusion_report" &&
            body["val"].value("address", "") == address) {
          thing = body["val"];
          return true;
        }
      }
      return false;
    }));
    const json& services = thing["services"];
    // This has to be an ASSERT: the lines below index into the array, and reading past its end of
    // a const json is undefined.
    ASSERT_EQ(services.size(), light.components.is_null() ? 2u : 3u);
    EXPECT_EQ(services[0]["name"], light.switchService);
    EXPECT_EQ(services[1]["props"]["sup_scenes"], light.scenes);
    if (!light.components.is_null()) {
      EXPECT_EQ(services[2]["props"]["sup_components"], light.components);
    }
  }
}

// Sends temperatures and colours to a bulb that takes only ct, and checks three things for each:
// what the hub is told, that the bridge refused nothing, and where the bulb ended up.
TEST_F(ServiceControlsTest, AmbianceBulbTakesTemperaturesAndColoursAsCt) {
  StartService();
  struct Case {
    json colour;
    int ct;
    json reported;
  };
  // ct is a million divided by the temperature: 2700 gives 370.4, so 370, and is reported as
  // asked. 1000 would need ct 1000, beyond the bulb's 454, so the report gives what 454 stands
  // for, 1000000 / 454 = 2203. White lands halfway between 153 and 454, at 303.5 rounded up to
  // 304, which reads back as 3289.
  const Case cases[] = {
      {{{"temp", 2700}}, 370, {{"temp", 2700}}},
      {{{"temp", 1000}}, 454, {{"temp", 2203}}},  // the bulb's warmest
      // The bridge would refuse xy: the colour's temperature goes instead.
      {{{"red", 255}, {"green", 255}, {"blue", 255}}, 304, {{"temp", 3289}}},  // the middle
      {{{"red", 0}, {"green", 0}, {"blue", 255}}, 153, {{"temp", 6536}}},      // the cool end
      {{{"red", 255}, {"green", 0}, {"blue", 0}}, 454, {{"temp", 2203}}},      // the warm end
      {{{"red", 255}, {"green", 165}, {"blue", 0}}, 454, {{"temp", 2203}}},    // orange
      {{{"hue", 0}, {"sat", 255}}, 454, {{"temp", 2203}}},                     // red again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour.dump());
    ASSERT_TRUE(sim->ClearRequests());
    // The hub's record is not cleared between cases, so a new uid keeps an earlier case's report
    // from answering for this one.
    const std::string uid = NewUid("ct");
    Publish("color_ctrl", "l2_0", "cmd.color.set", "int_map", c.colour, uid);
    const json report = ReportFor(evtTopic("color_ctrl", "l2_0"), uid);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["val"], c.reported);
    // The final state alone would not show a refused xy that was followed by a second try with ct;
    // looking through the requests does.
    for (const auto& r : sim->Requests()) {
      if (isLightChange(r, 2)) {
        EXPECT_FALSE(r.refused()) << r.body;
      }
    }
    EXPECT_EQ(sim->Light(2)["state"]["ct"], c.ct);
  }
}

// Asks each kind of service for its present value. The requests carry a null value and differ in
// service, address and type, and the answer is found by its uid.
TEST_F(ServiceControlsTest, EveryGetReportIsAnswered) {
  StartService();
  struct Case {
    const char* service;
    const char* address;
    const char* type;
    // Null marks the colour case, which is checked by its temperature and its number of members
    // instead of as a whole.
    json val;
  };
  const Case cases[] = {
      {"color_ctrl", "l2_0", "cmd.color.get_report", nullptr},  // temp 2732 and its colour
      {"scene_ctrl", "l1_0", "cmd.scene.get_report", "none"},
      {"scene_ctrl", "s2_0", "cmd.scene.get_report", "1002"},
      {"battery", "s3_0", "cmd.lvl.get_report", 100},
      {"sensor_presence", "s3_0", "cmd.presence.get_report", false},
      {"sensor_lumin", "s4_0", "cmd.sensor.get_report", 0},
      {"sensor_temp", "s5_0", "cmd.sensor.get_report", 19.42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.address);
    const std::string uid = NewUid("ask");
    Publish(c.service, c.address, c.type, "null", nullptr, uid);
    const json answer = ReportFor(evtTopic(c.service, c.address), uid);
    ASSERT_TRUE(answer.is_object());
    if (c.val.is_null()) {
      EXPECT_EQ(answer["val"]["temp"], 2732);
      // The temperature and three colour components.
      EXPECT_EQ(answer["val"].size(), 4u);
    } else {
      // json compares numbers by value, so the expected 0 and 100 also match 0.0 and 100.0.
      EXPECT_EQ(answer["val"], c.val);
    }
  }
}

// A light switched at the wall while the service was stopped is told at the next start.
TEST_F(ServiceControlsTest, ALightChangedWhileTheServiceWasStoppedIsReportedAtTheStart) {
  // Set before the start, so that the service's first read finds the light on.
  ASSERT_TRUE(sim->SetLightState(3, {{"on", true}, {"bri", 200}}));
  StartService();
  const std::string topic = evtTopic("out_lvl_switch", "l3_0");
  // Counts the on/off reports nobody asked for. The default "x" keeps a message without any corid
  // from passing as one with an empty corid.
  auto onOffReports = [&](bool on) {
    size_t n = 0;
    for (const json& body : bodiesOn(hub.Received(), topic)) {
      if (body.value("type", "") == "evt.binary.report" && body["val"] == on &&
          body.value("corid", "x").empty()) {
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return onOffReports(true) == 1; })) << "its first read";
  // The order matters: the service must be gone before the light changes, or a poll could report
  // the change while it still runs. The hub's record is cleared last, so the "on" of the first run
  // doesn't count in the second.
  service.Kill();
  ASSERT_TRUE(sim->SetLightState(3, {{"on", false}, {"bri", 10}}));
  hub.Clear();
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return onOffReports(false) == 1; }));
  json level;
  // Keeps the last level report found, and ends as soon as there is one.
  ASSERT_TRUE(hub.WaitFor([&](const auto& got) {
    for (const json& body : bodiesOn(got, topic)) {
      if (body.value("type", "") == "evt.lvl.report") level = body;
    }
    return level.is_object();
  }));
  // 10 * 0.392 is 3.92, and the fraction is dropped.
  EXPECT_EQ(level["val"], 3) << "brightness 10 on the 100 scale";
  EXPECT_EQ(level["corid"], "");
  // The second start must tell the new state alone, not first the "on" it knew before.
  EXPECT_EQ(onOffReports(true), 0u);
}

// Level 0 switches the light off and is reported as the level 0; no read after it says "on".
TEST_F(ServiceControlsTest, LevelZeroSwitchesTheLightOff) {
  StartService();
  ASSERT_TRUE(sim->SetLightState(3, {{"on", true}, {"bri", 200}}));
  // The service has to know the light as on at 200 before the command; 200 * 0.392 is 78.4,
  // reported as 78. Otherwise that first read could arrive after the command and look like a wrong
  // report.
  ASSERT_TRUE(hub.WaitFor([](const auto& got) {
    for (const json& body : bodiesOn(got, evtTopic("out_lvl_switch", "l3_0"))) {
      if (body.value("val", json()) == 78) return true;  // 200 on the 100 scale: polled
    }
    return false;
  }));
  ASSERT_TRUE(sim->ClearRequests());
  Publish("out_lvl_switch", "l3_0", "cmd.lvl.set", "int", 0, "zero");
  const json report = ReportFor(evtTopic("out_lvl_switch", "l3_0"), "zero");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["type"], "evt.lvl.report");
  EXPECT_EQ(report["val"], 0);
  EXPECT_EQ(sim->Light(3)["state"]["on"], false);
  // The simulated light keeps its brightness when it is switched off, so a value other than 200
  // would mean that "bri" was sent along.
  EXPECT_EQ(sim->Light(3)["state"]["bri"], 200) << "no brightness sent";
  // Two light reads later the hub has still heard nothing else of the light.
  ASSERT_TRUE(WaitUntil([&] {
    // Kept in a variable so that begin() and end() belong to the same list.
    const auto requests = sim->Requests();
    return std::count_if(requests.begin(), requests.end(), isLightList) >= 2;
  }));
  const auto bodies = bodiesOn(hub.Received(), evtTopic("out_lvl_switch", "l3_0"));
  // Reports before the answer to "zero", such as the 78 awaited above, are expected; the search
  // finds where the silence has to begin.
  const auto zero = std::find_if(bodies.begin(), bodies.end(),
                                 [](const json& b) { return b.value("corid", "") == "zero"; });
  ASSERT_NE(zero, bodies.end());
  for (auto after = std::next(zero); after != bodies.end(); ++after) {
    EXPECT_NE(after->value("type", ""), "evt.binary.report") << after->dump();
    EXPECT_NE(after->value("type", ""), "evt.lvl.report") << after->dump();
  }
}

// Sends six commands whose val_t and value disagree, then a valid one. The bridge must see the
// valid one alone, and the log must name the reason for those refused.
TEST_F(ServiceControlsTest, ValuesOfTheWrongTypeReachNoBridge) {
  StartService();
  ASSERT_TRUE(sim->ClearRequests());
  const std::string topic = cmdTopic("out_lvl_switch", "l1_0");
  ASSERT_TRUE(hub.Publish(topic, R"({"type":"cmd.binary.set","serv":"out_lvl_switch",)"
                                 R"("val_t":"bool","val":"yes","uid":"yes"})"));
  ASSERT_TRUE(hub.Publish(topic, R"({"type":"cmd.lvl.set","serv":"out_lvl_switch",)"
                                 R"("val_t":"int","val":"abc","uid":"abc"})"));
  const std::string colour = cmdTopic("color_ctrl", "l1_0");
  // The component at fault varies: a string or a bool as the temperature, a string among the three
  // colours, and a string as the hue beside a valid "sat".
  for (const char* val : {R"({"temp":"warm"})", R"({"temp":true})",
                          R"({"red":"255","green":0,"blue":0})", R"({"hue":"x","sat":10})"}) {
    ASSERT_TRUE(hub.Publish(colour, std::string(R"({"type":"cmd.color.set","serv":"color_ctrl",)") +
                                        R"("val_t":"int_map","uid":"c","val":)" + val + "}"));
  }
  // A good command after them: once it is reported, they were handled.
  Publish("out_lvl_switch", "l1_0", "cmd.lvl.set", "int", 30, "good");
  ASSERT_TRUE(ReportFor(evtTopic("out_lvl_switch", "l1_0"), "good").is_object());
  std::vector<std::string> bodies;
  for (const auto& r : sim->Requests()) {
    if (isLightChange(r, 1)) bodies.push_back(r.body);
  }
  // Level 30 is 30 * 2.55 = 76.5, cut to 76. The bodies are compared as text, so the order of the
  // members counts too, and a single element means that no refused command got through.
  EXPECT_EQ(bodies, std::vector<std::string>{R"({"on":true,"bri":76})"});
  // Besides the light's first reports at the start (no corid), only the good command's.
  size_t answered = 0;
  for (const json& body : bodiesOn(hub.Received(), evtTopic("out_lvl_switch", "l1_0"))) {
    if (!body.value("corid", "").empty()) ++answered;
  }
  EXPECT_EQ(answered, 1u);
  EXPECT_TRUE(service.WaitForStderr("Ignored cmd.binary.set on " + topic +
                                    ": a value of type string is not a bool"));
  EXPECT_TRUE(service.WaitForStderr("Ignored cmd.lvl.set on " + topic +
                                    ": a value of type string is not a number"));
  EXPECT_TRUE(service.WaitForStderr("Ignored cmd.color.set on " + colour +
                                    ": component \"temp\" of type bool is not a number"));
  EXPECT_TRUE(service.WaitForStderr("Ignored cmd.color.set on " + colour +
                                    ": component \"hue\" of type string is not a number"));
  // The colour never changed and no colour command was accepted, so not even an unprompted report
  // may appear.
  EXPECT_TRUE(bodiesOn(hub.Received(), evtTopic("color_ctrl", "l1_0")).empty());
}

// With the bridge's event stream open the colour change comes from the stream; the polls
// after it report nothing more.
class ServiceControlsStreamTest : public ServiceFixture {
 protected:
  // Static because it is called to make an argument for the base constructor, before this object's
  // own members exist.
  static SimBridgeOptions httpsAnnounced() {
    SimBridgeOptions options;
    options.announceHttps = true;
    return options;
  }
  ServiceControlsStreamTest() : ServiceFixture("tarvel-controls-stream", httpsAnnounced()) {}
};

TEST_F(ServiceControlsStreamTest, ColourChangedAtTheBridgeIsReportedOnce) {
  auto env = kQuickPolls;
  env["TARVEL_HUE_DISCOVERY_URL"] = sim.discoveryUrl();
  env["TARVEL_STREAM_LAG_MS"] = "500";
  StartServiceWith(env);
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  // The stream has to be open before the light changes, or the change could reach the service by a
  // poll alone.
  ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));
  // Two reads of the list, so the lights are known before the change, as WaitForALightPoll does in
  // the other fixture.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sim.ClearRequests());
    ASSERT_TRUE(sim.WaitForRequest(isLightList, 10s));
  }
  hub->Clear();
  ASSERT_TRUE(sim.WallChange(2, {{"ct", 400}}));
  const std::string colourTopic = evtTopic("color_ctrl", "l2_0");
  ASSERT_TRUE(hub->WaitForCount(colourTopic, 1));
  // Two more reads see the ct that the first report already told; a second report would come from
  // here.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sim.ClearRequests());
    ASSERT_TRUE(sim.WaitForRequest(isLightList, 10s));
  }
  ASSERT_TRUE(WaitForStateReport(*hub).is_object());
  const auto reports = bodiesOn(hub->Received(), colourTopic);
  ASSERT_EQ(reports.size(), 1u);
  // 1000000 / 400.
  EXPECT_EQ(reports[0]["val"]["temp"], 2500);
}

}  // namespace
}  // namespace tarvel::testing
