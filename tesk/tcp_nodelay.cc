#include "tesk/tcp_nodelay.h"

#include "common/decimal.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tesk {

namespace {

std::string defaultPort(std::string_view scheme) {
  if (scheme == "ssl" || scheme == "mqtts") return "8883";
  if (scheme == "ws") return "80";
  if (scheme == "wss") return "443";
  return "1883";
}

uint16_t portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return 0;
}

bool sameEndpoint(const sockaddr_storage& peer, const sockaddr* broker) {
  if (peer.ss_family != broker->sa_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* b = reinterpret_cast<const sockaddr_in*>(broker);
    return a.sin_port == b->sin_port && a.sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(broker);
  return a.sin6_port == b->sin6_port &&
         std::memcmp(&a.sin6_addr, &b->sin6_addr, sizeof a.sin6_addr) == 0;
}

// The process's connected TCP sockets whose peer port is `port`, with their peers.
std::vector<std::pair<int, sockaddr_storage>> socketsWithPeerPort(uint16_t port) {
  std::vector<std::pair<int, sockaddr_storage>> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;  // no /proc: keep the default, only latency suffers
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const auto fd = tarvel::ParseDecimal<int>(entry->d_name, tarvel::DecimalSign::kNone);
    if (!fd || *fd == own) continue;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage peer{};
    length = sizeof peer;
    // Fails for listening and unconnected sockets, which are not ours to change.
    if (::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;
    }
    if (portOf(peer) == port) found.emplace_back(*fd, peer);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<BrokerEndpoint> BrokerEndpointFromUri(std::string_view uri) {
  std::string_view scheme = "tcp";
  if (const auto sep = uri.find("://"); sep != std::string_view::npos) {
    scheme = uri.substr(0, sep);
    uri.remove_prefix(sep + 3);
  }
  uri = uri.substr(0, uri.find('/'));  // websocket path
  BrokerEndpoint endpoint{"", defaultPort(scheme)};
  if (uri.starts_with('[')) {  // IPv6 literal
    const auto close = uri.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    endpoint.host = std::string(uri.substr(1, close - 1));
    uri.remove_prefix(close + 1);
    if (uri.starts_with(':')) endpoint.port = std::string(uri.substr(1));
  } else if (const auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    endpoint.host = std::string(uri.substr(0, colon));
    endpoint.port = std::string(uri.substr(colon + 1));
  } else {
    endpoint.host = std::string(uri);
  }
  if (endpoint.host.empty() || endpoint.port.empty()) return std::nullopt;
  return endpoint;
}

std::vector<int> SetNoDelayOnBrokerSocket(const std::string& serverUri) {
  const auto endpoint = BrokerEndpointFromUri(serverUri);
  if (!endpoint) return {};
  char* end = nullptr;
  const long port = std::strtol(endpoint->port.c_str(), &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return {};
  // Only sockets to the broker's port are candidates; the name is resolved only when one
  // exists (the client resolved it a moment ago, so this is answered from the same source).
  const auto candidates = socketsWithPeerPort(static_cast<uint16_t>(port));
  if (candidates.empty()) return {};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* resolved = nullptr;
  if (::getaddrinfo(endpoint->host.c_str(), endpoint->port.c_str(), &hints, &resolved) != 0) {
    return {};
  }
  std::vector<int> set;
  for (const auto& [fd, listedPeer] : candidates) {
    // Read the peer again: the descriptor may have been closed and reused since the listing.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    for (const addrinfo* a = resolved; a != nullptr; a = a->ai_next) {
      if (!sameEndpoint(peer, a->ai_addr)) continue;
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) set.push_back(fd);
      break;
    }
  }
  ::freeaddrinfo(resolved);
  return set;
}

void AcknowledgeReadData(int fd) {
  // Switching quick acknowledgement on sends an acknowledgement that is pending at once; the
  // kernel goes back to delaying them by itself later.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace tesk
