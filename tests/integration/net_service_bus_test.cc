// Inclusion reports and the device list read from the simulated bridge over real HTTP and
// published through a real transport to a private mosquitto.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/things/net_service.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/bus_flush.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tarvel::model::NetworkService;

// Tests what a NetworkService publishes on the adapter event topic, comparing the JSON bodies with
// what the simulated bridge's lights, sensors and groups should yield. Each test builds its own
// service on the fixture's transport, slot and client, asks for a report and picks the answer from
// the hub's recording by position. Where nothing may be published, a marker sent through the same
// transport shows that the silence is real and not just a delay. Some tests change the simulator
// before asking, to reach an empty or failing bridge.
constexpr const char* kAdapterEvents = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1";
// Matches the fixture's pt:j1/mt:evt/# filter, so the hub receives the marker, but differs from
// kAdapterEvents, so a flush never changes the event counts the tests compare.
constexpr const char* kFlushTopic = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1/sv:flush/ad:test";

class NetServiceBusTest : public tarvel::testing::BusFixture {
 protected:
  NetServiceBusTest() : BusFixture("pt:j1/mt:evt/#", "tarvel-netservice-test") {}

  // Waits for one more publication on the adapter event topic and returns its body.
  json nextAdapterEvent(size_t seenBefore) {
    // seenBefore is both a count and the index of the awaited message: with 3 seen, this waits for
    // a fourth and reads at(3). A timeout returns a null json, so callers assert is_object()
    // before they index the result.
    if (!hub.WaitForCount(kAdapterEvents, seenBefore + 1)) return nullptr;
    return json::parse(hub.ReceivedOn(kAdapterEvents).at(seenBefore).payload);
  }

  // Everything published before this call has reached the hub afterwards.
  ::testing::AssertionResult flush() {
    // The marker has to use the transport the service publishes on. Sent over another connection,
    // it could overtake a report still on its way.
    return tarvel::testing::FlushThrough(*transport, hub, kFlushTopic);
  }
};

// One row of the table: the address asked for and what must come back. The services are compared
// as one string, so their order counts too.
struct InclusionCase {
  const char* address;
  const char* thing;     // the reported thing address; empty: an error and nothing sent
  const char* services;  // names, blank separated
};

