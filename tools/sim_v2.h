// The simulated bridge's event stream: every open GET /eventstream/clip/v2 is one Stream; a
// change of a device is published to all of them at once. Control requests drop the open
// streams or make them go silent. Stream handlers block on the HTTPS server's workers; the
// simulator publishes from the control handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel::sim {

class EventHub {
 public:
  struct Stream;

  // A stream that receives every message published from now on.
  std::shared_ptr<Stream> Open();
  void Close(const std::shared_ptr<Stream>& stream);

  // Hands `data` (one JSON array of events) to every open stream that is not silent.
  void Publish(const std::string& data);
  // Ends every open stream; streams opened later work normally.
  void DropAll();
  // Keeps every open stream's connection but sends nothing more on it.
  void SilenceAll();
  int OpenCount() const;

  enum class Next { kMessage, kDropped, kIdle };
  // The next message for `stream` in SSE form ("id: ...\ndata: ...\n\n"), waiting up to
  // `timeout`. kIdle when nothing came, kDropped when the stream is to end.
  Next Wait(Stream& stream, std::string& message, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu;
  std::condition_variable changed;
  // Everything below is guarded by mu.
  std::vector<std::shared_ptr<Stream>> openStreams;
  long sequence = 0;
};

// A stable v2 resource id (a UUID in form) for `key`, e.g. "button/2/1" of a bridge.
std::string V2ResourceId(const std::string& bridgeId, const std::string& key);

}  // namespace tarvel::sim
