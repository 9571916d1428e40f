// PublishBuffer: the transport's publications between Publish and the broker's
// acknowledgement. Publications the client could not take wait here, oldest first, and are
// sent again after the next connection; publications the client took stay in flight until
// the broker acknowledges them, and go back to waiting when the connection drops first (with
// clean session the client forgets them on reconnecting).
// Not thread-safe: the transport's "mqtt" thread (MqttLoop) owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tesk {

struct Publication {
  std::string topic;
  std::string payload;
  int sends = 0;  // how often the client took it
};

class PublishBuffer {
 public:
  using Seq = uint64_t;
  struct Entry {
    Seq seq;
    Publication publication;
  };

  static constexpr size_t kDefaultCapacity = 1000;
  // A publication whose connection dropped this often while it was in flight is dropped (an
  // error line): it may be what makes the broker close the connection.
  static constexpr int kMaxSends = 5;

  explicit PublishBuffer(size_t capacity = kDefaultCapacity);

  // The most publications kept waiting (at least 1). Lowering it drops the oldest at once.
  void SetCapacity(size_t capacity);

  // A number for a new publication; later publications get higher numbers.
  Seq NextSeq() { return nextSeq++; }

  // Keeps a publication to send later. When the buffer is full the oldest one is dropped;
  // the first drop since the buffer was last emptied logs one warn line.
  void Keep(Seq seq, Publication publication);
  // The oldest waiting publication, taken out of the buffer.
  std::optional<Entry> TakeOldest();
  bool HasWaiting() const { return !waiting.empty(); }
  size_t WaitingCount() const { return waiting.size(); }

  // The client took the publication (once more); it waits for the broker's acknowledgement.
  void Sent(Seq seq, Publication publication);
  // The broker acknowledged it.
  void Acknowledged(Seq seq);
  // The client gave it up with its connection: it waits again, before every later one.
  void Resend(Seq seq);
  // The connection dropped: with clean session nothing in flight is acknowledged any more, and
  // the client does not always say so for each publication.
  void ResendAll();
  size_t InFlightCount() const { return inFlight.size(); }

 private:
  void dropOverflow();

  size_t capacity;
  Seq nextSeq = 1;
  std::map<Seq, Publication> waiting;   // in publishing order
  std::map<Seq, Publication> inFlight;  // taken by the client, not yet acknowledged
  bool overflowLogged = false;          // reset once nothing waits any more
};

}  // namespace tesk
