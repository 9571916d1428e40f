/*
 * Carries envelopes through a deque guarded by one mutex, with readers blocking on a condition
 * variable and the writer never blocking. A writer told kWaiting sets a flag; the next take or
 * Close clears it and runs the wake, after which the writer calls PutNow again. At capacity 0 the
 * envelope sits in the same deque under a sequence number, and the writer learns of its delivery
 * by finding that number gone.
 */
#include "tesk/mqtt/message_ch.h"

#include <algorithm>
#include <utility>

namespace tesk {

MessageCh::MessageCh(size_t capacity) : capacity(capacity) {}

bool MessageCh::onOffer(uint64_t seq) const {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.seq == seq; });
}

MessageCh::Put MessageCh::PutNow(const Message& msg, Ticket& ticket) {
  std::unique_lock lock(mu);
  if (ticket.offered) {
    if (!onOffer(ticket.seq)) return Put::kDone;
    if (!closed) {
      writerWaiting = true;
      return Put::kWaiting;
    }
    std::erase_if(entries, [&](const Entry& e) { return e.seq == ticket.seq; });
    return Put::kRefused;
  }
  if (closed) return Put::kRefused;
  // A hand-over holds at most the one envelope on offer.
  if (entries.size() >= std::max<size_t>(capacity, 1)) {
    writerWaiting = true;
    return Put::kWaiting;
  }
  const uint64_t seq = nextSeq++;
  entries.push_back(Entry{seq, msg});
  if (capacity == 0) {
    ticket = Ticket{seq, true};
    writerWaiting = true;
  }
  // Woken after the unlock, the taker does not wake only to wait for our lock.
  lock.unlock();
  notEmpty.notify_one();
  return capacity == 0 ? Put::kWaiting : Put::kDone;
}

MessageCh::Put MessageCh::Withdraw(Ticket& ticket) {
  std::scoped_lock lock(mu);
  if (!ticket.offered) return Put::kRefused;
  if (!onOffer(ticket.seq)) return Put::kDone;
  std::erase_if(entries, [&](const Entry& e) { return e.seq == ticket.seq; });
  ticket = {};
  return Put::kRefused;
}

void MessageCh::SetWriterWake(std::function<void()> wake) {
  std::scoped_lock lock(mu);
  writerWake = std::move(wake);
}

std::function<void()> MessageCh::takeWriterWake() {
  if (!writerWaiting) return nullptr;
  writerWaiting = false;
  // Returns a copy, so the wake stays installed for the next wait.
  return writerWake;
}

Message MessageCh::Take() {
  std::unique_lock lock(mu);
  notEmpty.wait(lock, [&] { return !entries.empty(); });
  return popFront(lock);
}

std::optional<Message> MessageCh::TakeFor(Duration timeout) {
  std::unique_lock lock(mu);
  // Close ends the wait through `closed`, yet envelopes still buffered are returned first; only an
  // empty queue gives nothing.
  if (!notEmpty.wait_for(lock, timeout, [&] { return closed || !entries.empty(); }) ||
      entries.empty()) {
    return std::nullopt;
  }
  return popFront(lock);
}

void MessageCh::Close() {
  std::unique_lock lock(mu);
  closed = true;
  const auto wake = takeWriterWake();
  lock.unlock();
  notEmpty.notify_all();
  if (wake) wake();
}

Message MessageCh::popFront(std::unique_lock<std::mutex>& lock) {
  Message msg = std::move(entries.front().msg);
  entries.pop_front();
  // A writer waiting for room (or for its hand-over to be taken) is woken once per wait.
  const auto wake = takeWriterWake();
  lock.unlock();
  // Run after the unlock, so a writer woken by it does not run into a lock this reader still
  // holds.
  if (wake) wake();
  return msg;
}

std::shared_ptr<MessageCh> NewMessageCh(size_t capacity) {
  return std::make_shared<MessageCh>(capacity);
}

}  // namespace tesk
