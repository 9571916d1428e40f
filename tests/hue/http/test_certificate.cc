/*
 * Builds a key and a certificate signed with that same key, and hashes the public key so a test
 * can compare fingerprints.
 */
#include "tests/hue/http/test_certificate.h"

#include <cstdio>

#include <openssl/sha.h>

namespace tarvel::testing {

TestCertificate::TestCertificate(const std::string& commonName)
    : ownedKey(EVP_EC_gen("P-256"), &EVP_PKEY_free), ownedCertificate(X509_new(), &X509_free) {
  X509* cert = ownedCertificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, ownedKey.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  // Subject and issuer must match in a self-signed certificate, so the name is copied after the
  // common name is in it.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert, ownedKey.get(), EVP_sha256());
}

std::string TestCertificate::KeyFingerprint() const {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which OPENSSL_free must release.
  const int length = i2d_PUBKEY(ownedKey.get(), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    // 0x0a gives "0a", so 32 bytes make 64 characters.
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace tarvel::testing
