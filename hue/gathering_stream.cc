#include "hue/gathering_stream.h"

namespace hue {

bool GatheringStream::flush() const {
  size_t sent = 0;
  while (sent < pending.size()) {
    const ssize_t n = inner.write(pending.data() + sent, pending.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  const bool complete = sent == pending.size();
  pending.clear();  // on failure the connection is given up; nothing of it may be sent later
  return complete;
}

bool GatheringStream::is_readable() const {
  return (pending.empty() || flush()) && inner.is_readable();
}

// httplib reads the answer's head a byte at a time: nothing here may cost more than a test.
ssize_t GatheringStream::read(char* data, size_t size) {
  if (!pending.empty() && !flush()) return -1;
  return inner.read(data, size);
}

ssize_t GatheringStream::write(const char* data, size_t size) {
  pending.append(data, size);
  return static_cast<ssize_t>(size);
}

}  // namespace hue
