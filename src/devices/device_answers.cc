// Answers to the hub's "cmd.*.get_report" requests, from the states held or from a record
// read for the purpose.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/devices/colour.h"
#include "src/devices/device_model.h"
#include "src/devices/device_rules.h"

namespace tarvel::router {
namespace {

// An empty DeviceUpdates still counts as an answer: the request is finished and nothing goes to
// the hub.
DeviceUpdates noAnswer(const DeviceAsk& ask, const std::string& why) {
  spdlog::debug("No answer to {} on {}: {}", ask.type, ask.serviceAddress, why);
  return {};
}

// Wraps one report for the address the request came in on, and gives it the request's uid so the
// hub can match the two.
DeviceUpdates answered(const DeviceAsk& ask, tesk::TeskMessage report) {
  report.CorrelationID = ask.corid;
  DeviceUpdates out;
  out.reports.push_back({ask.service, ask.serviceAddress, std::move(report)});
  return out;
}

}  // namespace

// Nullopt means that no light or sensor record is held under the id, which differs from an empty
// DeviceUpdates, where the request was settled with nothing to tell. Groups and contact sensors
// never give nullopt: an unknown one ends in noAnswer. The AnswerFrom overloads take the record as
// an argument, so they work the same on one that is not in the maps.
std::optional<DeviceUpdates> DeviceModel::Answer(const DeviceAsk& ask) const {
  if (ask.ofGroup()) return answerGroup(ask);
  if (ask.ofContact()) return answerContact(ask);
  if (ask.ofLight()) {
    if (const auto known = lightsStates.find(ask.id); known != lightsStates.end()) {
      return AnswerFrom(ask, known->second);
    }
  } else if (const auto known = sensorStates.find(ask.id); known != sensorStates.end()) {
    return AnswerFrom(ask, known->second);
  }
  return std::nullopt;
}

DeviceUpdates DeviceModel::AnswerFrom(const DeviceAsk& ask, const hue::HueLight& light) const {
  if (ask.kind == DeviceAsk::Kind::kColour) {
    // A light without colour is answered with an empty map, not left unanswered.
    return answered(ask, tesk::NewMessage("evt.color.report", ask.service, "int_map",
                                          tesk::Value{ColourReportOf(light.state)}));
  }
  if (ask.kind == DeviceAsk::Kind::kLightScene) {
    // A v2 effect running (candle, fire, ...) is what the light shows.
    const auto effects = LightEffectsOf(light.id);
    // With no effects known, an empty name or "no_effect", the scene comes from the light's own
    // effect and alert fields instead.
    const bool v2Running = effects && !effects->running.empty() && effects->running != "no_effect";
    return answered(
        ask, tesk::NewStringMessage(
                 "evt.scene.report", ask.service,
                 v2Running ? effects->running : LightScene(light.state.effect, light.state.alert)));
  }
  // Reached by any kind other than colour and light scene, because a light's record has no sensor
  // values.
  return noAnswer(ask, "not a sensor");
}

// Picks the field by the kind asked. Each case checks that the field is there before reading it,
// and all but the battery also give no answer when its type is wrong, since get<> on the wrong
// JSON type throws.
DeviceUpdates DeviceModel::AnswerFrom(const DeviceAsk& ask, const hue::HueSensor& sensor) const {
  const nlohmann::json* value = nullptr;
  switch (ask.kind) {
    case DeviceAsk::Kind::kSwitchScene: {
      std::optional<double> event;
      // An event held in buttonEvents wins over the one in the sensor's record, which is read only
      // when none is held.
      if (const auto last = buttonEvents.find(sensor.id); last != buttonEvents.end()) {
        event = last->second;
      } else if (value = Member(sensor.state, "buttonevent"); value && value->is_number()) {
        event = value->get<double>();
      }
      if (!event) return noAnswer(ask, "the sensor has no button event");
      return answered(
          ask, tesk::NewStringMessage("evt.scene.report", ask.service, ButtonEventText(*event)));
    }
    case DeviceAsk::Kind::kBattery:
      value = Member(sensor.config, "battery");
      // Only a missing battery field goes unanswered; one that is present but not a number is
      // still reported, as 0.
      if (!value) return noAnswer(ask, "the sensor has no battery");
      // As the poller counts it: a battery that is not a number (unreachable) is 0.
      return answered(
          ask, tesk::NewIntMessage("evt.lvl.report", ask.service,
                                   value->is_number() ? Truncated(value->get<double>()) : 0));
    case DeviceAsk::Kind::kPresence:
      value = Member(sensor.state, "presence");
      if (!value || !value->is_boolean()) return noAnswer(ask, "the sensor has no presence");
      return answered(ask,
                      tesk::NewBoolMessage("evt.presence.report", ask.service, value->get<bool>()));
    case DeviceAsk::Kind::kTemperature:
      value = Member(sensor.state, "temperature");
      if (!value || !value->is_number()) return noAnswer(ask, "the sensor has no temperature");
      // The record holds hundredths of a degree: 2150 is reported as 21.5.
      return answered(
          ask, tesk::NewFloatMessage("evt.sensor.report", ask.service, value->get<double>() / 100,
                                     tesk::Props{{"unit", "C"}}));
    case DeviceAsk::Kind::kLightLevel:
      value = Member(sensor.state, "lightlevel");
      if (!value || !value->is_number()) return noAnswer(ask, "the sensor has no light level");
      return answered(ask, tesk::NewFloatMessage("evt.sensor.report", ask.service,
                                                 LuxFromLightLevel(value->get<double>()),
                                                 tesk::Props{{"unit", "Lux"}}));
    // The colour and light scene kinds have no case above and end here when the record is a
    // sensor's.
    default:
      return noAnswer(ask, "not a light");
  }
}

DeviceUpdates DeviceModel::answerGroup(const DeviceAsk& ask) const {
  const auto known = groupStates.find(ask.id);
  // Unlike a light or sensor that is not held, an unknown group is settled here with an empty
  // answer.
  if (known == groupStates.end()) return noAnswer(ask, "no room or zone there");
  if (ask.kind == DeviceAsk::Kind::kRoomColour) {
    // The room's colour is worked out from its group action by the same rules as a single light's
    // state.
    return answered(ask, tesk::NewMessage("evt.color.report", ask.service, "int_map",
                                          tesk::Value{ColourReportOf(known->second.group.action)}));
  }
  // Every kind other than kRoomColour is answered with the scene held for the room.
  return answered(ask,
                  tesk::NewStringMessage("evt.scene.report", ask.service, known->second.scene));
}

DeviceUpdates DeviceModel::answerContact(const DeviceAsk& ask) const {
  // The request carries the sensor's number, which is kept inside the record, so the entries are
  // searched one by one rather than looked up by key.
  const auto held = std::find_if(contactStates.begin(), contactStates.end(),
                                 [&](const auto& e) { return e.second.thing.number == ask.id; });
  if (held == contactStates.end()) return noAnswer(ask, "no contact sensor there");
  const hue::ContactSensorInfo& contact = held->second.thing.contact;
  DeviceUpdates out;
  if (ask.kind == DeviceAsk::Kind::kContactOpen) {
    // open is an optional: unset means not known yet, which must not be reported as closed.
    if (!contact.open) return noAnswer(ask, "the sensor has not told its state");
    // This report does not pass through answered(), so the request's uid is handed over here.
    out.reports.push_back(ContactReport(ask.id, *contact.open, &ask.corid));
    return out;
  }
  // Any kind other than kContactOpen is taken as a battery request.
  if (!contact.battery) return noAnswer(ask, "the sensor has no battery");
  out.reports.push_back(ContactBatteryReport(ask.id, *contact.battery, &ask.corid));
  return out;
}

}  // namespace tarvel::router