TEST_F(NetServiceBusTest, InclusionReportReadsTheThingAndGoesToTheAdapterTopic) {
  NetworkService net(transport, slot, client);
  const InclusionCase cases[] = {
      {"l1", "l1", "out_lvl_switch scene_ctrl color_ctrl"},
      {"l2", "l2", "out_lvl_switch scene_ctrl color_ctrl"},  // white ambiance
      {"l3", "l3", "out_lvl_switch scene_ctrl"},             // dimmable: no colour
      {"l4", "l4", "out_bin_switch scene_ctrl"},             // a plug only switches
      {"s2", "s2", "battery scene_ctrl"},
      {"3", "s3", "battery sensor_presence"},
      {"s4", "s4", "battery sensor_lumin"},
      {"s5", "s5", "battery sensor_temp"},
      {"s1", "", ""},           // Daylight: one of the bridge's helpers
      {"s6", "", ""},           // a CLIP sensor an app made
      {"l12_0", "", ""},        // no parse
      {"x5", "", ""},
      {"l99", "", ""},  // no such light
      {"s99", "", ""},
      {"g1", "g1", "out_lvl_switch color_ctrl scene_ctrl"},  // a room
      {"g3", "g3", "out_lvl_switch color_ctrl scene_ctrl"},  // a zone
      {"g4", "", ""},                                        // an app's light group
      {"g5", "", ""},                                        // an entertainment area
      {"g9", "", ""},                                        // no such group
      {"gx", "", ""},
  };
  for (const InclusionCase& c : cases) {
    SCOPED_TRACE(c.address);
    // Counted afresh for each row, because the reports of earlier rows stay in the recording. An
    // error row adds nothing, so the row after it starts from the same count.
    const size_t before = hub.ReceivedOn(kAdapterEvents).size();
    const auto sent = net.SendInclusionReport(c.address);
    if (*c.thing == '\0') {
      EXPECT_FALSE(sent);
      // Without the flush, the count could be read before a wrongly sent report arrives, and the
      // check would pass too early.
      ASSERT_TRUE(flush());
      EXPECT_EQ(hub.ReceivedOn(kAdapterEvents).size(), before) << "published on error";
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().text;
    const json msg = nextAdapterEvent(before);
    ASSERT_TRUE(msg.is_object());
    EXPECT_EQ(msg["type"], "evt.thing.inclusion_report");
    EXPECT_EQ(msg["serv"], "hue");
    EXPECT_EQ(msg["val_t"], "object");
    EXPECT_TRUE(msg["props"].is_null());
    // Compared with c.thing and not c.address, since the two can differ: a request for the bare
    // "3" is reported as "s3".
    EXPECT_EQ(msg["val"]["address"], c.thing);
    std::string names;
    // Joins the names with single blanks in published order, so l4 must give exactly
    // "out_bin_switch scene_ctrl". A missing, extra or reordered service changes the string.
    for (const json& s : msg["val"]["services"]) {
      names += (names.empty() ? "" : " ") + s["name"].get<std::string>();
      // For l1 the first address must be /rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l1_0. The _0
      // suffix belongs to the service address alone; the thing's own address goes without it.
      EXPECT_EQ(s["address"].get<std::string>(),
                "/rt:dev/rn:hue/ad:1/sv:" + s["name"].get<std::string>() + "/ad:" + c.thing + "_0");
    }
    EXPECT_EQ(names, c.services);
  }
}

TEST_F(NetServiceBusTest, LightReportNamesTheBridgeNameAndTheDimmerMaximum) {
  // The callback supplies the dimmer maximum, and its 100 must come back as max_lvl below.
  NetworkService net(transport, slot, client, [] { return 100; });
  ASSERT_TRUE(net.SendInclusionReport("l1"));
  const json msg = nextAdapterEvent(0);
  ASSERT_TRUE(msg.is_object());
  EXPECT_EQ(msg["val"]["alias"], "Philips-LCA001-4-A19ECLv6");
  EXPECT_EQ(msg["val"]["product_name"], "Living Ceiling");
  EXPECT_EQ(msg["val"]["services"][0]["props"], (json{{"max_lvl", 100}, {"min_lvl", 0}}));
}

TEST_F(NetServiceBusTest, DeviceListHasLightsThenSupportedSensorsThenRoomsAndZones) {
  NetworkService net(transport, slot, client);
  ASSERT_TRUE(net.SendListOfDevices());
  const json msg = nextAdapterEvent(0);
  ASSERT_TRUE(msg.is_object());
  EXPECT_EQ(msg["type"], "evt.network.all_nodes_report");
  EXPECT_EQ(msg["serv"], "hue");
  EXPECT_EQ(msg["val_t"], "object");
  // Objects are compared whole, so power_source and hash must be present and empty, and an
  // additional field in the report would fail the test as well.
  auto record = [](const char* address, const char* alias) {
    return json{{"address", address}, {"alias", alias}, {"power_source", ""}, {"hash", ""}};
  };
  // Array comparison depends on order: lights, sensors, then groups, each by rising id. Sensors s1
  // and s6 and the groups g4 and g5 must be absent. The blank at the start of the sensor aliases
  // is part of the expected text.
  EXPECT_EQ(msg["val"], json::array({
                            record("l1", "Signify Netherlands B.V. LCA001 Living Ceiling"),
                            record("l2", "Philips LTW013 Ensuite Door"),
                            record("l3", "Signify Netherlands B.V. LWA001 Hallway"),
                            record("l4", "Signify Netherlands B.V. LOM001 Hue Smart plug 1"),
                            record("l5", "Philips LST001 Bloom"),
                            record("s2", " Philips RWL021 Hue dimmer switch 1"),
                            record("s3", " Philips SML001 Hall Sensor"),
                            record("s4", " Philips SML001 Hue ambient light sensor 1"),
                            record("s5", " Philips SML001 Hue temperature sensor 1"),
                            record("g1", "Room Living room"),
                            record("g2", "Room Hall"),
                            record("g3", "Zone Downstairs"),
                        }));
  // The list itself doesn't show that sensors were skipped, so the log has to name them.
  EXPECT_TRUE(log.Contains("Unsupported type Daylight , id = 1"));
  EXPECT_TRUE(log.Contains("Unsupported type CLIPGenericStatus , id = 6"));
  EXPECT_TRUE(log.Contains("Dimmer switch 2 on"));  // the rule's name
}

TEST_F(NetServiceBusTest, DeviceListOfABridgeWithNothingSupportedIsEmpty) {
  NetworkService net(transport, slot, client);
  // These loops remove the 5 lights, 4 sensors and 3 groups that make up the 12 entries of the
  // full list. Sensors 1 and 6 stay on the bridge, so the empty result also shows that unsupported
  // ones are left out.
  for (int id = 1; id <= 5; ++id) ASSERT_TRUE(sim.RemoveLight(id));
  for (int id = 2; id <= 5; ++id) ASSERT_TRUE(sim.RemoveSensor(id));
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(sim.RemoveGroup(id));  // the other groups stay
  ASSERT_TRUE(net.SendListOfDevices());
  const json msg = nextAdapterEvent(0);
  ASSERT_TRUE(msg.is_object());
  // Comparing the text tells an empty array from a null value, which would dump as "null".
  EXPECT_EQ(msg["val"].dump(), "[]");
}

TEST_F(NetServiceBusTest, DeviceListOfAnUnreachableBridgeIsEmpty) {
  NetworkService net(transport, slot, client);
  ASSERT_TRUE(sim.SetFailureStatus(503));
  // A failing bridge is not an error to the caller here: the call succeeds and a report with an
  // empty list still goes out.
  ASSERT_TRUE(net.SendListOfDevices());
  const json msg = nextAdapterEvent(0);
  ASSERT_TRUE(msg.is_object());
  EXPECT_EQ(msg["val"].dump(), "[]");
}

TEST_F(NetServiceBusTest, FailedLightListStillSendsTheSensorsAndRooms) {
  NetworkService net(transport, slot, client);
  // Only the lights request is spoiled, by both its status and its unparsable body; the sensor and
  // group requests are answered as usual.
  ASSERT_TRUE(sim.SetCannedAnswer("GET", "/api/" + sim.user() + "/lights", "not json", 500));
  ASSERT_TRUE(net.SendListOfDevices());
  const json msg = nextAdapterEvent(0);
  ASSERT_TRUE(msg.is_object());
  // Four sensors and three groups remain: s2 to s5 at 0 to 3 and g1 to g3 at 4 to 6, so index 4 is
  // the first room. The size is asserted first because the next lines index into the array.
  ASSERT_EQ(msg["val"].size(), 7u);
  EXPECT_EQ(msg["val"][0]["address"], "s2");
  EXPECT_EQ(msg["val"][4]["address"], "g1");
}

TEST_F(NetServiceBusTest, RoomReportOffersItsScenesAndColourTemperature) {
  NetworkService net(transport, slot, client, [] { return 100; });
  ASSERT_TRUE(net.SendInclusionReport("g1"));
  const json msg = nextAdapterEvent(0);
  ASSERT_TRUE(msg.is_object());
  const json& thing = msg["val"];
  EXPECT_EQ(thing["product_name"], "Living room");
  // The inclusion report gives only the group's type as alias, whereas the device list joins type
  // and name to "Room Living room".
  EXPECT_EQ(thing["alias"], "Room");
  EXPECT_EQ(thing["product_id"], "Room");
  EXPECT_EQ(thing["product_hash"], "hue_group");
  EXPECT_EQ(thing["manufacturer_id"], "");
  EXPECT_EQ(thing["device_id"], "");
  EXPECT_EQ(thing["power_source"], "ac");
  // The indexes follow a group's service order: out_lvl_switch, color_ctrl, scene_ctrl. A colour
  // light such as l1 has the last two the other way round.
  EXPECT_EQ(thing["services"][0]["props"]["max_lvl"], 100);
  EXPECT_EQ(thing["services"][1]["props"]["sup_components"],
            json::array({"hue", "sat", "red", "green", "blue", "temp"}));
  // The fixture's two scenes named Relax, in id order; its light scene and the scene of a
  // group that is gone are not the room's.
  EXPECT_EQ(thing["services"][2]["props"]["sup_scenes"],
            json::array({"none", "colorloop", "Bright", "Relax", "Relax (2)"}));
}

}  // namespace
