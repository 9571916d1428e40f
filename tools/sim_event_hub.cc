/*
 * Queues published events for the open event streams and derives the ids of v2 resources. A reader
 * takes a stream with Open, calls Wait repeatedly and hands the stream to Close, while other
 * threads may publish, silence or drop. One mutex guards the list and the contents of the streams;
 * one condition variable serves all readers, so each wakes and rechecks its own stream.
 */
#include "tools/sim_v2.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tarvel::sim {

// Shared by the list and its reader, so that DropAll can forget a stream while its reader still
// waits on it.
struct EventHub::Stream {
  std::deque<std::string> pending;
  bool silent = false;
  bool dropped = false;
};

std::shared_ptr<EventHub::Stream> EventHub::Open() {
  auto stream = std::make_shared<Stream>();
  std::scoped_lock lock(mu);
  openStreams.push_back(stream);
  return stream;
}

void EventHub::Close(const std::shared_ptr<Stream>& stream) {
  std::scoped_lock lock(mu);
  std::erase(openStreams, stream);
}

void EventHub::Publish(const std::string& data) {
  std::scoped_lock lock(mu);
  // The bridge's event ids: the time and a counter.
  const std::string message = "id: " + std::to_string(std::time(nullptr)) + ":" +
                              std::to_string(sequence++) + "\ndata: " + data + "\n\n";
  for (const auto& stream : openStreams) {
    if (!stream->silent) stream->pending.push_back(message);
  }
  changed.notify_all();
}

void EventHub::DropAll() {
  std::scoped_lock lock(mu);
  // The reader learns of the drop only through this flag; its later Close finds nothing to erase.
  for (const auto& stream : openStreams) stream->dropped = true;
  openStreams.clear();
  changed.notify_all();
}

void EventHub::SilenceAll() {
  std::scoped_lock lock(mu);
  // Silenced streams stay open but idle; streams opened later get messages as usual.
  for (const auto& stream : openStreams) {
    stream->silent = true;
    stream->pending.clear();
  }
}

int EventHub::OpenCount() const {
  std::scoped_lock lock(mu);
  int count = 0;
  for (const auto& stream : openStreams) count += stream->silent ? 0 : 1;
  return count;
}

EventHub::Next EventHub::Wait(Stream& stream, std::string& message,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  changed.wait_for(lock, timeout, [&] { return stream.dropped || !stream.pending.empty(); });
  // A drop wins over queued messages, which are then not delivered.
  if (stream.dropped) return Next::kDropped;
  if (stream.pending.empty()) return Next::kIdle;
  message = std::move(stream.pending.front());
  stream.pending.pop_front();
  return Next::kMessage;
}

std::string V2ResourceId(const std::string& bridgeId, const std::string& key) {
  // FNV-1a, then a finaliser that spreads every input bit over the whole value.
  auto hash = [](const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  };
  const std::string text = bridgeId + "/" + key;
  const uint64_t high = hash(text, 0xcbf29ce484222325ULL);
  const uint64_t low = hash(text, 0x84222325cbf29ce4ULL);
  char out[40];
  // UUID layout with version digit 4. The mask and 0x8000 keep the fourth group between 8000 and
  // bfff: top bits ffff become 3fff, then bfff.
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                static_cast<unsigned>(high & 0xfff),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return out;
}

}  // namespace tarvel::sim
