// HttpClient against a real cpp-httplib server on 127.0.0.1, plain and TLS.
#include "hue/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/hue/http/test_certificate.h"

namespace {

using hue::HttpClient;
using hue::HttpRequest;
using hue::HttpTimeouts;
using hue::TlsPeer;
using tarvel::testing::TestCertificate;
using namespace std::chrono_literals;

// The name the test certificates are made for, in lower case; one test asks for it in capitals to
// show that case does not matter.
constexpr char kBridgeId[] = "001788fffe0be0c1";

// A server on a free loopback port, listening on its own thread until destroyed. Handlers run
// on the server's threads; what they record is read after the client's call returned.
class LocalServer {
 public:
  // Without a certificate the server speaks plain HTTP. The TLS branch is converted to a pointer
  // to the base class, since both branches of the conditional need a common type.
  explicit LocalServer(const TestCertificate* certificate = nullptr)
      : httpServer(certificate
                       ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                             certificate->certificate(), certificate->key()))
                       : std::make_unique<httplib::Server>()),
        tls(certificate != nullptr) {
    // Runs before routing, so requests without a matching handler are recorded too. The body has
    // not been read at this point, which is why a test that needs it takes it in its own handler.
    // Unhandled lets the routing go on.
    httpServer->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response&) {
          std::scoped_lock lock(mu);
          requests.push_back(request);
          return httplib::Server::HandlerResponse::Unhandled;
        });
  }
  // Release() comes first: a handler still blocked in WaitForRelease() would keep its server
  // thread busy, and the join would never return.
  ~LocalServer() {
    Release();
    httpServer->stop();
    if (thread.joinable()) thread.join();
  }

  httplib::Server& server() { return *httpServer; }

  // Binds before the thread starts, so that the port is known when Start() returns. Waiting for
  // is_running() also keeps a short test from calling stop() before the listening loop has begun.
  // Handlers are registered before this call.
  void Start() {
    boundPort = httpServer->bind_to_any_port("127.0.0.1");
    ASSERT_GT(boundPort, 0);
    thread = std::thread([this] { httpServer->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!httpServer->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(httpServer->is_running());
  }

  int port() const { return boundPort; }
  std::string Url(const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(boundPort) + path;
  }

  // Returns a copy made under the lock, so the caller can go through it while the server's threads
  // add more.
  std::vector<httplib::Request> Requests() {
    std::scoped_lock lock(mu);
    return requests;
  }

  // Handlers that wait for Release() hold their request until then.
  void WaitForRelease() {
    std::unique_lock lock(mu);
    // The flag, not the notification, carries the release: it is never set back, so a handler
    // arriving after Release() passes at once.
    released.wait(lock, [this] { return isReleased; });
  }
  void Release() {
    std::scoped_lock lock(mu);
    isReleased = true;
    released.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> httpServer;
  bool tls;
  int boundPort = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable released;
  bool isReleased = false;                 // guarded by mu
  std::vector<httplib::Request> requests;  // guarded by mu
};

// Sets the URL alone; the other fields keep their defaults until a test overrides them.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(HttpClientTest, KeepsOneConnectionPerOrigin) {
  LocalServer local;
  local.server().Get("/lights", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  local.Start();
  HttpClient client;

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Perform(get(local.Url("/lights"))).has_value());

  auto requests = local.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The remote port is the client's end of the connection. The same port on successive requests
  // means they shared one connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

TEST(HttpClientTest, SendsHeadersAndBodyAndReadsStatusAndHeaders) {
  LocalServer local;
  // Written on the server's thread; the socket that orders it before the read below is not
  // seen by the thread sanitizer, so a lock says it.
  std::mutex bodyMu;
  std::string bodySeen;
  local.server().Put("/api/u/lights/1/state", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(bodyMu);
    bodySeen = req.body;
    res.status = 429;
    res.set_header("Retry-After", "7");
    res.set_content("[]", "application/json");
  });
  local.Start();
  HttpClient client;
  HttpRequest request = get(local.Url("/api/u/lights/1/state"));
  request.method = "PUT";
  request.body = R"({"on":true})";
  request.headers = {{"hue-application-key", "secret"}};

  auto response = client.Perform(request);

  ASSERT_TRUE(response.has_value()) << response.error().text;
  // Perform hands back an error status as an ordinary response; its error side is for requests
  // that got no usable answer. Stream differs and turns a 403 into an error.
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->body, "[]");
  // The server sent "Retry-After", so finding it in lower case shows that the lookup ignores case.
  EXPECT_EQ(response->Header("retry-after"), "7");
  EXPECT_EQ(response->Header("X-Missing"), std::nullopt);
  auto requests = local.Requests();
  ASSERT_EQ(requests.size(), 1u);
  {
    std::scoped_lock lock(bodyMu);
    EXPECT_EQ(bodySeen, R"({"on":true})");
  }
  // The test set only the application key, so this header was added by the client.
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].get_header_value("hue-application-key"), "secret");
  // The bridge is not asked to compress its answers.
  EXPECT_EQ(requests[0].get_header_value("Accept-Encoding"), "identity");
}

