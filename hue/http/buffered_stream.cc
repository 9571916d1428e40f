#include "hue/http/buffered_stream.h"

#include <algorithm>
#include <cstring>

namespace hue {

bool BufferedStream::flush() const {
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

bool BufferedStream::is_readable() const {
  if (receivedFrom < receivedTo) return true;
  return (pending.empty() || flush()) && inner.is_readable();
}

ssize_t BufferedStream::read(char* data, size_t size) {
  if (receivedFrom == receivedTo) {
    if (!pending.empty() && !flush()) return -1;
    // A read as large as the buffer gains nothing from it.
    if (size >= received.size()) return inner.read(data, size);
    const ssize_t got = inner.read(received.data(), received.size());
    if (got <= 0) return got;
    receivedFrom = 0;
    receivedTo = static_cast<size_t>(got);
  }
  const size_t n = std::min(size, receivedTo - receivedFrom);
  std::memcpy(data, received.data() + receivedFrom, n);
  receivedFrom += n;
  return static_cast<ssize_t>(n);
}

ssize_t BufferedStream::write(const char* data, size_t size) {
  pending.append(data, size);
  return static_cast<ssize_t>(size);
}

}  // namespace hue
