#include "hue/http/bridge_tls_client.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include "hue/http/buffered_stream.h"
#include "hue/http/socket_stream.h"

namespace hue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string commonName(const mbedtls_x509_crt& certificate) {
  for (const mbedtls_x509_name* entry = &certificate.subject; entry; entry = entry->next) {
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &entry->oid) == 0) {
      return std::string(reinterpret_cast<const char*>(entry->val.p), entry->val.len);
    }
  }
  return {};
}

// Hex (lower case) SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty on failure.
std::string keyFingerprint(const mbedtls_x509_crt& certificate) {
  if (certificate.pk_raw.p == nullptr || certificate.pk_raw.len == 0) return {};
  unsigned char digest[32];
  // mbedTLS 3 gave the returning form the plain name (2.28's mbedtls_sha256 returns nothing).
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  if (mbedtls_sha256(certificate.pk_raw.p, certificate.pk_raw.len, digest, 0) != 0) return {};
#else
  if (mbedtls_sha256_ret(certificate.pk_raw.p, certificate.pk_raw.len, digest, 0) != 0) return {};
#endif
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

struct Verdict {
  TlsPeerCheck& check;
  bool accepted = false;
};

// Only the server's own certificate matters: bridges sign it themselves or with the vendor's
// root, which no CA store holds, so chain errors are let through and the leaf is judged alone.
int judgeLeaf(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
  *flags = 0;
  if (depth == 0) {
    auto& verdict = *static_cast<Verdict*>(context);
    verdict.accepted = verdict.check.Judge(commonName(*certificate), keyFingerprint(*certificate));
  }
  return 0;
}

}  // namespace

// What every handshake of this client shares: the random generator and the settings.
struct BridgeTlsClient::Config {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context random;
  mbedtls_ssl_config settings;

