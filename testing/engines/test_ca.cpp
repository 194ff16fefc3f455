/*
 * Builds X.509 certificates with OpenSSL: a self-signed authority made once, and leaf or CA
 * certificates signed by it on request. Both paths run in the same order: a fresh key, an unsigned
 * certificate from NewCert, the issuer name, the extensions, then the signature, which must come
 * last because it covers everything before it. The results leave as PEM text, which
 * UseServingCertificate can load into a TLS context. OpenSSL failures become Errors through
 * SSLError, and the owning pointers release partly built objects on early returns.
 */
#include "engines/test_ca.h"

#include <ctime>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mv::testing::engines {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

Error SSLError(const std::string& what) {
  // This takes the oldest queued error, usually the root cause. The rest of the thread's queue is
  // cleared so that it cannot colour a later, unrelated message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(what + ": " + buf);
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Err(SSLError("generate key"));
  return key;
}

Result<std::string> ToPEM(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Err(SSLError("encode certificate"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO and is not null-terminated, so the bytes are copied by
  // length before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> KeyToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Err(SSLError("encode key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Some values are computed from the context: "hash" reads the public key of cert, and "keyid"
// reads the subject key identifier of issuer. Both must be in place before the call.
Result<void> AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Err(SSLError(std::string("extension ") + value));
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Err(SSLError("add extension"));
  return {};
}

// A certificate with a random serial and the given subject and period,
// still unsigned.
Result<CertPtr> NewCert(const std::string& cn, EVP_PKEY* key, int64_t not_before, int64_t not_after) {
  CertPtr cert(X509_new());
  if (!cert) return Err(SSLError("new certificate"));
  // Versions are counted from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Err(SSLError("serial"));
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is written into the certificate's own serial field, so sn is borrowed and must not
  // be freed, unlike bn.
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) : nullptr;
  BN_free(bn);
  if (sn == nullptr) return Err(SSLError("serial"));
  time_t from = static_cast<time_t>(not_before);
  time_t until = static_cast<time_t>(not_after);
  // With both offsets zero, the given time itself is stored rather than one relative to now.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &from) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &until) == nullptr) {
    return Err(SSLError("validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The name is edited in place inside the certificate. An empty cn leaves the subject empty.
  if (!cn.empty() &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return Err(SSLError("subject"));
  }
  // The certificate takes its own reference to the key, so it does not depend on the caller's
  // pointer.
  if (X509_set_pubkey(cert.get(), key) != 1) return Err(SSLError("public key"));
  return cert;
}

}  // namespace

struct TestCA::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCA::TestCA(std::unique_ptr<Keys> keys, std::string ca_pem) : keys_(std::move(keys)), ca_pem_(std::move(ca_pem)) {}
TestCA::~TestCA() = default;

Result<std::unique_ptr<TestCA>> TestCA::New(const std::string& name) {
  auto keys = std::make_unique<Keys>();
  auto key = NewKey();
  if (!key) return Err(key.error());
  keys->key = std::move(*key);
  const int64_t now = std::time(nullptr);
  // Starting an hour back tolerates clocks that run behind; the end lies 3650 days ahead.
  auto cert = NewCert(name, keys->key.get(), now - 3600, now + int64_t{10} * 365 * 24 * 3600);
  if (!cert) return Err(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return Err(SSLError("issuer"));
  // The public key is already set, as "hash" needs it. The identifier added here is what Issue
  // later copies into each certificate's authority key identifier.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto r = AddExt(c, c, nid, value); !r) return Err(r.error());
  }
  // X509_sign returns the signature's length, so success is any positive number, not just 1.
  if (X509_sign(c, keys->key.get(), EVP_sha256()) <= 0) return Err(SSLError("sign authority"));
  auto pem = ToPEM(c);
  if (!pem) return Err(pem.error());
  keys->cert = std::move(*cert);
  return std::unique_ptr<TestCA>(new TestCA(std::move(keys), std::move(*pem)));
}

Result<IssuedCertificate> TestCA::Issue(const IssueRequest& req) const {
  std::string cn = req.common_name;
  if (cn.empty() && !req.dns_names.empty()) cn = req.dns_names.front();
  auto key = NewKey();
  if (!key) return Err(key.error());
  IssuedCertificate out;
  out.not_before = std::time(nullptr) - 60;
  // The period is counted from the backdated start: the default 2160 hours add 7,776,000 seconds,
  // so the certificate ends a minute short of 90 days from now.
  out.not_after = out.not_before + std::chrono::duration_cast<std::chrono::seconds>(req.validity).count();
  auto cert = NewCert(cn, key->get(), out.not_before, out.not_after);
  if (!cert) return Err(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(keys_->cert.get())) != 1) return Err(SSLError("issuer"));

  std::unique_ptr<GENERAL_NAMES, NamesFree> sans(sk_GENERAL_NAME_new_null());
  for (const auto& dns : req.dns_names) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return Err(SSLError("DNS name"));
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // Ownership of the string passes to the name, and with the push below to the list, which frees
    // both.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(sans.get(), gn);
  }
  for (const auto& ip : req.ip_addresses) {
    // The text becomes 4 bytes for IPv4 or 16 for IPv6, and null for anything else.
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    if (a == nullptr) {
      ERR_clear_error();
      return Err("invalid IP address " + ip);
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, a);
    sk_GENERAL_NAME_push(sans.get(), gn);
  }
  // The extension is left out when there are no names. Otherwise it is encoded from the list,
  // which this function still owns and frees.
  if (sk_GENERAL_NAME_num(sans.get()) > 0 &&
      X509_add1_ext_i2d(c, NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Err(SSLError("alternative names"));
  }
  const char* constraints = req.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  const char* usage = req.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment";
  for (auto [nid, value] : {std::pair{NID_basic_constraints, constraints}, std::pair{NID_key_usage, usage},
                            std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    // The authority is passed as issuer, so "keyid:always" finds its key identifier and fails if
    // there is none.
    if (auto r = AddExt(c, keys_->cert.get(), nid, value); !r) return Err(r.error());
  }
  if (X509_sign(c, keys_->key.get(), EVP_sha256()) <= 0) return Err(SSLError("sign certificate"));
  auto pem = ToPEM(c);
  if (!pem) return Err(pem.error());
  auto key_pem = KeyToPEM(key->get());
  if (!key_pem) return Err(key_pem.error());
  out.certificate_pem = std::move(*pem);
  out.private_key_pem = std::move(*key_pem);
  out.ca_pem = ca_pem_;
  return out;
}

// Only the first certificate in the text is loaded, without a chain. The certificate goes in
// before the key so that the key call can reject a mismatched pair. The context holds its own
// references afterwards, and a false result can leave it partly changed.
bool UseServingCertificate(SSL_CTX& ctx, const std::string& certificate_pem, const std::string& private_key_pem) {
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!cb || !kb) return false;
  CertPtr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  return cert && key && SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_use_certificate(&ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1;
}

}  // namespace mv::testing::engines
