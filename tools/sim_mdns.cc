/*
 * Answers DNS queries for the bridge's service, instance or host name with all the records a
 * client needs to reach it. Start sets up the UDP socket and an eventfd, then starts the thread;
 * run() waits on both and hands each datagram to answer(), which builds and sends the reply. The
 * thread reads the members without a lock, which works because Start sets them before the thread
 * exists and the destructor joins it before closing the descriptors.
 */
#include "tools/sim_mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "hue/discovery/dns_message.h"

namespace tarvel::sim {
namespace {

namespace dns = hue::dns;

constexpr const char* kService = "_hue._tcp.local";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Fills what every record type has; the caller adds the one field that belongs to the type.
dns::Record record(std::string name, uint16_t type, uint32_t ttl) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}

}  // namespace

MdnsResponder::MdnsResponder(std::function<MdnsAdvert()> advert) : readAdvert(std::move(advert)) {}

MdnsResponder::~MdnsResponder() {
  // The write makes the eventfd readable, which wakes a poll that has no timeout. Closing first
  // would leave the thread polling a descriptor number that may already be reused. After a Start
  // that failed there is no thread, only descriptors to close.
  if (thread.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    thread.join();
  }
  if (fd >= 0) ::close(fd);
  if (stopFd >= 0) ::close(stopFd);
}

bool MdnsResponder::Start(const std::string& address, int port, const std::string& group,
                          std::string& error) {
  // Reads errno, so it fits only a system call that has just failed; the address checks below
  // write their own text.
  auto fail = [&error](const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
  };
  in_addr local{};
  if (inet_pton(AF_INET, address.c_str(), &local) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  const bool joinGroup = !group.empty();
  // IN_MULTICAST expects host byte order, hence ntohl.
  if (joinGroup && (inet_pton(AF_INET, group.c_str(), &groupAddress) != 1 ||
                    !IN_MULTICAST(ntohl(groupAddress.s_addr)))) {
    error = "not an IPv4 multicast group: " + group;
    return false;
  }
  // A query from the group's port is a multicast querier's and is answered to the group; one
  // from any other port is a one-shot query, answered to its sender.
  groupPort = joinGroup ? static_cast<uint16_t>(port) : 5353;
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_port = htons(static_cast<uint16_t>(port));
  bindTo.sin_addr = local;
  if (joinGroup) {
    // Other responders on this host (avahi) share the port.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // On Linux a socket bound to a unicast address does not receive datagrams sent to the group.
    // The interface is chosen by the join below instead.
    bindTo.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) {
    return fail("bind " + address + ":" + std::to_string(port));
  }
  if (joinGroup) {
    ip_mreq join{};
    join.imr_multiaddr = groupAddress;
    join.imr_interface = local;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      return fail("join " + group + " on " + address);
    }
    // Without this the routing table would choose the interface for answers to the group, which on
    // a host with several may not be the one joined.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    const int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  // With port 0 the system has picked the port, so it is read back for Port().
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  boundPort = ntohs(bound.sin_port);
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return fail("eventfd");
  // Last, since run() uses fd, stopFd and the group fields at once.
  thread = std::thread([this] { run(); });
  return true;
}

void MdnsResponder::run() {
  std::vector<uint8_t> buffer(dns::kMaxMessageSize);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a steady flow of queries cannot hold up the destructor.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
    if (size > 0) answer(buffer.data(), static_cast<size_t>(size), from);
  }
}

void MdnsResponder::answer(const uint8_t* data, size_t size, const sockaddr_in& from) {
  auto query = dns::ParseMessage(std::span(data, size));
  // Responses also arrive here, this responder's own among them when the group loops them back;
  // answering those would never end.
  if (!query || query->IsResponse()) return;
  const MdnsAdvert advert = readAdvert();
  const std::string id = tarvel::AsciiLower(advert.bridgeId);
  // The id 001788fffe4a7b01 gives the instance "Hue Bridge - 4A7B01._hue._tcp.local" and the
  // target "001788fffe4a7b01.local". An id under six characters is used whole, as size() - 6 would
  // wrap around.
  const std::string instance =
      "Hue Bridge - " + upper(id.size() >= 6 ? id.substr(id.size() - 6) : id) + "." + kService;
  const std::string target = id + ".local";
  bool asked = false;
  bool unicast = ntohs(from.sin_port) != groupPort;
  for (const auto& question : query->questions) {
    if (dns::SameName(question.name, kService) || dns::SameName(question.name, instance) ||
        dns::SameName(question.name, target)) {
      asked = true;
      // One matching question that asks for a unicast reply sends the whole reply to the sender.
      // Coming from the group's port, it still gets the usual form: id 0, no questions, the long
      // TTL.
      unicast = unicast || question.unicastResponse;
    }
  }
  in_addr address{};
  if (!asked || inet_pton(AF_INET, advert.address.c_str(), &address) != 1) return;

  // A one-shot query gets its id and question back and short TTLs; others the usual form.
  const bool oneShot = ntohs(from.sin_port) != groupPort;
  const uint32_t ttl = oneShot ? 10 : 120;
  dns::Message reply;
  reply.id = oneShot ? query->id : 0;
  reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  if (oneShot) reply.questions = query->questions;
  // All four records go out whichever name was asked for, so the client needs no further queries:
  // PTR leads to the instance, SRV to host and port, A to the address.
  dns::Record ptr = record(kService, dns::kTypePtr, ttl);
  ptr.ptr = instance;
  dns::Record srv = record(instance, dns::kTypeSrv, ttl);
  srv.srv = {0, 0, advert.port, target};
  dns::Record txt = record(instance, dns::kTypeTxt, ttl);
  txt.txt = {"bridgeid=" + id, "modelid=BSB002"};
  dns::Record a = record(target, dns::kTypeA, ttl);
  std::memcpy(a.a.data(), &address.s_addr, 4);
  reply.records = {ptr, srv, txt, a};
  auto packet = dns::EncodeMessage(reply);
  if (!packet) return;

  sockaddr_in to = from;
  if (!unicast) {
    to.sin_port = htons(groupPort);
    to.sin_addr = groupAddress;
  }
  // A lost answer is what UDP allows; the querier asks twice.
  (void)::sendto(fd, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
}

}  // namespace tarvel::sim
