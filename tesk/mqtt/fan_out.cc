/*
 * Parses each publication once and offers it to the interested queues one after another. Received
 * handles it on the spot when nothing is ahead of it, otherwise copies it to the backlog. Both
 * Received and Deliver go through begin, which fills `current`, and advance, which moves it from
 * queue to queue. When a queue makes it wait, `current` keeps the position, ticket and deadline,
 * so the next Deliver resumes there; the owner must therefore call Deliver after a writer wake and
 * when Deadline passes.
 */
#include "tesk/mqtt/fan_out.h"

#include <exception>
#include <utility>

#include <malloc.h>

#include <spdlog/spdlog.h>

#include "tesk/codec/address.h"
#include "tesk/codec/json_scan.h"
#include "tesk/mqtt/utils.h"

namespace tesk {

bool FilterAccepts(const TeskFilter& filter, std::string_view topic, const TeskMessage& msg) {
  return RouteIncludesTopic(filter.Topic, topic) &&
         (filter.Service == "*" || filter.Service == msg.Service) &&
         (filter.Interface == "*" || filter.Interface == msg.Type);
}

std::vector<std::shared_ptr<MessageCh>> ChannelRegistry::Interested(std::string_view topic,
                                                                    const TeskMessage& msg) const {
  std::vector<std::shared_ptr<MessageCh>> interested;
  for (const auto& [name, ch] : channels) {
    if (!ch) continue;
    // A queue registered without a filter receives every publication.
    auto filter = filters.find(name);
    if (filter == filters.end() || FilterAccepts(filter->second, topic, msg)) {
      interested.push_back(ch);
    }
  }
  return interested;
}

FanOut::FanOut(RegistrySource registry, Duration timeout)
    : registry(std::move(registry)), timeout(timeout) {}

void FanOut::Received(std::string_view topic, std::string_view payload, Clock::time_point now) {
  if (closed) return;
  if (!current && backlog.empty()) {
    begin(topic, payload);
    // Clearing a finished publication at once lets the next one take this direct path too; left in
    // place, it would push later ones into the backlog.
    if (current && advance(now)) current.reset();
    return;
  }
  // The newest publication is the one dropped, so those already kept stay in arrival order.
  if (backlog.size() >= kMaxBacklog) {
    spdlog::error("<MqttAd> Delivery queue full, publication dropped for topic:{}", topic);
    return;
  }
  backlog.push_back(Pending{std::string(topic), std::string(payload)});
  longestBacklog = std::max(longestBacklog, backlog.size());
}

void FanOut::Deliver(Clock::time_point now) {
  for (;;) {
    if (current) {
      if (!advance(now)) return;
      current.reset();
    }
    if (backlog.empty()) return drained();
    const Pending next = std::move(backlog.front());
    backlog.pop_front();
    // A publication that begin drops leaves `current` empty, and the loop simply goes on to the
    // next one.
    begin(next.topic, next.payload);
  }
}

std::optional<FanOut::Clock::time_point> FanOut::Deadline() const {
  if (!current) return std::nullopt;
  return current->deadline;
}

void FanOut::Close() {
  closed = true;
  // Without this, a hand-over still on offer could be taken by a reader after the close.
  if (current && current->next < current->queues.size()) {
    (void)current->queues[current->next]->Withdraw(current->ticket);
  }
  current.reset();
  backlog.clear();
}

void FanOut::begin(std::string_view topic, std::string_view payload) {
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto parsed = NewAddressFromString(topic);
    if (!parsed) {
      spdlog::error("<MqttAd> Error processing address :{}", parsed.error().text);
      return;
    }
    if (json_scan::EndsInsideObject(payload)) {
      spdlog::debug("<MqttAd> Cut-off payload dropped, TOPIC: {}", topic);
      return;
    }
    auto addr = std::make_shared<const Address>(std::move(*parsed));
    // The read status is not looked at: a payload is delivered with whatever could be read.
    auto msg = std::make_shared<const TeskMessage>(NewMessageFromBytes(payload).first);
    // The recipients are fixed here: the shared pointers keep these queues alive, and a registry
    // put in place later affects only later publications.
    const auto queues = registry();
    auto interested = queues ? queues->Interested(topic, *msg) : decltype(Current::queues){};
    current = Current{.msg = Message{std::string(topic), std::move(addr), std::move(msg)},
                      .queues = std::move(interested),
                      .next = 0,
                      .ticket = {},
                      .deadline = std::nullopt};
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown exception");
  }
}

bool FanOut::advance(Clock::time_point now) {
  Current& c = *current;
  while (c.next < c.queues.size()) {
    MessageCh& ch = *c.queues[c.next];
    // The time-out starts when the publication reaches this queue, not when it arrived. With a 5 s
    // time-out and two full queues, the second one's 5 s begin after the first one's have ended.
    if (!c.deadline) c.deadline = now + timeout;
    MessageCh::Put put = ch.PutNow(c.msg, c.ticket);
    // The put is tried before the deadline counts, so room found on a late call is still used.
    // Withdraw may also answer kDone, when a reader took the hand-over between the two calls.
    if (put == MessageCh::Put::kWaiting && now >= *c.deadline) put = ch.Withdraw(c.ticket);
    if (put == MessageCh::Put::kWaiting) return false;
    if (put == MessageCh::Put::kRefused) {
      spdlog::info("<MqttAd> Channel is not read for {}", SecondsText(timeout));
    }
    ++c.next;
    // Sequence numbers belong to one queue; the old ticket would make the next queue look for an
    // envelope it was never given.
    c.ticket = {};
    c.deadline.reset();
  }
  return true;
}

void FanOut::drained() {
  // A long backlog (a burst, or a queue's reader busy for seconds) leaves its pages in the
  // heap when it is gone; give them back rather than keep that peak resident for good.
  if (longestBacklog >= kTrimAfterBacklog) malloc_trim(0);
  longestBacklog = 0;
}

}  // namespace tesk
