// The simulated bridge's mDNS responder: answers queries for "_hue._tcp.local" with the
// bridge's id, address and port, read from the simulator at each query so that a moved bridge
// answers with its new address. One thread of its own; Start and the destructor are called
// by the thread that owns it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tarvel::sim {

struct MdnsAdvert {
  std::string bridgeId;  // as the simulator has it; sent in lower case
  std::string address;   // "a.b.c.d"
  uint16_t port = 0;
};

class MdnsResponder {
 public:
  explicit MdnsResponder(std::function<MdnsAdvert()> advert);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Unicast (`group` empty): listens on UDP `address`:`port`, 0 picking a free port; for
  // tests, which send their query straight there. Group (`group` an IPv4 multicast address,
  // "224.0.0.251" as a bridge on a LAN): listens on port `port` (5353 there) of every address
  // and joins `group` on the interface that holds `address`; answers to the group go to
  // `group`:`port`. False with `error` set when that fails.
  bool Start(const std::string& address, int port, const std::string& group, std::string& error);
  int Port() const { return boundPort; }

 private:
  void run();
  void answer(const uint8_t* data, size_t size, const sockaddr_in& from);

  // Set at construction or by Start, read-only after.
  const std::function<MdnsAdvert()> readAdvert;
  int fd = -1;
  int stopFd = -1;  // an eventfd that ends run()
  int boundPort = 0;
  in_addr groupAddress{};  // the group joined; INADDR_ANY when unicast
  uint16_t groupPort = 0;  // queries from this port get group answers
  std::thread thread;
};

}  // namespace tarvel::sim
