/*
 * Speaks just enough MQTT over a blocking socket to publish, subscribe and collect messages.
 * Connect does the handshake on the calling thread and then starts the reader thread, which from
 * then on is the only one to read the socket. Callers send a packet and sleep on the condition
 * variable until the reader has stored the acknowledgement under its packet id or marked the
 * connection as lost. Received publications go through the same mutex and condition variable. A
 * separate mutex guards writing, because the reader sends acknowledgements too.
 */
#include "tests/support/mqtt_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

namespace tarvel::testing {

namespace {

using namespace std::chrono_literals;
// Bounds the wait for the handshake reply and for each acknowledgement.
constexpr auto kBrokerTimeout = 10s;

// Packet types (upper nibble of the first byte).
constexpr uint8_t kConnect = 0x10, kConnack = 0x20, kPublish = 0x30, kPuback = 0x40,
                  kSubscribe = 0x82, kSuback = 0x90, kDisconnect = 0xE0;

// MQTT numbers are big-endian: 300 becomes the bytes 0x01 0x2C.
std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// MQTT strings carry a two-byte length in front, so s may have at most 65535 bytes.
std::string text(const std::string& s) { return u16(static_cast<uint16_t>(s.size())) + s; }

std::string packet(uint8_t firstByte, const std::string& body) {
  std::string out(1, static_cast<char>(firstByte));
  size_t len = body.size();
  // The length goes out in base 128, lowest digit first, with the top bit set when more digits
  // follow: 321 = 2 * 128 + 65 becomes 0xC1 0x02. The loop runs at least once, so an empty body
  // still gets its zero length byte.
  do {
    uint8_t digit = len % 128;
    len /= 128;
    if (len > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (len > 0);
  return out + body;
}

bool readExactly(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    // recv may deliver fewer bytes than asked for. 0 means the broker closed the connection; a
    // negative result is an error or the receive timeout.
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One packet: its first byte and its body; nothing once the connection is closed.
std::optional<std::pair<uint8_t, std::string>> readPacket(int fd) {
  uint8_t first = 0;
  if (!readExactly(fd, &first, 1)) return std::nullopt;
  size_t len = 0;
  // Reverses the encoding in packet(): 0xC1 0x02 gives 65 + 2 * 128 = 321. MQTT allows at most
  // four length bytes.
  for (size_t mult = 1, i = 0; i < 4; ++i, mult *= 128) {
    uint8_t digit = 0;
    if (!readExactly(fd, &digit, 1)) return std::nullopt;
    len += (digit & 0x7F) * mult;
    if ((digit & 0x80) == 0) break;
  }
  std::string body(len, '\0');
  if (len > 0 && !readExactly(fd, body.data(), len)) return std::nullopt;
  return std::make_pair(first, std::move(body));
}

// Needs at + 1 < s.size(). The casts to uint8_t stop bytes from 0x80 up being sign-extended where
// char is signed.
uint16_t readU16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

MqttTestClient::~MqttTestClient() {
  if (fd >= 0) {
    (void)send(packet(kDisconnect, ""));
  }
  close();
}

void MqttTestClient::close() {
  // The order matters: shutdown wakes the reader from its blocking recv, join waits until it has
  // left the socket, and only then is the descriptor closed, so its number can't be reused under
  // the reader.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (reader.joinable()) reader.join();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

::testing::AssertionResult MqttTestClient::Connect(const std::string& uri,
                                                   const std::string& pattern) {
  const std::string prefix = "tcp://127.0.0.1:";
  if (uri.rfind(prefix, 0) != 0) {
    return ::testing::AssertionFailure() << "test client speaks only " << prefix << ", not " << uri;
  }
  // fd stays set when the broker drops the connection, so an object whose connection was lost
  // can't connect again; a new one is needed.
  if (fd >= 0) return ::testing::AssertionFailure() << "already connected";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(uri.substr(prefix.size()))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close();
    return ::testing::AssertionFailure() << "can't reach the broker at " << uri;
  }
  // Sends small packets at once instead of letting TCP hold them back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The reader isn't running yet and Connect reads the reply itself, so the socket needs a timeout
  // of its own here.
  timeval timeout{static_cast<time_t>(kBrokerTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  static std::atomic<int> counter{0};
  // A broker disconnects an existing client when another arrives with the same id; pid and counter
  // keep the ids apart across processes and objects.
  const std::string clientId =
      "test-client-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // Protocol "MQTT" level 4, clean session, keep-alive 0 (off).
  const std::string connect = text("MQTT") + std::string{4, 0x02, 0, 0} + text(clientId);
  if (auto sent = send(packet(kConnect, connect)); !sent) {
    close();
    return sent;
  }
  auto connack = readPacket(fd);
  // The second byte of the CONNACK body is the return code, where 0 means accepted.
  if (!connack || (connack->first & 0xF0) != kConnack || connack->second.size() < 2 ||
      connack->second[1] != 0) {
    close();
    return ::testing::AssertionFailure() << "broker at " << uri << " refused the connection";
  }
  // Reads from now on wait as long as the connection lives.
  timeval forever{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof(forever));
  {
    std::scoped_lock lock(mu);
    // Set before the reader starts: a reader that ended at once would otherwise have its false
    // overwritten, and requests would wait out their full timeout.
    connected = true;
  }
  reader = std::thread([this] { readLoop(); });
  if (pattern.empty()) return ::testing::AssertionSuccess();
  return Subscribe(pattern);
}

::testing::AssertionResult MqttTestClient::Subscribe(const std::string& pattern) {
  uint16_t id;
  {
    std::scoped_lock lock(mu);
    id = newPacketIdLocked();
  }
  std::vector<uint8_t> codes;
  // The last byte of the subscription is the requested QoS, 1.
  auto done =
      request(packet(kSubscribe, u16(id) + text(pattern) + std::string(1, '\1')), id, &codes);
  if (!done) return done << " (subscribe to " << pattern << ")";
  // The broker answers with the granted QoS, or with 0x80 for a refusal.
  if (codes.empty() || codes[0] >= 0x80) {
    return ::testing::AssertionFailure() << "broker refused the subscription to " << pattern;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MqttTestClient::Publish(const std::string& topic,
                                                   const std::string& payload) {
  uint16_t id;
  {
    std::scoped_lock lock(mu);
    id = newPacketIdLocked();
  }
  // QoS 1, not retained.
  auto done = request(packet(kPublish | 0x02, text(topic) + u16(id) + payload), id, nullptr);
  if (!done) return done << " (publish to " << topic << ")";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MqttTestClient::send(const std::string& bytes) {
  // Caller threads and the reader both send; the lock keeps their packets from mixing when one
  // takes several send calls.
  std::scoped_lock lock(writeMu);
  if (fd < 0) return ::testing::AssertionFailure() << "test client not connected";
  size_t off = 0;
  while (off < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return ::testing::AssertionFailure() << "connection to the broker lost";
    off += static_cast<size_t>(n);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MqttTestClient::request(const std::string& bytes, uint16_t packetId,
                                                   std::vector<uint8_t>* acknowledgement) {
  if (auto sent = send(bytes); !sent) return sent;
  std::unique_lock lock(mu);
  // An acknowledgement that arrives before this wait is already in acks, so the condition holds at
  // once.
  if (!changed.wait_for(lock, kBrokerTimeout,
                        [&] { return acks.count(packetId) > 0 || !connected; })) {
    return ::testing::AssertionFailure() << "no acknowledgement from the broker";
  }
  // Looked up before judging the connection, so a request acknowledged just before the connection
  // dropped still succeeds.
  auto it = acks.find(packetId);
  if (it == acks.end()) return ::testing::AssertionFailure() << "connection to the broker lost";
  if (acknowledgement) *acknowledgement = it->second;
  // Removes the entry so that a later request with the same id, after the numbers wrap, doesn't
  // find it.
  acks.erase(it);
  return ::testing::AssertionSuccess();
}

uint16_t MqttTestClient::newPacketIdLocked() {
  // 0 is no packet id: a broker drops the client that sends it.
  if (nextPacketId == 0) nextPacketId = 1;
  return nextPacketId++;
}

void MqttTestClient::readLoop() {
  while (auto p = readPacket(fd)) {
    const uint8_t type = p->first & 0xF0;
    const std::string& body = p->second;
    if (type == kPublish && body.size() >= 2) {
      // Bits 1 and 2 of the first byte hold the QoS: 0x32 gives 1.
      const int qos = (p->first >> 1) & 0x03;
      const uint16_t topicLen = readU16(body, 0);
      size_t at = 2 + topicLen;
      if (at > body.size()) break;
      ReceivedPublication pub{body.substr(2, topicLen), ""};
      // Above QoS 0 a packet id stands between topic and payload and must be returned in the
      // acknowledgement. It is sent before mu is taken, so the reader never holds both mutexes.
      if (qos > 0) {
        if (at + 2 > body.size()) break;
        (void)send(packet(kPuback, u16(readU16(body, at))));
        at += 2;
      }
      pub.payload = body.substr(at);
      std::scoped_lock lock(mu);
      received.push_back(std::move(pub));
      changed.notify_all();
    } else if ((type == kPuback || p->first == kSuback) && body.size() >= 2) {
      std::scoped_lock lock(mu);
      acks[readU16(body, 0)] = std::vector<uint8_t>(body.begin() + 2, body.end());
      changed.notify_all();
    }
  }
  // Wakes waiting requests, which then fail at once rather than after their timeout.
  std::scoped_lock lock(mu);
  connected = false;
  changed.notify_all();
}

std::vector<ReceivedPublication> MqttTestClient::Received() const {
  std::scoped_lock lock(mu);
  return received;
}

std::vector<ReceivedPublication> MqttTestClient::ReceivedOn(const std::string& topic) const {
  std::vector<ReceivedPublication> on;
  std::scoped_lock lock(mu);
  std::copy_if(received.begin(), received.end(), std::back_inserter(on),
               [&](const ReceivedPublication& p) { return p.topic == topic; });
  return on;
}

// The predicate is checked before the first sleep and after each wake-up, so earlier messages
// count. A lost connection doesn't end the wait early.
bool MqttTestClient::WaitFor(const Predicate& done, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, deadline, [&] { return done(received); });
}

bool MqttTestClient::WaitForCount(const std::string& topic, size_t count,
                                  std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&](const std::vector<ReceivedPublication>& got) {
        return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const auto& p) {
                 return p.topic == topic;
               })) >= count;
      },
      deadline);
}

// Counting for WaitForCount starts again from zero; pending acknowledgements are kept.
void MqttTestClient::Clear() {
  std::scoped_lock lock(mu);
  received.clear();
}

}  // namespace tarvel::testing
