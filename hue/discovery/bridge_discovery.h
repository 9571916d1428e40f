// "Discover bridges" and "find my bridge", local first: the cloud's answer and mDNS's joined
// (UniteDiscoveries), the cloud's last good answer standing in while it backs off, and the
// check that an address really holds the wanted bridge. Called by the task that owns the
// bridge connection (the bridge session's, for the routing task's discover commands too),
// one call at a time; each call blocks for at most the longer of the mDNS wait and the cloud
// request's time-out, since both run at once on the caller's thread: the mDNS query is sent
// first, and its answers, which its socket keeps meanwhile, are read after the cloud request.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hue/discovery/cloud_discovery.h"
#include "hue/discovery/mdns_query.h"
#include "hue/records.h"

namespace hue {

class HueClient;

// How a BridgeDiscovery asks mDNS: the real query, sent at once and read later (options
// given), or a call that does it all when its answers are wanted (a fake or a unicast query
// in tests). `wantedId` empty means "every bridge", else the query may end once that one
// answered.
class MdnsQuery {
 public:
  using OneStep = std::function<Result<std::vector<MdnsBridge>>(std::string_view wantedId)>;

  MdnsQuery(MdnsQueryOptions options) : options(std::move(options)) {}  // NOLINT: implicit
  template <typename Call>
    requires std::constructible_from<OneStep, Call> &&
             (!std::same_as<std::decay_t<Call>, MdnsQueryOptions>)
  MdnsQuery(Call call) : oneStep(std::move(call)) {}  // NOLINT: implicit, as a std::function

  // A query on its way.
  class Asked {
   public:
    [[nodiscard]] Result<std::vector<MdnsBridge>> Answers();

   private:
    friend class MdnsQuery;
    Asked(const OneStep* oneStep, std::string wantedId,
          std::optional<Result<PendingMdnsQuery>> sent)
        : oneStep(oneStep), wantedId(std::move(wantedId)), sent(std::move(sent)) {}
    const OneStep* oneStep;
    std::string wantedId;
    std::optional<Result<PendingMdnsQuery>> sent;  // the real query's
  };
  // Sends the real query now; a one-step call is made by Answers.
  Asked Ask(std::string_view wantedId) const;

 private:
  MdnsQueryOptions options;
  OneStep oneStep;  // null: the real query
};

class BridgeDiscovery {
 public:
  using MdnsQuery = hue::MdnsQuery;

  // `cloud` must outlive this object.
  BridgeDiscovery(CloudDiscovery& cloud, MdnsQuery mdns);
  BridgeDiscovery(const BridgeDiscovery&) = delete;
  BridgeDiscovery& operator=(const BridgeDiscovery&) = delete;

  struct Found {
    std::vector<HueBridge> bridges;  // ids in lower case; hosts as handles take them
    std::vector<std::string> warnings;  // for the log at warn: a source that failed
    std::vector<std::string> notes;     // for the log at info: the cloud answer's age
  };

  // Every bridge either source knows. Inside the cloud's back-off window the cloud's last
  // good answer stands in for it (noted with its age). Fails only when both sources fail.
  [[nodiscard]] Result<Found> Discover();

  // Where the bridge with `bridgeId` (compared ignoring case) is: mDNS first, then the cloud
  // unless it backs off. The handle has host and id (as given), no user. The error says why
  // it was not found, e.g. "bridge 001788fffe4a7b01 not found: mDNS: no answer; cloud
  // discovery rate-limited; next attempt in 412 s". `unlisted`, when given, is set to true
  // when the cloud was asked and answered without the bridge (so it is not just out of reach
  // of a source that failed).
  [[nodiscard]] Result<HueBridge> Find(std::string_view bridgeId, bool* unlisted = nullptr);

  // Every bridge the last Find heard of (mDNS answers, then the cloud's, if it was asked),
  // ids as the sources gave them.
  const std::vector<HueBridge>& LastSeen() const { return lastSeen; }

 private:
  CloudDiscovery& cloud;
  const hue::MdnsQuery mdns;
  std::vector<HueBridge> lastSeen;
};

// The bridge at `bridge.host` is the one with `bridge.id`: GET /api/config there names the
// same id (ignoring case). An answer naming another bridge fails with "bridge at <host> is
// <other id>, not <id>"; an unreachable bridge with the request's error.
[[nodiscard]] Status ConfirmBridge(HueClient& client, const HueBridge& bridge);

}  // namespace hue
