/*
 * Takes messages from the inbound channel on the routing thread and hands each one to the handler
 * that fits its service, type and service address. Construction registers the channel and the
 * device-state handlers; Start then subscribes the topics and launches the thread. The address
 * parsers turn the service address into a light or group number before a handler is picked.
 * Answers leave through reply, which tries the request's own topic before the adapter event topic.
 * Destruction raises a shared flag first, joins the thread and only then takes the handlers off
 * the bridge task.
 */
#include "src/commands/from_tesk.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <functional>
#include <map>

#include "common/thread_name.h"

namespace tarvel::router {
namespace {

// Adapter commands (serv "hue") by exact type. Every handler of the adapter command
// topic is listed here, whichever file implements it.
using AdapterHandler = void (*)(FromTeskRouter&, const tesk::TeskMessage&);

// Where replies without resp_to, inclusion, exclusion and device-list reports go.
tesk::Address AdapterEventAddress() {
  tesk::Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "ad";
  addr.ResourceName = "hue";
  addr.ResourceAddress = "1";
  return addr;
}

}  // namespace

// The parameter mqt is moved into the member of the same name, so everything after that reads
// this->mqt; the bare name would be an empty pointer. The network service is built from the
// member, which works because mqt is declared before netService in the class. The dimmer maximum
// is passed as a function, so a later configuration change is seen without rebuilding the service.
FromTeskRouter::FromTeskRouter(std::shared_ptr<tesk::MqttTransport> mqt,
                               model::Lifecycle& appLifecycle, model::Configs& configs,
                               const hue::BridgeSlot& bridge, hue::HueClient& client,
                               StateMonitor& stateMonitor, BridgeSession& session,
                               RouterTimings timings)
    : inboundMsgCh(tesk::NewMessageCh(5)),
      mqt(std::move(mqt)),
      appLifecycle(appLifecycle),
      configs(configs),
      bridge(bridge),
      client(client),
      netService(this->mqt, bridge, client, [&configs] { return configs.DimmerMaxValue(); }),
      stateMonitor(stateMonitor),
      session(session),
      timings(timings),
      bridgeJobs(stateMonitor.Task()) {
  // No filter: every publication of the router's subscriptions is delivered here.
  this->mqt->RegisterChannel("ch1", inboundMsgCh);
  // The device states decide when; the network service describes them.
  stateMonitor.Devices().SetGroupThingsHandler(
      [this](const GroupThingChanges& changes) { reportGroupThings(changes); });
  wireV2Things();
}

FromTeskRouter::~FromTeskRouter() {
  // Set before the semaphore and the channel are touched, so that whichever wait ends next finds
  // the flag already raised.
  shuttingDown = true;
  goingAway.release();  // a sync's pause on the bridge task ends now
  inboundMsgCh->Close();
  // Not joinable when Start never ran. The join comes before bridgeJobs closes, because a handler
  // still running could hand over more work.
  if (routingTask.joinable()) routingTask.join();
  // The timer and both handlers are dropped inside the job queue's closing step, since
  // inclusionTimer belongs to the bridge task. The handlers capture this and must not outlive the
  // router.
  bridgeJobs.Close([this] {
    bridgeJobs.Cancel(inclusionTimer);
    stateMonitor.Devices().SetGroupThingsHandler(nullptr);
    stateMonitor.Devices().SetV2ThingsHandler(nullptr);
  });
}

void FromTeskRouter::Start() {
  // A second call changes nothing: assigning to a thread that is still joinable would end the
  // process.
  if (routingTask.joinable() || shuttingDown) return;
  // A subscription that fails here is made again once a late broker answers.
  (void)Subscribe();

  routingTask = std::thread([this] {
    NameThisThread("routing");
    routingLoop();
  });
}

// Both topics are tried even when the first fails. The device topic's error is returned first; the
// adapter topic's result counts only when the device topic succeeded.
tesk::Status FromTeskRouter::Subscribe() {
  auto devices = mqt->Subscribe(kDeviceCommandTopic);
  auto adapter = mqt->Subscribe(kAdapterCommandTopic);
  return devices ? adapter : devices;
}

void FromTeskRouter::routingLoop() {
  for (;;) {
    // The hour is only an upper bound on one wait; an empty result starts the next round. The flag
    // is tested before the message, so one taken during shutdown is dropped unhandled.
    auto msg = inboundMsgCh->TakeFor(std::chrono::hours(1));
    if (shuttingDown) return;
    if (msg) routeTeskMessage(*msg);
  }
}

std::optional<int> FromTeskRouter::LightNumberFromServiceAddress(std::string_view serviceAddress) {
  std::string rest(serviceAddress);
  // Only the first match of each pattern goes, wherever it stands: "l10_0" becomes "l10", then
  // "10". The letter is optional, so "7" also gives 7, while "s7_0" leaves "s7" and gives none.
  if (auto at = rest.find("_0"); at != std::string::npos) rest.erase(at, 2);
  if (auto at = rest.find('l'); at != std::string::npos) rest.erase(at, 1);
  return ParseDecimal<int>(rest, DecimalSign::kPlusOrMinus);
}

bool FromTeskRouter::IsGroupServiceAddress(std::string_view serviceAddress) {
  return serviceAddress.starts_with('g');
}

std::optional<int> FromTeskRouter::GroupNumberFromServiceAddress(std::string_view serviceAddress) {
  // The prefix test also guards substr(1), which would throw on an empty address.
  if (!IsGroupServiceAddress(serviceAddress)) return std::nullopt;
  std::string rest(serviceAddress.substr(1));
  if (auto at = rest.find("_0"); at != std::string::npos) rest.erase(at, 2);
  return ParseDecimal<int>(rest, DecimalSign::kNone);
}

std::optional<int> FromTeskRouter::SensorNumberFromServiceAddress(std::string_view serviceAddress) {
  std::string rest(serviceAddress);
  if (auto at = rest.find("_0"); at != std::string::npos) rest.erase(at, 2);
  if (auto at = rest.find('s'); at != std::string::npos) rest.erase(at, 1);
  return ParseDecimal<int>(rest, DecimalSign::kPlusOrMinus);
}

void FromTeskRouter::SetDiscoveryResponder(tesk::discovery::ServiceDiscoveryResponder* responder) {
  discoveryResponder = responder;
}

void FromTeskRouter::routeTeskMessage(const tesk::Message& msg) {
  // Everything below, the catch blocks included, dereferences the payload, so a message without
  // one stops here.
  if (!msg.Payload) return;
  if (discoveryResponder && discoveryResponder->IsRequest(msg.Topic)) {
    // The request's content plays no part in the answer.
    discoveryResponder->Respond();
    return;
  }
  try {
    spdlog::debug("New tesk msg {}", msg.Payload->Service);
    const std::string serviceAddress = msg.Addr ? msg.Addr->ServiceAddress : std::string();
    const std::optional<int> light = LightNumberFromServiceAddress(serviceAddress);

    // A copy, so that the service can be renamed for the comparisons below while the log lines in
    // the catch blocks still show the name that arrived.
    tesk::TeskMessage req = *msg.Payload;
    // The adapter's own name is accepted for its commands; replies still say "hue".
    if (req.Service == "tarvel") req.Service = "hue";

    const bool forGroup = IsGroupServiceAddress(serviceAddress);
    // Stays empty when the address holds no usable number: "g3_0" gives group 3, "l7" gives light
    // 7, "gx_0" gives none. A group address never falls back to the light number.
    std::optional<ChangeTarget> target;
    if (forGroup) {
      if (auto group = GroupNumberFromServiceAddress(serviceAddress)) {
        target = ChangeTarget::Group(*group);
      }
    } else if (light) {
      target = ChangeTarget::Light(*light);
    }

    const bool lightService = req.Service == "out_lvl_switch" || req.Service == "color_ctrl" ||
                              req.Service == "scene_ctrl";
    // Must stay ahead of the other branches: it turns away group addresses without a number, which
    // is what lets the group scene branch read target->id unchecked. Lights without a number are
    // not stopped here; their handlers receive the empty value.
    if (forGroup && lightService && !target) {
      spdlog::debug("No group in service address {}", serviceAddress);
    } else if (handleContactCommand(req, serviceAddress)) {
      // A contact sensor's: answered from the device states.
    } else if (handleGetReport(req, serviceAddress)) {
      // Answered from the device states.
    } else if (req.Service == "out_lvl_switch" ||
               (req.Service == "out_bin_switch" && !forGroup && req.Type == "cmd.binary.set")) {
      // "out_bin_switch": a light that only switches (a plug) takes on and off alone.
      handleLightSwitch(req, msg.Topic, serviceAddress, target);
    } else if (req.Service == "color_ctrl") {
      handleColor(req, msg.Topic, serviceAddress, target);
    } else if (req.Service == "scene_ctrl" && forGroup) {
      // The target is set here, because the first branch took every group scene command that had
      // none.
      handleGroupScene(req, serviceAddress, target->id);
    } else if (req.Service == "scene_ctrl") {
      handleScene(req, serviceAddress, light);
    } else if (req.Service == "hue") {
      spdlog::debug("New payload type {}", req.Type);
      // Built once, on the first adapter command. The lambdas capture nothing, so they convert to
      // plain function pointers, and being written inside a member function they may call the
      // private handlers.
      static const std::map<std::string, AdapterHandler, std::less<>> kAdapterHandlers = {
          {"cmd.system.sync", [](FromTeskRouter& r, const tesk::TeskMessage&) { r.handleSync(); }},
          {"cmd.network.get_all_nodes",
           [](FromTeskRouter& r, const tesk::TeskMessage&) { r.handleGetAllNodes(); }},
          {"cmd.thing.get_inclusion_report",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleGetInclusionReport(m); }},
          {"cmd.thing.inclusion",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleInclusion(m); }},
          {"cmd.thing.delete",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleThingDelete(m); }},
          {"cmd.app.uninstall",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleAppUninstall(m); }},
          {"cmd.app.get_manifest",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleGetManifest(m); }},
          {"cmd.config.extended_set",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleConfigExtendedSet(m); }},
          {"cmd.config.get_extended_report",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) {
             r.handleConfigGetExtendedReport(m);
           }},
          {"cmd.config.set",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleConfigSet(m); }},
          {"cmd.config.get_report",
           [](FromTeskRouter& r, const tesk::TeskMessage&) { r.handleConfigGetReport(); }},
          {"cmd.log.set_level",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleLogSetLevel(m); }},
          {"cmd.state.get_full_report",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleStateGetFullReport(m); }},
          {"cmd.system.connect",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleSystemConnect(m); }},
          {"cmd.system.get_connect_params",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleGetConnectParams(m); }},
          {"cmd.bridge.connect",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleBridgeConnect(m); }},
          {"cmd.bridge.discover",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleBridgeDiscover(m); }},
          {"cmd.bridge.disconnect",
           [](FromTeskRouter& r, const tesk::TeskMessage& m) { r.handleBridgeDisconnect(m); }},
      };
      // An unlisted type is ignored without a reply.
      if (auto it = kAdapterHandlers.find(req.Type); it != kAdapterHandlers.end()) {
        it->second(*this, req);
      }
    }
    // Any other service is not ours to handle.
  } catch (const std::exception& e) {
    // An exception that left the routing thread's function would end the process; caught here, it
    // costs only this one command.
    spdlog::error("Command handler failed for {} {}: {}", msg.Payload->Service, msg.Payload->Type,
                  e.what());
  } catch (...) {
    spdlog::error("Command handler failed for {} {}: unknown exception", msg.Payload->Service,
                  msg.Payload->Type);
  }
}

