// OpenSSL set up lean, before any library initialiser runs.
//
// The HTTP and MQTT libraries initialise OpenSSL when they are loaded or first used, asking
// for every error text of libssl and libcrypto, the legacy cipher and digest tables and the
// system configuration file: about 2 MB resident for the life of the process, although most
// runs never open a TLS connection. A function in the executable's .preinit_array runs
// before every shared library's initialiser; asking OpenSSL first not to load them makes the
// libraries' later requests no-ops. TLS fetches its algorithms from the default provider all
// the same; the policy the configuration file would set (TLS 1.2 or newer, security level 2)
// is set where the client builds its TLS context. The service never shows an OpenSSL text.
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace {

void initOpensslWithoutErrorTexts(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  // A failure here is repeated, and reported, where TLS is first used.
  constexpr uint64_t kLean = OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG |
                             OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
  (void)OPENSSL_init_crypto(kLean, nullptr);
  (void)OPENSSL_init_ssl(kLean | OPENSSL_INIT_NO_LOAD_SSL_STRINGS, nullptr);
}

__attribute__((section(".preinit_array"), used)) void (*const kEarlyOpensslInit)(int, char**,
                                                                                 char**) =
    &initOpensslWithoutErrorTexts;

}  // namespace
