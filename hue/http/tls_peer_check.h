// The check of a bridge's certificate by common name and pinned key, run inside the TLS
// handshake so that a refused peer never sees a request. One per connection; used only by the
// thread that holds that connection. Knows nothing of the TLS library: the handshake hands it
// the certificate's name and key.
#pragma once

#include <string>

#include "hue/http/http.h"

namespace hue {

class TlsPeerCheck {
 public:
  TlsPeerCheck() = default;
  TlsPeerCheck(const TlsPeerCheck&) = delete;
  TlsPeerCheck& operator=(const TlsPeerCheck&) = delete;

  // Sets what the next handshake must present and forgets why the last one was refused.
  void Expect(const TlsPeer& peer);

  // Judges the certificate a handshake was shown: its common name and its key as
  // HttpResponse::peerKey gives it (empty when unreadable). False when refused (see refusal()).
  bool Judge(std::string name, std::string key);

  // Whether the certificate the standing connection was made with also satisfies `peer`;
  // true before the first handshake, which judges for itself.
  [[nodiscard]] bool Accepts(const TlsPeer& peer) const;

  // Of the last handshake: the presented key and, when it was refused, why (kPeerRefused ...).
  const std::string& presentedKey() const { return lastPresentedKey; }
  const std::string& refusal() const { return lastRefusal; }

 private:
  std::string judge(const std::string& name, const std::string& key, const TlsPeer& peer) const;

  TlsPeer expected;
  std::string lastPresentedName;
  std::string lastPresentedKey;
  std::string lastRefusal;
};

}  // namespace hue
