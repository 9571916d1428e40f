/*
 * Finds Hue bridges on the local network by sending one DNS question over UDP and reading what
 * comes back until a deadline. StartMdnsQuery builds and sends the packet and fixes the times;
 * Collect then polls the socket, repeats the question at most once, filters the packets and keeps
 * the useful records. HueBridgesFromAnswers joins those records into bridges, across packets,
 * because a bridge's parts may arrive separately. The socket, packet and times live in State,
 * which the pending query owns between the two steps.
 */
#include "hue/discovery/mdns_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "common/text.h"

namespace hue {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kResponseCodeMask = 0x000F;
constexpr uint16_t kOpcodeMask = 0x7800;
// Records kept per query: a busy or hostile network can neither grow the list without end
// nor make the reading of it slow. A bridge answers with four.
constexpr size_t kMaxRecords = 256;

// Owns one descriptor and closes it once, hence no copies. A negative value is accepted, because
// StartMdnsQuery wraps the result of socket() before testing it.
class Socket {
 public:
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

bool isBridgeId(std::string_view id) {
  // Sixteen hex digits in either case, such as 001788fffe4a7b01. This also refuses the empty text
  // that txtValue gives for a missing key.
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The value of "key=value" in a TXT record, key compared ignoring case.
std::string txtValue(const dns::Record& record, std::string_view key) {
  // The first entry with the key wins. Entries without "=" are passed over, and a missing key
  // reads the same as an empty value.
  for (const std::string& entry : record.txt) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && dns::SameName(std::string_view(entry).substr(0, eq), key)) {
      return entry.substr(eq + 1);
    }
  }
  return "";
}

bool endsWithService(std::string_view name) {
  const std::string suffix = "." + std::string(kHueServiceName);
  // Strictly longer than the suffix, so the service name alone does not pass as an instance of
  // itself.
  return name.size() > suffix.size() &&
         dns::SameName(name.substr(name.size() - suffix.size()), suffix);
}

// Records that can describe a Hue bridge: the service's PTR, an instance's SRV and TXT, and
// addresses (which SRV target they belong to is known only at the end).
bool relevant(const dns::Record& record) {
  switch (record.type) {
    case dns::kTypePtr:
      return dns::SameName(record.name, kHueServiceName);
    case dns::kTypeSrv:
    case dns::kTypeTxt:
      return endsWithService(record.name);
    case dns::kTypeA:
      return true;
    default:
      return false;
  }
}

std::string systemError(std::string_view what, int err) {
  return "mDNS query: " + std::string(what) + ": " + std::strerror(err);
}

}  // namespace

// Reads overrides from the environment. A value that does not parse or is out of range is ignored
// and the default stays.
MdnsQueryOptions MdnsQueryOptionsFromEnv() {
  MdnsQueryOptions options;
  if (const char* text = std::getenv("TARVEL_MDNS_DESTINATION"); text != nullptr && *text) {
    std::string value = text;
    const size_t colon = value.find(':');
    in_addr probe{};
    const std::string address = value.substr(0, colon);
    if (inet_pton(AF_INET, address.c_str(), &probe) == 1) {
      if (colon == std::string::npos) {
        options.destination = address;
      } else {
        char* end = nullptr;
        const long port = std::strtol(value.c_str() + colon + 1, &end, 10);
        // Address and port are taken together or not at all: "a.b.c.d:0" changes neither, and so
        // does "a.b.c.d:", whose empty port reads as 0. An address without a colon keeps the
        // default port.
        if (end != nullptr && *end == '\0' && port > 0 && port < 65536) {
          options.destination = address;
          options.port = static_cast<uint16_t>(port);
        }
      }
    }
  }
  if (const char* text = std::getenv("TARVEL_MDNS_WAIT_MS"); text != nullptr && *text) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // Accepts 1 to 60000 ms, with nothing after the digits, so a mistyped value cannot block a
    // caller for more than a minute.
    if (end != nullptr && *end == '\0' && ms > 0 && ms <= 60000) {
      options.wait = std::chrono::milliseconds(ms);
    }
  }
  if (const char* text = std::getenv("TARVEL_MDNS_INTERFACE"); text != nullptr && *text) {
    in_addr probe{};
    if (inet_pton(AF_INET, text, &probe) == 1) options.interfaceAddress = text;
  }
  return options;
}

