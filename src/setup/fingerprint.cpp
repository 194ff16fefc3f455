/*
 * Connects to a TLS server, verifies it against a given bundle and hashes the certificate it
 * presents. ServerFingerprint runs the steps in order: load the roots, dial, shake hands, encode
 * the leaf, digest it. One deadline is handed to Dial and to the waits of the handshake, since the
 * socket is non-blocking and Await does the waiting. KubernetesServiceFingerprints repeats this
 * for each address of the cluster's own service and collects the distinct results.
 */
#include "setup/fingerprint.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "com/log/log.h"
#include "kube/unstructured.h"
#include "client/client.h"

namespace mv::setup {

namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The socket, closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Empties this thread's OpenSSL error queue, oldest entry first, so the message holds the whole
// chain and nothing is left to confuse a later call.
std::string OpenSSLError(const std::string& what) {
  std::string out = what;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += std::string(": ") + buf;
  }
  return out;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> Await(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Recomputed on each round, so a poll interrupted by a signal resumes with the time that
    // remains. Less than a whole millisecond rounds down to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Err("timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Err(std::string("poll: ") + std::strerror(errno));
  }
}

// A non-blocking socket connected to the first address of host:port that
// answers before the deadline.
Result<int> Dial(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return Err("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, &::freeaddrinfo);
  // Holds the latest failure, so when several addresses fail the final message tells of the last
  // one tried.
  std::string last = "no address";
  for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    Socket s(fd);
    // EINPROGRESS is the normal answer of a non-blocking connect; its outcome is known once the
    // socket turns writable.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::string("connect: ") + std::strerror(errno);
      continue;
    }
    // The deadline is shared by the addresses: once it has passed, a later one still in progress
    // fails here at once.
    if (auto r = Await(fd, POLLOUT, deadline); !r) {
      last = "connect: " + r.error().Message();
      continue;
    }
    // A failed connect also makes the socket writable, so the result is read from SO_ERROR: 0
    // means connected, otherwise it is an errno value such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = std::string("connect: ") + std::strerror(err);
      continue;
    }
    // Socket closes fd on leaving the scope, so the caller receives a duplicate, which it must
    // close. Both refer to the same open connection, and the duplicate stays non-blocking.
    return ::dup(fd);
  }
  return Err("dial " + host + ":" + std::to_string(port) + ": " + last);
}

// Fills the context's own store and loads no system roots, so the bundle alone decides which
// chains verify. An unreadable file or one without a usable certificate is an error.
Result<void> LoadRoots(SSL_CTX& ctx, const std::string& ca_file) {
  std::ifstream in(ca_file);
  if (!in) return Err("open " + ca_file + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  // The BIO reads straight from pem without copying it, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
  int added = 0;
  while (std::unique_ptr<X509, CertFree> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The store takes its own reference, so cert can release its one at the end of each round.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  if (added == 0) return Err("no certificate in " + ca_file);
  return {};
}

// For example, the bytes 0x0a 0xff give "0a:ff". A digest of 32 bytes gives 32 * 2 digits and 31
// colons, 95 characters.
std::string Hex(const unsigned char* data, unsigned int n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

// Turns "[::1]" into "::1", the form getaddrinfo and the certificate check expect. A host without
// both brackets is returned as it is.
std::string Unbracketed(const std::string& host) {
  return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

}  // namespace

Result<std::string> ServerFingerprint(const std::string& host_in, int port, const std::string& ca_file,
                                      std::chrono::milliseconds timeout) {
  const std::string host = Unbracketed(host_in);
  // Errors left by earlier OpenSSL calls on this thread would otherwise show up in the messages
  // below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Err(OpenSSLError("set up TLS"));
  }
  if (auto r = LoadRoots(*ctx, ca_file); !r) return Err(r.error());
  // With this mode a client's handshake fails when the chain or the name does not verify, so a
  // fingerprint is returned just for a verified server.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  const auto deadline = Clock::now() + timeout;
  auto fd = Dial(host, port, deadline);
  if (!fd) return Err(fd.error());
  // Declared before ssl, so the SSL object is freed first and the descriptor closed after it;
  // SSL_set_fd does not take over the descriptor.
  Socket sock(*fd);

  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.fd()) != 1) return Err(OpenSSLError("set up TLS"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is checked against the certificate's IP names, a name
  // against its DNS names (and sent as SNI).
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    // Failing to parse as an address is how a name is recognised, so the error that leaves behind
    // is dropped.
    ERR_clear_error();
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      return Err(OpenSSLError("set the server name"));
    }
  }
  while (true) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    // On a non-blocking socket the handshake stops whenever it needs the peer. WANT_READ and
    // WANT_WRITE tell which readiness to wait for before SSL_connect is called again.
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (auto r = Await(sock.fd(), why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !r) {
        return Err("TLS handshake with " + host + ":" + std::to_string(port) + ": " + r.error().Message());
      }
      continue;
    }
    std::string what = "TLS handshake with " + host + ":" + std::to_string(port);
    // Names the reason, such as an unknown issuer or a host mismatch, when verification ended the
    // handshake.
    if (long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
      what += ": " + std::string(X509_verify_cert_error_string(v));
    }
    return Err(OpenSSLError(what));
  }
  std::unique_ptr<X509, CertFree> leaf(SSL_get1_peer_certificate(ssl.get()));
  SSL_shutdown(ssl.get());
  if (!leaf) return Err("no server certificates found");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free, which happens before the digest's result is examined.
  const int len = i2d_X509(leaf.get(), &der);
  if (len <= 0) return Err(OpenSSLError("encode the server certificate"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return Err(OpenSSLError("hash the server certificate"));
  return Hex(digest, n);
}

Result<std::set<std::string>> KubernetesServiceFingerprints(const Context& ctx, runtime::Client& reader,
                                                            const std::string& ca_file,
                                                            std::chrono::milliseconds timeout) {
  const log::Logger logger = log::Log.WithName("setup");
  kube::Unstructured ep({"", "v1", "Endpoints"});
  if (auto r = reader.Get(ctx, {.namespace_ = "default", .name = "kubernetes"}, ep); !r) return Err(r.error());
  std::set<std::string> out;
  const nlohmann::json& content = ep.Content();
  const auto subsets = content.find("subsets");
  // A named value, so that the loop below can refer to it for its whole run; missing subsets then
  // give an empty set rather than an error.
  const nlohmann::json none = nlohmann::json::array();
  for (const auto& subset : subsets != content.end() && subsets->is_array() ? *subsets : none) {
    const auto ports = subset.find("ports");
    if (ports == subset.end() || !ports->is_array() || ports->empty()) {
      return Err("no server port found from endpoints");
    }
    const int port = (*ports)[0].value("port", 0);
    const auto addresses = subset.find("addresses");
    if (addresses == subset.end() || !addresses->is_array()) continue;
    for (const auto& a : *addresses) {
      const std::string ip = a.value("ip", "");
      // The brackets keep an IPv6 address apart from a port; ServerFingerprint takes them off
      // again.
      const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      auto fp = ServerFingerprint(host, port, ca_file, timeout);
      if (!fp) {
        logger.Error(fp.error(), "Failed to get certificate of Kubernetes Service", "ip", ip, "port", port);
        continue;
      }
      // Servers sharing one certificate collapse into a single entry.
      out.insert(*fp);
    }
  }
  std::vector<std::string> list(out.begin(), out.end());
  logger.Info("Found fingerprints of Kubernetes Service", "fingerprints", list);
  return out;
}

}  // namespace mv::setup
