// Message: the envelope of one received publication; MessageCh: the queue that carries
// envelopes from the transport to one consumer.
// MessageCh is filled by the transport's "mqtt" thread, which never waits for it (PutNow,
// Withdraw), and emptied by its consumer's task (Take*); Close and SetWriterWake: any thread.
// Its one lock serves the mqtt thread and the consumer's task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

// A bounded FIFO of envelopes. Capacity 0 is a hand-over: an envelope is offered until a
// reader takes it, and one not taken in time is withdrawn again.
class MessageCh {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // What became of a put that does not wait.
  enum class Put {
    kDone,     // in the queue (a hand-over: taken by a reader)
    kWaiting,  // full, or a hand-over not taken yet: ask again once woken
    kRefused,  // closed (a hand-over on offer is withdrawn)
  };
  // One envelope's put across PutNow calls; a fresh one for each envelope.
  struct Ticket {
    uint64_t seq = 0;
    bool offered = false;  // a hand-over: the envelope is on offer under `seq`
  };

  explicit MessageCh(size_t capacity);
  MessageCh(const MessageCh&) = delete;
  MessageCh& operator=(const MessageCh&) = delete;

  size_t Capacity() const { return capacity; }

  // Puts `msg` if the queue takes it now; a hand-over offers it and says kDone once a reader
  // took it. Called again with the same ticket after kWaiting, it tells how the put stands.
  // After kWaiting the writer wake runs once as soon as that may have changed.
  [[nodiscard]] Put PutNow(const Message& msg, Ticket& ticket);
  // The writer gives up: a hand-over still on offer is withdrawn (kRefused); kDone when a
  // reader took it meanwhile.
  [[nodiscard]] Put Withdraw(Ticket& ticket);
  // What a writer told kWaiting runs to be woken (on the reader's thread, no lock held); it
  // must not call the queue.
  void SetWriterWake(std::function<void()> wake);

  // Waits as long as it takes for the next envelope. Loops that must be able to stop use
  // TakeFor, which Close wakes.
  Message Take();

  // The next envelope, or nothing after `timeout` or once the queue is closed and empty.
  std::optional<Message> TakeFor(Duration timeout);

  // Wakes every waiting TakeFor and a waiting writer; later puts are refused. Envelopes
  // already buffered can still be taken.
  void Close();

 private:
  struct Entry {
    uint64_t seq;
    Message msg;
  };

  bool onOffer(uint64_t seq) const;  // mu held
  // The writer wake if a writer waits, which then no longer counts as waiting. mu held.
  std::function<void()> takeWriterWake();
  Message popFront(std::unique_lock<std::mutex>& lock);  // lock holds mu; entries not empty

  // Set at construction, read-only after.
  const size_t capacity;

  std::mutex mu;
  std::condition_variable notEmpty;  // a reader may proceed
  // Guarded by mu.
  std::deque<Entry> entries;
  uint64_t nextSeq = 1;
  bool closed = false;
  bool writerWaiting = false;  // a put said kWaiting and the writer was not woken since
  std::function<void()> writerWake;
};

std::shared_ptr<MessageCh> NewMessageCh(size_t capacity);

}  // namespace tesk
