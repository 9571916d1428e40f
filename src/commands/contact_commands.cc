// The devices only the bridge's v2 API shows: the contact sensors' requests, the contact
// sensors and lights to describe again or withdraw, and the v2 part of the things the network
// service describes. handleContactCommand runs on the routing task; reportV2Things on the
// task that read the v2 resources; the v2 source on the task that describes things.
#include <spdlog/spdlog.h>

#include "src/commands/from_tesk.h"
#include "src/things/contact_things.h"

namespace tarvel::router {

void FromTeskRouter::wireV2Things() {
  netService.SetV2Source([this](const hue::HueBridge& handle, bool fresh) {
    if (fresh) (void)stateMonitor.Devices().ReadV2(handle);  // a failure keeps what is held
    return stateMonitor.Devices().V2Now();
  });
  stateMonitor.Devices().SetV2ThingsHandler(
      [this](const V2ThingChanges& changes) { reportV2Things(changes); });
}

bool FromTeskRouter::handleContactCommand(const tesk::TeskMessage& req,
                                          const std::string& serviceAddress) {
  const std::optional<int> number = model::ContactNumberOf(serviceAddress);
  if (!number) return false;
  DeviceAsk ask{.kind = DeviceAsk::Kind::kContactOpen,
                .id = *number,
                .type = req.Type,
                .service = req.Service,
                .serviceAddress = serviceAddress,
                .corid = req.UID};
  if (req.Service == "sensor_contact" && req.Type == "cmd.open.get_report") {
    stateMonitor.Devices().AskContact(ask);
  } else if (req.Service == "battery" && req.Type == "cmd.lvl.get_report") {
    ask.kind = DeviceAsk::Kind::kContactBattery;
    stateMonitor.Devices().AskContact(ask);
  } else {
    spdlog::debug("Ignored {} on {}: a contact sensor takes no such command", req.Type,
                  serviceAddress);
  }
  return true;
}

void FromTeskRouter::reportV2Things(const V2ThingChanges& changes) {
  for (const auto& contact : changes.included) {
    spdlog::info("Contact sensor c{} ({}) is new or changed; sending its inclusion report",
                 contact.number, contact.contact.name);
    (void)netService.SendInclusionReport(contact);  // always succeeds
  }
  for (int number : changes.excluded) {
    spdlog::info("Contact sensor c{} is gone; sending its exclusion report", number);
    tesk::ObjectValue val = tesk::ObjectValue::object();
    val["address"] = model::ContactThingAddress(number);
    publishAdapterEvent(
        tesk::NewMessage("evt.thing.exclusion_report", "hue", "object",
                         tesk::Value{std::in_place_type<tesk::ObjectValue>, std::move(val)}));
  }
  for (const auto& [light, effects] : changes.lightsChanged) {
    spdlog::info("Light l{} offers other effects now; sending its inclusion report", light.id);
    (void)netService.SendInclusionReport(light, effects.effects.empty() ? nullptr : &effects);
  }
}

}  // namespace tarvel::router
