// TestCA is the certificate manager double's issuer: a self-signed P-256
// certificate authority made at construction, which signs serving
// certificates for the names and addresses a Certificate asks for. Real
// X.509, so that a reader of the Secret can parse and verify the chain.
//
// Thread-safe: the authority is constant after construction and Issue
// builds everything it returns afresh.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "com/error.h"

namespace mv::testing::engines {

struct IssueRequest {
  std::string common_name;             // "" : the first DNS name
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 text
  std::chrono::hours validity{24 * 90};
  bool is_ca = false;
};

struct IssuedCertificate {
  std::string certificate_pem;  // the leaf alone
  std::string private_key_pem;  // PKCS#8
  std::string ca_pem;           // the authority's certificate
  int64_t not_before = 0;       // unix seconds
  int64_t not_after = 0;
};

class TestCA {
 public:
  // The authority's subject common name.
  [[nodiscard]] static Result<std::unique_ptr<TestCA>> New(const std::string& name = "engines test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }

  // A certificate signed by this authority; an address that is not an IP
  // address is an error.
  [[nodiscard]] Result<IssuedCertificate> Issue(const IssueRequest& req) const;

 private:
  struct Keys;
  explicit TestCA(std::unique_ptr<Keys> keys, std::string ca_pem);

  const std::unique_ptr<Keys> keys_;
  const std::string ca_pem_;
};

// Sets up `ctx` to serve with the certificate and key (PEM), TLS 1.2 or
// newer only; false when they do not parse or do not fit.
bool UseServingCertificate(SSL_CTX& ctx, const std::string& certificate_pem, const std::string& private_key_pem);

}  // namespace mv::testing::engines
