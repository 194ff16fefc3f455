/*
 * Runs an HTTPS server on the loopback address that stands in for a gateway in tests: it logs
 * users in with bearer tokens and serves cluster recipients, alerts, the SMTP setting and policies
 * from memory. A request goes from Serve to Dispatch, which records it and applies a queued fault,
 * then to Route, which checks the token and picks a handler. Dispatch holds mu_ all the way
 * through Route, so the handlers must not lock it; the public setters and getters that touch this
 * state take it themselves. Start brings up the listening thread, and the destructor stops and
 * joins it.
 */
#include "bxr/fake_gateway.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "com/base64.h"
#include "com/http/url.h"
#include "com/strconv.h"
#include "com/time.h"
#include "com/yaml.h"
#include "engines/test_ca.h"

namespace mv::testing::bxr {

namespace {

using nlohmann::json;

// Ends in a slash, so what follows it in a matching path is the namespace segment.
constexpr std::string_view kPolicyPrefix = "/apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/";
constexpr std::string_view kPolicyAPIVersion = "infrastructure.bexarhubs.zorvane.com/v1alpha1";
// The media type of alert pages and of the answer to a recipients PUT; a GET of recipients uses
// plain JSON instead.
constexpr std::string_view kKVL = "application/vnd.zorvane.kvl-v1+json";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The path's segments, each unescaped; nullopt for a malformed escape.
std::optional<std::vector<std::string>> Segments(std::string_view path) {
  std::vector<std::string> out;
  // Starts after the leading slash. "/a/b" gives a and b, while "/a/" gives a and an empty last
  // segment, so a trailing slash changes the count that Route matches on.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Unescaping comes after the split, so an escaped slash (%2F) stays inside its segment instead
    // of making a new one.
    auto seg = com::http::PathUnescape(path.substr(start, end - start));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    start = end + 1;
  }
  return out;
}

// Whether an Accept header admits `type`: absent, or one of its media ranges
// is the type, its "type/*" or "*/*".
bool Accepts(std::string_view accept, std::string_view type) {
  if (accept.empty()) return true;
  const std::string major = std::string(type.substr(0, type.find('/'))) + "/*";
  size_t start = 0;
  while (start <= accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view range = accept.substr(start, end - start);
    // Cuts off parameters such as ";q=0.5"; weights play no part in the match.
    range = range.substr(0, range.find(';'));
    while (!range.empty() && range.front() == ' ') range.remove_prefix(1);
    while (!range.empty() && range.back() == ' ') range.remove_suffix(1);
    if (range == type || range == major || range == "*/*") return true;
    start = end + 1;
  }
  return false;
}

// Builds the Kubernetes-style error body that PolicyRoute answers with for most failures.
// ErrorReply has only a message and serves the other routes.
Reply Status(int code, std::string_view reason, std::string_view message) {
  return Reply::JSON(code, {{"kind", "Status"},
                            {"apiVersion", "v1"},
                            {"status", "Failure"},
                            {"message", message},
                            {"reason", reason},
                            {"code", code}});
}

// An absent parameter gives the fallback, and one that is not a number gives nullopt, so the
// caller can answer 400 instead of silently using the default.
std::optional<int64_t> IntParam(const RecordedRequest& rec, std::string_view name, int64_t fallback) {
  auto text = rec.Param(name);
  if (!text) return fallback;
  auto v = com::Atoi(*text);
  if (!v) return std::nullopt;
  return *v;
}

// HMAC-SHA256 in unpadded URL-safe base64, the form a JWT signature takes. The 32 bytes become 43
// characters.
std::string Sign(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The view is given its length because the raw MAC may contain zero bytes.
  return com::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len), com::Base64::kRawURL);
}

