// MqttTransport's publishing half: publications go to the client at once when nothing
// waits, else into the publish buffer, and stay tracked until the broker acknowledges them.
#include "tesk/mqtt/mqtt_transport.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "tesk/mqtt/utils.h"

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

  std::scoped_lock lock(outboxMu);
  applyDeliveries();
  const PublishBuffer::Seq seq = outbox.NextSeq();
  Publication publication{topic, *json};
  // Older publications waiting go first. Once the connection is back (and the subscriptions
  // asked for again) they go now, not behind the link's drain: kept, this one could push
  // the oldest out of a full buffer.
  if (outbox.HasWaiting() && subscriptionsReplayed) sendWaiting();
  if (!outbox.HasWaiting()) {
    auto sent = sendNow(seq, publication);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) {
      outbox.Sent(seq, std::move(publication));
      return {};
    }
  }
  spdlog::debug("<MqttAd> Publish to topic:{} kept until the broker is back", topic);
  outbox.Keep(seq, std::move(publication));
  return {};
}

Result<bool> MqttTransport::sendNow(PublishBuffer::Seq seq, const Publication& publication) {
  auto taken = client->Publish(publication.topic, publication.payload, pubQos);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return false;
  inFlightIds[**taken] = seq;
  return true;
}

void MqttTransport::applyDeliveries() {
  std::vector<std::pair<int, Delivery>> verdicts;
  {
    std::scoped_lock lock(deliveriesMu);
    verdicts.swap(deliveries);
  }
  for (const auto& [messageId, delivery] : verdicts) {
    switch (delivery) {
      case Delivery::ConnectionLost:
        outbox.ResendAll();
        inFlightIds.clear();
        break;
      case Delivery::Acknowledged:
        if (auto id = inFlightIds.find(messageId); id != inFlightIds.end()) {
          outbox.Acknowledged(id->second);
          inFlightIds.erase(id);
        }
        break;
    }
  }
}

bool MqttTransport::drainOutbox() {
  if (closing) return false;
  std::scoped_lock lock(outboxMu);
  applyDeliveries();
  return sendWaiting();
}

bool MqttTransport::sendWaiting() {
  while (auto entry = outbox.TakeOldest()) {
    auto sent = sendNow(entry->seq, entry->publication);
    if (!sent) {
      spdlog::error("<MqttAd> Publish to topic:{} dropped. Error :{}", entry->publication.topic,
                    sent.error().text);
      continue;
    }
    if (!*sent) {
      // Lost the connection again: the next one drains.
      outbox.Keep(entry->seq, std::move(entry->publication));
      return client->IsConnected();
    }
    outbox.Sent(entry->seq, std::move(entry->publication));
  }
  return false;
}

void MqttTransport::onDelivery(int messageId, Delivery delivery) {
  // Applied by the next publication or drain, under the outbox lock, which the client's
  // network thread never waits for.
  std::scoped_lock lock(deliveriesMu);
  deliveries.emplace_back(messageId, delivery);
}

void MqttTransport::SetPublishBufferCapacity(size_t capacity) {
  std::scoped_lock lock(outboxMu);
  outbox.SetCapacity(capacity);
}

}  // namespace tesk
