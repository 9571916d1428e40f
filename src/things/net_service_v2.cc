// NetworkService: what the bridge's v2 resources add to the things it describes: contact
// sensors as things of their own, the lights' effects and the rooms' smart scenes.
#include <spdlog/spdlog.h>

#include "src/things/contact_things.h"
#include "src/things/net_service.h"
#include "src/things/v2_scene_choices.h"
#include "tesk/codec/message.h"

namespace tarvel::model {

void NetworkService::SetV2Source(V2Source source) { v2Source = std::move(source); }

V2Things NetworkService::v2Now(const hue::HueBridge& handle) const {
  if (!v2Source) return {};
  return v2Source(handle, /*fresh=*/false);
}

void NetworkService::RefreshV2(const hue::HueBridge& handle) {
  if (v2Source) (void)v2Source(handle, /*fresh=*/true);
}

tesk::Status NetworkService::SendContactReports(const hue::HueBridge& handle) {
  for (const ContactThingInfo& contact : v2Now(handle).contacts) {
    (void)SendInclusionReport(contact);  // always succeeds
  }
  return {};
}

tesk::Status NetworkService::SendInclusionReport(const ContactThingInfo& contact) {
  publish(tesk::NewMessage("evt.thing.inclusion_report", "hue", "object",
                           tesk::ObjectOf(ContactThing(contact.contact, contact.number))));
  return {};
}

tesk::Status NetworkService::sendContactReport(int number, const hue::HueBridge& handle) {
  for (const ContactThingInfo& contact : v2Now(handle).contacts) {
    if (contact.number == number) return SendInclusionReport(contact);
  }
  return tesk::Fail("no contact sensor c" + std::to_string(number));
}

void NetworkService::addSmartScenes(GroupThingInfo& group, const hue::HueBridge& handle) const {
  const V2Things v2 = v2Now(handle);
  if (const auto smart = v2.smartScenes.find(group.id); smart != v2.smartScenes.end()) {
    AddSmartScenes(group, smart->second);
  }
}

}  // namespace tarvel::model
