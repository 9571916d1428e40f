// NetworkService: describes the bridge's lights, sensors, rooms and zones to the hub as things
// (inclusion reports) and sends the device list. Called on the bridge task (the sync, the
// device list, inclusion reports asked for, the light search's finds, a bridge just paired,
// things that appeared or changed); DimmerMaxVal from any task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "common/error.h"
#include "src/things/group_things.h"
#include "src/things/v2_things.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tesk/codec/thing.h"

namespace tarvel::model {

// One entry of the device list.
struct ListReportRecord {
  std::string Address;      // "address": "l3", "s7" or "g1"
  std::string Alias;        // "alias"
  std::string PowerSource;  // "power_source": always empty
  std::string Hash;         // "hash": always empty
};
void to_json(nlohmann::ordered_json& j, const ListReportRecord& record);

// Pure builders, for tests and the benchmark.
// A light's services are what it can do: "out_lvl_switch" when it dims, else
// "out_bin_switch"; "scene_ctrl", with "colorloop" for a light with colour; "color_ctrl" with
// the components it has, when it has colour or a colour temperature.
tesk::tesktype::ThingInclusionReport LightThing(const hue::HueLight& light, int dimmerMaxVal);
// A sensor: "battery" when its config has one, then the service its type has.
tesk::tesktype::ThingInclusionReport SensorThing(const hue::HueSensor& sensor);
// Whether a sensor is a device the hub is told of: its type has a service, or it has a
// battery. The bridge's own helpers (Daylight, CLIP, Geofence) have neither.
bool IsDescribedSensor(const hue::HueSensor& sensor);
// A room or zone: "g" N, its services at "g" N "_0".
tesk::tesktype::ThingInclusionReport GroupThing(const GroupThingInfo& group, int dimmerMaxVal);
// Parses a thing address: "l12" -> light 12; "g3" -> group 3; "s7" and "7" -> sensor 7. Any
// "l" makes it a light: the first "l" is removed and the rest must be a decimal number, so
// "l12_0" and "x5" fail. Otherwise a leading "g" makes it a group, the rest digits only.
// Otherwise the first "s" is removed and the rest must be a decimal number.
struct ThingRef {
  bool isLight = false;
  bool isGroup = false;
  int id = 0;
};
[[nodiscard]] tesk::Result<ThingRef> ParseThingAddress(std::string_view address);

// Where publications go instead of the transport (tests): the topic and the message; an
// error stands for a publication the transport refused.
using PublishFn =
    std::function<tesk::Status(const std::string& topic, const tesk::TeskMessage& msg)>;

class NetworkService {
 public:
  // `bridge` and `client` must outlive the service. `dimmerMaxVal` says the dimmer maximum
  // in use (the configuration's) whenever a light or room is described; empty: 255.
  NetworkService(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
                 hue::HueClient& client, std::function<int()> dimmerMaxVal = {});
  NetworkService(const NetworkService&) = delete;
  NetworkService& operator=(const NetworkService&) = delete;

  int DimmerMaxVal() const;

  // Reads the light or sensor from the bridge and publishes its "evt.thing.inclusion_report".
  [[nodiscard]] tesk::Status SendInclusionReport(std::string_view address);
  // Publishes the "evt.thing.inclusion_report" of a record already read from the bridge
  // (e.g. from a list); no bridge request.
  [[nodiscard]] tesk::Status SendInclusionReport(const hue::HueLight& light);
  // A sensor that is not described (IsDescribedSensor) publishes nothing: one debug line, and
  // an error.
  [[nodiscard]] tesk::Status SendInclusionReport(const hue::HueSensor& sensor);
  [[nodiscard]] tesk::Status SendInclusionReport(const GroupThingInfo& group);
  // Reads the groups and scenes and publishes the inclusion report of every room and zone;
  // `lights` (the bridge's light list) tells which lights take a colour temperature.
  [[nodiscard]] tesk::Status SendRoomAndZoneReports(const hue::HueBridge& handle,
                                                    const std::vector<hue::HueLight>& lights);
  // Publishes "evt.network.all_nodes_report"; always succeeds.
  [[nodiscard]] tesk::Status SendListOfDevices();

  // --- What the v2 resources add (net_service_v2.cc) ---
  // Gives the contact sensors, effects and smart scenes, read from the bridge first when
  // `fresh`. Set before use; without it the things are described from v1 alone.
  using V2Source = std::function<V2Things(const hue::HueBridge& handle, bool fresh)>;
  void SetV2Source(V2Source source);
  // Reads the v2 resources again, for a sync or a pairing that describes everything next.
  void RefreshV2(const hue::HueBridge& handle);
  // Publishes the inclusion report of every contact sensor / of one.
  [[nodiscard]] tesk::Status SendContactReports(const hue::HueBridge& handle);
  [[nodiscard]] tesk::Status SendInclusionReport(const ContactThingInfo& contact);
  // A light with the effects it offers besides its own scenes (none: nullptr).
  [[nodiscard]] tesk::Status SendInclusionReport(const hue::HueLight& light,
                                                 const hue::LightEffects* effects);

  // Test hook: publications go to `publish` instead of the transport. Set before use.
  void SetPublishForTest(PublishFn publish);

 private:
  // Lights, then supported sensors, then rooms and zones, each in the bridge's order; logs
  // the rules' names.
  std::vector<ListReportRecord> listDevices();
  // On the adapter event topic; a lost report is not retried.
  void publish(const tesk::TeskMessage& msg);
  // What the v2 source gives now; empty without one.
  V2Things v2Now(const hue::HueBridge& handle) const;
  // "c" N: the contact sensor's report; an error when there is none.
  tesk::Status sendContactReport(int number, const hue::HueBridge& handle);
  void addSmartScenes(GroupThingInfo& group, const hue::HueBridge& handle) const;

  // Set at construction, read-only after.
  const std::shared_ptr<tesk::MqttTransport> mqt;
  const hue::BridgeSlot& bridge;
  hue::HueClient& client;
  const std::function<int()> dimmerMaxVal;  // never empty
  PublishFn publishForTest;  // set before use
  V2Source v2Source;         // set before use
};

}  // namespace tarvel::model
