// The built service against the simulated bridge's v2-only devices, over HTTPS with the event
// stream: the contact sensor as a thing (described at sync, its door reported from the
// stream, its requests answered, its address kept), a light's effects offered and set, a
// room's smart scene offered and recalled.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// `kind` is "cmd" for what the hub sends and "evt" for what the service reports. `address` is the
// service's own, with its "_0" ending: DeviceTopic("evt", "battery", "c1_0") ends in
// "/sv:battery/ad:c1_0". ThingReports and SupScenes take the thing's address instead, "c1".
std::string DeviceTopic(const char* kind, const char* service, const std::string& address) {
  return std::string("pt:j1/mt:") + kind + "/rt:dev/rn:hue/ad:1/sv:" + service + "/ad:" + address;
}

// A function, because the options must be complete when the base class is constructed. No TLS key
// file is set: these tests stop and start the service, but not the simulator, so its key need not
// outlast a restart.
SimBridgeOptions HttpsBridge() {
  SimBridgeOptions options;
  options.announceHttps = true;
  return options;
}

// The simulator, the hub client, the service and its `config` come from ServiceFixture. A test
// that needs another configuration changes `config` before it starts the service, as the pairing
// test does with the token.
class ServiceV2DevicesTest : public ServiceFixture {
 protected:
  ServiceV2DevicesTest() : ServiceFixture("tarvel-v2", HttpsBridge()) {}

  // For a service that is already paired: it waits for a bridge connection, which an unpaired one
  // does not reach by itself. A failed ASSERT in here ends only this helper; the test is marked
  // failed but its body goes on.
  void StartService() {
    StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                      {"TARVEL_BRIDGE_RETRY_MS", "200"},
                      {"TARVEL_DISCOVERY_PAUSE_MS", "50"},
                      {"TARVEL_STREAM_REOPEN_MS", "100"}});
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
    ASSERT_TRUE(sim.WaitForEventStreams(1, 20s));
    // The v2 resources are read as the stream opens: the contact sensor is known then.
    ASSERT_TRUE(WaitForV2Read());
  }

  // The service read the contact sensors since the last ClearRequests (or ever).
  bool WaitForV2Read() {
    // The request for the smart scenes is taken as the sign of the read. It is looked for in the
    // simulator's log, so a request left from an earlier run of the service would end the wait at
    // once; clear the log before a restart.
    return sim.WaitForRequest(
        [](const SimRequest& r) { return r.path == "/clip/v2/resource/smart_scene"; }, 20s);
  }

  // Sends "cmd.system.sync" and waits until room g3, the last thing described, is.
  std::vector<ReceivedPublication> Sync() {
    // Without this, the g3 report of an earlier sync would end the wait below at once, and older
    // descriptions would mix with the new ones in the result.
    hub->Clear();
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a timeout the caller still gets what did arrive, and its own comparison shows what is
    // lacking.
    EXPECT_TRUE(hub->Publish(
        kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr, NewUid("sync")).dump()));
    EXPECT_TRUE(hub->WaitFor(
        [](const auto& got) {
          return !ThingReports(got, "evt.thing.inclusion_report", "g3").empty();
        },
        15s));
    return hub->Received();
  }

  // `uid` comes back as the `corid` of the answer, which is how Answer finds it. Nothing is
  // cleared here, so each request in a test needs a uid of its own, or an older answer could be
  // taken for the new one.
  void Send(const char* service, const std::string& address, const char* type, const char* valType,
            json val, const std::string& uid) {
    ASSERT_TRUE(hub->Publish(DeviceTopic("cmd", service, address),
                             Command(type, service, valType, std::move(val), uid).dump()));
  }

  // The report with `corid` on the service's event topic; null when none came in time.
  json Answer(const char* service, const std::string& address, const std::string& corid) {
    const std::string topic = DeviceTopic("evt", service, address);
    // Stays null unless the predicate finds a match, so after a timeout the callers' is_object()
    // check fails before they index into the result.
    json found;
    hub->WaitFor(
        [&](const auto& got) {
          for (const auto& p : got) {
            if (p.topic != topic) continue;
            json body = json::parse(p.payload, nullptr, false);
            if (body.value("corid", "") == corid) {
              found = std::move(body);
              return true;
            }
          }
          return false;
        },
        10s);
    return found;
  }

  // The scene names offered by the thing at `address`, from the last of its reports in `got`. The
  // result is empty both when the thing was not described and when it has no scene_ctrl service.
  std::vector<std::string> SupScenes(const std::vector<ReceivedPublication>& got,
                                     const std::string& address) {
    const auto reports = ThingReports(got, "evt.thing.inclusion_report", address);
    if (reports.empty()) return {};
    for (const json& service : reports.back()["val"]["services"]) {
      if (service["name"] == "scene_ctrl") return service["props"]["sup_scenes"];
    }
    return {};
  }
};

