#include "tesk/mqtt/publish_buffer.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

namespace tesk {

PublishBuffer::PublishBuffer(size_t capacity) : capacity(std::max<size_t>(capacity, 1)) {}

void PublishBuffer::SetCapacity(size_t newCapacity) {
  capacity = std::max<size_t>(newCapacity, 1);
  dropOverflow();
}

void PublishBuffer::Keep(Seq seq, Publication publication) {
  waiting.insert_or_assign(seq, std::move(publication));
  dropOverflow();
}

void PublishBuffer::dropOverflow() {
  if (waiting.size() <= capacity) return;
  if (!overflowLogged) {
    spdlog::warn("<MqttAd> Publish buffer full, dropping the oldest publications");
    overflowLogged = true;
  }
  while (waiting.size() > capacity) waiting.erase(waiting.begin());
}

std::optional<PublishBuffer::Entry> PublishBuffer::TakeOldest() {
  if (waiting.empty()) return std::nullopt;
  auto node = waiting.extract(waiting.begin());
  return Entry{node.key(), std::move(node.mapped())};
}

void PublishBuffer::Sent(Seq seq, Publication publication) {
  ++publication.sends;
  inFlight.insert_or_assign(seq, std::move(publication));
  // The outage is over once a publication goes out with nothing left waiting.
  if (waiting.empty()) overflowLogged = false;
}

void PublishBuffer::Acknowledged(Seq seq) { inFlight.erase(seq); }

void PublishBuffer::ResendAll() {
  while (!inFlight.empty()) Resend(inFlight.begin()->first);
}

void PublishBuffer::Resend(Seq seq) {
  auto node = inFlight.extract(seq);
  if (node.empty()) return;
  if (node.mapped().sends >= kMaxSends) {
    spdlog::error("<MqttAd> Publication dropped after {} attempts, topic:{}", kMaxSends,
                  node.mapped().topic);
    return;
  }
  Keep(seq, std::move(node.mapped()));
}

}  // namespace tesk
