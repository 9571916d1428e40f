// The simulated bridge's HTTPS side, as the service will meet it: the certificate it presents,
// and its event stream and button list read by a plain HTTPS client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "hue/sse_parser.h"
#include "hue/v2_events.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/temp_dir.h"

namespace tarvel::testing {
namespace {

using json = nlohmann::json;

// A TLS peer that closes first makes OpenSSL write to a closed socket; the service ignores
// SIGPIPE too.
[[maybe_unused]] const auto kNoSigpipe = std::signal(SIGPIPE, SIG_IGN);

// What the peer presented in a TLS handshake with 127.0.0.1:port.
struct PeerCertificate {
  std::string commonName;
  std::string keySha256;  // of the DER public key, lower-case hex
};

// Connects over plain TCP, completes a TLS handshake on that socket and copies out what the tests
// compare. If the connection or the handshake fails, both strings come back empty, so a caller
// comparing two results must also check that they hold something.
PeerCertificate handshake(int port) {
  PeerCertificate peer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return peer;
  }
  // A fresh client context does not verify the peer, so the handshake also completes with a
  // self-signed certificate.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    // The get1 call hands over a reference, released by X509_free below; the subject name and
    // public key are borrowed from the certificate and must not be freed.
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      // Zero-filled, so a subject without a common name reads as an empty string.
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
      peer.commonName = name;
      // With a null pointer i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free. On
      // failure the length is not positive and the hash stays empty.
      unsigned char* der = nullptr;
      const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digestLength = 0;
      if (length > 0 && EVP_Digest(der, length, digest, &digestLength, EVP_sha256(), nullptr)) {
        static constexpr char kHex[] = "0123456789abcdef";
        // Two digits a byte, high half first: 0x4a becomes "4a", and the 32 bytes of a SHA-256
        // give 64 characters.
        for (unsigned int i = 0; i < digestLength; ++i) {
          peer.keySha256 += kHex[digest[i] >> 4];
          peer.keySha256 += kHex[digest[i] & 0xf];
        }
      }
      OPENSSL_free(der);
      X509_free(cert);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
  close(fd);
  return peer;
}

std::unique_ptr<httplib::SSLClient> httpsClient(const SimBridge& sim) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", sim.httpsPort());
  client->enable_server_certificate_verification(false);  // self-signed, as on a bridge
  client->set_connection_timeout(std::chrono::seconds(2));
  // Longer than the five seconds EventStreamReader waits, so a stream that is merely quiet is not
  // ended by the client while a test is watching it.
  client->set_read_timeout(std::chrono::seconds(30));
  return client;
}

// One open GET /eventstream/clip/v2, read on a thread of its own into parsed events.
class EventStreamReader {
 public:
  // The request runs on the thread for as long as the stream is open, so the constructor returns
  // at once. It does not wait for the connection: a test calls WaitForEventStreams before it makes
  // a change, or the change could be published before the stream exists.
  EventStreamReader(const SimBridge& sim, std::string key) : client(httpsClient(sim)) {
    task = std::thread([this, key] {
      const httplib::Headers headers = {{"hue-application-key", key},
                                        {"Accept", "text/event-stream"}};
      // Get returns when the stream ends or fails; until then the callback is handed the body
      // piece by piece.
      auto result =
          client->Get("/eventstream/clip/v2", headers, [this](const char* data, size_t length) {
            // A piece of the body need not match an event: it may hold part of one or several, so
            // the parser is a member that lives across calls. It is fed outside the lock because
            // no other thread touches it.
            const auto batch = parser.Feed(std::string_view(data, length));
            std::scoped_lock lock(mu);
            for (const auto& e : batch.events) received.push_back(e.data);
            // Returning false here would cancel the request.
            return true;
          });
      std::scoped_lock lock(mu);
      // An end without a complete response, such as a cut connection, is stored as -1, which keeps
      // it apart from the 0 of a request still running.
      finalStatus = result ? result->status : -1;
      ended = true;
    });
  }
  // The order matters: stop() breaks the connection so that the blocked Get returns, and only then
  // can join() finish promptly. The join must come before the members go, as the thread uses them.
  ~EventStreamReader() {
    client->stop();
    task.join();
  }

