/*
 * Judges a bridge's certificate during the TLS handshake by its common name and the hash of its
 * public key. Install ties the object to a context and Expect sets the wanted peer; both must come
 * before the handshake they are meant for. OpenSSL then calls `verify`, which stores the presented
 * name and key and lets `judge` decide. Accepts later puts those stored values through the same
 * `judge` for another peer.
 */
#include "hue/tls_peer_check.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace hue {
namespace {

int checkIndex() {
  // The slot number is allocated once per process, so Install and `verify` use the same one.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string commonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Searching from -1 starts at the first entry, so the first common name counts; a negative
  // result means there is none.
  const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  // The explicit length keeps zero bytes inside the name instead of cutting it at the first one.
  // The copy must precede the free, as OpenSSL allocated the buffer.
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

// A name from the network, fit for an error text: printable ASCII only, and not too long.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  return out;
}

}  // namespace

std::string PublicKeyFingerprint(X509* certificate) {
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output, which is freed below whether or not hashing
  // succeeds. The key is only borrowed from the certificate and is not freed.
  const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength,
                             EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digestLength * 2);
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

void TlsPeerCheck::Install(SSL_CTX* context) {
  SSL_CTX_set_ex_data(context, checkIndex(), this);
  // A connection copies these settings from the context when it is created, so Install has to run
  // before that.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsPeerCheck::verify);
}

void TlsPeerCheck::Expect(const TlsPeer& peer) {
  expected = peer;
  // The presented name and key are kept, because Accepts still needs them for the standing
  // connection.
  lastRefusal.clear();
}

bool TlsPeerCheck::Accepts(const TlsPeer& peer) const {
  return lastPresentedKey.empty() || judge(lastPresentedName, lastPresentedKey, peer).empty();
}

// An empty result means accepted. An empty pin skips the key comparison, so the name alone
// decides.
std::string TlsPeerCheck::judge(const std::string& name, const std::string& key,
                                const TlsPeer& peer) const {
  // Without this test, an empty expected name would match a certificate that has no common name.
  if (peer.commonName.empty()) return std::string(kPeerRefused) + "no bridge id to check against";
  if (!tarvel::EqualNoCase(name, peer.commonName)) {
    return std::string(kPeerRefused) + "certificate is for \"" + printable(name) + "\", not \"" +
           peer.commonName + "\"";
  }
  if (!peer.pinnedKey.empty() && !tarvel::EqualNoCase(key, peer.pinnedKey)) {
    return std::string(kPeerRefused) + "certificate key differs from the pinned key";
  }
  return {};
}

// Only the server's own certificate matters: bridges sign it themselves or with the vendor's
// root, which no CA store holds, so chain errors are let through and the leaf is judged alone.
int TlsPeerCheck::verify(int /*preverified*/, X509_STORE_CTX* store) {
  // Depth 0 is the server's own certificate; returning 1 for the others overrides their errors.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The callback is static, so the object is found through the connection's context and the slot
  // filled by Install.
  auto* self = ssl ? static_cast<TlsPeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl),
                                                                    checkIndex()))
                   : nullptr;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (self == nullptr || certificate == nullptr) return 0;
  self->lastPresentedName = commonName(certificate);
  self->lastPresentedKey = PublicKeyFingerprint(certificate);
  // An unreadable key is refused before `judge`, which would let it pass when no pin is set.
  self->lastRefusal =
      self->lastPresentedKey.empty()
          ? std::string(kPeerRefused) + "certificate has no readable key"
          : self->judge(self->lastPresentedName, self->lastPresentedKey, self->expected);
  return self->lastRefusal.empty() ? 1 : 0;
}

}  // namespace hue