  Config() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    mbedtls_ssl_config_init(&settings);
  }
  ~Config() {
    mbedtls_ssl_config_free(&settings);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
  }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool Set() {
    static constexpr unsigned char kPersonal[] = "tarvel bridge";
    if (mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, kPersonal,
                              sizeof kPersonal - 1) != 0) {
      return false;
    }
    if (mbedtls_ssl_config_defaults(&settings, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
      return false;
    }
#if MBEDTLS_VERSION_NUMBER >= 0x03010000
    // TLS 1.2 alone, as with mbedTLS 2.28, which speaks nothing newer: bridges speak it, and
    // TLS 1.3 in mbedTLS 3.6 would want the PSA crypto layer set up besides.
    mbedtls_ssl_conf_min_tls_version(&settings, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&settings, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(&settings, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);  // TLS 1.2
#endif
    mbedtls_ssl_conf_dhm_min_bitlen(&settings, 2048);  // as OpenSSL's security level 2
    // No CA chain vouches for a bridge: the handshake goes on whatever the chain, and the
    // peer check's verdict on the leaf decides before any request is sent.
    mbedtls_ssl_conf_authmode(&settings, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_rng(&settings, mbedtls_ctr_drbg_random, &random);
    return true;
  }
};

// One TLS session over a connected socket. Its socket calls wait until `deadline` at most,
// which each handshake, read and write sets from httplib's time-outs.
struct BridgeTlsClient::Session {
  mbedtls_ssl_context ssl;
  int fd;
  Clock::time_point deadline;

  explicit Session(int fd) : fd(fd) { mbedtls_ssl_init(&ssl); }
  ~Session() { mbedtls_ssl_free(&ssl); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static int Send(void* context, const unsigned char* data, size_t length) {
    auto& self = *static_cast<Session*>(context);
    const ssize_t sent = SendWithin(self.fd, data, length, self.deadline);
    if (sent >= 0) return static_cast<int>(sent);
    return errno == ETIMEDOUT ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_SEND_FAILED;
  }

  static int Receive(void* context, unsigned char* data, size_t length) {
    auto& self = *static_cast<Session*>(context);
    const ssize_t got = ReceiveWithin(self.fd, data, length, self.deadline);
    if (got >= 0) return static_cast<int>(got);  // 0: the peer closed the connection
    return errno == ETIMEDOUT ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED;
  }
};

namespace {

// httplib's view of a TLS session: each read and write within the client's time-out.
class TlsStream final : public SocketBoundStream {
 public:
  TlsStream(mbedtls_ssl_context& ssl, int fd, Clock::time_point& deadline,
            milliseconds readTimeout, milliseconds writeTimeout)
      : SocketBoundStream(fd),
        ssl(ssl),
        deadline(deadline),
        readTimeout(readTimeout),
        writeTimeout(writeTimeout) {}

  bool is_readable() const override {
    return mbedtls_ssl_get_bytes_avail(&ssl) > 0 ||
           WaitUntil(fd, POLLIN, Clock::now() + readTimeout);
  }
  bool is_writable() const override { return WaitUntil(fd, POLLOUT, Clock::now() + writeTimeout); }

  // > 0 bytes read, 0 at the end of the connection, -1 on failure or time-out.
  ssize_t read(char* data, size_t size) override {
    deadline = Clock::now() + readTimeout;
    for (;;) {
      const int got = mbedtls_ssl_read(&ssl, reinterpret_cast<unsigned char*>(data), size);
      if (got >= 0) return got;
      if (got == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || got == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
      if (got != MBEDTLS_ERR_SSL_WANT_READ && got != MBEDTLS_ERR_SSL_WANT_WRITE) return -1;
    }
  }

  ssize_t write(const char* data, size_t size) override {
    deadline = Clock::now() + writeTimeout;
    for (;;) {
      const int sent = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(data), size);
      if (sent >= 0) return sent;
      if (sent != MBEDTLS_ERR_SSL_WANT_READ && sent != MBEDTLS_ERR_SSL_WANT_WRITE) return -1;
    }
  }

 private:
  mbedtls_ssl_context& ssl;
  Clock::time_point& deadline;  // the session's
  const milliseconds readTimeout;
  const milliseconds writeTimeout;
};

}  // namespace

BridgeTlsClient::BridgeTlsClient(const std::string& host, int port, TlsPeerCheck& peerCheck)
    : httplib::ClientImpl(host, port), peerCheck(peerCheck) {
  // httplib leaves out the port only when it is its scheme's default, and it takes this
  // client for a plain one: the Host header its own TLS client sends, set here.
  if (port == 443) set_default_headers({{"Host", host}});
}

BridgeTlsClient::~BridgeTlsClient() {
  std::scoped_lock lock(socket_mutex_);
  shutdown_ssl(socket_, true);
}

bool BridgeTlsClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
  if (!ClientImpl::create_and_connect_socket(socket, error)) return false;
  auto fail = [&] {
    session.reset();
    shutdown_socket(socket);
    close_socket(socket);
    error = httplib::Error::SSLConnection;
    return false;
  };
  if (!config) {
    auto made = std::make_unique<Config>();
    if (!made->Set()) return fail();
    config = std::move(made);
  }
  session = std::make_unique<Session>(socket.sock);
  if (mbedtls_ssl_setup(&session->ssl, &config->settings) != 0) return fail();
  Verdict verdict{peerCheck};
  mbedtls_ssl_set_verify(&session->ssl, &judgeLeaf, &verdict);
  mbedtls_ssl_set_bio(&session->ssl, session.get(), &Session::Send, &Session::Receive, nullptr);
  // The handshake as a whole is bounded by the connect time-out, as the TCP connection was.
  session->deadline = Clock::now() + HttplibTimeout(connection_timeout_sec_, connection_timeout_usec_);
  int result = 0;
  do {
    result = mbedtls_ssl_handshake(&session->ssl);
  } while (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE);
  mbedtls_ssl_set_verify(&session->ssl, nullptr, nullptr);  // `verdict` ends here
  if (result != 0 || !verdict.accepted) return fail();
  return true;
}

void BridgeTlsClient::shutdown_ssl(Socket& /*socket*/, bool shutdown_gracefully) {
  if (!session) return;
  if (shutdown_gracefully) {
    session->deadline = Clock::now() + HttplibTimeout(write_timeout_sec_, write_timeout_usec_);
    (void)mbedtls_ssl_close_notify(&session->ssl);
  }
  session.reset();
}

bool BridgeTlsClient::process_socket(const Socket& socket,
                                     std::function<bool(httplib::Stream& strm)> callback) {
  if (!session || session->fd != socket.sock) return false;
  TlsStream stream(session->ssl, socket.sock, session->deadline,
                   HttplibTimeout(read_timeout_sec_, read_timeout_usec_),
                   HttplibTimeout(write_timeout_sec_, write_timeout_usec_));
  BufferedStream buffered(stream);  // one record per request, no TLS call per byte
  return callback(buffered);
}

}  // namespace hue