// An SSL context with the serving certificate and key from memory, TLS 1.2
// or newer only.
bool SetUpTLS(SSL_CTX& ctx, const engines::IssuedCertificate& cert) {
  // The BIO reads straight from the string's memory without copying, so cert has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert.certificate_pem.data(),
                                                                static_cast<int>(cert.certificate_pem.size())),
                                                &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(cert.private_key_pem.data(),
                                                                static_cast<int>(cert.private_key_pem.size())),
                                                &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // The null checks come first, so no OpenSSL call gets a failed parse. The context takes its own
  // references to the certificate and key, which lets the unique_ptrs free theirs on return. A
  // false result leaves the server invalid, which Start checks.
  return x509 && key && SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_use_certificate(&ctx, x509.get()) == 1 && SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string GatewayNamespace(std::string_view cluster_uid, std::string_view ns) {
  // The prefix is the first three bytes of the SHA-256 of the cluster's uid as six hex digits,
  // high half of each byte first. Digest bytes 0x0a 0xff 0x3c and namespace "db" give "0aff3c-db".
  // The same uid gives the same prefix each time.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(cluster_uid.data(), cluster_uid.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 3; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out + "-" + std::string(ns);
}

Reply ErrorReply(int status, std::string_view message) { return Reply::JSON(status, {{"message", message}}); }

