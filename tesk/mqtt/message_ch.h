// Message: the envelope of one received publication; MessageCh: the blocking queue that
// carries envelopes from the transport to one consumer.
// MessageCh is filled by the transport, on the MQTT network thread (HasRoom, TryPut) or on its
// delivery thread (PutFor), and emptied by its consumer's task (Take*).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tesk/codec/address.h"
#include "tesk/codec/message.h"

namespace tesk {

// The parsed address and message are created once per publication and shared read-only by
// every queue that receives it; each queue gets its own small envelope.
struct Message {
  std::string Topic;                           // the topic on which it arrived
  std::shared_ptr<const Address> Addr;         // the parsed topic
  std::shared_ptr<const TeskMessage> Payload;  // the read message
};

// A bounded FIFO of envelopes. Capacity 0 is a hand-over: a put completes only when a
// reader takes the envelope, and an envelope not taken in time is withdrawn again.
class MessageCh {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit MessageCh(size_t capacity);
  MessageCh(const MessageCh&) = delete;
  MessageCh& operator=(const MessageCh&) = delete;

  size_t Capacity() const { return capacity; }

  // Waits up to `timeout` for the queue to accept `msg` (for capacity 0: for a reader to
  // take it). False on time-out or when the queue is closed; the envelope is then dropped.
  [[nodiscard]] bool PutFor(Message msg, Duration timeout);

  // Puts without waiting: false when the queue is closed, full or a hand-over. With one
  // writer, a queue that HasRoom keeps it until that writer puts.
  [[nodiscard]] bool TryPut(Message msg);
  bool HasRoom();

  // Waits as long as it takes for the next envelope. Loops that must be able to stop use
  // TakeFor, which Close wakes.
  Message Take();

  // The next envelope, or nothing after `timeout` or once the queue is closed and empty.
  std::optional<Message> TakeFor(Duration timeout);

  // Wakes every waiting TakeFor and PutFor; later puts fail at once. Envelopes already
  // buffered can still be taken.
  void Close();

 private:
  struct Entry {
    uint64_t seq;
    Message msg;
  };

  // Writers waiting for room are woken at least this often while a reader takes.
  static constexpr Duration kWriterWakeSpacing = std::chrono::milliseconds(1);

  // Set at construction, read-only after.
  const size_t capacity;

  std::mutex mu;
  std::condition_variable notEmpty;  // a reader may proceed
  std::condition_variable changed;   // room freed or an envelope taken
  // Guarded by mu.
  std::deque<Entry> entries;
  uint64_t nextSeq = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point lastWriterWake;

  Message popFront(std::unique_lock<std::mutex>& lock);  // lock holds mu; entries not empty
};

std::shared_ptr<MessageCh> NewMessageCh(size_t capacity);

}  // namespace tesk
