// TLS through mbedTLS under a cpp-httplib client (HttplibClient's layer), for a bridge checked
// by common name and pinned key (TlsPeerCheck) rather than by a CA store.
//
// Why not httplib's own SSLClient: OpenSSL 3 fetches every algorithm of its default provider
// when a context is made and maps most of libcrypto's code on the first handshake, about
// 2.5 MB resident for the life of the process, where mbedTLS needs well under 1 MB. The
// bridge's connections stay open for as long as the service runs, so this is the service's
// resident size in every home with an HTTPS bridge. The cloud discovery, which needs the
// system's CA store and runs rarely, stays on OpenSSL.
//
// httplib drives the connection as for plain HTTP; this layer completes the TCP connection
// with a TLS handshake and hands httplib a stream over the TLS session. TLS 1.2, the version
// bridges speak. Used by the one thread at a time that uses its client.
#pragma once

#include <memory>
#include <string>

#include "hue/http/httplib_adapter.h"
#include "hue/http/tls_peer_check.h"

namespace hue {

class BridgeTlsLayer final : public ConnectionLayer {
 public:
  // `peerCheck` judges every handshake and must outlive the layer.
  explicit BridgeTlsLayer(TlsPeerCheck& peerCheck);
  ~BridgeTlsLayer() override;
  BridgeTlsLayer(const BridgeTlsLayer&) = delete;
  BridgeTlsLayer& operator=(const BridgeTlsLayer&) = delete;

  // The handshake, judged by the peer check before any request is sent.
  bool Connected(int fd, milliseconds within) override;
  void Closing(int fd, bool graceful, milliseconds within) override;
  bool Carry(int fd, milliseconds readTimeout, milliseconds writeTimeout,
             const std::function<bool(httplib::Stream&)>& exchange) override;
  [[nodiscard]] bool Secure() const override { return true; }

 private:
  struct Config;
  struct Session;

  TlsPeerCheck& peerCheck;
  std::unique_ptr<Config> config;    // made at the first handshake
  std::unique_ptr<Session> session;  // the TLS session of the open socket, if any
};

}  // namespace hue