// ---------------------------------------------------------------------------

Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(GatewayOptions opts) {
  // Each gateway makes a CA of its own, so a client must be given ca_pem_ to trust it;
  // InstallValuesYAML passes it on as rootCA.
  auto ca = engines::TestCA::New("bxr gateway test CA");
  if (!ca) return Err(ca.error());
  // URL() uses the numeric address, so the certificate needs the IP entry and not just the host
  // name.
  auto cert = (*ca)->Issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  if (!cert) return Err(cert.error());

  std::unique_ptr<FakeGateway> gw(new FakeGateway());
  gw->ca_pem_ = cert->ca_pem;
  gw->user_ = std::move(opts.user);
  gw->password_ = std::move(opts.password);
  gw->tokens_ = std::move(opts.tokens);
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
  gw->key_ = std::move(key);

  const engines::IssuedCertificate serving = *cert;
  auto srv = std::make_unique<httplib::SSLServer>([serving](SSL_CTX& ctx) { return SetUpTLS(ctx, serving); });
  if (!srv->is_valid()) return Err("fake BXR gateway: cannot set up TLS");
  // Clients keep idle connections open, each holding a server thread.
  srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle connection gives its thread back after two seconds, so a few clients cannot hold the
  // pool for long.
  srv->set_keep_alive_timeout(2);
  // The handlers and the thread keep this raw pointer. It stays good when the unique_ptr is
  // returned, since the object itself does not move, and the destructor joins the thread before
  // the members go away.
  FakeGateway* self = gw.get();
  auto serve = [self](const httplib::Request& req, httplib::Response& res) { self->Serve(req, res); };
  // Every request goes to Dispatch, which routes on the raw path itself;
  // HEAD requests reach the GET handler.
  srv->Get(".*", serve);
  srv->Post(".*", serve);
  srv->Put(".*", serve);
  srv->Patch(".*", serve);
  srv->Delete(".*", serve);
  // Port 0 lets the system choose a free port, so gateways can run side by side. A fixed port that
  // cannot be bound leaves port_ as it was, and the check below turns that into an error.
  if (opts.port == 0) {
    gw->port_ = srv->bind_to_any_port("127.0.0.1");
  } else if (srv->bind_to_port("127.0.0.1", opts.port)) {
    gw->port_ = opts.port;
  }
  if (gw->port_ <= 0) return Err("fake BXR gateway: cannot bind 127.0.0.1:" + std::to_string(opts.port));
  // The server has to be in srv_ before the thread starts, because the thread reaches it through
  // self.
  gw->srv_ = std::move(srv);
  gw->thread_ = std::make_unique<std::thread>([self] { self->srv_->listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the accept loop so that a caller does not use the URL too early. The wait is limited
  // to ten seconds.
  while (!gw->srv_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return gw;
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock so that a handler sitting out a fault's delay sees it when woken. The
    // lock is then released, because that handler needs mu_ again to finish, and joining while
    // holding it would deadlock.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (srv_) srv_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

std::string FakeGateway::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FakeGateway::InstallValuesYAML() const {
  std::lock_guard<std::mutex> l(mu_);
  // URL() does not lock, so it can be called with mu_ held.
  const json values = {{"bxr",
                        {{"authSecretGeneration",
                          {{"create",
                            {{"user", user_}, {"password", password_}, {"endpoint", URL()}, {"rootCA", ca_pem_}}}}}}}};
  return com::ToYaml(values);
}

// Tokens issued for the earlier account go on working until they expire or RevokeTokens is called;
// only later logins see the change.
void FakeGateway::SetAccount(std::string user, std::string password) {
  std::lock_guard<std::mutex> l(mu_);
  user_ = std::move(user);
  password_ = std::move(password);
}

// Applies to tokens issued from now on, as the expiry is fixed at issue.
void FakeGateway::SetTokenOptions(TokenOptions opts) {
  std::lock_guard<std::mutex> l(mu_);
  tokens_ = std::move(opts);
}

void FakeGateway::RevokeTokens() {
  std::lock_guard<std::mutex> l(mu_);
  // The expiry entries may stay behind, since Authorized looks in valid_tokens_ first.
  valid_tokens_.clear();
}

int FakeGateway::Logins() const {
  std::lock_guard<std::mutex> l(mu_);
  return logins_;
}

int FakeGateway::LoginAttempts() const {
  std::lock_guard<std::mutex> l(mu_);
  return login_attempts_;
}

std::string FakeGateway::LastToken() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_token_;
}

void FakeGateway::AddCluster(const std::string& ns, const std::string& db_type, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  // try_emplace leaves a cluster that is already there alone, along with its recipients and
  // alerts.
  clusters_.try_emplace({ns, db_type, name});
}

void FakeGateway::SetRecipients(const std::string& ns, const std::string& db_type, const std::string& name,
                                std::vector<std::string> emails) {
  std::lock_guard<std::mutex> l(mu_);
  // operator[] adds the cluster when it is missing, so AddCluster need not be called first.
  // AddAlerts and SetAlerts work the same way.
  clusters_[{ns, db_type, name}].recipients = std::move(emails);
}

std::optional<json> FakeGateway::Recipients(const std::string& ns, const std::string& db_type,
                                            const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = clusters_.find({ns, db_type, name});
  // nullopt means an unknown cluster. A json null is different: it is what a client stored by
  // sending null.
  if (it == clusters_.end()) return std::nullopt;
  return it->second.recipients;
}

void FakeGateway::AddAlerts(const std::string& ns, const std::string& db_type, const std::string& name,
                            const std::vector<Alert>& alerts) {
  std::lock_guard<std::mutex> l(mu_);
  auto& c = clusters_[{ns, db_type, name}];
  c.alerts.insert(c.alerts.end(), alerts.begin(), alerts.end());
}

void FakeGateway::SetAlerts(const std::string& ns, const std::string& db_type, const std::string& name,
                            std::vector<Alert> alerts) {
  std::lock_guard<std::mutex> l(mu_);
  clusters_[{ns, db_type, name}].alerts = std::move(alerts);
}

std::optional<json> FakeGateway::Policy(const std::string& ns, const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = policies_.find({ns, name});
  if (it == policies_.end()) return std::nullopt;
  return it->second;
}

// Stores a policy directly, without the existence and version checks a request goes through in
// PolicyRoute. It does take a new resourceVersion, so a client still holding the previous one gets
// a conflict.
void FakeGateway::PutPolicy(json policy) {
  std::lock_guard<std::mutex> l(mu_);
  json& meta = policy["metadata"];
  meta["resourceVersion"] = std::to_string(++resource_version_);
  // The uid uses the version just taken: if the counter goes from 4 to 5, the policy gets
  // resourceVersion "5" and uid "policy-5".
  if (!meta.contains("uid")) meta["uid"] = "policy-" + std::to_string(resource_version_);
  policies_[{meta.value("namespace", ""), meta.value("name", "")}] = std::move(policy);
}

void FakeGateway::SetSMTPConfigured(bool configured) {
  std::lock_guard<std::mutex> l(mu_);
  smtp_ = configured;
}

void FakeGateway::InjectFault(Fault fault) {
  std::lock_guard<std::mutex> l(mu_);
  // Waits in the list until Dispatch takes it for a request.
  faults_.push_back(std::move(fault));
}

void FakeGateway::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> FakeGateway::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// An empty method matches any method, and an empty prefix any path.
size_t FakeGateway::CountRequests(std::string_view method, std::string_view prefix) const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
    return (method.empty() || r.method == method) && r.path.starts_with(prefix);
  }));
}

