// MqttLoop's publishing half, on the mqtt thread: publications go to the session at once when
// nothing waits before them, else into the publish buffer, and stay tracked until the broker
// acknowledges them.
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "tesk/mqtt/mqtt_loop.h"

namespace tesk {

void MqttLoop::handle(PublishWork& w) {
  const PublishBuffer::Seq seq = outbox.NextSeq();
  Publication& publication = w.publication;
  // Older publications waiting go first. They are sent once a connection is accepted, so
  // some wait here only while there is none.
  if (outbox.HasWaiting() && client.IsConnected()) sendWaiting();
  if (!outbox.HasWaiting()) {
    auto sent = sendNow(seq, publication);
    if (!sent) {
      spdlog::error("<MqttAd> Publish to topic:{} dropped. Error :{}", publication.topic,
                    sent.error().text);
      return;
    }
    if (*sent) {
      outbox.Sent(seq, std::move(publication));
      return;
    }
  }
  spdlog::debug("<MqttAd> Publish to topic:{} kept until the broker is back", publication.topic);
  outbox.Keep(seq, std::move(publication));
}

Result<bool> MqttLoop::sendNow(PublishBuffer::Seq seq, const Publication& publication) {
  auto taken = client.Publish(publication.topic, publication.payload, identity.pubQos);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return false;
  inFlightIds[**taken] = seq;
  return true;
}

void MqttLoop::sendWaiting() {
  while (auto entry = outbox.TakeOldest()) {
    auto sent = sendNow(entry->seq, entry->publication);
    if (!sent) {
      spdlog::error("<MqttAd> Publish to topic:{} dropped. Error :{}", entry->publication.topic,
                    sent.error().text);
      continue;
    }
    if (!*sent) {
      // The session is gone again: the next connection sends it.
      outbox.Keep(entry->seq, std::move(entry->publication));
      return;
    }
    outbox.Sent(entry->seq, std::move(entry->publication));
  }
}

void MqttLoop::onPublished(int messageId) {
  if (auto id = inFlightIds.find(messageId); id != inFlightIds.end()) {
    outbox.Acknowledged(id->second);
    inFlightIds.erase(id);
  }
}

}  // namespace tesk