TEST_F(ServiceV2DevicesTest, ContactSensorIsDescribedReportedFromTheStreamAndAnswers) {
  StartService();
  const auto got = Sync();
  // Addresses in order of arrival, duplicates included: the comparison below fails on a wrong
  // order or a thing described twice, as well as on a missing one.
  std::vector<std::string> order;
  for (const auto& p : got) {
    const json body = json::parse(p.payload, nullptr, false);
    if (p.topic == kAdapterEvt && body.value("type", "") == "evt.thing.inclusion_report") {
      order.push_back(body["val"]["address"]);
    }
  }
  // s1 and s6 are the bridge's own helper sensors, which are no devices.
  EXPECT_EQ(order, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s2", "s3", "s4", "s5",
                                             "c1", "g1", "g2", "g3"}));
  const auto contact = ThingReports(got, "evt.thing.inclusion_report", "c1");
  // Exactly one description per sync; this also guards the index on the next line.
  ASSERT_EQ(contact.size(), 1u);
  const json& thing = contact[0]["val"];
  EXPECT_EQ(thing["product_name"], "Front door");
  EXPECT_EQ(thing["product_id"], "SOC001");
  EXPECT_EQ(thing["alias"], "SOC001");
  EXPECT_EQ(thing["manufacturer_id"], "Signify Netherlands B.V.");
  EXPECT_EQ(thing["sw_ver"], "2.67.9");
  EXPECT_EQ(thing["power_source"], "battery");
  EXPECT_FALSE(thing.value("device_id", "").empty());
  ASSERT_EQ(thing["services"].size(), 2u);
  EXPECT_EQ(thing["services"][0]["name"], "battery");
  EXPECT_EQ(thing["services"][0]["address"], "/rt:dev/rn:hue/ad:1/sv:battery/ad:c1_0");
  const json& sensor = thing["services"][1];
  EXPECT_EQ(sensor["name"], "sensor_contact");
  EXPECT_EQ(sensor["alias"], "Contact sensor");
  // The address in a description is the topic without its "pt:j1/mt:evt" start, so it serves for
  // commands and events alike.
  EXPECT_EQ(sensor["address"], "/rt:dev/rn:hue/ad:1/sv:sensor_contact/ad:c1_0");
  // Compared as a whole: the order of the two interfaces counts, the order of the keys within each
  // does not.
  EXPECT_EQ(sensor["interfaces"],
            json::parse(R"([{"intf_t":"in","msg_t":"cmd.open.get_report","val_t":"null","ver":"1"},
                            {"intf_t":"out","msg_t":"evt.open.report","val_t":"bool","ver":"1"}])"));

  // The door opens: the stream's event is the report.
  const std::string openTopic = DeviceTopic("evt", "sensor_contact", "c1_0");
  // The counts from here on are cumulative: the opening is report 1 (index 0) and the closing
  // report 2 (index 1), with no clearing in between.
  hub->Clear();
  ASSERT_TRUE(sim.ChangeContact("1", {{"open", true}}));
  ASSERT_TRUE(hub->WaitForCount(openTopic, 1, 5s));
  EXPECT_EQ(json::parse(hub->ReceivedOn(openTopic)[0].payload)["val"], true);
  // One change at the bridge carries two values, and each must come out on its own service's
  // topic. The battery report must be the first since the clearing, so an earlier one with another
  // level would fail the check on 55.
  ASSERT_TRUE(sim.ChangeContact("1", {{"open", false}, {"battery", 55}}));
  ASSERT_TRUE(hub->WaitForCount(openTopic, 2, 5s));
  EXPECT_EQ(json::parse(hub->ReceivedOn(openTopic)[1].payload)["val"], false);
  const std::string batteryTopic = DeviceTopic("evt", "battery", "c1_0");
  ASSERT_TRUE(hub->WaitForCount(batteryTopic, 1, 5s));
  EXPECT_EQ(json::parse(hub->ReceivedOn(batteryTopic)[0].payload)["val"], 55);

  // The requests must be answered with what the stream brought last, door closed and battery at
  // 55, not with the values read at the start.
  Send("sensor_contact", "c1_0", "cmd.open.get_report", "null", nullptr, "open-1");
  const json open = Answer("sensor_contact", "c1_0", "open-1");
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(open["type"], "evt.open.report");
  EXPECT_EQ(open["val"], false);
  Send("battery", "c1_0", "cmd.lvl.get_report", "null", nullptr, "battery-1");
  const json battery = Answer("battery", "c1_0", "battery-1");
  ASSERT_TRUE(battery.is_object());
  EXPECT_EQ(battery["val"], 55);

  ASSERT_TRUE(sim.ChangeContact("1", {{"tampered", true}}));
  EXPECT_TRUE(service.WaitForStderr("Contact sensor c1 (Front door) reports tampering"));

  // The device list has it after the sensors.
  hub->Clear();
  ASSERT_TRUE(hub->Publish(
      kAdapterCmd, Command("cmd.network.get_all_nodes", "hue", "null", nullptr, "nodes").dump()));
  // Recognised by its type alone, which is enough because the hub's messages were cleared just
  // before the request.
  ASSERT_TRUE(hub->WaitFor([](const auto& got) {
    for (const auto& p : got) {
      if (json::parse(p.payload, nullptr, false).value("type", "") ==
          "evt.network.all_nodes_report") {
        return true;
      }
    }
    return false;
  }));
  json nodes;
  for (const auto& p : hub->Received()) {
    const json body = json::parse(p.payload, nullptr, false);
    if (body.value("type", "") == "evt.network.all_nodes_report") nodes = body["val"];
  }
  std::vector<std::string> addresses;
  for (const json& node : nodes) addresses.push_back(node["address"]);
  // The same order as the descriptions at sync, with c1 between the last sensor and the first
  // room.
  EXPECT_EQ(addresses, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s2", "s3", "s4",
                                                 "s5", "c1", "g1", "g2", "g3"}));
}