void FakeGateway::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

// ---------------------------------------------------------------------------

void FakeGateway::Serve(const httplib::Request& req, httplib::Response& res) {
  // Dispatch returns a finished reply and has let go of mu_ by then, so a slow client does not
  // hold up other requests while it reads.
  httpfake::Send(Dispatch(httpfake::Record(req)), res);
}

Reply FakeGateway::Dispatch(const RecordedRequest& rec) {
  // A unique_lock, because the delay below has to release the mutex while it waits.
  std::unique_lock<std::mutex> l(mu_);
  // Recorded before faults and authorization, so refused requests are counted too.
  requests_.push_back(rec);
  if (auto fault = httpfake::TakeFault(faults_, rec)) {
    // Other requests can run during the delay, and state may have changed when it ends. The
    // stopping_ test cuts it short at shutdown.
    if (fault->delay.count() > 0) stop_cv_.wait_for(l, fault->delay, [&] { return stopping_; });
    // Clearing comes before routing, so this same request gets a 401 where a token is needed. A
    // fault that sets neither an error nor a reply falls through to the normal handling.
    if (fault->expire_tokens) valid_tokens_.clear();
    if (fault->server_error != 0) return ErrorReply(fault->server_error, "injected server error");
    if (fault->reply) return *fault->reply;
  }
  try {
    return Route(rec);
  } catch (const std::exception& e) {
    return ErrorReply(400, std::string("malformed request: ") + e.what());
  }
}

Reply FakeGateway::Route(const RecordedRequest& rec) {
  // Stands before the token check, since a client has no token until it has logged in.
  if (rec.path == "/provider/session") {
    if (rec.method != "POST") return ErrorReply(405, "method not allowed");
    return Login(rec);
  }
  auto segs = Segments(rec.path);
  if (!segs) return ErrorReply(400, "malformed path " + rec.path);
  const std::vector<std::string>& s = *segs;
  // fake/clusters/<ns>/<type>/<name>[/additional-email-recipients]: the
  // fake's own routes, for a gateway in a process of its own.
  if (s.size() >= 5 && s[0] == "fake" && s[1] == "clusters") {
    const ClusterKey key{s[2], s[3], s[4]};
    if (s.size() == 5 && rec.method == "PUT") {
      // Repeating the PUT is harmless: an existing cluster keeps its contents.
      clusters_.try_emplace(key);
      return Reply{204, "", "text/plain", {}};
    }
    if (s.size() == 6 && s[5] == "additional-email-recipients" && rec.method == "GET") {
      auto it = clusters_.find(key);
      if (it == clusters_.end()) return ErrorReply(404, "cluster " + key.name + " not found");
      // Gives the stored value as it is, null included, whereas the gateway's own route shows null
      // as an empty list.
      return Reply::JSON(200, it->second.recipients);
    }
    return ErrorReply(404, "no such resource: " + rec.method + " " + rec.path);
  }
  if (!Authorized(rec)) return ErrorReply(401, "unauthorized");

  if (rec.path == "/provider/smtp-settings") {
    if (rec.method != "HEAD" && rec.method != "GET") return ErrorReply(405, "method not allowed");
    if (!Accepts(rec.Header("Accept"), "text/plain")) return ErrorReply(406, "not acceptable");
    // The status code carries the whole answer: 204 when SMTP is set up, 404 when it is not.
    return Reply{smtp_ ? 204 : 404, "", "text/plain", {}};
  }
  // provider/namespaces/<ns>/bexarhubs/<type>/clusters/<name>/<what>
  if (s.size() == 8 && s[0] == "provider" && s[1] == "namespaces" && s[3] == "bexarhubs" && s[5] == "clusters") {
    // For /provider/namespaces/n1/bexarhubs/t1/clusters/c1/alerts the key is n1, t1, c1 and the
    // last segment is "alerts".
    return ClusterRoute(rec, {s[2], s[4], s[6]}, s[7]);
  }
  // apis/<group>/<version>/namespaces/<ns>/bexarhubpolicies[/<name>]
  if (rec.path.starts_with(kPolicyPrefix) && (s.size() == 6 || s.size() == 7) && s[5] == "bexarhubpolicies") {
    return PolicyRoute(rec, s[4], s.size() == 7 ? s[6] : "");
  }
  return ErrorReply(404, "no such resource: " + rec.method + " " + rec.path);
}

