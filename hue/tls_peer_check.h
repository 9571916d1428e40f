// The check of a bridge's certificate by common name and pinned key, run inside the TLS
// handshake so that a refused peer never sees a request. One per connection; used only by the
// thread that holds that connection.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "hue/http.h"

namespace hue {

// Hex (lower case) SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty on failure.
std::string PublicKeyFingerprint(X509* certificate);

class TlsPeerCheck {
 public:
  TlsPeerCheck() = default;
  TlsPeerCheck(const TlsPeerCheck&) = delete;
  TlsPeerCheck& operator=(const TlsPeerCheck&) = delete;

  // Makes every handshake on `context` run this check in place of the CA chain. `this` must
  // outlive the context's connections.
  void Install(SSL_CTX* context);

  // Sets what the next handshake must present and forgets why the last one was refused.
  void Expect(const TlsPeer& peer);

  // Whether the certificate the standing connection was made with also satisfies `peer`;
  // true before the first handshake, which judges for itself.
  [[nodiscard]] bool Accepts(const TlsPeer& peer) const;

  // Of the last handshake: the presented key and, when it was refused, why (kPeerRefused ...).
  const std::string& presentedKey() const { return lastPresentedKey; }
  const std::string& refusal() const { return lastRefusal; }

 private:
  static int verify(int preverified, X509_STORE_CTX* store);
  std::string judge(const std::string& name, const std::string& key, const TlsPeer& peer) const;

  TlsPeer expected;
  std::string lastPresentedName;
  std::string lastPresentedKey;
  std::string lastRefusal;
};

}  // namespace hue