TEST(HttpClientTest, AStalledServerFailsTheRequestAtTheTotalTimeout) {
  LocalServer local;
  local.server().Get("/lights", [&local](const httplib::Request&, httplib::Response& res) {
    local.WaitForRelease();
    res.set_content("{}", "application/json");
  });
  local.Start();
  // 200 ms to connect and 300 ms for the whole request. The server accepts at once but its handler
  // waits, so it is the second limit that runs out. The handler is let go only when `local` is
  // destroyed.
  HttpClient client(HttpTimeouts{200ms, 300ms});

  auto response = client.Perform(get(local.Url("/lights")));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "timed out waiting for " + local.Url(""));
}

TEST(HttpClientTest, ErrorTextsNameTheOriginButNeverThePath) {
  HttpClient client(HttpTimeouts{200ms, 300ms});
  int port = 0;
  {
    // The inner scope ends the server before the request is made, leaving a port number where a
    // connection is refused rather than left waiting.
    LocalServer closed;  // a port that was just free; nobody listens once it is gone
    closed.Start();
    port = closed.port();
  }
  auto response =
      client.Perform(get("http://127.0.0.1:" + std::to_string(port) + "/api/secret/lights"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "cannot connect to http://127.0.0.1:" + std::to_string(port));

  // A scheme the client does not speak fails without connecting. Only the absence of the path's
  // secret is checked, so the wording may change freely.
  auto refused = client.Perform(get("ftp://127.0.0.1/api/secret"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text.find("secret"), std::string::npos);
}

// A TLS server whose certificate names kBridgeId and is not vouched for by the system's CA store,
// so requests succeed only with a peer to check against. Each test gets its own server and client,
// and so starts without a kept connection.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local.server().Get("/api/u/config", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    local.Start();
  }
  // The peer is a bridge id followed by the fingerprint of a pinned key; an empty fingerprint
  // means that no key is pinned yet.
  HttpRequest bridgeGet(TlsPeer peer) {
    HttpRequest request = get(local.Url("/api/u/config"));
    request.tlsPeer = std::move(peer);
    return request;
  }

  // Must stay above `local`, which is built from a pointer to it: members are constructed in the
  // order they are declared.
  TestCertificate certificate{kBridgeId};
  LocalServer local{&certificate};
  HttpClient client{HttpTimeouts{2s, 5s}};
};

TEST_F(HttpsTest, AcceptsTheBridgeByNameAndReportsItsKeyToPin) {
  // The id is in capitals while the certificate has it in lower case. With no key pinned the name
  // decides, and the response carries the key to pin for later requests.
  auto first = client.Perform(bridgeGet({"001788FFFE0BE0C1", ""}));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->peerKey, certificate.KeyFingerprint());

  // Pinned now: the kept connection serves the request, and a new client connects anew.
  auto pinned = client.Perform(bridgeGet({kBridgeId, first->peerKey}));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().text;
  // A client with no kept connection has to go through the handshake again, so here the pin is
  // checked on a new connection.
  HttpClient fresh{HttpTimeouts{2s, 5s}};
  auto again = fresh.Perform(bridgeGet({kBridgeId, first->peerKey}));
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->peerKey, first->peerKey);
  EXPECT_EQ(local.Requests().size(), 3u);
}

// `name` becomes the test's suffix, and `expected` is compared with the whole error text, so a
// change of wording in the client has to be made here too.
struct RefusalCase {
  const char* name;
  TlsPeer peer;  // "KEY" as the pinned key stands for the server's real key
  bool connectFirst;  // a request that is accepted first leaves a kept-alive connection
  const char* expected;
};

