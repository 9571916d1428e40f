// HttplibClient's three overrides of cpp-httplib's ClientImpl, each watched through a layer
// that records what the client asked of it, against a small HTTP server of the test's own on
// 127.0.0.1 that can close a kept-alive connection without a word, as a bridge does.
#include "hue/http/httplib_adapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hue/http/buffered_stream.h"
#include "hue/http/socket_stream.h"

namespace {

using hue::ConnectionLayer;
using hue::HttplibClient;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Answers every request with 200 "ok" on one connection at a time; with `closeSilently` it
// closes each connection after its first answer without saying so in the answer.
class RawServer {
 public:
  explicit RawServer(bool closeSilently) : closeSilently(closeSilently) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    boundPort = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    close(listener);
  }

  int port() const { return boundPort; }
  int requests() const { return answered; }

 private:
  void serve() {
    for (;;) {
      const int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      std::string received;
      char buffer[1024];
      for (;;) {
        pollfd entry{connection, POLLIN, 0};
        if (stopping || poll(&entry, 1, 100) < 0) break;
        if (entry.revents == 0) continue;
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
        const size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        received.erase(0, end + 4);
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)send(connection, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        ++answered;
        if (closeSilently) break;
      }
      close(connection);
    }
  }

  const bool closeSilently;
  int listener = -1;
  int boundPort = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::thread thread;
};

// Plain TCP under the client, each call written down as "<call> <connection>": connections
// are numbered in the order the client made them.
class RecordingLayer final : public ConnectionLayer {
 public:
  RecordingLayer(std::vector<std::string>& calls, bool accept) : calls(calls), accept(accept) {}

  bool Connected(int fd, milliseconds within) override {
    lastConnectTimeout = within;
    number = std::to_string(++connections);
    currentFd = fd;
    calls.push_back("connect " + number);
    return accept;
  }
  void Closing(int fd, bool graceful, milliseconds within) override {
    lastCloseTimeout = within;
    calls.push_back(std::string(graceful ? "close " : "drop ") + nameOf(fd));
  }
  bool Carry(int fd, milliseconds readTimeout, milliseconds writeTimeout,
             const std::function<bool(httplib::Stream&)>& exchange) override {
    lastReadTimeout = readTimeout;
    lastWriteTimeout = writeTimeout;
    calls.push_back("carry " + nameOf(fd));
    hue::PlainSocketStream plain(fd, readTimeout, writeTimeout);
    hue::BufferedStream buffered(plain);
    return exchange(buffered);
  }
  bool Secure() const override { return false; }

  int currentFd = -1;
  milliseconds lastConnectTimeout{0}, lastCloseTimeout{0};
  milliseconds lastReadTimeout{0}, lastWriteTimeout{0};

 private:
  std::string nameOf(int fd) const { return fd == currentFd ? number : "unknown"; }

  std::vector<std::string>& calls;
  const bool accept;
  int connections = 0;
  std::string number;
};

struct Fixture {
  explicit Fixture(bool closeSilently = false, bool accept = true) : server(closeSilently) {
    auto owned = std::make_unique<RecordingLayer>(calls, accept);
    layer = owned.get();
    client = std::make_unique<HttplibClient>("127.0.0.1", server.port(), std::move(owned));
    client->set_keep_alive(true);
    client->set_connection_timeout(2, 500000);
    client->set_read_timeout(3, 0);
    client->set_write_timeout(4, 250000);
  }

  httplib::Error Get() {
    httplib::Request request;
    request.method = "GET";
    request.path = "/api/config";
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client->send(request, response, error);
    if (!sent) return error;
    EXPECT_EQ(response.body, "ok");
    return httplib::Error::Success;
  }

  std::vector<std::string> calls;
  RawServer server;
  RecordingLayer* layer = nullptr;  // owned by the client
  std::unique_ptr<HttplibClient> client;
};

// create_and_connect_socket and process_socket: the layer completes each new connection with
// the connect time-out, and every request, kept-alive or not, runs over its stream.
TEST(HttplibAdapterTest, TheLayerMakesEachConnectionAndCarriesEveryRequest) {
  Fixture fixture;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fixture.Get(), httplib::Error::Success);
  EXPECT_EQ(fixture.calls,
            (std::vector<std::string>{"connect 1", "carry 1", "carry 1", "carry 1"}));
  EXPECT_EQ(fixture.server.requests(), 3);
  EXPECT_EQ(fixture.layer->lastConnectTimeout, 2500ms);
  EXPECT_EQ(fixture.layer->lastReadTimeout, 3000ms);
  EXPECT_EQ(fixture.layer->lastWriteTimeout, 4250ms);
}

TEST(HttplibAdapterTest, AConnectionTheLayerRefusesCarriesNothing) {
  Fixture fixture(/*closeSilently=*/false, /*accept=*/false);
  EXPECT_EQ(fixture.Get(), httplib::Error::SSLConnection);
  EXPECT_EQ(fixture.Get(), httplib::Error::SSLConnection);
  EXPECT_EQ(fixture.calls, (std::vector<std::string>{"connect 1", "connect 2"}));
  EXPECT_EQ(fixture.server.requests(), 0);
}

// shutdown_ssl: the layer ends each connection it made exactly once, before its socket closes,
// gracefully unless the peer had already gone.
TEST(HttplibAdapterTest, TheLayerEndsEachConnectionOnceBeforeItCloses) {
  {
    SCOPED_TRACE("the client destroyed");
    Fixture fixture;
    ASSERT_EQ(fixture.Get(), httplib::Error::Success);
    fixture.client.reset();
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"connect 1", "carry 1", "close 1"}));
  }
  {
    SCOPED_TRACE("no keep-alive");
    Fixture fixture;
    fixture.client->set_keep_alive(false);
    ASSERT_EQ(fixture.Get(), httplib::Error::Success);
    ASSERT_EQ(fixture.Get(), httplib::Error::Success);
    EXPECT_EQ(fixture.layer->lastCloseTimeout, 4250ms);
    fixture.client.reset();
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"connect 1", "carry 1", "close 1",
                                                       "connect 2", "carry 2", "close 2"}));
  }
  {
    SCOPED_TRACE("the peer closed a kept-alive connection");
    Fixture fixture(/*closeSilently=*/true);
    ASSERT_EQ(fixture.Get(), httplib::Error::Success);
    // Wait until the server's close has arrived, so that the client finds the connection gone.
    pollfd entry{fixture.layer->currentFd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    ASSERT_EQ(fixture.Get(), httplib::Error::Success);
    fixture.client.reset();
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"connect 1", "carry 1", "drop 1",
                                                       "connect 2", "carry 2", "close 2"}));
  }
}

}  // namespace
