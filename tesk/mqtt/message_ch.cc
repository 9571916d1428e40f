#include "tesk/mqtt/message_ch.h"

#include <algorithm>
#include <utility>

namespace tesk {

MessageCh::MessageCh(size_t capacity) : capacity(capacity) {}

bool MessageCh::PutFor(Message msg, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A hand-over queue holds at most the one envelope on offer.
  const size_t limit = std::max<size_t>(capacity, 1);
  std::unique_lock lock(mu);
  if (!changed.wait_until(lock, deadline, [&] { return closed || entries.size() < limit; }) ||
      closed) {
    return false;
  }
  const uint64_t seq = nextSeq++;
  entries.push_back(Entry{seq, std::move(msg)});
  if (capacity > 0) {
    // Woken after the unlock, the taker does not wake only to wait for our lock.
    lock.unlock();
    notEmpty.notify_one();
    return true;
  }
  notEmpty.notify_one();

  // Hand-over: ours is taken once it is no longer in the queue (only we withdraw it).
  auto taken = [&] {
    return std::none_of(entries.begin(), entries.end(),
                        [&](const Entry& e) { return e.seq == seq; });
  };
  if (changed.wait_until(lock, deadline, [&] { return closed || taken(); }) && taken()) {
    return true;
  }
  std::erase_if(entries, [&](const Entry& e) { return e.seq == seq; });
  changed.notify_all();  // room for the next writer
  return false;
}

bool MessageCh::HasRoom() {
  std::scoped_lock lock(mu);
  return !closed && entries.size() < capacity;
}

bool MessageCh::TryPut(Message msg) {
  std::unique_lock lock(mu);
  if (closed || entries.size() >= capacity) return false;
  entries.push_back(Entry{nextSeq++, std::move(msg)});
  lock.unlock();
  notEmpty.notify_one();
  return true;
}

Message MessageCh::Take() {
  std::unique_lock lock(mu);
  notEmpty.wait(lock, [&] { return !entries.empty(); });
  return popFront(lock);
}

std::optional<Message> MessageCh::TakeFor(Duration timeout) {
  std::unique_lock lock(mu);
  if (!notEmpty.wait_for(lock, timeout, [&] { return closed || !entries.empty(); }) ||
      entries.empty()) {
    return std::nullopt;
  }
  return popFront(lock);
}

void MessageCh::Close() {
  std::scoped_lock lock(mu);
  closed = true;
  notEmpty.notify_all();
  changed.notify_all();
}

Message MessageCh::popFront(std::unique_lock<std::mutex>& lock) {
  Message msg = std::move(entries.front().msg);
  entries.pop_front();
  // A writer waiting for room is woken once the queue is half empty, or when its last wake
  // is a millisecond old. A reader that takes quickly thus lets it fill several places at
  // each wake rather than wake for every one; a slow reader wakes it at every take. The
  // writer of a hand-over is woken at once.
  const auto now = std::chrono::steady_clock::now();
  const bool wake = capacity == 0 || entries.size() <= capacity / 2 ||
                    now - lastWriterWake >= kWriterWakeSpacing;
  if (wake) lastWriterWake = now;
  // After the unlock, so that the woken do not wake only to wait for it.
  lock.unlock();
  if (wake) changed.notify_all();
  return msg;
}

std::shared_ptr<MessageCh> NewMessageCh(size_t capacity) {
  return std::make_shared<MessageCh>(capacity);
}

}  // namespace tesk
