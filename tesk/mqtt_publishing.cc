// MqttTransport's publishing half: publications go to the client at once when nothing
// waits, else into the publish buffer, and stay tracked until the broker acknowledges them.
#include "tesk/mqtt_transport.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "tesk/tcp_nodelay.h"
#include "tesk/utils/utils.h"

namespace tesk {

namespace {

// Client refusals that pass with the connection: the publication is kept and sent later.
bool isTransientRefusal(int returnCode) {
  switch (returnCode) {
    case MQTTASYNC_DISCONNECTED:
    case MQTTASYNC_MAX_MESSAGES_INFLIGHT:
    case MQTTASYNC_OPERATION_INCOMPLETE:
    case MQTTASYNC_MAX_BUFFERED_MESSAGES:
    case MQTTASYNC_NO_MORE_MSGIDS:
      return true;
    default:
      return false;
  }
}

PublishBuffer::Seq seqOf(const mqtt::token& tok) {
  return static_cast<PublishBuffer::Seq>(reinterpret_cast<uintptr_t>(tok.get_user_context()));
}

// Publishing on an empty topic or one with wildcards makes the broker drop the whole session.
bool isValidTopicName(std::string_view topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos &&
         topic.find('\0') == std::string_view::npos;
}

}  // namespace

Status MqttTransport::Publish(Address& addr, const TeskMessage& msg) {
  auto json = msg.SerializeToJson();
  std::string topic = addr.Serialize();
  if (!globalTopicPrefix.empty()) topic = AddGlobalPrefixToTopic(globalTopicPrefix, topic);
  return publishJson(topic, json);
}

Status MqttTransport::PublishToTopic(const std::string& topic, const TeskMessage& msg) {
  auto json = msg.SerializeToJson();
  if (globalTopicPrefix.empty()) return publishJson(topic, json);
  return publishJson(AddGlobalPrefixToTopic(globalTopicPrefix, topic), json);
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
  // While older publications wait, a new one waits behind them.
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
  // Connected with publications waiting (a late verdict, a busy client): send them now
  // rather than after the next reconnection. Between the client's connection and its
  // callback, the callback's own drain sends them, after the subscriptions are replayed.
  if (subscriptionsReplayed && client->is_connected()) link->Drain();
  return {};
}

Result<bool> MqttTransport::sendNow(PublishBuffer::Seq seq, const Publication& publication) {
  try {
    // The sequence number rides along as the token's context, for the delivery listener.
    client->publish(publication.topic, publication.payload.data(), publication.payload.size(),
                    pubQos, /*retained=*/false, reinterpret_cast<void*>(uintptr_t{seq}),
                    deliveryListener);
    return true;
  } catch (const mqtt::exception& e) {
    if (isTransientRefusal(e.get_return_code())) return false;
    return Fail(std::string("publish refused: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("publish refused: ") + e.what());
  }
}

void MqttTransport::applyDeliveries() {
  std::vector<std::pair<PublishBuffer::Seq, Delivery>> verdicts;
  {
    std::scoped_lock lock(deliveriesMu);
    verdicts.swap(deliveries);
  }
  for (const auto& [seq, delivery] : verdicts) {
    switch (delivery) {
      case Delivery::Resend:
        outbox.Resend(seq);
        break;
      case Delivery::ConnectionLost:
        outbox.ResendAll();
        break;
      case Delivery::Acknowledged:
        outbox.Acknowledged(seq);
        break;
    }
  }
}

bool MqttTransport::drainOutbox() {
  for (;;) {
    if (closing) return false;
    std::scoped_lock lock(outboxMu);
    applyDeliveries();
    auto entry = outbox.TakeOldest();
    if (!entry) return false;
    auto sent = sendNow(entry->seq, entry->publication);
    if (!sent) {
      spdlog::error("<MqttAd> Publish to topic:{} dropped. Error :{}", entry->publication.topic,
                    sent.error().text);
      continue;
    }
    if (!*sent) {
      // Lost the connection again (the next one drains), or the client is busy.
      outbox.Keep(entry->seq, std::move(entry->publication));
      return client->is_connected();
    }
    outbox.Sent(entry->seq, std::move(entry->publication));
  }
}

void MqttTransport::onDelivery(PublishBuffer::Seq seq, Delivery delivery) {
  // Applied by the next publication or drain: a failure arrives while the connection is going
  // down, and sending again right away would only hand it to the dying connection.
  std::scoped_lock lock(deliveriesMu);
  deliveries.emplace_back(seq, delivery);
}

void MqttTransport::DeliveryListener::on_success(const mqtt::token& tok) {
  if (!transport.callbackGate.Enter()) return;
  // The PUBACK was just read; nothing of ours may follow soon to carry its acknowledgement.
  if (const int fd = transport.brokerSocket.load(); fd >= 0) AcknowledgeReadData(fd);
  transport.onDelivery(seqOf(tok), Delivery::Acknowledged);
  transport.callbackGate.Leave();
}

void MqttTransport::DeliveryListener::on_failure(const mqtt::token& tok) {
  if (!transport.callbackGate.Enter()) return;
  // MQTT 3.1.1 has no refusal of a publication: it fails only with its connection, as
  // OPERATION_INCOMPLETE (with clean session the client discards what was in flight instead
  // of sending it again) or FAILURE (the socket died while it was being written).
  spdlog::debug("<MqttAd> Publication not acknowledged, kept to send again. Error :{}",
                mqtt::exception::error_str(tok.get_return_code()));
  transport.onDelivery(seqOf(tok), Delivery::Resend);
  transport.callbackGate.Leave();
}

void MqttTransport::SetPublishBufferCapacity(size_t capacity) {
  std::scoped_lock lock(outboxMu);
  outbox.SetCapacity(capacity);
}

}  // namespace tesk