TEST_F(ServiceV2DevicesTest, ContactSensorsKeepTheirAddressesAndAreWithdrawnWhenRemoved) {
  StartService();
  // A second sensor paired at the bridge: described as c2 from the stream's "add".
  hub->Clear();
  // The simulator's id and the service's number are separate: here "2" happens to become c2, while
  // further down "4" becomes c3.
  ASSERT_TRUE(sim.PutContact("2", {{"name", "Back door"}, {"open", true}}));
  ASSERT_TRUE(hub->WaitFor([](const auto& got) {
    return !ThingReports(got, "evt.thing.inclusion_report", "c2").empty();
  }));
  EXPECT_EQ(
      ThingReports(hub->Received(), "evt.thing.inclusion_report", "c2")[0]["val"]["product_name"],
      "Back door");
  // The numbering is kept on disk so that it outlasts a restart. `next` is the number for the next
  // unknown sensor: with c1 and c2 given it is 3, and the garage sensor gets it at the end of this
  // test.
  const json numbers = json::parse(service.ReadFile("data/contact_sensors.json"), nullptr, false);
  ASSERT_TRUE(numbers.is_object());
  EXPECT_EQ(numbers["next"], 3);
  EXPECT_EQ(numbers["devices"].size(), 2u);

  // Restarted after the first was removed at the bridge, the service gives the second the
  // number it had, and reports its state once.
  service.Kill();
  // The simulator may still count the killed service's stream as open, and StartService would then
  // take it for the new one.
  ASSERT_TRUE(sim.DropEventStream());
  // Removed while no service is running, so no stream event tells of it; the restarted service has
  // to find out from what it reads at the bridge.
  ASSERT_TRUE(sim.RemoveContact("1"));
  hub->Clear();
  // StartService waits for a v2 read in this log; the first run's request must not count for the
  // second.
  ASSERT_TRUE(sim.ClearRequests());
  StartService();
  const std::string backDoor = DeviceTopic("evt", "sensor_contact", "c2_0");
  ASSERT_TRUE(hub->WaitForCount(backDoor, 1, 10s));
  // The sensor was put with its door open, so the first report after the restart says true.
  EXPECT_EQ(json::parse(hub->ReceivedOn(backDoor)[0].payload)["val"], true);
  const auto got = Sync();
  EXPECT_TRUE(ThingReports(got, "evt.thing.inclusion_report", "c1").empty());
  ASSERT_EQ(ThingReports(got, "evt.thing.inclusion_report", "c2").size(), 1u);
  EXPECT_EQ(ThingReports(got, "evt.thing.inclusion_report", "c2")[0]["val"]["product_name"],
            "Back door");

  // Removed at the bridge: withdrawn from the hub. The next sensor gets a number never given.
  hub->Clear();
  ASSERT_TRUE(sim.RemoveContact("2"));
  ASSERT_TRUE(hub->WaitFor([](const auto& got) {
    return !ThingReports(got, "evt.thing.exclusion_report", "c2").empty();
  }));
  // Both c1 and c2 are free by now, yet the new sensor must become c3: a reused number would give
  // it the identity of a removed one at the hub.
  ASSERT_TRUE(sim.PutContact("4", {{"name", "Garage"}}));
  ASSERT_TRUE(hub->WaitFor([](const auto& got) {
    return !ThingReports(got, "evt.thing.inclusion_report", "c3").empty();
  }));
  EXPECT_EQ(
      ThingReports(hub->Received(), "evt.thing.inclusion_report", "c3")[0]["val"]["product_name"],
      "Garage");
}

