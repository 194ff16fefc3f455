// Certificates out of PEM text, read the lenient way: every well-formed
// "CERTIFICATE" block counts, text around blocks and blocks that do not hold a
// readable certificate are skipped.
#pragma once

#include <string>
#include <string_view>

namespace mv::com::http {

struct PEMCertificates {
  std::string pem;  // the readable certificates, re-encoded as PEM
  int count = 0;
};

PEMCertificates CertificatesFromPEM(std::string_view text);

}  // namespace mv::com::http
