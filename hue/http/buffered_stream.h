// The stream a bridge connection hands httplib: writes gathered into one send, reads taken
// from a buffer.
//
// httplib writes a request's head and its body separately: two segments, and on TLS two
// records, that the bridge (a small embedded device) must take in and put together, for
// every command. Gathered, a request leaves in one write when httplib next reads or waits
// to read; it always reads the answer after writing a request.
//
// httplib reads an answer's head one byte at a time. Served from a buffer here, a byte costs
// a copy instead of a call into the socket or TLS layer below.
#pragma once

#include <array>
#include <string>

#include <httplib.h>

namespace hue {

class BufferedStream final : public httplib::Stream {
 public:
  // `inner` carries the bytes and must outlive this stream. Bytes read ahead beyond what
  // httplib takes are dropped with this stream, as with httplib's own.
  explicit BufferedStream(httplib::Stream& inner) : inner(inner) {}

  bool is_readable() const override;
  bool is_writable() const override { return inner.is_writable(); }
  // A failure to send what was held back is a failure to read: the answer cannot come.
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner.socket(); }

 private:
  // Sends everything held back; false if the connection would not take it all.
  bool flush() const;

  httplib::Stream& inner;
  mutable std::string pending;  // written, not yet sent
  std::array<char, 4096> received;  // only what was read into it is read back
  size_t receivedFrom = 0;  // received[receivedFrom, receivedTo) is not yet read
  size_t receivedTo = 0;
};

}  // namespace hue
