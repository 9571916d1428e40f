/*
 * Compares a certificate's name and key with an expected peer and words the reason for a refusal.
 * Expect sets the peer before a handshake, Judge stores what was presented and decides, and
 * Accepts later holds the stored values against another peer without changing them. An empty
 * reason means accepted.
 */
#include "hue/http/tls_peer_check.h"

#include <cctype>

#include "common/text.h"

namespace hue {
namespace {

// A name from the network, fit for an error text: printable ASCII only, and not too long.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  return out;
}

}  // namespace

void TlsPeerCheck::Expect(const TlsPeer& peer) {
  expected = peer;
  lastRefusal.clear();
}

bool TlsPeerCheck::Judge(std::string name, std::string key) {
  lastPresentedName = std::move(name);
  lastPresentedKey = std::move(key);
  lastRefusal = lastPresentedKey.empty()
                    ? std::string(kPeerRefused) + "certificate has no readable key"
                    : judge(lastPresentedName, lastPresentedKey, expected);
  return lastRefusal.empty();
}

bool TlsPeerCheck::Accepts(const TlsPeer& peer) const {
  return lastPresentedKey.empty() || judge(lastPresentedName, lastPresentedKey, peer).empty();
}

std::string TlsPeerCheck::judge(const std::string& name, const std::string& key,
                                const TlsPeer& peer) const {
  // Comes before the comparison, where an empty certificate name would equal an empty expected
  // one.
  if (peer.commonName.empty()) return std::string(kPeerRefused) + "no bridge id to check against";
  if (!tarvel::EqualNoCase(name, peer.commonName)) {
    return std::string(kPeerRefused) + "certificate is for \"" + printable(name) + "\", not \"" +
           peer.commonName + "\"";
  }
  // Without a pinned key, the name alone decides.
  if (!peer.pinnedKey.empty() && !tarvel::EqualNoCase(key, peer.pinnedKey)) {
    return std::string(kPeerRefused) + "certificate key differs from the pinned key";
  }
  return {};
}

}  // namespace hue
