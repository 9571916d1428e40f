// FanOut: hands every received publication to the queues registered for it, in arrival
// order, one publication at a time, without ever waiting: a publication a full queue cannot
// take yet waits here (a bounded backlog behind it) until the queue's reader wakes the owner
// or the receive time-out for that queue ends.
// Not thread-safe: the transport's "mqtt" thread owns it; the registry it reads is the
// transport's, handed over under the transport's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/codec/message.h"
#include "tesk/mqtt/message_ch.h"

namespace tesk {

// Which publications a queue wants. "*" in Service or Interface accepts any.
struct TeskFilter {
  std::string Topic;      // topic pattern, may hold "+" and "#"
  std::string Service;    // compared with the message's Service
  std::string Interface;  // compared with the message's Type
};

// True when the publication passes the filter: topic pattern, then service, then interface,
// all compared byte for byte.
bool FilterAccepts(const TeskFilter& filter, std::string_view topic, const TeskMessage& msg);

// The registered queues by name, with the filters of those that have one. Never changed once
// shared: a registration makes a new one.
struct ChannelRegistry {
  std::map<std::string, std::shared_ptr<MessageCh>> channels;
  std::map<std::string, TeskFilter> filters;

  // The queues whose filter accepts the publication, in name order.
  std::vector<std::shared_ptr<MessageCh>> Interested(std::string_view topic,
                                                     const TeskMessage& msg) const;
};

class FanOut {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;
  using RegistrySource = std::function<std::shared_ptr<const ChannelRegistry>()>;

  // Publications received and not yet handed out are dropped beyond this many.
  static constexpr size_t kMaxBacklog = 10000;
  // A backlog at least this long is handed back to the system once it has drained.
  static constexpr size_t kTrimAfterBacklog = 256;

  FanOut(RegistrySource registry, Duration timeout);

  // How long a publication waits for a full queue before it is dropped for that queue; for
  // the next queue waited for.
  void SetTimeout(Duration newTimeout) { timeout = newTimeout; }
  Duration Timeout() const { return timeout; }

  // A publication arrived: handed out now when nothing waits before it and the queues take
  // it, else kept in arrival order.
  void Received(std::string_view topic, std::string_view payload, Clock::time_point now);
  // Hands out what the queues take now, drops what waited its time-out for a queue.
  void Deliver(Clock::time_point now);
  // When a waiting publication's time-out for its queue ends; nothing while none waits.
  std::optional<Clock::time_point> Deadline() const;
  // Withdraws a publication on offer and drops everything kept; later ones are dropped.
  void Close();

 private:
  struct Pending {
    std::string topic;
    std::string payload;
  };
  // The publication being handed out.
  struct Current {
    Message msg;
    std::vector<std::shared_ptr<MessageCh>> queues;  // interested, in name order
    size_t next = 0;                                 // the queue it goes to now
    MessageCh::Ticket ticket;                        // of its put into that queue
    std::optional<Clock::time_point> deadline;       // when that queue's time-out ends
  };

  // Reads the publication and begins handing it out; nothing when it is dropped (logged).
  void begin(std::string_view topic, std::string_view payload);
  // Puts the current publication into its queues in turn; false while one keeps it waiting.
  bool advance(Clock::time_point now);
  void drained();

  const RegistrySource registry;
  Duration timeout;
  std::optional<Current> current;
  std::deque<Pending> backlog;  // behind the current one, in arrival order
  size_t longestBacklog = 0;      // since the backlog was last empty
  bool closed = false;
};

}  // namespace tesk