class HttpsRefusalTest : public HttpsTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused peer never sees the request, whose URL may carry the bridge's token.
TEST_P(HttpsRefusalTest, RefusesBeforeAnyRequestIsSent) {
  if (GetParam().connectFirst) {
    ASSERT_TRUE(client.Perform(bridgeGet({kBridgeId, ""})).has_value());
  }
  // Counted after the optional first request, so it is 1 with `connectFirst` and 0 otherwise. An
  // unchanged count afterwards shows that the refused request never reached the server.
  const size_t before = local.Requests().size();

  auto response = client.Perform(bridgeGet(GetParam().peer));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, GetParam().expected);
  EXPECT_EQ(local.Requests().size(), before);
}

// The first case differs from the real id in its last digit alone. The kept connection was
// accepted without a pin, so its case shows that the pin is compared for each request and not just
// during a handshake.
INSTANTIATE_TEST_SUITE_P(
    Refusals, HttpsRefusalTest,
    ::testing::Values(
        RefusalCase{"OtherBridgeId", {"001788fffe0be0c2", ""}, false,
                    "TLS peer refused: certificate is for \"001788fffe0be0c1\", not "
                    "\"001788fffe0be0c2\""},
        RefusalCase{"OtherKey", {kBridgeId, std::string(64, 'a')}, false,
                    "TLS peer refused: certificate key differs from the pinned key"},
        RefusalCase{"OtherKeyOnAKeptConnection", {kBridgeId, std::string(64, 'a')}, true,
                    "TLS peer refused: certificate key differs from the pinned key"},
        RefusalCase{"NoBridgeId", {"", ""}, false,
                    "TLS peer refused: no bridge id to check against"}),
    [](const auto& info) { return info.param.name; });

// With no peer given, the bridge's name is not considered, and the test certificate has no CA the
// system knows. The server sees no request, so the refusal comes before anything is sent.
TEST_F(HttpsTest, WithoutATlsPeerOnlyTheSystemsCaStoreVouches) {
  auto response = client.Perform(get(local.Url("/api/u/config")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "certificate of " + local.Url("") + " not trusted");
  EXPECT_TRUE(local.Requests().empty());
}

// An event stream that sends what the test queues, until the server stops; over plain HTTP
// and over TLS to a bridge checked by its name.
class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    local.server().Get("/eventstream", [this](const httplib::Request&, httplib::Response& res) {
      // The library calls this provider again and again while it returns true. Each call waits 20
      // ms at most and may send nothing: the stream stays open, yet the server's thread gets
      // control back often enough to notice a stop.
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu);
        queued.wait_for(lock, 20ms, [this] { return !events.empty(); });
        while (!events.empty()) {
          // A failed write means that the client has gone, and false ends the stream. The event is
          // removed only after it was written, so a failed one stays at the front of the queue.
          if (!sink.write(events.front().data(), events.front().size())) return false;
          events.pop_front();
        }
        return true;
      });
    });
    local.server().Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
    });
    local.Start();
  }
  // May be called before a stream is open; the event then waits in the queue for the next one.
  void Send(std::string event) {
    std::scoped_lock lock(mu);
    events.push_back(std::move(event));
    queued.notify_all();
  }

  // A GET of `path`, over TLS with the bridge's name to check in the TLS instance.
  HttpRequest streamGet(const std::string& path) {
    HttpRequest request = get(local.Url(path));
    if (GetParam()) request.tlsPeer = TlsPeer{kBridgeId, ""};
    return request;
  }

  // These are declared before `local` and so destroyed after it. The provider uses them on the
  // server's threads, which have ended by the time LocalServer's destructor returns.
  std::mutex mu;
  std::condition_variable queued;
  std::deque<std::string> events;  // guarded by mu
  TestCertificate certificate{kBridgeId};
  LocalServer local{GetParam() ? &certificate : nullptr};
  HttpClient client{HttpTimeouts{2s, 5s}};
};

