/*
 * Puts a GatheringStream over a fake connection and checks when the bytes written to it reach that
 * connection. The tests write a request, set off the sending by reading or by asking
 * is_readable(), and then look at the writes the fake recorded. The fake can also take a write
 * only in part or fail it, which the last two tests rely on.
 */
#include "hue/gathering_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hue {
namespace {

// A connection that records each write it is given and answers reads from `answer`.
class RecordingStream final : public httplib::Stream {
 public:
  std::vector<std::string> writes;
  std::string answer = "HTTP/1.1 200 OK\r\n";
  size_t takesAtMost = SIZE_MAX;  // bytes taken per write
  bool broken = false;            // every write fails

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Takes bytes off the front of `answer`, so a later read goes on where this one stopped and a
  // used-up answer gives 0.
  ssize_t read(char* data, size_t size) override {
    const size_t n = std::min(size, answer.size());
    std::memcpy(data, answer.data(), n);
    answer.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* data, size_t size) override {
    if (broken) return -1;
    // With takesAtMost at 4, an 18-byte request arrives as four writes of 4 bytes and one of 2,
    // provided the caller comes back with the rest each time.
    const size_t n = std::min(size, takesAtMost);
    writes.emplace_back(data, n);
    return static_cast<ssize_t>(n);
  }
  void get_remote_ip_and_port(std::string& /*ip*/, int& /*port*/) const override {}
  void get_local_ip_and_port(std::string& /*ip*/, int& /*port*/) const override {}
  socket_t socket() const override { return 7; }
};

// Makes a single read of up to 64 bytes, enough for the 17-byte default answer. A negative result
// becomes "<failed>", so that a failure differs from an empty answer.
std::string readAll(httplib::Stream& stream) {
  char buffer[64];
  const ssize_t n = stream.read(buffer, sizeof buffer);
  return n < 0 ? "<failed>" : std::string(buffer, static_cast<size_t>(n));
}

TEST(GatheringStreamTest, SendsTheHeadAndBodyInOneWriteWhenTheAnswerIsRead) {
  RecordingStream connection;
  GatheringStream stream(connection);
  ASSERT_EQ(stream.write("PUT /x HTTP/1.1\r\n\r\n", 19), 19);
  ASSERT_EQ(stream.write("{\"on\":true}", 11), 11);
  EXPECT_TRUE(connection.writes.empty());

  EXPECT_EQ(readAll(stream), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(connection.writes, std::vector<std::string>{"PUT /x HTTP/1.1\r\n\r\n{\"on\":true}"});
}

TEST(GatheringStreamTest, WaitingForTheAnswerSendsTheRequestFirst) {
  RecordingStream connection;
  GatheringStream stream(connection);
  (void)stream.write("GET / HTTP/1.1\r\n\r\n", 18);
  EXPECT_TRUE(stream.is_readable());
  EXPECT_EQ(connection.writes, std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});
}

TEST(GatheringStreamTest, AConnectionTakingPartOfEachWriteGetsTheWholeRequest) {
  RecordingStream connection;
  connection.takesAtMost = 4;
  GatheringStream stream(connection);
  (void)stream.write("GET / HTTP/1.1\r\n\r\n", 18);
  (void)readAll(stream);

  std::string sent;
  for (const auto& w : connection.writes) sent += w;
  EXPECT_EQ(sent, "GET / HTTP/1.1\r\n\r\n");
}

TEST(GatheringStreamTest, ARequestThatCannotBeSentFailsTheReadAndIsNotSentLater) {
  RecordingStream connection;
  connection.broken = true;
  GatheringStream stream(connection);
  (void)stream.write("GET / HTTP/1.1\r\n\r\n", 18);
  EXPECT_EQ(readAll(stream), "<failed>");

  // The fake stores nothing for a failed write, so a request still held after the failure would
  // show up in `writes` now that the connection works again.
  connection.broken = false;
  EXPECT_TRUE(stream.is_readable());
  EXPECT_TRUE(connection.writes.empty());
}

}  // namespace
}  // namespace hue
