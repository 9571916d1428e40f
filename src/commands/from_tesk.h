// FromTeskRouter: receives every command for the adapter and its devices on one routing task
// and runs its handler. The handlers live in one file per group: light_control.cc,
// thing_management.cc, config_commands.cc, connection_commands.cc, pairing.cc and
// contact_commands.cc (the devices only the bridge's v2 API shows).
// Start: the start-up task. Every handler: the routing task ("routing"), which makes no
// bridge request itself: light commands and state questions are handed to the device states,
// what else asks the bridge (the sync, the device list, inclusion reports, the search for new
// lights, deletion, uninstall) to the bridge task; discovery and pairing ask the bridge
// session and wait for its answer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/decimal.h"
#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/bridge/bridge_session.h"
#include "src/bridge/state_monitor.h"
#include "src/devices/colour.h"
#include "src/things/net_service.h"
#include "tesk/codec/message.h"
#include "tesk/discovery/responder.h"
#include "tesk/mqtt/message_ch.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tarvel::router {

inline constexpr const char* kDeviceCommandTopic = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/#";
inline constexpr const char* kAdapterCommandTopic = "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1";
// The device type under which the bridge registers the adapter when the hub names none.
inline constexpr const char* kDefaultDeviceType = "velmoranth";

// How long the router's own tasks wait; the real values are the defaults.
struct RouterTimings {
  std::chrono::milliseconds inclusionPollPause = std::chrono::seconds(2);
  std::chrono::milliseconds syncRetryPauseUnit = std::chrono::seconds(2);  // n x unit
};

// Light-control arithmetic (light_control.cc), pure so tests can call it directly.
// The bridge's ranges: brightness and saturation 0..254, hue 0..65535.
inline constexpr int64_t kMaxBrightness = 254;
inline constexpr int64_t kMaxSaturation = 254;
inline constexpr int64_t kMaxHue = 65535;
// A hub level held inside the scale: 0..100 on the 100 scale, 0..254 (the bridge's
// brightness range) on the 255 scale. "evt.lvl.report" carries this level.
int64_t ClampedLevel(int64_t level, int dimmerMaxValue);
// The bridge brightness for a hub level, after ClampedLevel: on the 100 scale the level times
// 2.55 cut toward zero (50 -> 127, 100 -> 254); on the 255 scale the level itself.
uint8_t BrightnessFromLevel(int64_t level, int dimmerMaxValue);
// Colour components held in the hub's ranges: red, green, blue and sat 0..255, hue 0..65535;
// "temp" as it is (the light's own range holds it); other keys are dropped.
tesk::IntMap HeldColourComponents(const tesk::IntMap& components);
// The on/off of "cmd.binary.set": a "bool" message whose val is true or false.
std::optional<bool> SwitchOfCommand(const tesk::TeskMessage& req);
// The level of "cmd.lvl.set": an "int" or "float" message whose val is a number, rounded to
// the nearest whole level (numbers far beyond any scale are held at +-10^12).
std::optional<int64_t> LevelOfCommand(const tesk::TeskMessage& req);
// The bridge's longest transitiontime.
inline constexpr uint16_t kMaxTransitionTime = 65535;
// The bridge's transitiontime from a "duration" property: its decimal value ("+" allowed),
// held at kMaxTransitionTime; 0 (none is sent) when absent, negative or not a decimal integer.
uint16_t TransitionTimeFromProps(const std::optional<tesk::Props>& props);
// Hold-to-dim: the transition of a sweep over the whole range, in the bridge's 100 ms.
inline constexpr uint16_t kSweepTransition = 50;

class FromTeskRouter {
 public:
  // The bridge slot is read here and written by `session` alone.
  FromTeskRouter(std::shared_ptr<tesk::MqttTransport> mqt, model::Lifecycle& appLifecycle,
                 model::Configs& configs, const hue::BridgeSlot& bridge, hue::HueClient& client,
                 StateMonitor& stateMonitor, BridgeSession& session, RouterTimings timings = {});
  // Ends and joins the routing task; the router's jobs still waiting on the bridge task (the
  // light search's polls) do nothing.
  ~FromTeskRouter();
  FromTeskRouter(const FromTeskRouter&) = delete;
  FromTeskRouter& operator=(const FromTeskRouter&) = delete;

