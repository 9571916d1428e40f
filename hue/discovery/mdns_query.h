// Local discovery of Hue bridges by multicast DNS (DNS-SD): a one-shot query for
// "_hue._tcp.local" and the bridges read from the answers. QueryHueBridges blocks its caller
// for at most the wait; StartMdnsQuery sends and returns, so that the caller can do something
// else before it collects. Any thread, several at once is fine (each query has its own socket).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hue/discovery/dns_message.h"

namespace hue {

inline constexpr std::string_view kHueServiceName = "_hue._tcp.local";

struct MdnsQueryOptions {
  // Where the query goes: the mDNS group by default. Tests send it to a simulator's unicast
  // port on 127.0.0.1 instead.
  std::string destination = "224.0.0.251";
  uint16_t port = 5353;
  // How long answers are collected. Bridges answer within a few hundred milliseconds.
  std::chrono::milliseconds wait{2000};
  // IPv4 address of the interface multicast leaves by; empty: the kernel's routing decides.
  std::string interfaceAddress;
};

// TARVEL_MDNS_DESTINATION ("a.b.c.d" or "a.b.c.d:port"), TARVEL_MDNS_WAIT_MS and
// TARVEL_MDNS_INTERFACE over the defaults above; unreadable values keep the default.
MdnsQueryOptions MdnsQueryOptionsFromEnv();

// One bridge as its mDNS answer describes it.
struct MdnsBridge {
  std::string id;       // TXT "bridgeid", lower case: 16 hex digits
  std::string address;  // "a.b.c.d": the A record of the SRV target, else the answer's sender
  uint16_t port = 0;    // SRV port (443 on real bridges)
  std::string modelid;  // TXT "modelid", e.g. "BSB002"; may be empty
  bool operator==(const MdnsBridge&) const = default;
};

// What one valid answer packet brought: its records and the IPv4 address it came from.
struct MdnsAnswer {
  std::vector<dns::Record> records;
  std::array<uint8_t, 4> sender{};
};

// The bridges the answers describe, one per bridge id, in the order their SRV records came.
// A service instance counts when it has a SRV record with a port and a TXT "bridgeid" of 16
// hex digits; instances of other services and odd records are ignored.
std::vector<MdnsBridge> HueBridgesFromAnswers(const std::vector<MdnsAnswer>& answers);

// The host text a bridge handle gets for an mDNS bridge: the bare address for the bridge's
// usual ports (80 and 443, where the local API is served as the cloud discovery gives it),
// else "address:port".
std::string HostOf(const MdnsBridge& bridge);

// A query that was sent; Collect reads its answers (once).
class PendingMdnsQuery {
 public:
  PendingMdnsQuery(PendingMdnsQuery&&) noexcept;
  PendingMdnsQuery& operator=(PendingMdnsQuery&&) noexcept;
  ~PendingMdnsQuery();

  // Collects answers until the wait, counted from the sending, is over (the query repeated a
  // third into it), or until the wanted bridge answered. Answers that came in the meantime
  // were kept by the socket and count as well, even once the wait is over.
  [[nodiscard]] Result<std::vector<MdnsBridge>> Collect();

  struct State;

 private:
  friend Result<PendingMdnsQuery> StartMdnsQuery(const MdnsQueryOptions&, std::string_view);
  explicit PendingMdnsQuery(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

// Opens the socket and sends the query of QueryHueBridges; the errors are its errors.
[[nodiscard]] Result<PendingMdnsQuery> StartMdnsQuery(const MdnsQueryOptions& options,
                                                      std::string_view wantedId = "");

// Sends a PTR query for kHueServiceName from an ephemeral port (a one-shot query, which
// responders answer by unicast) and collects answers for `options.wait`. Returns early once a
// bridge with `wantedId` (compared ignoring case) is known; an empty `wantedId` waits the
// whole time. No answer is an empty list; only a socket that cannot be opened or a query that
// cannot be sent is an error. Malformed, truncated and foreign packets are ignored.
[[nodiscard]] Result<std::vector<MdnsBridge>> QueryHueBridges(const MdnsQueryOptions& options,
                                                              std::string_view wantedId = "");

}  // namespace hue