TEST_P(StreamTest, DeliversChunksUntilStoppedFromAnotherThread) {
  std::stop_source stop;
  std::mutex seenMu;
  std::condition_variable seenChanged;
  std::string seen;
  Send("data: one\n\n");
  hue::Status result;
  std::thread reader([&] {
    HttpRequest request = streamGet("/eventstream");
    request.headers = {{"Accept", "text/event-stream"}};
    // The callback runs on the reader thread, so `seen` is touched under `seenMu`. Chunks are
    // appended because the boundaries of events need not match those of chunks.
    result = client.Stream(request, stop.get_token(), [&](std::string_view chunk) {
      std::scoped_lock lock(seenMu);
      seen.append(chunk);
      seenChanged.notify_all();
      return true;
    });
  });
  // Searches all the text received so far, so it succeeds whether the text came before the call or
  // comes within 5 seconds.
  auto waitFor = [&](std::string_view text) {
    std::unique_lock lock(seenMu);
    return seenChanged.wait_for(lock, 5s, [&] { return seen.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(waitFor("data: one\n\n"));
  Send("data: two\n\n");
  EXPECT_TRUE(waitFor("data: one\n\ndata: two\n\n"));

  stop.request_stop();  // the stream is idle: only the stop can end the read
  // `result` is written by the reader without a lock, so it may be read only after the join. A
  // stream ended by a requested stop counts as success.
  reader.join();
  EXPECT_TRUE(result.has_value()) << result.error().text;
  auto requests = local.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Accept"), "text/event-stream");
}

TEST_P(StreamTest, EndsWhenTheReaderHasEnoughOrOnFailure) {
  Send("data: one\n\n");
  int chunks = 0;
  // Returning false from the callback ends the stream with success after that chunk. The empty
  // stop token can never request a stop, so nothing else ends it here.
  auto enough = client.Stream(streamGet("/eventstream"), {}, [&](std::string_view) {
    ++chunks;
    return false;
  });
  EXPECT_TRUE(enough.has_value());
  EXPECT_EQ(chunks, 1);

  // The first stream took the only queued event, so this one gets no data. The server's 20 ms
  // rounds send nothing and do not restart the 100 ms idle time.
  hue::StreamOptions quiet;
  quiet.idleTimeout = 100ms;
  auto idle = client.Stream(streamGet("/eventstream"), {},
                            [](std::string_view) { return true; }, quiet);
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().text, "no data from " + local.Url("") + " for 100 ms");

  auto forbidden =
      client.Stream(streamGet("/forbidden"), {}, [](std::string_view) { return true; });
  ASSERT_FALSE(forbidden.has_value());
  // A stream has no response object to carry the status, so anything like this 403 must come back
  // as the error.
  EXPECT_EQ(forbidden.error().text, "HTTP 403");
}

// Bool() gives false and true, so each StreamTest runs once over plain HTTP and once over TLS.
INSTANTIATE_TEST_SUITE_P(Schemes, StreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A peer that takes the connection and never says a word: a stop ends a stream waiting for
// its handshake (TLS) or its answer (plain) at once, long before any time-out.
TEST(StreamStopTest, AStopEndsAStreamWaitingForASilentPeer) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname below
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Both time-outs are far beyond the 10 seconds waited for the result below, so only the stop
    // can explain a result in time.
    HttpClient client(HttpTimeouts{60s, 60s});
    HttpRequest request = get((tls ? "https" : "http") + std::string("://127.0.0.1:") +
                              std::to_string(ntohs(address.sin_port)) + "/eventstream");
    if (tls) request.tlsPeer = TlsPeer{kBridgeId, ""};
    std::stop_source stop;
    // Runs the blocking call on its own thread. The lambda refers to `client`, `request` and
    // `stop`, which are declared earlier and so outlive the future, whose destructor waits for the
    // call.
    auto result = std::async(std::launch::async, [&] {
      return client.Stream(request, stop.get_token(), [](std::string_view) { return true; });
    });
    // A listener becomes readable when a connection is waiting to be accepted. Stopping only after
    // that makes sure that the stream is past connecting and waits for the peer.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, /*timeout ms=*/10000), 1) << "the stream never connected";
    const int peer = accept(listener, nullptr, nullptr);
    stop.request_stop();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // As with a stream that had already delivered data, a stop before any answer is a success.
    EXPECT_TRUE(result.get().has_value());
    close(peer);
    close(listener);
  }
}

// A peer that takes the connection but never answers the handshake: the request ends within
// the connect time-out instead of waiting for an answer that never comes.
TEST(HttpsHandshakeTest, ASilentPeerFailsTheHandshake) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP connections to a listening socket up to its backlog, even though
  // accept is never called. The client therefore connects, and it is the handshake that gets no
  // answer.
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The handshake counts against the 200 ms for connecting; were it bound only by the total time,
  // the test would take 60 seconds.
  HttpClient client(HttpTimeouts{200ms, 60s});
  HttpRequest request = get(origin + "/api/u/config");
  request.tlsPeer = TlsPeer{kBridgeId, ""};

  auto response = client.Perform(request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "TLS handshake with " + origin + " failed");
  close(listener);
}

}  // namespace
