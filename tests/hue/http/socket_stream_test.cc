/*
 * Drives PlainSocketStream over a real local socket pair: the stream works on ends[0] while the
 * test plays the peer through ends[1]. The constructor's second argument limits reads and the
 * third limits writes, so a test that expects a time-out makes that one kShort and keeps the other
 * at kLong. Filling the connection first is what forces a write to wait.
 */
#include "hue/http/socket_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hue {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kShort(50);
constexpr milliseconds kLong(5000);

// Both ends of a local stream connection, closed with the fixture.
class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  void TearDown() override {
    for (int fd : ends) {
      if (fd >= 0) close(fd);
    }
  }
  void closePeer() {
    close(ends[1]);
    // Marks the end as closed so TearDown doesn't close the same descriptor number again.
    ends[1] = -1;
  }
  // Fills the connection until it takes nothing more at once.
  void fill() {
    int small = 4096;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk(4096, 'x');
    while (send(ends[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    // The loop ends when send fails, and a full buffer must be the reason; another error would
    // mean the connection was never filled.
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  }

  int ends[2] = {-1, -1};
};

TEST_F(SocketStreamTest, ReadsWhatArrivesAndZeroOnceThePeerHasClosed) {
  PlainSocketStream stream(ends[0], kLong, kLong);
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  char buffer[16];
  ASSERT_EQ(stream.read(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  closePeer();
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
}

TEST_F(SocketStreamTest, AReadFailsWhenNothingArrivesWithinTheReadTimeOut) {
  PlainSocketStream stream(ends[0], kShort, kLong);
  char buffer[16];
  EXPECT_EQ(stream.read(buffer, sizeof buffer), -1);
  EXPECT_FALSE(stream.is_readable());
}

TEST_F(SocketStreamTest, AWriteWaitsForRoomAndFailsWhenNoneComesInTime) {
  PlainSocketStream stream(ends[0], kLong, kShort);
  fill();
  EXPECT_EQ(stream.write("more", 4), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(SocketStreamTest, AWriteGoesOutOnceThePeerMakesRoom) {
  PlainSocketStream stream(ends[0], kLong, kLong);
  fill();
  // The sleep gives the write time to find the connection full; draining after 50 ms is well
  // inside the 5000 ms limit.
  std::thread reader([peer = ends[1]] {
    std::this_thread::sleep_for(kShort);
    char buffer[65536];
    while (recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  });
  EXPECT_EQ(stream.write("more", 4), 4);
  reader.join();
}

}  // namespace
}  // namespace hue