bool FakeGateway::Authorized(const RecordedRequest& rec) const {
  const std::string auth = rec.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return false;
  // Skips the seven characters of "Bearer ".
  const std::string token = auth.substr(7);
  // Membership in the set decides; the signature is not worked out again. That is how RevokeTokens
  // can end a token early.
  if (!valid_tokens_.contains(token)) return false;
  auto exp = token_exp_.find(token);
  // A token without a recorded expiry lasts until it is revoked. Otherwise the expiry second
  // itself is too late: with exp 1000 the token works at 999 and is refused at 1000.
  return exp == token_exp_.end() || Now() < exp->second;
}

Reply FakeGateway::Login(const RecordedRequest& rec) {
  // Counted before any check, so LoginAttempts includes malformed and refused logins, while
  // logins_ below counts the successful ones.
  ++login_attempts_;
  if (rec.Header("Content-Type").find("application/json") == std::string::npos) {
    return ErrorReply(415, "login needs application/json");
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
  // the 400 below.
  const json body = json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
      !body["password"].is_string()) {
    return ErrorReply(400, "login needs an email and a password");
  }
  if (body["email"] != user_ || body["password"] != password_) return ErrorReply(401, "invalid credentials");
  ++logins_;
  Reply r = Reply::JSON(200, {{"email", user_}});
  // The token travels in the reply's Authorization header; the body holds just the e-mail address.
  r.headers.emplace_back("Authorization", "Bearer " + IssueToken(user_));
  return r;
}

std::string FakeGateway::IssueToken(const std::string& user) {
  const int64_t now = Now();
  // The counter in jti makes each token different, even for two logins by one user within the same
  // second.
  json claims = {{"sub", user}, {"iat", now}, {"jti", std::to_string(++issued_)}};
  if (tokens_.exp_claim) {
    // A set exp_claim replaces the computed expiry with any json value, even one that is not a
    // number; a discarded value leaves the claim out altogether.
    if (!tokens_.exp_claim->is_discarded()) claims["exp"] = *tokens_.exp_claim;
  } else {
    // With now at 1000 and a lifetime count of 300, exp is 1300.
    claims["exp"] = now + tokens_.lifetime.count();
  }
  const std::string head = com::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", com::Base64::kRawURL) + "." +
                           com::Base64Encode(claims.dump(), com::Base64::kRawURL);
  // The signature covers the encoded header and claims with the dot between them, as JWT lays
  // down.
  const std::string token = head + "." + Sign(key_, head);
  valid_tokens_.insert(token);
  last_token_ = token;
  // Only a numeric exp is enforced by Authorized; a token with a missing or odd claim is accepted
  // until revoked.
  if (claims.contains("exp") && claims["exp"].is_number()) token_exp_[token] = claims["exp"].get<int64_t>();
  return token;
}