  // The data of the events received so far, once there are `count`; empty on time-out.
  std::vector<std::string> WaitForEvents(size_t count) {
    // The lock is released between the wait and the copy, so the result can hold more than `count`
    // events. Callers that need an exact number check the size themselves.
    return waitFor([&] { return received.size() >= count; }) ? events()
                                                             : std::vector<std::string>{};
  }
  bool WaitForEnd() {
    return waitFor([&] { return ended; });
  }
  // Returns a copy, which the caller can read while the thread goes on appending.
  std::vector<std::string> events() {
    std::scoped_lock lock(mu);
    return received;
  }
  int status() {
    std::scoped_lock lock(mu);
    return finalStatus;
  }

 private:
  template <class Condition>
  bool waitFor(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // This inner scope frees the lock before the sleep, so the reader thread can store events
        // between polls.
        std::scoped_lock lock(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::unique_ptr<httplib::SSLClient> client;
  hue::SseParser parser;  // reader thread only
  std::mutex mu;
  std::vector<std::string> received;  // guarded by mu
  bool ended = false;                 // guarded by mu
  int finalStatus = 0;                // guarded by mu
  // Started in the constructor's body, when all the members above exist.
  std::thread task;
};

TEST(SimBridgeHttpsTest, CertificateNamesTheBridgeAndCanBeReplaced) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  const PeerCertificate first = handshake(sim.httpsPort());
  EXPECT_EQ(first.commonName, "001788fffe4a7b01");
  EXPECT_EQ(first.keySha256, sim.CertificateKeySha256());

  // Name changed, key kept: the returned hash and the one presented in the next handshake must
  // both equal the first.
  EXPECT_EQ(sim.SetCertificate("001788fffe000099", /*newKey=*/false), first.keySha256);
  const PeerCertificate renamed = handshake(sim.httpsPort());
  EXPECT_EQ(renamed.commonName, "001788fffe000099");
  EXPECT_EQ(renamed.keySha256, first.keySha256);

  const std::string newKey = sim.SetCertificate("", /*newKey=*/true);
  const PeerCertificate rekeyed = handshake(sim.httpsPort());
  EXPECT_EQ(rekeyed.commonName, "001788fffe4a7b01");
  EXPECT_EQ(rekeyed.keySha256, newKey);
  EXPECT_NE(rekeyed.keySha256, first.keySha256);
}

TEST(SimBridgeHttpsTest, KeyFileKeepsTheKeyAcrossRestarts) {
  // Declared before the simulators, so the directory with the key file outlives both.
  TempDir dir;
  SimBridgeOptions options;
  options.tlsKeyFile = dir.Join("bridge-key.pem");
  std::string key;
  {
    SimBridge sim(options);
    ASSERT_TRUE(sim.ok());
    key = handshake(sim.httpsPort()).keySha256;
  }
  SimBridge again(options);
  ASSERT_TRUE(again.ok());
  // Two failed handshakes would give equal empty hashes, and the comparison below would pass
  // without this check.
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(handshake(again.httpsPort()).keySha256, key);
}

TEST(SimBridgeHttpsTest, DiscoveryAnnouncesTheHttpsPortWhenAsked) {
  SimBridgeOptions options;
  options.announceHttps = true;
  SimBridge sim(options);
  ASSERT_TRUE(sim.ok());
  httplib::Client client("127.0.0.1", sim.port());
  auto answer = client.Get("/discovery");
  ASSERT_TRUE(answer);
  // Compared as parsed JSON, so spacing and member order do not matter. The id is in upper case
  // here, while the certificate's common name has the same digits in lower case.
  EXPECT_EQ(json::parse(answer->body),
            json::parse(R"([{"id":"001788FFFE4A7B01","internalipaddress":"127.0.0.1","port":)" +
                        std::to_string(sim.httpsPort()) + "}]"));
  // The v1 API answers on HTTPS as on HTTP.
  auto lights = httpsClient(sim)->Get("/api/" + sim.user() + "/lights/1");
  ASSERT_TRUE(lights);
  EXPECT_TRUE(json::parse(lights->body).contains("state"));
}

// A press on the simulator, read from the stream and the button list as the service will:
// the stream's messages translate into the v1 codes a poll reads from the changed record.
TEST(SimBridgeHttpsTest, PressComesOutOfTheStreamWithTheV1RecordChanged) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  auto list = httpsClient(sim)->Get("/clip/v2/resource/button",
                                    httplib::Headers{{"hue-application-key", sim.user()}});
  ASSERT_TRUE(list);
  const auto buttons = hue::ReadV2Buttons(list->body);
  ASSERT_TRUE(buttons.has_value()) << buttons.error().text;
  EXPECT_EQ(buttons->size(), 4u) << "the default fixture has one dimmer switch";