TEST_F(ServiceV2DevicesTest, PairingDescribesTheContactSensorAfterTheSensors) {
  // An empty token makes the service start unpaired. StartService is not used, as its wait for a
  // connection could not end before the pairing.
  config["token"] = "";
  StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                    {"TARVEL_DISCOVERY_PAUSE_MS", "50"},
                    {"TARVEL_STREAM_REOPEN_MS", "100"}});
  ASSERT_TRUE(WaitForStateReport(*hub).is_object());
  // A Hue bridge grants a new user only for a short time after its button is pressed, so this
  // comes before the connect command.
  ASSERT_TRUE(sim.PressLinkButton());
  hub->Clear();
  const json reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"].value("op_status", ""), "ok") << reply.dump();
  std::vector<std::string> order;
  // There is no further wait after the reply, so the test also requires that every description is
  // published before the pairing is answered.
  for (const auto& p : hub->Received()) {
    const json body = json::parse(p.payload, nullptr, false);
    if (p.topic == kAdapterEvt && body.value("type", "") == "evt.thing.inclusion_report") {
      order.push_back(body["val"]["address"]);
    }
  }
  // s1 and s6 are the bridge's own helper sensors, which are no devices.
  EXPECT_EQ(order, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s2", "s3", "s4", "s5",
                                             "c1", "g1", "g2", "g3"}));
  // Only the last name is checked: a light's effects and a room's smart scene come after the other
  // scenes, so their presence shows that the v2 resources were read during the pairing.
  EXPECT_EQ(SupScenes(hub->Received(), "l1").back(), "glisten");
  EXPECT_EQ(SupScenes(hub->Received(), "g1").back(), "Natural light");
}