Reply FakeGateway::ClusterRoute(const RecordedRequest& rec, const ClusterKey& key, std::string_view what) {
  // Looked up early but tested late: a wrong method gives 405 and a wrong Accept header 406 even
  // when the cluster does not exist.
  auto it = clusters_.find(key);
  if (what == "additional-email-recipients") {
    const bool get = rec.method == "GET";
    if (!get && rec.method != "PUT") return ErrorReply(405, "method not allowed");
    if (!Accepts(rec.Header("Accept"), get ? "application/json" : kKVL)) return ErrorReply(406, "not acceptable");
    if (it == clusters_.end()) return ErrorReply(404, "cluster " + key.name + " not found");
    // Stored null is shown as an empty list.
    if (get) return Reply::JSON(200, it->second.recipients.is_null() ? json::array() : it->second.recipients);
    json emails = json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
    // An empty list passes. Unreadable JSON is neither null nor an array, so it gets the 400 below
    // and the stored recipients stay untouched.
    const bool strings = emails.is_array() && std::all_of(emails.begin(), emails.end(),
                                                          [](const json& e) { return e.is_string(); });
    if (!emails.is_null() && !strings) return ErrorReply(400, "recipients must be a list of e-mail addresses");
    // Replaces the whole list; nothing is merged with the earlier one.
    it->second.recipients = emails;
    Reply r = Reply::JSON(200, emails);
    r.content_type = std::string(kKVL);
    return r;
  }
  if (what == "alerts") {
    if (rec.method != "GET") return ErrorReply(405, "method not allowed");
    if (!Accepts(rec.Header("Accept"), kKVL)) return ErrorReply(406, "not acceptable");
    if (it == clusters_.end()) return ErrorReply(404, "cluster " + key.name + " not found");
    return Alerts(rec, it->second);
  }
  return ErrorReply(404, "no such resource: " + rec.method + " " + rec.path);
}

Reply FakeGateway::Alerts(const RecordedRequest& rec, const Cluster& cluster) {
  // Pages count from 0.
  const auto page = IntParam(rec, "page", 0);
  const auto size = IntParam(rec, "size", 20);
  if (!page || !size || *page < 0 || *size <= 0) return ErrorReply(400, "bad page or size");
  std::vector<Alert> alerts;
  const std::optional<std::string> levels = rec.Param("alert-levels");
  for (const Alert& a : cluster.alerts) {
    // The commas around both sides make whole levels match: in ",HIGH,LOW," the search for ",LOW,"
    // succeeds, while a level "IG" finds nothing. Without the parameter all levels pass.
    if (!levels || ("," + *levels + ",").find("," + a.level + ",") != std::string::npos) alerts.push_back(a);
  }
  const std::string sort = rec.Param("sort").value_or("");
  if (sort == "updatedTimestamp,DESC" || sort == "updatedTimestamp,ASC") {
    const bool desc = sort.ends_with("DESC");
    // The stable sort keeps alerts with equal times in the order they were added, so pages do not
    // shift between requests. Any other sort value leaves that order unchanged.
    std::stable_sort(alerts.begin(), alerts.end(), [desc](const Alert& a, const Alert& b) {
      // An alert without a time counts as the oldest: last when descending, first when ascending.
      const int64_t ta = a.updated.value_or(INT64_MIN);
      const int64_t tb = b.updated.value_or(INT64_MIN);
      return desc ? ta > tb : ta < tb;
    });
  }
  const int64_t total = static_cast<int64_t>(alerts.size());
  json content = json::array();
  // With 45 alerts and size 20, page 1 covers indexes 20 to 39 and page 2 covers 40 to 44. A page
  // past the end gives an empty list, not an error.
  for (int64_t i = *page * *size; i < total && i < (*page + 1) * *size; ++i) {
    const Alert& a = alerts[static_cast<size_t>(i)];
    json record = json::object();
    for (const auto& [key, text] : {std::pair<const char*, const std::string*>{"id", &a.id},
                                    {"targetId", &a.target_id},
                                    {"targetName", &a.target_name},
                                    {"targetType", &a.target_type},
                                    {"message", &a.message},
                                    {"suggestion", &a.suggestion},
                                    {"alertTypeDisplayText", &a.alert_type_display_text},
                                    {"alertDescription", &a.alert_description},
                                    {"alertTypeEnum", &a.alert_type_enum},
                                    {"alertLevel", &a.level}}) {
      // Empty texts are left out of the record, so a client meets a missing key rather than "".
      if (!text->empty()) record[key] = *text;
    }
    if (a.updated) record["updatedTimestamp"] = Time::FromUnix(*a.updated).RFC3339();
    content.push_back(std::move(record));
  }
  // The totals count the alerts left after the level filter. totalPages rounds up: 45 alerts at
  // size 20 give (45 + 19) / 20 = 3, and none give 0.
  Reply r = Reply::JSON(200, {{"content", content},
                              {"page",
                               {{"number", *page},
                                {"size", *size},
                                {"totalElements", total},
                                {"totalPages", (total + *size - 1) / *size}}}});
  r.content_type = std::string(kKVL);
  return r;
}

