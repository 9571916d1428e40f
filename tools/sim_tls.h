// The simulated bridge's TLS identity: a key and a self-signed certificate whose common name
// is the bridge id, as a real bridge presents. Handshakes on the HTTPS server's workers read
// the current pair; control requests replace it while connections come and go.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace tarvel::sim {

class TlsIdentity {
 public:
  // A new certificate for `commonName`. With `keyFile`, the key is read from that PEM file
  // when it exists and written there (mode 0600) when not, so a restarted simulator keeps
  // its key as a rebooted bridge does. Empty on failure, with the reason in `error`.
  static std::unique_ptr<TlsIdentity> Create(const std::string& commonName,
                                             const std::string& keyFile, std::string& error);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Sets up a server context to present the current certificate at every handshake.
  bool Install(SSL_CTX& ctx);

  // Presents a new certificate with `commonName` from the next handshake on; with `newKey`
  // it also holds a new key (the pinned key then no longer matches).
  bool Replace(const std::string& commonName, bool newKey, std::string& error);

  std::string CommonName() const;
  // SHA-256 of the DER public key (SubjectPublicKeyInfo), lower-case hex.
  std::string KeyFingerprint() const;

 private:
  struct Pair;
  explicit TlsIdentity(std::shared_ptr<const Pair> pair);
  static int presentCertificate(SSL* ssl, void* self);
  std::shared_ptr<const Pair> current() const;

  mutable std::mutex mu;
  std::shared_ptr<const Pair> currentPair;  // guarded by mu; immutable once made
};

}  // namespace tarvel::sim