// Joins records by name: an SRV gives the port and target, the TXT of the same name gives the id,
// and an A record for the target gives the address. All the packets are searched for each part, so
// their order of arrival does not matter.
std::vector<MdnsBridge> HueBridgesFromAnswers(const std::vector<MdnsAnswer>& answers) {
  std::vector<std::string> instances;
  auto known = [&instances](std::string_view name) {
    for (const auto& instance : instances) {
      if (dns::SameName(instance, name)) return true;
    }
    return false;
  };
  for (const auto& answer : answers) {
    for (const auto& record : answer.records) {
      if (record.type == dns::kTypePtr && dns::SameName(record.name, kHueServiceName) &&
          endsWithService(record.ptr) && !known(record.ptr)) {
        instances.push_back(record.ptr);
      }
    }
  }
  // The first A record with the target's name is used, whichever packet it came in.
  auto addressOf = [&answers](std::string_view target) -> std::optional<std::string> {
    for (const auto& answer : answers) {
      for (const auto& record : answer.records) {
        if (record.type == dns::kTypeA && dns::SameName(record.name, target)) {
          return dns::FormatIpv4(record.a);
        }
      }
    }
    return std::nullopt;
  };
  auto txtOf = [&answers](std::string_view instance) -> const dns::Record* {
    for (const auto& answer : answers) {
      for (const auto& record : answer.records) {
        if (record.type == dns::kTypeTxt && dns::SameName(record.name, instance)) return &record;
      }
    }
    return nullptr;
  };

  std::vector<MdnsBridge> bridges;
  for (const auto& answer : answers) {
    for (const auto& record : answer.records) {
      // Port 0 offers nothing to connect to.
      if (record.type != dns::kTypeSrv || record.srv.port == 0) continue;
      // An instance whose PTR did not arrive still counts when its SRV name lies under the
      // service.
      if (!known(record.name) && !endsWithService(record.name)) continue;
      const dns::Record* txt = txtOf(record.name);
      // Without the TXT there is no id to report, so the SRV is passed over.
      if (txt == nullptr) continue;
      // Lower case here lets both the duplicate check below and Collect's test against the wanted
      // id be plain comparisons.
      const std::string id = tarvel::AsciiLower(txtValue(*txt, "bridgeid"));
      if (!isBridgeId(id)) continue;
      // One entry per id: the first usable SRV sets its address and port.
      bool seen = false;
      for (const auto& bridge : bridges) seen = seen || bridge.id == id;
      if (seen) continue;
      MdnsBridge bridge;
      bridge.id = id;
      // With no A record for the target, the address the packet came from stands in.
      bridge.address = addressOf(record.srv.target).value_or(dns::FormatIpv4(answer.sender));
      bridge.port = record.srv.port;
      bridge.modelid = txtValue(*txt, "modelid");
      bridges.push_back(std::move(bridge));
    }
  }
  return bridges;
}

std::string HostOf(const MdnsBridge& bridge) {
  // The two web default ports are left out; another one is appended, as in "a.b.c.d:8080".
  if (bridge.port == 80 || bridge.port == 443) return bridge.address;
  return bridge.address + ":" + std::to_string(bridge.port);
}

// A sent query: its socket, the packet for the repeat, and the collecting window.
struct PendingMdnsQuery::State {
  explicit State(int fd) : sock(fd) {}
  Socket sock;
  sockaddr_in to{};
  std::string destination;  // "a.b.c.d:port", for errors
  dns::Message query;
  std::vector<uint8_t> packet;
  std::string wanted;  // lower case; empty: every bridge
  Clock::time_point deadline;
  Clock::time_point resendAt;
  bool resent = false;

  Status send() const {
    if (::sendto(sock.get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return Fail(systemError("send to " + destination, errno));
    }
    return {};
  }
};

// These members are defined here, after State, because unique_ptr needs the complete type to
// destroy it. A moved-from query holds no State, and Collect must not be called on it.
PendingMdnsQuery::PendingMdnsQuery(std::unique_ptr<State> state) : state(std::move(state)) {}
PendingMdnsQuery::PendingMdnsQuery(PendingMdnsQuery&&) noexcept = default;
PendingMdnsQuery& PendingMdnsQuery::operator=(PendingMdnsQuery&&) noexcept = default;
PendingMdnsQuery::~PendingMdnsQuery() = default;

Result<PendingMdnsQuery> StartMdnsQuery(const MdnsQueryOptions& options,
                                        std::string_view wantedId) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  // Checked before the socket is opened, and the parsed address later decides whether the
  // multicast options apply.
  if (inet_pton(AF_INET, options.destination.c_str(), &to.sin_addr) != 1) {
    return Fail("mDNS query: destination is not an IPv4 address: " + options.destination);
  }
  auto state =
      std::make_unique<PendingMdnsQuery::State>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (state->sock.get() < 0) return Fail(systemError("socket", errno));
  const int fd = state->sock.get();
  // IN_MULTICAST expects host byte order, while sin_addr holds network order. A unicast
  // destination skips all of these options.
  if (IN_MULTICAST(ntohl(to.sin_addr.s_addr))) {
    const int ttl = 255;  // mDNS sends with TTL 255 so that receivers can tell it is link-local
    const unsigned char loop = 1;  // a responder on this host must see the query too
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    if (!options.interfaceAddress.empty()) {
      in_addr interface{};
      if (inet_pton(AF_INET, options.interfaceAddress.c_str(), &interface) != 1) {
        return Fail("mDNS query: interface is not an IPv4 address: " + options.interfaceAddress);
      }
      // Fails the query, unlike the two options above whose results are ignored: otherwise the
      // question could leave through another interface than the one asked for.
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
        return Fail(systemError("interface " + options.interfaceAddress, errno));
      }
    }
  }

  std::random_device random;
  // The remainder is 0 to 65534, so the id is 1 to 65535. Zero is left out because it is the id of
  // ordinary mDNS answers, which Collect accepts separately.
  state->query.id = static_cast<uint16_t>(1 + random() % 0xFFFF);
  // The socket joins no multicast group, so the question asks for answers sent directly to it; the
  // system gives it a port at the first send.
  state->query.questions.push_back({std::string(kHueServiceName), dns::kTypePtr,
                                    dns::kClassIn, /*unicastResponse=*/true});
  auto packet = dns::EncodeMessage(state->query);
  if (!packet) return std::unexpected(packet.error());
  state->packet = std::move(*packet);
  state->to = to;
  state->destination = options.destination + ":" + std::to_string(options.port);
  // Sent before the window is set, so a failure to send is reported at once and the wait counts
  // from a query that went out.
  if (auto sent = state->send(); !sent) return std::unexpected(sent.error());

  state->wanted = tarvel::AsciiLower(wantedId);
  const auto start = Clock::now();
  // With a wait of 3000 ms the repeat is due after 1000 ms and the window closes after 3000 ms.
  state->deadline = start + options.wait;
  // A second query a third into the wait makes up for one lost datagram.
  state->resendAt = start + options.wait / 3;
  return PendingMdnsQuery(std::move(state));
}

