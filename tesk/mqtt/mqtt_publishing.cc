// MqttTransport's publishing half, on the caller's thread: what the broker must not be sent is
// refused here; the rest goes to the mqtt thread.
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "tesk/mqtt/mqtt_transport.h"

namespace tesk {

namespace {

// Publishing on an empty topic or one with wildcards makes the broker drop the whole session.
bool isValidTopicName(std::string_view topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos &&
         topic.find('\0') == std::string_view::npos;
}

}  // namespace

Status MqttTransport::Publish(Address& addr, const TeskMessage& msg) {
  auto json = msg.SerializeToJson();
  return publishJson(addr.Serialize(), json);
}

Status MqttTransport::PublishToTopic(const std::string& topic, const TeskMessage& msg) {
  auto json = msg.SerializeToJson();
  return publishJson(topic, json);
}

Status MqttTransport::RespondToRequest(const TeskMessage& request, const TeskMessage& response) {
  if (request.ResponseToTopic.empty()) return Fail("request has no resp_to topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

Status MqttTransport::publishJson(const std::string& topic, const Result<std::string>& json) {
  if (!json) return std::unexpected(json.error());
  if (!isValidTopicName(topic)) return Fail("invalid topic for publishing: \"" + topic + "\"");
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (clientError) return std::unexpected(*clientError);
  if (auto refused = MqttClient::CheckPublication(topic, *json); !refused) return refused;
  loop->Publish(Publication{topic, *json});
  return {};
}

}  // namespace tesk