  EventStreamReader reader(sim, sim.user());
  ASSERT_TRUE(sim.WaitForEventStreams(1));
  const json before = sim.Resource("/sensors/2");
  // One press gives two events, 3000 and 3002 for button 3, and the motion a third, hence the wait
  // for three.
  ASSERT_TRUE(sim.PressButton(2, 3));
  ASSERT_TRUE(sim.TriggerMotion(3));
  const auto events = reader.WaitForEvents(3);
  ASSERT_EQ(events.size(), 3u);

  const hue::V1Devices devices{.sensors = {{2, {"ZLLSwitch", "RWL021"}},
                                           {3, {"ZLLPresence", "SML001"}}},
                               .lights = {},
                               .groups = {}};
  std::vector<hue::V2Action> actions;
  for (const auto& data : events) {
    const auto t = hue::TranslateV2Events(data, *buttons, devices);
    EXPECT_TRUE(t.skipped.empty()) << data;
    actions.insert(actions.end(), t.actions.begin(), t.actions.end());
  }
  // Motion translates into a request to read sensor 3, not into a value, so the presence itself is
  // checked on the record below.
  EXPECT_EQ(actions, (std::vector<hue::V2Action>{hue::V2Action::ButtonEvent(2, 3000),
                                                 hue::V2Action::ButtonEvent(2, 3002),
                                                 hue::V2Action::ReadSensor(3)}));
  const json after = sim.Resource("/sensors/2");
  // The record holds one code at a time, so the later of the two, 3002, is what remains.
  EXPECT_EQ(after["state"]["buttonevent"], 3002);
  EXPECT_NE(after["state"]["lastupdated"], before["state"]["lastupdated"]);
  EXPECT_EQ(sim.Resource("/sensors/3")["state"]["presence"], true);
}

