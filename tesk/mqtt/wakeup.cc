#include "tesk/mqtt/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tesk {

namespace {

int newEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

Wakeup::Wakeup() : fd(newEventFd()) {}

Wakeup::~Wakeup() { ::close(fd); }

void Wakeup::Signal() const {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Wakeup::Clear() const {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace tesk
