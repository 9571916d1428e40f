/*
 * Builds a P-256 key and a self-signed certificate, keeps them as one immutable pair and hands
 * that pair to OpenSSL during handshakes. A key from a readable key file is reused; otherwise a
 * fresh one is made and, if a path is given, saved. Replacement prepares a complete new pair
 * before swapping the shared pointer under the mutex, so a handshake gets either the old pair or
 * the new one and never a mix. The object must outlive a context it was installed in, because the
 * callback keeps a plain pointer to it.
 */
#include "tools/sim_tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace tarvel::sim {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Bridges use an EC key on P-256.
KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

KeyPtr readKey(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return key;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  // O_EXCL makes this fail when the path exists. Create relies on that: a file that is there but
  // yields no key is reported as an error, not overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  const bool written =
      PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed even after a failed write. Its result counts
  // too, since buffered data may reach the disk only here.
  return std::fclose(file) == 0 && written;
}

CertPtr selfSigned(const std::string& commonName, EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(number, nullptr);
  const bool serialSet = asn1 != nullptr && X509_set_serialNumber(cert.get(), asn1) == 1;
  ASN1_INTEGER_free(asn1);
  BN_free(number);
  if (!serialSet) return nullptr;

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
  };
  // The order matters: the issuer copies the subject, so the name must be complete by then, and
  // the signature covers all fields, so it comes last. Version 2 means X.509 v3, as the count
  // starts at zero. Starting a day back tolerates a client whose clock is behind.
  const bool ok =
      X509_set_version(cert.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
      add("C", "NL") && add("O", "Philips Hue") && add("CN", commonName) &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

}  // namespace

struct TlsIdentity::Pair {
  std::string commonName;
  KeyPtr key;
  CertPtr cert;
};

TlsIdentity::TlsIdentity(std::shared_ptr<const Pair> pair) : currentPair(std::move(pair)) {}
TlsIdentity::~TlsIdentity() = default;

std::unique_ptr<TlsIdentity> TlsIdentity::Create(const std::string& commonName,
                                                 const std::string& keyFile,
                                                 std::string& error) {
  KeyPtr key;
  if (!keyFile.empty()) key = readKey(keyFile);
  if (!key) {
    key = newKey();
    if (!key) {
      error = "cannot make a key";
      return nullptr;
    }
    if (!keyFile.empty() && !writeKey(keyFile, key.get())) {
      error = "cannot write the key to " + keyFile;
      return nullptr;
    }
  }
  CertPtr cert = selfSigned(commonName, key.get());
  if (!cert) {
    error = "cannot make a certificate";
    return nullptr;
  }
  auto pair = std::make_shared<Pair>(Pair{commonName, std::move(key), std::move(cert)});
  return std::unique_ptr<TlsIdentity>(new TlsIdentity(std::move(pair)));
}

bool TlsIdentity::Replace(const std::string& commonName, bool makeNewKey, std::string& error) {
  const auto old = current();
  KeyPtr key;
  if (makeNewKey) {
    key = newKey();
  } else {
    // The old and the new pair both own this key, and each frees it once, so the count must rise
    // before the second owner takes the pointer.
    EVP_PKEY_up_ref(old->key.get());
    key.reset(old->key.get());
  }
  if (!key) {
    error = "cannot make a key";
    return false;
  }
  CertPtr cert = selfSigned(commonName, key.get());
  if (!cert) {
    error = "cannot make a certificate";
    return false;
  }
  // A failure before this point leaves the current pair in use. A new key stays in memory; the key
  // file is not touched.
  auto pair = std::make_shared<Pair>(Pair{commonName, std::move(key), std::move(cert)});
  std::scoped_lock lock(mu);
  currentPair = std::move(pair);
  return true;
}

std::shared_ptr<const TlsIdentity::Pair> TlsIdentity::current() const {
  // The returned copy keeps its pair alive after the lock is released, even if Replace swaps in
  // another meanwhile.
  std::scoped_lock lock(mu);
  return currentPair;
}

std::string TlsIdentity::CommonName() const { return current()->commonName; }

std::string TlsIdentity::KeyFingerprint() const {
  const auto pair = current();
  // A null pointer tells i2d_PUBKEY to allocate the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(pair->key.get(), &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool ok = EVP_Digest(der, length, digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half first: byte 0xaf becomes "af", and the 32 digest bytes give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

bool TlsIdentity::Install(SSL_CTX& ctx) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cert_cb(&ctx, &TlsIdentity::presentCertificate, this);
  return true;
}

// Returning 1 lets the handshake go on and 0 ends it. The certificate is set before the key
// because OpenSSL checks a key against the certificate already there.
int TlsIdentity::presentCertificate(SSL* ssl, void* self) {
  const auto pair = static_cast<TlsIdentity*>(self)->current();
  // Both calls take their own reference, so a later Replace cannot free what this
  // connection uses.
  return SSL_use_certificate(ssl, pair->cert.get()) == 1 &&
                 SSL_use_PrivateKey(ssl, pair->key.get()) == 1
             ? 1
             : 0;
}

}  // namespace tarvel::sim
