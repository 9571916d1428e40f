// Wakeup: an eventfd that other threads signal to end the mqtt thread's poll(). Signal: any
// thread, no lock; Fd and Clear: the mqtt thread. Shared, so that a queue may still signal
// it after the transport is gone.
#pragma once

namespace tesk {

class Wakeup {
 public:
  Wakeup();  // throws std::system_error when the system has no eventfd to give
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Signal() const;
  int Fd() const { return fd; }
  // Takes back every signal so far; one given after this ends the next poll.
  void Clear() const;

 private:
  const int fd;
};

}  // namespace tesk
