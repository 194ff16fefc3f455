/*
 * Copies the certificates out of a PEM text by finding the marker pairs, having OpenSSL parse the
 * text between them and writing the result into one memory BIO. A block that fails at a step is
 * passed over, so one bad entry does not lose the rest. The count and the text grow together, one
 * per certificate written.
 */
#include "com/http/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace mv::com::http {

PEMCertificates CertificatesFromPEM(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  PEMCertificates out;
  std::unique_ptr<BIO, decltype(&BIO_free)> sink(BIO_new(BIO_s_mem()), &BIO_free);
  if (!sink) return out;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const size_t end = text.find(kEnd, pos + kBegin.size());
    // A begin marker with no end marker after it ends the search; what was collected so far is
    // still returned.
    if (end == std::string_view::npos) break;
    const std::string_view block = text.substr(pos, end + kEnd.size() - pos);
    // Moving on before parsing is what lets the `continue` lines below skip a bad block without
    // finding it again.
    pos = end + kEnd.size();
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                 &BIO_free);
    if (!in) continue;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) continue;
    if (PEM_write_bio_X509(sink.get(), cert.get()) != 1) continue;
    ++out.count;
  }
  // Skipped blocks leave entries in this thread's error queue; later TLS
  // work on the thread must not read them as its own.
  ERR_clear_error();
  char* data = nullptr;
  const long n = BIO_get_mem_data(sink.get(), &data);
  // The BIO owns `data`, so the bytes are copied before `sink` goes out of scope.
  if (n > 0) out.pem.assign(data, static_cast<size_t>(n));
  return out;
}

}  // namespace mv::com::http
