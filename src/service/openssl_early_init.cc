// OpenSSL set up without its error-message tables, before any library initialiser runs.
//
// The HTTP library initialises OpenSSL when it is loaded, asking for every error text of
// libssl and libcrypto: about 1 MB of tables resident for the life of the process, although
// the service never shows an OpenSSL text (its error texts are its own). A function in the
// executable's .preinit_array runs before every shared library's initialiser; asking OpenSSL
// first not to load the texts makes the library's later request a no-op. TLS works the same.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace {

void initOpensslWithoutErrorTexts(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  // A failure here is repeated, and reported, where TLS is first used.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS, nullptr);
}

__attribute__((section(".preinit_array"), used)) void (*const kEarlyOpensslInit)(int, char**,
                                                                                 char**) =
    &initOpensslWithoutErrorTexts;

}  // namespace
