/*
 * Drives BufferedStream over an in-memory connection and looks at what reaches that connection and
 * when. Written bytes stay in the BufferedStream until the answer is read or waited for, then go
 * out together; reads are served from bytes fetched ahead. RecordingStream plays the connection,
 * keeping the writes it took and counting reads, and must outlive the BufferedStream built on it.
 * The tests cover partial writes, a failed send, small reads and a read too large to buffer.
 */
#include "hue/http/buffered_stream.h"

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
  // With 4 here, an 18-byte request arrives as writes of 4, 4, 4, 4 and 2 bytes, so the sender has
  // to loop on the returned count.
  size_t takesAtMost = SIZE_MAX;  // bytes taken per write
  bool broken = false;            // every write fails
  bool readable = true;
  int reads = 0;

  bool is_readable() const override { return readable; }
  bool is_writable() const override { return true; }
  // Hands out `answer` once: what was read is erased, and an empty `answer` gives 0, which a
  // reader takes as the connection's end.
  ssize_t read(char* data, size_t size) override {
    ++reads;
    const size_t n = std::min(size, answer.size());
    std::memcpy(data, answer.data(), n);
    answer.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* data, size_t size) override {
    // Returns before recording, so `writes` holds only bytes the connection took.
    if (broken) return -1;
    const size_t n = std::min(size, takesAtMost);
    writes.emplace_back(data, n);
    return static_cast<ssize_t>(n);
  }
  void get_remote_ip_and_port(std::string& /*ip*/, int& /*port*/) const override {}
  void get_local_ip_and_port(std::string& /*ip*/, int& /*port*/) const override {}
  socket_t socket() const override { return 7; }
};

// Keeps failure and end apart: a negative result gives "<failed>", while 0 gives an empty string.
std::string readSome(httplib::Stream& stream, size_t size = 64) {
  std::string buffer(size, '\0');
  const ssize_t n = stream.read(buffer.data(), size);
  return n < 0 ? "<failed>" : buffer.substr(0, static_cast<size_t>(n));
}

TEST(BufferedStreamTest, SendsTheHeadAndBodyInOneWriteWhenTheAnswerIsRead) {
  RecordingStream connection;
  BufferedStream stream(connection);
  ASSERT_EQ(stream.write("PUT /x HTTP/1.1\r\n\r\n", 19), 19);
  ASSERT_EQ(stream.write("{\"on\":true}", 11), 11);
  EXPECT_TRUE(connection.writes.empty());

  EXPECT_EQ(readSome(stream), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(connection.writes, std::vector<std::string>{"PUT /x HTTP/1.1\r\n\r\n{\"on\":true}"});
}

TEST(BufferedStreamTest, WaitingForTheAnswerSendsTheRequestFirst) {
  RecordingStream connection;
  BufferedStream stream(connection);
  (void)stream.write("GET / HTTP/1.1\r\n\r\n", 18);
  EXPECT_TRUE(stream.is_readable());
  EXPECT_EQ(connection.writes, std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});
}

TEST(BufferedStreamTest, AConnectionTakingPartOfEachWriteGetsTheWholeRequest) {
  RecordingStream connection;
  connection.takesAtMost = 4;
  BufferedStream stream(connection);
  (void)stream.write("GET / HTTP/1.1\r\n\r\n", 18);
  (void)readSome(stream);

  std::string sent;
  for (const auto& w : connection.writes) sent += w;
  EXPECT_EQ(sent, "GET / HTTP/1.1\r\n\r\n");
}

TEST(BufferedStreamTest, ARequestThatCannotBeSentFailsTheReadAndIsNotSentLater) {
  RecordingStream connection;
  connection.broken = true;
  BufferedStream stream(connection);
  (void)stream.write("GET / HTTP/1.1\r\n\r\n", 18);
  EXPECT_EQ(readSome(stream), "<failed>");

  connection.broken = false;
  // Asking for readability would send a request still held back, so the empty `writes` below shows
  // that the failed one was dropped.
  EXPECT_TRUE(stream.is_readable());
  EXPECT_TRUE(connection.writes.empty());
}

TEST(BufferedStreamTest, ByteByByteReadsAreServedFromOneReadOfTheConnection) {
  RecordingStream connection;
  BufferedStream stream(connection);
  std::string head;
  // The status line is 17 bytes with its line break, so the loop uses up the answer exactly.
  for (int i = 0; i < 17; ++i) head += readSome(stream, 1);

  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(connection.reads, 1);
  EXPECT_EQ(readSome(stream), "");  // the connection's end, from the connection
}

TEST(BufferedStreamTest, BufferedBytesAreReadableWithoutWaitingOnTheConnection) {
  RecordingStream connection;
  BufferedStream stream(connection);
  EXPECT_EQ(readSome(stream, 5), "HTTP/");
  connection.readable = false;

  // 12 of the 17 bytes are still buffered; they count as readable although the connection reports
  // nothing.
  EXPECT_TRUE(stream.is_readable());
  EXPECT_EQ(readSome(stream), "1.1 200 OK\r\n");
  EXPECT_FALSE(stream.is_readable());
}

TEST(BufferedStreamTest, AReadAsLargeAsTheBufferGoesStraightToTheConnection) {
  RecordingStream connection;
  connection.answer = std::string(10000, 'x');
  BufferedStream stream(connection);
  // 8192 of the 10000 bytes must arrive through a single read of the connection; filling the
  // request in smaller pieces would raise the count.
  EXPECT_EQ(readSome(stream, 8192).size(), 8192u);
  EXPECT_EQ(connection.reads, 1);
}

}  // namespace
}  // namespace hue
