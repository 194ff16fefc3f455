// The TZL platform's REST client: the connection settings, the
// unauthenticated Client that New builds from them, and the three logins
// that open a Session (session.h).
//
//   auto client = tzlclient::New(cfg);                 // asks the platform for its versions
//   if (!client) return Err(client.error());
//   auto sess = (*client)->LoginOAuth(ctx, token, org);
//
// New chooses the API version that every request names: the configured one
// (which the platform must list), else the newest listed, or the alpha
// version when one is offered and not excluded. The platform's certificate is
// verified against the system's roots, or against the CA bundle alone when
// one is given; Insecure turns verification off and is logged at start.
// Every exchange has a time limit (Timeout, kDefaultTimeout when 0).
//
// A Client is read-only after New and may be shared by any number of threads
// and sessions; it must outlive every Session opened from it. Nothing here
// starts threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "com/clock.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/http/client.h"
#include "com/log/logger.h"
#include "tzlclient/trace.h"
#include "tzlclient/version.h"

namespace mv::tzlclient {

class Session;
class Token;

// The time limit of an exchange when Config::Timeout is 0: without one, a
// platform that accepts the connection and never answers would hold start-up
// (and every task) for ever.
inline constexpr Duration kDefaultTimeout = Duration::Seconds(60);

// The connection settings, the head of the configuration file's tzl section.
struct Config {
  std::string URL;             // only the scheme and host are used
  bool Insecure = false;       // do not verify the platform's certificate
  std::string CABundle;        // PEM; when not empty (and not Insecure) the only roots trusted
  Duration Timeout;            // limit of each exchange, reply included; 0: kDefaultTimeout
  Duration TokenExpiration;    // lifetime given to every access token; 0: tokens never age out
  std::string APIVersion;      // when set, the version for the client's whole life
  bool ExcludeAlphaVersion = false;  // the automatic choice never takes the alpha version
};

// Sets the package logger (start-up passes its root logger named "tzlclient");
// before the first call nothing is logged. Safe from any thread.
void SetLogger(log::Logger logger);
// The package logger as last set.
log::Logger PackageLogger();

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Basic authentication of "name@org:pass" at "/cloudapi/1.0.0/sessions"
  // ("/sessions/provider" for the organisation "system" in any case); the
  // token comes from the reply headers and the session repeats the login to
  // renew it.
  [[nodiscard]] Result<std::unique_ptr<Session>> Login(const Context& ctx, const std::string& name,
                                                      const std::string& pass, const std::string& org) const;
  // The refresh-token grant at "/oauth/provider/token" ("system" in any case)
  // or "/oauth/tenant/<org>/token"; the session is opened from the access
  // token with Current and repeats the grant to renew it.
  [[nodiscard]] Result<std::unique_ptr<Session>> LoginOAuth(const Context& ctx, const std::string& refreshToken,
                                                           const std::string& org) const;
  // A session from an access token already held; it never renews.
  [[nodiscard]] Result<std::unique_ptr<Session>> Current(const Context& ctx, const std::string& token) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::string& apiVersion() const { return apiVersion_; }
  bool fixedAPIVersion() const { return fixedAPIVersion_; }
  bool excludeAlphaVersion() const { return excludeAlphaVersion_; }
  Duration tokenExpiration() const { return tokenExpiration_; }
  // The time limit of an exchange (Config::Timeout, or kDefaultTimeout).
  Duration timeout() const { return timeout_; }
  // The HTTP client with the tracing transport.
  com::http::Transport& cli() const { return *cli_; }
  // "scheme://host" followed by `path`.
  std::string Address(std::string_view path) const;
  com::Clock& clock() const { return *clock_; }

  // Token ages are measured on this clock (the real one by default). Call
  // before opening sessions.
  void SetClockForTest(std::shared_ptr<com::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend Result<std::unique_ptr<Client>> New(Config cfg);
  Client() = default;

  std::unique_ptr<com::http::Client> raw_;  // constant after New
  std::unique_ptr<TracingTransport> cli_;   // wraps raw_
  std::string scheme_;
  std::string host_;
  std::string apiVersion_;
  bool fixedAPIVersion_ = false;
  bool excludeAlphaVersion_ = false;
  Duration tokenExpiration_;
  Duration timeout_;
  std::shared_ptr<com::Clock> clock_ = com::Clock::Real();
};

// Builds the client and asks the platform for its versions (this request
// cannot be cancelled; the time limit bounds it). Fails with "invalid
// certificate in tzl cert chain" for a bundle without a readable
// certificate, with the parser's error for a bad URL, with the version
// request's error, with "not supported API version %s" for a fixed version
// the platform does not list, and when the platform lists no version.
[[nodiscard]] Result<std::unique_ptr<Client>> New(Config cfg);

// GET "/api/versions" (Accept "application/*+json", nothing else) and the
// versions sorted ascending.
[[nodiscard]] Result<SupportedVersions> getAPIVersions(const Context& ctx, const std::string& scheme,
                                                      const std::string& host, com::http::Transport& client);

}  // namespace mv::tzlclient