TEST_F(ServiceV2DevicesTest, ALightsEffectsAreOfferedAndOneIsSet) {
  StartService();
  const auto got = Sync();
  EXPECT_EQ(SupScenes(got, "l1"),
            (std::vector<std::string>{"none", "select", "lselect", "colorloop", "candle", "fire",
                                      "prism", "sparkle", "opal", "glisten"}));
  // Each light offers its own effects after the common names: this one has two, l1 has six.
  EXPECT_EQ(SupScenes(got, "l5"),
            (std::vector<std::string>{"none", "select", "lselect", "colorloop", "candle", "fire"}));
  // The white-ambiance bulb has no colour to loop through and no effects.
  EXPECT_EQ(SupScenes(got, "l2"), (std::vector<std::string>{"none", "select", "lselect"}));

  // From here the log holds only what the scene commands cause, which the exact list of PUTs below
  // depends on.
  ASSERT_TRUE(sim.ClearRequests());
  Send("scene_ctrl", "l1_0", "cmd.scene.set", "string", "candle", "candle-1");
  const json report = Answer("scene_ctrl", "l1_0", "candle-1");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["type"], "evt.scene.report");
  EXPECT_EQ(report["val"], "candle");
  // The simulator's own state, so the effect has reached the bridge and was not merely echoed to
  // the hub.
  EXPECT_EQ(sim.V2State()["light_effects"]["1"]["running"], "candle");
  std::vector<std::string> puts;
  for (const auto& r : sim.Requests()) {
    if (r.method == "PUT") puts.push_back(r.body);
  }
  // The whole list is compared: setting an effect is a single PUT, with no separate write of the
  // light's state beside it.
  EXPECT_EQ(puts, (std::vector<std::string>{R"({"effects_v2":{"action":{"effect":"candle"}}})"}));

  Send("scene_ctrl", "l1_0", "cmd.scene.get_report", "null", nullptr, "scene-get");
  const json running = Answer("scene_ctrl", "l1_0", "scene-get");
  ASSERT_TRUE(running.is_object());
  EXPECT_EQ(running["val"], "candle");

  // An older light takes its effect in the older form; "none" ends a running effect.
  Send("scene_ctrl", "l5_0", "cmd.scene.set", "string", "fire", "fire-5");
  ASSERT_TRUE(Answer("scene_ctrl", "l5_0", "fire-5").is_object());
  EXPECT_EQ(sim.V2State()["light_effects"]["5"]["running"], "fire");
  Send("scene_ctrl", "l1_0", "cmd.scene.set", "string", "none", "none-1");
  // "none" must cause two writes: this one ends the effect, and the next goes to the light's v1
  // state. Both are looked for in the log, so their order is not checked. The exact list above
  // shows that "candle" caused neither.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return r.method == "PUT" && r.body == R"({"effects_v2":{"action":{"effect":"no_effect"}}})";
  }));
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return r.method == "PUT" && r.path.ends_with("/lights/1/state");
  }));
}

TEST_F(ServiceV2DevicesTest, ARoomsSmartSceneIsOfferedAndRecalled) {
  StartService();
  const auto got = Sync();
  EXPECT_EQ(SupScenes(got, "g1"), (std::vector<std::string>{"none", "colorloop", "Bright", "Relax",
                                                            "Relax (2)", "Natural light"}));
  EXPECT_EQ(SupScenes(got, "g2"), (std::vector<std::string>{"none", "colorloop", "Nightlight"}));

  ASSERT_TRUE(sim.ClearRequests());
  Send("scene_ctrl", "g1_0", "cmd.scene.set", "string", "Natural light", "natural-1");
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return r.method == "PUT" && r.path.starts_with("/clip/v2/resource/smart_scene/");
  }));
  // The request is logged apart from its effect, so the simulator's state is polled until the
  // scene is active.
  ASSERT_TRUE(WaitUntil([&] { return sim.V2State()["smart_scenes"]["1"]["state"] == "active"; }));
  // Every PUT logged so far must be the recall; a group action sent along with it would fail both
  // checks.
  for (const auto& r : sim.Requests()) {
    if (r.method != "PUT") continue;
    EXPECT_EQ(r.body, R"({"recall":{"action":"activate"}})");
    EXPECT_FALSE(r.path.ends_with("/groups/1/action")) << "the recall alone";
  }
  // One command gives one recall; a repeated request would raise this count.
  EXPECT_EQ(sim.V2State()["smart_scenes"]["1"]["recalls"], 1);
}

}  // namespace
}  // namespace tarvel::testing