  // Subscribes the two command topics and starts the routing task.
  void Start();
  // Subscribes the two command topics (again: for a broker that only answered after Start).
  // A refused or failed subscription is logged by the transport.
  [[nodiscard]] tesk::Status Subscribe();

  // Processes one message; never fails towards its caller. Public for tests.
  void routeTeskMessage(const tesk::Message& msg);

  // The service's discovery requests arrive on the routing task too: `responder` (attached,
  // not started) answers them there. Before Start; must outlive the router.
  void SetDiscoveryResponder(tesk::discovery::ServiceDiscoveryResponder* responder);

  model::NetworkService& NetService() { return netService; }
  // Test hook: the router's publications, and its network service's, go to `publish`
  // instead of the transport. Set before the first command.
  void SetPublishForTest(model::PublishFn publish);
  bool IsInclusionRunning() const { return isInclusionRunning.load(); }

  // The light number of a service address: "_0" and then "l" removed once, the rest decimal
  // ("l12_0" -> 12, "l7" -> 7, "s3_0" -> none).
  static std::optional<int> LightNumberFromServiceAddress(std::string_view serviceAddress);
  // True for a room's or zone's service address: it starts with "g" (no light address does).
  static bool IsGroupServiceAddress(std::string_view serviceAddress);
  // The group number of such an address: "_0" removed once, then the "g", the rest digits
  // only ("g3_0" -> 3, "g3" -> 3, "gx_0" -> none).
  static std::optional<int> GroupNumberFromServiceAddress(std::string_view serviceAddress);
  // The sensor number likewise, with "s" for "l" ("s7_0" -> 7).
  static std::optional<int> SensorNumberFromServiceAddress(std::string_view serviceAddress);

 private:
  // Light control; a switch or colour command for a room or zone is one change of the group.
  // `topic` names the command in the log.
  void handleLightSwitch(const tesk::TeskMessage& req, const std::string& topic,
                         const std::string& serviceAddress, std::optional<ChangeTarget> target);
  void handleColor(const tesk::TeskMessage& req, const std::string& topic,
                   const std::string& serviceAddress, std::optional<ChangeTarget> target);
  void handleScene(const tesk::TeskMessage& req, const std::string& serviceAddress,
                   std::optional<int> light);
  // A room's or zone's scenes and effects.
  void handleGroupScene(const tesk::TeskMessage& req, const std::string& serviceAddress, int group);
  // Rooms and zones that appeared, changed or went: their inclusion or exclusion reports.
  void reportGroupThings(const GroupThingChanges& changes);
  // The devices only the bridge's v2 API shows (contact_commands.cc): the network service's
  // v2 source and the device states' handler; a contact sensor's requests (true when the
  // address is a contact sensor's); contact sensors and lights to describe again or withdraw.
  void wireV2Things();
  bool handleContactCommand(const tesk::TeskMessage& req, const std::string& serviceAddress);
  void reportV2Things(const V2ThingChanges& changes);
  // "cmd.*.get_report" of a light, sensor, room or zone service, answered by the device
  // states; true when `req` is one.
  bool handleGetReport(const tesk::TeskMessage& req, const std::string& serviceAddress);

  // Thing management.
  void handleSync();
  void handleGetAllNodes();
  void handleGetInclusionReport(const tesk::TeskMessage& req);
  void handleInclusion(const tesk::TeskMessage& req);
  // Bridge task: starts or stops the search for new lights; polls for what it found, every
  // inclusionPollPause, at most 11 times.
  void inclusion(bool start);
  void inclusionPoll(uint64_t generation, int polls);
  void handleThingDelete(const tesk::TeskMessage& req);
  void handleAppUninstall(const tesk::TeskMessage& req);
  // Bridge task: what those handlers hand over.
  void sync();
  void thingDelete(const tesk::TeskMessage& req);
  void appUninstall(const tesk::TeskMessage& req);