Reply FakeGateway::PolicyRoute(const RecordedRequest& rec, const std::string& ns, const std::string& name) {
  auto it = policies_.find({ns, name});
  if (rec.method == "GET" && !name.empty()) {
    if (it == policies_.end()) return Status(404, "NotFound", "bexarhubpolicies \"" + name + "\" not found");
    return Reply::JSON(200, it->second);
  }
  const bool create = rec.method == "POST" && name.empty();
  // POST goes to the collection and PUT to a name. Any other pairing is refused, a GET without a
  // name included.
  if (!create && !(rec.method == "PUT" && !name.empty())) return ErrorReply(405, "method not allowed");

  json body = json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || body.value("kind", "") != "BexarHubPolicy" ||
      body.value("apiVersion", "") != kPolicyAPIVersion) {
    return Status(400, "BadRequest", "the body is not a BexarHubPolicy of " + std::string(kPolicyAPIVersion));
  }
  // operator[] adds a null when metadata is missing, and the object test below then rejects it.
  json& meta = body["metadata"];
  if (!meta.is_object() || meta.value("name", "").empty()) return Status(400, "BadRequest", "metadata.name required");
  // A missing namespace takes the one from the path, so only a differing one is an error.
  if (meta.value("namespace", ns) != ns) return Status(400, "BadRequest", "the namespace does not match the path");
  if (!create && meta["name"] != name) return Status(400, "BadRequest", "the name does not match the path");
  const std::string key_name = meta["name"];
  auto stored = policies_.find({ns, key_name});
  if (create && stored != policies_.end()) {
    return Status(409, "AlreadyExists", "bexarhubpolicies \"" + key_name + "\" already exists");
  }
  if (!create && stored == policies_.end()) {
    return Status(404, "NotFound", "bexarhubpolicies \"" + name + "\" not found");
  }
  // A missing or empty resourceVersion makes the replace unconditional. Otherwise it must equal
  // the stored one, so of two clients that both read version 5 the second to write gets the
  // conflict.
  if (!create && meta.contains("resourceVersion") && meta["resourceVersion"] != "" &&
      meta["resourceVersion"] != stored->second["metadata"]["resourceVersion"]) {
    return Status(409, "Conflict", "the object has been modified; please apply your changes to the latest version");
  }
  meta["namespace"] = ns;
  // One counter serves all policies, so a version is not used twice. It is raised only after the
  // checks have passed.
  meta["resourceVersion"] = std::to_string(++resource_version_);
  if (create) {
    meta["uid"] = "policy-" + std::to_string(resource_version_);
    meta["creationTimestamp"] = Time::FromUnix(Now()).RFC3339();
  } else {
    // The status is the gateway's: a replace keeps it, as does the identity.
    const json& old = stored->second;
    // Read from the stored policy while it still exists; the assignment below overwrites it. A uid
    // sent by the client is ignored.
    meta["uid"] = old["metadata"].value("uid", "");
    if (old["metadata"].contains("creationTimestamp")) meta["creationTimestamp"] = old["metadata"]["creationTimestamp"];
    if (old.contains("status")) body["status"] = old["status"];
  }
  policies_[{ns, key_name}] = body;
  // The reply holds the object as stored, with the new resourceVersion that the client needs for
  // its next replace.
  return Reply::JSON(create ? 201 : 200, body);
}

}  // namespace mv::testing::bxr
