// The client over TLS against the in-memory API server's handlers behind a
// TLS listener that requires a client certificate and a bearer token. The
// test makes its certificates itself: a CA, a server certificate for
// 127.0.0.1, and a client certificate from a second CA that the server trusts.
#include <httplib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "apiserver/handlers.h"
#include "apiserver/store.h"
#include "com/base64.h"
#include "kube/client/client.h"
#include "kube/unstructured.h"

namespace mv::kube::client {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Move-only, because both members own their OpenSSL object. A function pointer used as deleter has
// to be passed in even for an empty pointer.
struct KeyPair {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
};

// Adds one extension, given in OpenSSL's configuration syntax, to a certificate. It returns void
// because ASSERT_NE needs that, and a failed assertion leaves this function only, not Make.
void Extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr);
  // X509_add_ext stores a copy, so the extension is still ours to free. The -1 appends it after
  // those already there.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and certificate for `cn`, signed by `issuer` (self-signed
// when null).
KeyPair Make(const char* cn, const KeyPair* issuer, bool ca, const char* san, const char* usage) {
  // Shared by all calls, so each certificate made in a run gets its own serial number.
  static long serial = 100;
  KeyPair out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Validity starts an hour back, so the certificate is already valid when the handshake checks
  // it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer. The subject name must be set before this point,
  // because the issuer name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  Extend(c, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  Extend(c, issuer_cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (usage) Extend(c, issuer_cert, NID_ext_key_usage, usage);
  if (san) Extend(c, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last, since the signature covers the names, the public key and the extensions
  // set above.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), cert);
  char* data = nullptr;
  // The data pointer leads into the BIO's own buffer and is not null-terminated, so the text is
  // copied by length before the BIO is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher and no passphrase the key is written unencrypted, so it can be embedded in the
  // kubeconfig as it is.
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

class TLSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three separate roots: one signs the server, one signs the client, and the third signs
    // nothing, so a client that trusts only that one must refuse the server.
    server_ca_ = Make("server root", nullptr, true, nullptr, nullptr);
    client_ca_ = Make("client root", nullptr, true, nullptr, nullptr);
    other_ca_ = Make("other root", nullptr, true, nullptr, nullptr);
    server_ = Make("127.0.0.1", &server_ca_, false, "IP:127.0.0.1", "serverAuth");
    client_ = Make("operator", &client_ca_, false, nullptr, "clientAuth");

    X509_STORE* trusted_clients = X509_STORE_new();
    // Only the client root goes in, so the server accepts certificates from that root alone. The
    // store takes its own reference and client_ca_ keeps its certificate.
    X509_STORE_add_cert(trusted_clients, client_ca_.cert.get());
    https_ = std::make_unique<httplib::SSLServer>(server_.cert.get(), server_.key.get(), trusted_clients);
    // Resumed sessions need a context id once client certificates are verified.
    static constexpr unsigned char kSessionContext[] = "kcli-tls-test";
    // The size less one leaves out the terminating null of the array.
    SSL_CTX_set_session_id_context(https_->ssl_context(), kSessionContext, sizeof kSessionContext - 1);
    // The token the server accepts is whatever the token file holds now.
    https_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Runs before any API handler. Read strips the newline, so a file holding "token-1\n"
      // demands exactly "Bearer token-1".
      if (req.get_header_value("Authorization") == "Bearer " + Read(dir_ / "token")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 401;
      res.set_content(
          R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Unauthorized","message":"Unauthorized","code":401})",
          "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binding comes before listening, because the handlers are given the server address and the
    // port is known only once it is bound.
    port_ = https_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    testing::apiserver::RegisterHandlers(*https_, store_, {.server_address = "127.0.0.1:" + std::to_string(port_)});
    listener_ = std::thread([this] { https_->listen_after_bind(); });

    // mkdtemp replaces the X characters in place, so it needs a writable string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kcli-tls-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Write(dir_ / "ca.crt", Pem(server_ca_.cert.get()));
    Write(dir_ / "token", "token-1\n");
  }
  void TearDown() override {
    // stop() makes the listening call return, so the join can finish. The directory goes last, as
    // the request handler reads the token file from it.
    https_->stop();
    if (listener_.joinable()) listener_.join();
    store_.CloseWatchers();
    fs::remove_all(dir_);
  }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }
  // Returns the file's text without trailing newlines and blanks, or an empty string when the file
  // cannot be opened.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // A kubeconfig whose CA is a file beside it and whose client certificate
  // and key are embedded.
  std::string Kubeconfig(const std::string& ca_line, bool with_cert,
                         const std::string& token_line = "    tokenFile: token\n") const {
    // The token line is inserted as it stands, so it must carry its own four-space indent and
    // newline to remain a field of the user.
    std::string user = "  user:\n" + token_line;
    if (with_cert) {
      // The -data fields hold base64 of the whole PEM text, header and footer lines included.
      user += "    client-certificate-data: " + com::Base64Encode(Pem(client_.cert.get())) + "\n" +
              "    client-key-data: " + com::Base64Encode(Pem(client_.key.get())) + "\n";
    }
    // Every call overwrites the same file, so a test turns the path into a client before it asks
    // for another kubeconfig.
    const std::string path = (dir_ / "kubeconfig").string();
    Write(path, "apiVersion: v1\nkind: Config\ncurrent-context: tls\n"
                "clusters:\n- name: tls\n  cluster:\n    server: https://127.0.0.1:" + std::to_string(port_) + "\n" +
                    ca_line +
                    "contexts:\n- name: tls\n  context: {cluster: tls, user: op}\n"
                    "users:\n- name: op\n" + user);
    return path;
  }

  // Loads the file and builds a client from it, passing on a load error. The client gets a pointer
  // to the fixture's scheme_, so it must not outlive the fixture.
  Result<std::unique_ptr<Client>> ClientFor(const std::string& kubeconfig) {
    auto cfg = GetConfig(kubeconfig, ConfigEnvironment{});
    if (!cfg) return Err(cfg.error());
    return Client::New(*cfg, {.scheme = &scheme_});
  }

  KeyPair server_ca_, client_ca_, other_ca_, server_, client_;
  // Declared before https_ and therefore destroyed after it, so the store is still there while the
  // server object goes away.
  testing::apiserver::Store store_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::thread listener_;
  int port_ = 0;
  fs::path dir_;
  kube::Scheme scheme_;
  Context ctx_;
};

TEST_F(TLSClientTest, CAAndClientCertificateFromKubeconfig) {
  auto c = ClientFor(Kubeconfig("    certificate-authority: ca.crt\n", true));
  ASSERT_TRUE(c) << c.error().Message();
  kube::Unstructured ns({"", "v1", "Namespace"});
  ns.GetMetadata().name = "over-tls";
  ASSERT_TRUE((*c)->Create(ctx_, ns)) << "create over TLS";
  kube::Unstructured got({"", "v1", "Namespace"});
  ASSERT_TRUE((*c)->Get(ctx_, {"", "over-tls"}, got));
  // The test never sets a uid, so a filled one must have come back from the server.
  EXPECT_FALSE(got.GetMetadata().uid.empty());

  // The token file rotates: the next request carries the new token.
  Write(dir_ / "token.next", "token-2\n");
  // Renaming swaps the file in one step, so neither side can read a half-written token. From here
  // on the server refuses token-1.
  fs::rename(dir_ / "token.next", dir_ / "token");
  auto rotated = (*c)->Get(ctx_, {"", "over-tls"}, got);
  ASSERT_TRUE(rotated) << rotated.error().Message();
}

TEST_F(TLSClientTest, RefusesUntrustedServersAndMissingCredentials) {
  // A valid root certificate that did not sign the server's, so the failure is about trust and not
  // about a malformed file.
  const std::string other_ca = "    certificate-authority-data: " + com::Base64Encode(Pem(other_ca_.cert.get())) + "\n";
  struct Case {
    std::string name;
    std::string ca_line;
    bool with_cert;
  };
  const Case cases[] = {
      {"server signed by another CA", other_ca, true},
      {"no client certificate", "    certificate-authority: ca.crt\n", false},
      {"insecure skips the server check, the server still wants a certificate",
       "    insecure-skip-tls-verify: true\n", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ClientFor(Kubeconfig(tc.ca_line, tc.with_cert));
    // Building the client must succeed even in these cases; the refusal is expected only once a
    // request is made.
    ASSERT_TRUE(c) << c.error().Message();
    kube::Unstructured got({"", "v1", "Namespace"});
    auto r = (*c)->Get(ctx_, {"", "default"}, got);
    ASSERT_FALSE(r);
    // A Status here would mean that the handshake went through and the server answered, as it does
    // for the wrong token further down.
    EXPECT_EQ(AsStatus(r.error()), nullptr) << r.error().Message();  // no reply at all
  }

  // Insecure with the client certificate gets through, with a warning logged.
  auto insecure = ClientFor(Kubeconfig("    insecure-skip-tls-verify: true\n", true));
  ASSERT_TRUE(insecure);
  kube::Unstructured ns({"", "v1", "Namespace"});
  ns.GetMetadata().name = "insecure";
  // This kubeconfig names no CA, so success shows that the server check was skipped while the
  // client certificate was still sent.
  EXPECT_TRUE((*insecure)->Create(ctx_, ns));

  // A wrong token is the server's 401.
  auto c = ClientFor(Kubeconfig("    certificate-authority: ca.crt\n", true, "    token: wrong\n"));
  ASSERT_TRUE(c);
  kube::Unstructured got({"", "v1", "Namespace"});
  // Both certificates are good here, so the request reaches the token check, and the namespace
  // exists from the step above. Only the token can be the reason for the failure.
  auto r = (*c)->Get(ctx_, {"", "insecure"}, got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUnauthorized(r.error()));
}

}  // namespace
}  // namespace mv::kube::client