  // Configuration and manifest.
  void handleGetManifest(const tesk::TeskMessage& req);
  void handleConfigExtendedSet(const tesk::TeskMessage& req);
  void handleConfigGetExtendedReport(const tesk::TeskMessage& req);
  void handleConfigSet(const tesk::TeskMessage& req);
  void handleConfigGetReport();
  void handleLogSetLevel(const tesk::TeskMessage& req);
  void handleStateGetFullReport(const tesk::TeskMessage& req);

  // Bridge connection.
  void handleGetConnectParams(const tesk::TeskMessage& req);
  void handleSystemConnect(const tesk::TeskMessage& req);
  void handleBridgeDiscover(const tesk::TeskMessage& req);
  void handleBridgeConnect(const tesk::TeskMessage& req);
  void handleBridgeDisconnect(const tesk::TeskMessage& req);
  // Connected, and the bridge answers a light list.
  bool isAlreadyConnected();
  // The slot's handle when a bridge is paired; else nullptr after a debug line, so that no
  // request goes out without a user.
  std::shared_ptr<const hue::HueBridge> pairedBridge();

  // Discovery and pairing, carried out by the bridge session.
  [[nodiscard]] tesk::Result<tesk::StrMap> discoverBridge();
  // See BridgeSession::Pair; `syncMode` "full" or "lights" describes the devices.
  PairingOutcome connectToBridge(const std::string& bridgeId, const std::string& deviceType,
                                 const std::string& host, const std::string& syncMode,
                                 bool connectButton = false);
  // Lists the lights and the sensors of the paired bridge and sends their inclusion reports,
  // up to three attempts: "ok" when either list came back.
  PairingOutcome syncPairedBridge(const hue::HueBridge& paired);

  // Replies and reports.
  // To the request's resp_to, else (or when that fails) to the adapter event topic.
  void reply(const tesk::TeskMessage& request, const tesk::TeskMessage& response);
  // On the adapter event topic.
  void publishAdapterEvent(const tesk::TeskMessage& report);
  // Through the test hook when one is set, else the transport.
  [[nodiscard]] tesk::Status publish(tesk::Address& addr, const tesk::TeskMessage& msg);
  // Sleeps, waking early when the router is being destroyed; false then.
  bool pause(std::chrono::milliseconds duration);

  void routingLoop();

  // Set at construction, read-only after.
  const std::shared_ptr<tesk::MessageCh> inboundMsgCh;
  const std::shared_ptr<tesk::MqttTransport> mqt;
  model::Lifecycle& appLifecycle;
  model::Configs& configs;
  const hue::BridgeSlot& bridge;
  hue::HueClient& client;
  model::NetworkService netService;
  StateMonitor& stateMonitor;
  BridgeSession& session;
  const RouterTimings timings;
  model::PublishFn publishForTest;  // set before the first command
  tesk::discovery::ServiceDiscoveryResponder* discoveryResponder = nullptr;  // set before Start

  TaskJobs bridgeJobs;  // on the state monitor's bridge task

  std::atomic<bool> isInclusionRunning{false};  // written on the bridge task, read anywhere
  // Bridge task only. Each started search and each stop makes a new generation; a poll of an
  // older one does nothing, so a stop followed by a start never leaves two searches polling.
  uint64_t inclusionGeneration = 0;
  TaskQueue::TimerId inclusionTimer = 0;

  // Set by the destructor; read by the routing task and a sync's pause on the bridge task.
  std::atomic<bool> shuttingDown{false};
  std::binary_semaphore goingAway{0};  // released by the destructor: a sync's pause ends at once
  std::thread routingTask;             // started and joined on the owner's thread (Start, ~)
};

}  // namespace tarvel::router
