// A self-signed certificate made in memory for TLS tests: an EC P-256 key and a certificate
// whose common name is given. Owns its OpenSSL objects.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarvel::testing {

class TestCertificate {
 public:
  explicit TestCertificate(const std::string& commonName);

  X509* certificate() const { return ownedCertificate.get(); }
  EVP_PKEY* key() const { return ownedKey.get(); }
  // Hex SHA-256 of the DER SubjectPublicKeyInfo, computed here independently of the client.
  std::string KeyFingerprint() const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ownedKey;
  std::unique_ptr<X509, decltype(&X509_free)> ownedCertificate;
};

}  // namespace tarvel::testing
