// Client is the one HTTP client of the code base, over libcurl. It sends a
// Request and returns the Response (status, headers, body), or streams a long
// body chunk by chunk (watches):
//
//   auto client = http::Client::New({.tls = {.ca_bundle_pem = pem}, .timeout = std::chrono::seconds(30)});
//   if (!client) return Err(client.error());
//   auto resp = (*client)->Do(ctx, {.method = "GET", .url = "https://host/api/versions"});
//
// Contract:
// - Any reply is a Response, whatever its status: status codes are the
//   caller's business. Failures to exchange (connection, TLS, time limits, a
//   body over the bound, the end of the context) are errors whose text is
//   `<Method> "<url>": <why>`. The end of the context wraps the context's own
//   error, so Is(err, kCanceled) / Is(err, kDeadlineExceeded) hold; a time
//   limit of the client wraps kTimeout; no answer from a server (refused,
//   reset, unresolved, closed without a reply) wraps kUnreachable; an
//   oversized body wraps kBodyTooLarge.
// - TLS verifies the server against the system's roots plus the CA bundle
//   (or the bundle alone, possibly empty, when trust_system_roots is false);
//   insecure turns
//   verification off and must be an explicit choice of the caller, who logs
//   that it is so. Client certificates come from memory.
// - Redirects are not followed; proxies follow the usual environment
//   variables; nothing is retried.
// - Connections are kept and reused: a pool of idle transfer handles, each
//   with its open connections. Every method may be called from any number
//   of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "com/context.h"
#include "com/error.h"
#include "com/http/headers.h"

namespace mv::com::http {

inline const Error kTimeout = Error::New("timeout exceeded");
inline const Error kUnreachable = Error::New("server unreachable");
inline const Error kBodyTooLarge = Error::New("response body too large");

struct Request {
  std::string method = "GET";
  std::string url;  // absolute; the path and query already escaped
  Headers headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
  // Overrides the client's total time limit for this request (0: none).
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  int status = 0;
  std::string reason;  // from the status line; the standard phrase when the server sent none
  Headers headers;
  std::string body;

  // "404 Not Found"
  std::string Status() const;
};

struct TLSOptions {
  // PEM certificates to trust. Blocks that hold no readable certificate are
  // skipped; a non-empty bundle without one readable certificate is refused.
  std::string ca_bundle_pem;
  // Whether the system's roots are trusted beside ca_bundle_pem. With false
  // and an empty bundle nothing is trusted: every verified connection fails.
  bool trust_system_roots = true;
  // Client certificate chain and its private key, PEM; both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Skips verification of the server's certificate and name.
  bool insecure_skip_verify = false;
  // The oldest protocol version accepted; kDefault leaves it to the library.
  enum class Version { kDefault, kTLS12, kTLS13 };
  Version min_version = Version::kDefault;
};

struct ClientOptions {
  TLSOptions tls;
  // Time limit for setting up the connection (TCP and TLS); 0: 30 seconds.
  std::chrono::milliseconds connect_timeout{0};
  // Time limit of a whole exchange, reading the body included; 0: none.
  std::chrono::milliseconds timeout{0};
  // Largest body that Do reads (and Stream buffers for a non-2xx reply);
  // 0: 64 MiB.
  size_t max_body_bytes = 0;
  // Idle transfer handles kept for reuse; 0: 16.
  size_t max_idle = 0;
};

// Receives the body of a 2xx reply in pieces as they arrive; returning false
// stops the transfer (no error: the caller chose to stop).
using ChunkFunc = std::function<bool(std::string_view chunk)>;

// Transport is what carries one exchange; Client is the real one, and
// wrappers (tracing, test doubles) implement it around another.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
  // The same exchange with the body of a 2xx reply handed to `on_chunk` as
  // it arrives, as Client::Stream does.
  [[nodiscard]] virtual Result<Response> RoundTripStream(const Context& ctx, const Request& req,
                                                         const ChunkFunc& on_chunk) = 0;
};

class Client final : public Transport {
 public:
  // Validates the options (a CA bundle without certificates, a certificate
  // without its key) and prepares the TLS material; no connection is made.
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(ClientOptions opts);
  ~Client() override;

  // Sends `req` and reads the whole reply.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends `req`; the body of a 2xx reply goes to `on_chunk` as it arrives and
  // is not kept, the body of any other reply is read whole into the
  // returned Response (bounded as in Do). Returns when the body ends, when
  // on_chunk returns false, or with an error when ctx ends (at once, also
  // while the server is silent) or the transfer fails.
  [[nodiscard]] Result<Response> Stream(const Context& ctx, const Request& req, const ChunkFunc& on_chunk) const;

  // Transport
  Result<Response> RoundTrip(const Context& ctx, const Request& req) override { return Do(ctx, req); }
  Result<Response> RoundTripStream(const Context& ctx, const Request& req, const ChunkFunc& on_chunk) override {
    return Stream(ctx, req, on_chunk);
  }

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The replies (a final status line, whatever the status) that servers have
// sent to the calling thread's requests so far: work that may take its
// answers from elsewhere (a cache) tells by it whether it reached a server.
uint64_t RepliesOnThisThread();

// Tests of who trusts what: the system's roots become the certificates of
// `pem` for every client built afterwards ("" gives back the machine's own),
// so that a test can stand for a CA that the machine trusts. Clients built
// before keep what they had.
void SetSystemRootsForTest(std::string_view pem);

}  // namespace mv::com::http
