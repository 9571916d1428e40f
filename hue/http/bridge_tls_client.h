// A cpp-httplib client that speaks TLS through mbedTLS, for a bridge checked by common name
// and pinned key (TlsPeerCheck) rather than by a CA store.
//
// Why not httplib's own SSLClient: OpenSSL 3 fetches every algorithm of its default provider
// when a context is made and maps most of libcrypto's code on the first handshake, about
// 2.5 MB resident for the life of the process, where mbedTLS needs well under 1 MB. The
// bridge's connections stay open for as long as the service runs, so this is the service's
// resident size in every home with an HTTPS bridge. The cloud discovery, which needs the
// system's CA store and runs rarely, stays on OpenSSL.
//
// httplib drives the connection as for plain HTTP; this client completes the TCP connection
// with a TLS handshake and hands httplib a stream over the TLS session. TLS 1.2, the version
// bridges speak. Used by one thread at a time, as every httplib client.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "hue/http/tls_peer_check.h"

namespace hue {

class BridgeTlsClient : public httplib::ClientImpl {
 public:
  // `peerCheck` judges every handshake and must outlive the client.
  BridgeTlsClient(const std::string& host, int port, TlsPeerCheck& peerCheck);
  ~BridgeTlsClient() override;
  BridgeTlsClient(const BridgeTlsClient&) = delete;
  BridgeTlsClient& operator=(const BridgeTlsClient&) = delete;

 private:
  struct Config;
  struct Session;

  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;
  void shutdown_ssl(Socket& socket, bool shutdown_gracefully) override;
  bool process_socket(const Socket& socket,
                      std::function<bool(httplib::Stream& strm)> callback) override;
  // is_ssl() stays false: httplib would otherwise take this client for its own SSLClient.

  TlsPeerCheck& peerCheck;
  std::unique_ptr<Config> config;    // made at the first handshake
  std::unique_ptr<Session> session;  // the TLS session of the open socket, if any
};

}  // namespace hue