TEST(SimBridgeHttpsTest, StreamRefusesUnknownKeysAndOtherAccepts) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  auto client = httpsClient(sim);
  // The Accept header is right here, so the key alone causes the refusal; the next request turns
  // this round, with a known key and no event-stream Accept.
  auto unknown = client->Get("/eventstream/clip/v2",
                             httplib::Headers{{"hue-application-key", "nobody"},
                                              {"Accept", "text/event-stream"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
  auto noAccept = client->Get("/eventstream/clip/v2",
                              httplib::Headers{{"hue-application-key", sim.user()}});
  ASSERT_TRUE(noAccept);
  EXPECT_EQ(noAccept->status, 406);
  auto list = client->Get("/clip/v2/resource/button",
                          httplib::Headers{{"hue-application-key", "nobody"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 403);
  EXPECT_FALSE(hue::ReadV2Buttons(list->body).has_value());
}

TEST(SimBridgeHttpsTest, DroppedStreamEndsAndSilencedStreamStaysOpenWithoutData) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  {
    EventStreamReader dropped(sim, sim.user());
    ASSERT_TRUE(sim.WaitForEventStreams(1));
    ASSERT_TRUE(sim.DropEventStream());
    EXPECT_TRUE(dropped.WaitForEnd());
    // The count must be back at zero, or the next WaitForEventStreams(1) could be satisfied by the
    // old stream.
    EXPECT_EQ(sim.OpenEventStreams(), 0);
  }
  EventStreamReader silenced(sim, sim.user());
  ASSERT_TRUE(sim.WaitForEventStreams(1));
  ASSERT_TRUE(sim.SilenceEventStream());
  // A silenced stream no longer counts as open although its connection stays up, so the wait for
  // one stream below is met by `fresh`.
  EXPECT_EQ(sim.OpenEventStreams(), 0);
  // A stream opened afterwards gets the press; the silenced one, published to at the same
  // moment, does not, and stays open.
  EventStreamReader fresh(sim, sim.user());
  ASSERT_TRUE(sim.WaitForEventStreams(1));
  // Brightness 127 of 254 is the 50.0 per cent expected in the event.
  ASSERT_TRUE(sim.SwitchLightAtWall(1, true, 127));
  ASSERT_EQ(fresh.WaitForEvents(1).size(), 1u);
  const json event = json::parse(fresh.events()[0])[0]["data"][0];
  EXPECT_EQ(event["id_v1"], "/lights/1");
  EXPECT_EQ(event["on"]["on"], true);
  EXPECT_EQ(event["dimming"]["brightness"], 50.0);
  // Checked after `fresh` has its event, which shows that the change was published.
  EXPECT_TRUE(silenced.events().empty());
  EXPECT_EQ(silenced.status(), 0) << "still open";
}

// Colour changes made at the bridge come out of the stream in the v2 forms, and a group
// switched in the app gives one event per light and one for the group.
TEST(SimBridgeHttpsTest, ColourAndGroupChangesComeOutOfTheStream) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  EventStreamReader reader(sim, sim.user());
  ASSERT_TRUE(sim.WaitForEventStreams(1));
  ASSERT_TRUE(sim.WallChange(1, {{"on", true}, {"xy", {0.3, 0.4}}, {"bri", 254}}));
  // The 500 asked for comes out as 454, in the event checked below.
  ASSERT_TRUE(sim.WallChange(2, {{"ct", 500}}));
  // Hue and saturation reach the stream converted to xy, while the light's own record keeps
  // colormode "hs".
  ASSERT_TRUE(sim.WallChange(5, {{"hue", 0}, {"sat", 254}}));
  EXPECT_FALSE(sim.WallChange(2, {{"xy", {0.3, 0.4}}})) << "an ambiance bulb has no xy";
  ASSERT_TRUE(sim.GroupChange(2, {{"on", false}}));
  // Three wall changes, two lights of the group and the group itself make six. The refused xy
  // change adds none: the event after light 5's is already the group's first.
  const auto events = reader.WaitForEvents(6);
  ASSERT_EQ(events.size(), 6u);
  auto resource = [&](size_t i) { return json::parse(events[i])[0]["data"][0]; };

  EXPECT_EQ(resource(0)["on"]["on"], true);
  EXPECT_EQ(resource(0)["color"]["xy"], json::parse(R"({"x":0.3,"y":0.4})"));
  EXPECT_EQ(resource(0)["dimming"]["brightness"], 100.0);
  EXPECT_EQ(resource(1)["id_v1"], "/lights/2");
  EXPECT_EQ(resource(1)["color_temperature"], json::parse(R"({"mirek":454,"mirek_valid":true})"));
  EXPECT_EQ(resource(2)["color"]["xy"], json::parse(R"({"x":0.6401,"y":0.33})"));
  EXPECT_EQ(sim.Light(5)["state"]["colormode"], "hs");
  EXPECT_EQ(sim.Light(1)["state"]["xy"], json({0.3, 0.4}));
  for (size_t i : {3, 4}) EXPECT_EQ(resource(i)["on"]["on"], false);
  EXPECT_EQ(resource(3)["id_v1"], "/lights/2");
  EXPECT_EQ(resource(4)["id_v1"], "/lights/3");
  EXPECT_EQ(resource(5)["type"], "grouped_light");
  EXPECT_EQ(resource(5)["id_v1"], "/groups/2");
  EXPECT_EQ(sim.Group(2)["state"]["any_on"], false);
}

// A real bridge sends the event of every change, however it was made: through the API too.
TEST(SimBridgeHttpsTest, ChangesThroughTheApiComeOutOfTheStream) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  EventStreamReader reader(sim, sim.user());
  ASSERT_TRUE(sim.WaitForEventStreams(1));
  httplib::Client api("127.0.0.1", sim.port());
  const std::string base = "/api/" + sim.user();
  // Status 200 is not enough, because the API also reports errors in the body of a 200 answer.
  auto put = [&](const std::string& path, const json& body) {
    auto answer = api.Put(base + path, body.dump(), "application/json");
    return answer && answer->status == 200 && answer->body.find("success") != std::string::npos;
  };
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    std::vector<const char*> expected;  // "<id_v1> <member> <value>", one per event
  };
  // The cases share one simulator and depend on their order: the unchanged brightness repeats the
  // 127 set just before it, and the scene finds light 2 switched off by the group action. The
  // scene's three changes arrive as one event, its brightness 0.39 being 1 of 254 in per cent.
  const Case cases[] = {
      {"light switched on", "/lights/1/state", R"({"on":true})", {"/lights/1 on {\"on\":true}"}},
      {"brightness", "/lights/2/state", R"({"bri":127})",
       {"/lights/2 dimming {\"brightness\":50.0}"}},
      {"unchanged value: no event", "/lights/2/state", R"({"bri":127})", {}},
      {"colour temperature", "/lights/2/state", R"({"ct":400})",
       {"/lights/2 color_temperature {\"mirek\":400,\"mirek_valid\":true}"}},
      {"hue and saturation as xy", "/lights/5/state", R"({"hue":0,"sat":254})",
       {"/lights/5 color {\"xy\":{\"x\":0.6401,\"y\":0.33}}"}},
      {"group action: each light", "/groups/2/action", R"({"on":false})",
       {"/lights/2 on {\"on\":false}", "/lights/3 on {\"on\":false}"}},
      {"scene recalled", "/groups/2/action", R"({"scene":"HallNight000001"})",
       {"/lights/2 on {\"on\":true} dimming {\"brightness\":0.39} color_temperature "
        "{\"mirek\":454,\"mirek_valid\":true}"}},
  };
  // Events already dealt with, markers included: after the first case, with one event and its
  // marker, it is 2.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put(c.path, json::parse(c.body)));
    // A marker change from outside the API closes each case's events.
    ASSERT_TRUE(sim.SetTemperature(5, static_cast<int>(2000 + seen)));
    const auto events = reader.WaitForEvents(seen + c.expected.size() + 1);
    ASSERT_EQ(events.size(), seen + c.expected.size() + 1);
    std::vector<std::string> got;
    // Stops one short of the end to leave out the marker; adding to i avoids subtracting from an
    // unsigned size.
    for (size_t i = seen; i + 1 < events.size(); ++i) {
      const json resource = json::parse(events[i])[0]["data"][0];
      std::string line = resource.value("id_v1", "");
      // Members are written in this fixed order, which the expected strings follow; others in the
      // resource are ignored.
      for (const char* member : {"on", "dimming", "color_temperature", "color"}) {
        if (resource.contains(member)) {
          line += std::string(" ") + member + " " + resource[member].dump();
        }
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, std::vector<std::string>(c.expected.begin(), c.expected.end()));
    seen = events.size();
  }
}

}  // namespace
}  // namespace tarvel::testing