Result<std::vector<MdnsBridge>> PendingMdnsQuery::Collect() {
  State& s = *state;
  std::vector<MdnsAnswer> answers;
  // Counts records over all packets, so many small packets cannot get round the limit.
  size_t kept = 0;
  std::vector<uint8_t> buffer(dns::kMaxMessageSize);
  size_t lateReads = 0;  // datagrams read past the deadline: a flood cannot hold the caller
  for (;;) {
    const auto now = Clock::now();
    // Each pass after the deadline counts, whether or not it reads a useful packet; after 256 of
    // them the loop ends even if more is waiting.
    if (now >= s.deadline && ++lateReads > kMaxRecords) break;
    // The flag is set before sending, so a repeat that fails is not tried again. If Collect begins
    // after the deadline, no repeat is sent.
    if (!s.resent && now >= s.resendAt && now < s.deadline) {
      s.resent = true;
      (void)s.send();  // the first query went out; a failed repeat changes nothing
    }
    // Past the deadline the socket is still read without waiting: it kept the answers that
    // came while the caller did something else.
    const auto until = s.resent || now >= s.resendAt ? s.deadline : s.resendAt;
    // Rounded up because poll counts whole milliseconds: with 0.4 ms left, 0 would make the loop
    // spin. The lower bound of 0 matters too, as a negative timeout makes poll wait without limit.
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                               std::chrono::milliseconds(0));
    pollfd pfd{s.sock.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Fail(systemError("poll", errno));
    // Uses the time taken before the poll. A poll that times out at the deadline therefore goes
    // round once more and checks the socket without waiting.
    if (ready == 0 && now >= s.deadline) break;
    // A signal or a timeout before the deadline starts a new pass, which works out the remaining
    // time afresh.
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size = ::recvfrom(s.sock.get(), buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Once the list is full, packets are still taken off the socket but dropped; left there, they
    // would make every poll return at once.
    if (size <= 0 || kept >= kMaxRecords) continue;
    auto message = dns::ParseMessage(std::span(buffer.data(), static_cast<size_t>(size)));
    // Packets that do not parse and questions from others are skipped, not reported, since one bad
    // sender must not spoil the whole query.
    if (!message || !message->IsResponse()) continue;
    // Keeps only standard queries' answers without an error code: both bit fields must be zero.
    if ((message->flags & (kResponseCodeMask | kOpcodeMask)) != 0) continue;
    // mDNS answers carry id 0; a responder answering a one-shot query echoes ours.
    if (message->id != 0 && message->id != s.query.id) continue;
    MdnsAnswer answer;
    for (auto& record : message->records) {
      if (kept < kMaxRecords && relevant(record)) {
        answer.records.push_back(std::move(record));
        ++kept;
      }
    }
    if (answer.records.empty()) continue;
    // s_addr is already in network order, so a plain copy gives the four octets in the order
    // FormatIpv4 prints them.
    std::memcpy(answer.sender.data(), &from.sin_addr.s_addr, 4);
    answers.push_back(std::move(answer));
    if (!s.wanted.empty()) {
      // Joins everything received so far, as the wanted bridge's SRV and TXT may have come in
      // different packets. The early return also includes the other bridges heard by then.
      for (const auto& bridge : HueBridgesFromAnswers(answers)) {
        if (bridge.id == s.wanted) return HueBridgesFromAnswers(answers);
      }
    }
  }
  // Silence is not an error: with no usable answers the list is empty.
  return HueBridgesFromAnswers(answers);
}

// Sends and collects in one call, for a caller with nothing to do in between; it blocks until the
// wanted bridge answers or the window closes.
Result<std::vector<MdnsBridge>> QueryHueBridges(const MdnsQueryOptions& options,
                                                std::string_view wantedId) {
  auto pending = StartMdnsQuery(options, wantedId);
  if (!pending) return std::unexpected(pending.error());
  return pending->Collect();
}

}  // namespace hue