void FromTeskRouter::reply(const tesk::TeskMessage& request, const tesk::TeskMessage& response) {
  if (!request.ResponseToTopic.empty()) {
    // The test hook replaces the transport but keeps the same rule: success ends the reply,
    // failure falls through to the adapter topic, so a response is sent there at most once.
    auto sent = publishForTest ? publishForTest(request.ResponseToTopic, response)
                               : mqt->RespondToRequest(request, response);
    if (sent) return;
    spdlog::warn("Can't reply on resp_to topic, replying on the adapter topic. Error :{}",
                 sent.error().text);
  }
  publishAdapterEvent(response);
}

void FromTeskRouter::publishAdapterEvent(const tesk::TeskMessage& report) {
  // A local address, because publish takes it by non-const reference.
  tesk::Address addr = AdapterEventAddress();
  if (auto sent = publish(addr, report); !sent) {
    spdlog::error("Can't publish {} . Error :{}", report.Type, sent.error().text);
  }
}

std::shared_ptr<const hue::HueBridge> FromTeskRouter::pairedBridge() {
  auto handle = bridge.Load();
  // Either a missing user or a missing host counts as unpaired. The returned pointer shares
  // ownership, so the caller's handle stays valid even if the slot is given another one meanwhile.
  if (handle->user.empty() || handle->host.empty()) {
    spdlog::debug("No bridge is paired; command dropped");
    return nullptr;
  }
  return handle;
}

tesk::Status FromTeskRouter::publish(tesk::Address& addr, const tesk::TeskMessage& msg) {
  if (publishForTest) return publishForTest(addr.Serialize(), msg);
  return mqt->Publish(addr, msg);
}

void FromTeskRouter::SetPublishForTest(model::PublishFn publish) {
  // The network service gets its copy first; after the move below, publish has nothing left to
  // pass on.
  netService.SetPublishForTest(publish);
  publishForTest = std::move(publish);
}

bool FromTeskRouter::pause(std::chrono::milliseconds duration) {
  if (shuttingDown) return false;
  // Failing to acquire is the normal case: the full duration passed and the caller may go on.
  // Acquiring means the destructor released the semaphore, and the count is put back because
  // acquiring used it up.
  if (!goingAway.try_acquire_for(duration)) return true;
  goingAway.release();  // any later pause ends at once too
  return false;
}

}  // namespace tarvel::router
