// TLS against a local server whose certificates the test makes itself: a CA,
// a server certificate for 127.0.0.1 signed by it, and a client certificate
// signed by a second CA that the server requires.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "com/http/client.h"
#include "com/http/test_server.h"

namespace mv::com::http {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate with its private key. Both are owned here, so raw pointers taken from them are
// good only while the Issued lives.
struct Issued {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
};

// Adds one extension given in OpenSSL's config syntax, such as "CA:FALSE". It returns void because
// ASSERT_NE can only be used in such a function.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  // X509_add_ext stores a copy at the end of the list (-1), so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
Issued Issue(const char* cn, const Issued* issuer, bool ca, const char* san) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  // Counts over all calls, so two certificates of one issuer never share a serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from one hour ago until a day from now, so the start lies clearly in the past when the
  // handshake checks it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate stands in for it. Its subject name must already be set here,
  // because the next line copies that name as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  AddExt(c, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  // A CA may only sign certificates and revocation lists, a leaf may only make digital signatures,
  // which is what a TLS handshake asks of an EC key.
  AddExt(c, issuer_cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (san != nullptr) AddExt(c, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would make it invalid.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string CertPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // Copies the text out, since the BIO frees its buffer on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher and no password the key is written unencrypted, so it can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Makes the certificates once for the whole suite and gives each test its own server and clients.
// The tests only read the shared certificates, so their order does not matter.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Issued(Issue("test root", nullptr, true, nullptr));
    other_ca_ = new Issued(Issue("other root", nullptr, true, nullptr));
    // Signed by ca_, which must therefore be made first; the same holds for client_ca_ and client_
    // below.
    server_cert_ = new Issued(Issue("127.0.0.1", ca_, false, "IP:127.0.0.1"));
    client_ca_ = new Issued(Issue("client root", nullptr, true, nullptr));
    client_ = new Issued(Issue("operator", client_ca_, false, nullptr));
  }
  static void TearDownTestSuite() {
    for (Issued* p : {ca_, other_ca_, server_cert_, client_ca_, client_}) delete p;
  }

  // A server with our certificate; with `require_client`, it asks for a
  // client certificate of client_ca_.
  std::unique_ptr<TestServer> Serve(bool require_client) {
    // The store stays null when no client certificate is wanted, and SSLServer then does not ask
    // for one.
    X509_STORE* store = nullptr;
    if (require_client) {
      store = X509_STORE_new();
      // The store takes its own reference to the certificate, so client_ca_ keeps its own.
      X509_STORE_add_cert(store, client_ca_->cert.get());
    }
    auto srv = std::make_unique<httplib::SSLServer>(server_cert_->cert.get(), server_cert_->key.get(), store);
    // The route is added before Start(), as TestServer requires. The fixed body lets a test tell a
    // real reply from a mere connection.
    srv->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    auto ts = std::make_unique<TestServer>(std::move(srv));
    ts->Start();
    return ts;
  }

  // Makes a new client for each request, so no connection or session made under other TLS options
  // can be reused. Failure to build the client and failure of the request both come back as an
  // error.
  Result<Response> Get(const TestServer& ts, ClientOptions opts) {
    auto c = Client::New(std::move(opts));
    if (!c) return Err(c.error());
    return (*c)->Do(Context::Background(), {.url = ts.URL("https") + "/"});
  }

  static Issued* ca_;
  static Issued* other_ca_;
  static Issued* server_cert_;
  static Issued* client_ca_;
  static Issued* client_;
};
Issued* TLSTest::ca_ = nullptr;
Issued* TLSTest::other_ca_ = nullptr;
Issued* TLSTest::server_cert_ = nullptr;
Issued* TLSTest::client_ca_ = nullptr;
Issued* TLSTest::client_ = nullptr;

TEST_F(TLSTest, VerifiesAgainstTheBundle) {
  auto ts = Serve(false);
  struct Case {
    const char* name;
    TLSOptions tls;
    bool ok;
  };
  const std::string ca = CertPEM(ca_->cert.get());
  const std::string other = CertPEM(other_ca_->cert.get());
  // The good cases trust ca_ in some way or switch verification off; the bad ones leave it out.
  // The garbage case also puts a second, unrelated certificate first, so a loader that stops after
  // one block would fail it.
  const std::vector<Case> cases = {
      {"bundle with the CA", {.ca_bundle_pem = ca}, true},
      {"bundle alone with the CA", {.ca_bundle_pem = ca, .trust_system_roots = false}, true},
      {"garbage around the CA", {.ca_bundle_pem = "junk\n" + other + "\nmore junk\n" + ca}, true},
      {"system roots only", {}, false},
      {"no roots at all", {.trust_system_roots = false}, false},
      {"another CA", {.ca_bundle_pem = other}, false},
      {"insecure", {.insecure_skip_verify = true}, true},
      {"insecure ignores a wrong bundle", {.ca_bundle_pem = other, .insecure_skip_verify = true}, true},
  };
  for (const auto& tc : cases) {
    auto r = Get(*ts, {.tls = tc.tls});
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name << ": " << (r ? r->body : r.error().Message());
    if (r) {
      // Checked only with a reply in hand; a refused handshake has no body.
      EXPECT_EQ(r->body, "secure") << tc.name;
    }
  }
}

// The test's stand-in for the machine's roots is trusted where the
// machine's would be, and only there.
TEST_F(TLSTest, SystemRootsForTestStandForTheMachines) {
  auto ts = Serve(false);
  const std::string ca = CertPEM(ca_->cert.get());
  const std::string other = CertPEM(other_ca_->cert.get());
  // Undoes the replacement on leaving the test by any path, an exception included, so that later
  // tests are not run with this root still trusted.
  struct Reset {
    ~Reset() { SetSystemRootsForTest(""); }
  } reset;
  SetSystemRootsForTest(ca);
  struct Case {
    const char* name;
    TLSOptions tls;
    bool ok;
  };
  // Here the replacement is ca_ itself and the bundles hold only the other CA, so a success can
  // only come from the system roots. The last two cases turn those off and must fail.
  const std::vector<Case> cases = {
      {"system roots", {}, true},
      {"a bundle beside them", {.ca_bundle_pem = other}, true},
      {"the bundle alone", {.ca_bundle_pem = other, .trust_system_roots = false}, false},
      {"no roots at all", {.trust_system_roots = false}, false},
  };
  for (const auto& tc : cases) {
    auto r = Get(*ts, {.tls = tc.tls});
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name << ": " << (r ? r->body : r.error().Message());
  }
  SetSystemRootsForTest("");
  // The same default options succeeded in the first case above, so a failure now shows that the
  // replacement is gone.
  EXPECT_FALSE(Get(*ts, {})) << "the machine's roots again";
}

TEST_F(TLSTest, OldestVersionAccepted) {
  auto ts = Serve(false);
  // Caps the running server at TLS 1.2; connections made after this take the new limit. The cast
  // to a reference throws if the server were not an SSLServer.
  SSL_CTX_set_max_proto_version(dynamic_cast<httplib::SSLServer&>(ts->server()).ssl_context(), TLS1_2_VERSION);
  const std::string ca = CertPEM(ca_->cert.get());
  // Both calls trust the right CA, so only the version decides: a minimum of 1.2 meets the
  // server's cap, a minimum of 1.3 leaves no version in common.
  EXPECT_TRUE(Get(*ts, {.tls = {.ca_bundle_pem = ca, .min_version = TLSOptions::Version::kTLS12}}));
  EXPECT_FALSE(Get(*ts, {.tls = {.ca_bundle_pem = ca, .min_version = TLSOptions::Version::kTLS13}}));
}

TEST_F(TLSTest, ClientCertificateFromMemory) {
  auto ts = Serve(true);
  const std::string ca = CertPEM(ca_->cert.get());
  // Under TLS 1.3 a client may finish its handshake before the server turns down the missing
  // certificate. Get asks for a whole reply, so the refusal shows in either case.
  auto without = Get(*ts, {.tls = {.ca_bundle_pem = ca}});
  EXPECT_FALSE(without) << "the server requires a client certificate";
  auto with = Get(*ts, {.tls = {.ca_bundle_pem = ca,
                                .client_cert_pem = CertPEM(client_->cert.get()),
                                .client_key_pem = KeyPEM(client_->key.get())}});
  // ASSERT rather than EXPECT, because the next line reads the reply.
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->body, "secure");
}

}  // namespace
}  // namespace mv::com::http
