// FakeGateway plays the BXR's REST gateway over HTTPS on 127.0.0.1 (a port
// the system picks unless one is given), with a certificate for 127.0.0.1 and
// localhost signed by a test CA made at start; it speaks TLS 1.2 or newer
// only. What it serves is what the operator's BXR session uses:
//
//   POST /provider/session          login: {"email", "password"} as JSON; 200
//                                   with "Authorization: Bearer <JWS>" (an
//                                   HS256 token whose "exp" is settable), 401
//                                   for wrong credentials
//   GET|PUT /provider/namespaces/<ns>/bexarhubs/<type>/clusters/<name>/additional-email-recipients
//                                   the cluster's e-mail addresses as a JSON
//                                   array (GET answers application/json, PUT
//                                   application/vnd.zorvane.kvl-v1+json); 404
//                                   for an unknown cluster
//   GET .../clusters/<name>/alerts  one page ("page" from 0, "size") of the
//                                   cluster's alerts of the "alert-levels",
//                                   sorted as "sort" says, as {"content",
//                                   "page"}, each alert with its eleven
//                                   members; application/vnd.zorvane.kvl-v1+json;
//                                   404 for an unknown cluster
//   GET|PUT /apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/<ns>/bexarhubpolicies/<name>
//   POST    .../namespaces/<ns>/bexarhubpolicies
//                                   data-service policies as the API server
//                                   keeps them (404, 409 for a name taken or a
//                                   stale resourceVersion, 400 for a body of
//                                   another kind, name or namespace)
//   HEAD /provider/smtp-settings    204 when mail-server settings exist, 404
//                                   when not
//   PUT /fake/clusters/<ns>/<type>/<name>
//                                   the fake's own: the BXR learns of a cluster
//                                   (AddCluster), 204
//   GET /fake/clusters/<ns>/<type>/<name>/additional-email-recipients
//                                   the fake's own: the recipients as stored
//
// Every route but the login and the fake's own needs a bearer token the gateway issued, not
// revoked and not expired on the gateway's clock (401 otherwise). An Accept
// header that names neither the route's media type nor a wildcard gets 406.
// Requests are recorded; faults are injected per request (5xx, revoked
// tokens, slow replies); logins are counted.
//
//   auto gw = FakeGateway::Start({.user = "admin@bxr.local", .password = "s3cret"});
//   (*gw)->AddCluster("abc123-tenant-a", "MYSQL", "shop");
//   (*gw)->InjectFault(Fault::ExpireTokens().On("GET", "/provider/"));
//
// Every method may be called from any thread; requests are handled one at a
// time under the gateway's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/error.h"
#include "httpfake/fault.h"
#include "httpfake/recorded_request.h"
#include "httpfake/reply.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mv::testing::bxr {

using Reply = httpfake::Reply;
using Fault = httpfake::Fault;
using RecordedRequest = httpfake::RecordedRequest;

// The gateway's error: {"message": ...} with this status.
Reply ErrorReply(int status, std::string_view message);

// What the login puts into the tokens it issues.
struct TokenOptions {
  std::chrono::seconds lifetime{3600};  // "exp" = issue time + lifetime
  // When set, "exp" is exactly this value (a fraction, a text...); a
  // discarded value leaves the claim out.
  std::optional<nlohmann::json> exp_claim;
};

struct GatewayOptions {
  std::string user = "admin@bxr.local";
  std::string password = "bxr-password";
  int port = 0;  // 0: any free port
  TokenOptions tokens;
};

// One alert of a cluster, as the gateway lists it: every text member is
// written under its JSON key, an empty one left out as the gateway does.
struct Alert {
  std::string id;
  std::string level;               // "alertLevel": "WARNING", "CRITICAL", ...
  std::optional<int64_t> updated;  // "updatedTimestamp", unix seconds; left out when absent
  std::string message;
  std::string target_id;                // "targetId"
  std::string target_name;              // "targetName"
  std::string target_type;              // "targetType"
  std::string suggestion;               // "suggestion"
  std::string alert_type_display_text;  // "alertTypeDisplayText"
  std::string alert_description;        // "alertDescription"
  std::string alert_type_enum;          // "alertTypeEnum"
};

// The gateway's name of a namespace of the consumption cluster whose id (the
// "uid" of ConfigMap bxr-consumption-cluster-info) is `cluster_uid`: the
// first six hex digits of the id's SHA-256, "-", the namespace.
std::string GatewayNamespace(std::string_view cluster_uid, std::string_view ns);

class FakeGateway {
 public:
  // Makes the CA and the serving certificate, binds and starts serving.
  [[nodiscard]] static Result<std::unique_ptr<FakeGateway>> Start(GatewayOptions opts = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "https://127.0.0.1:<port>"
  std::string URL() const;
  int port() const { return port_; }
  // The test CA's certificate: the only root the gateway's certificate chains to.
  const std::string& CACertificatePEM() const { return ca_pem_; }
  // The "values.yml" with which the operator installs the BXR's consumption
  // operator, naming this gateway and its current account.
  std::string InstallValuesYAML() const;

  // ---- Accounts and tokens.
  void SetAccount(std::string user, std::string password);  // the one account, replaced
  void SetTokenOptions(TokenOptions opts);                  // for later logins
  void RevokeTokens();
  int Logins() const;         // successful logins
  int LoginAttempts() const;  // every request to the login route
  std::string LastToken() const;  // the token of the latest login; "" before one

  // ---- Clusters, keyed by gateway namespace, database type and name.
  void AddCluster(const std::string& ns, const std::string& db_type, const std::string& name);
  void SetRecipients(const std::string& ns, const std::string& db_type, const std::string& name,
                     std::vector<std::string> emails);
  // nullopt for an unknown cluster; null when a PUT sent null.
  std::optional<nlohmann::json> Recipients(const std::string& ns, const std::string& db_type,
                                           const std::string& name) const;
  // Alerts are listed newest first when asked ("sort" by updatedTimestamp);
  // an alert without a time counts as the oldest. AddAlerts also adds the
  // cluster; SetAlerts replaces its alerts (an empty list: all resolved).
  void AddAlerts(const std::string& ns, const std::string& db_type, const std::string& name,
                 const std::vector<Alert>& alerts);
  void SetAlerts(const std::string& ns, const std::string& db_type, const std::string& name,
                 std::vector<Alert> alerts);

  // ---- Data-service policies, as stored (metadata filled by the gateway).
  std::optional<nlohmann::json> Policy(const std::string& ns, const std::string& name) const;
  void PutPolicy(nlohmann::json policy);

  void SetSMTPConfigured(bool configured);

  // ---- Faults and requests.
  void InjectFault(Fault fault);
  void ClearFaults();
  std::vector<RecordedRequest> Requests() const;
  // Requests with this method ("" for any) whose raw path starts with `prefix`.
  size_t CountRequests(std::string_view method, std::string_view prefix) const;
  void ClearRequests();

 private:
  struct ClusterKey {
    std::string ns, db_type, name;
    auto operator<=>(const ClusterKey&) const = default;
  };
  struct Cluster {
    nlohmann::json recipients = nlohmann::json::array();
    std::vector<Alert> alerts;
  };

  FakeGateway() = default;
  void Serve(const httplib::Request& req, httplib::Response& res);
  Reply Dispatch(const RecordedRequest& rec);
  Reply Route(const RecordedRequest& rec);
  Reply Login(const RecordedRequest& rec);
  Reply ClusterRoute(const RecordedRequest& rec, const ClusterKey& key, std::string_view what);
  Reply Alerts(const RecordedRequest& rec, const Cluster& cluster);
  Reply PolicyRoute(const RecordedRequest& rec, const std::string& ns, const std::string& name);
  std::string IssueToken(const std::string& user);
  bool Authorized(const RecordedRequest& rec) const;

  std::unique_ptr<httplib::Server> srv_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  std::string ca_pem_;  // constant after Start
  std::string key_;     // the token signing key; constant after Start

  mutable std::mutex mu_;  // guards the fields below
  std::string user_;
  std::string password_;
  TokenOptions tokens_;
  std::set<std::string> valid_tokens_;
  std::map<std::string, int64_t> token_exp_;  // expiry of tokens that carry a numeric exp
  int logins_ = 0;
  int login_attempts_ = 0;
  int64_t issued_ = 0;
  std::string last_token_;
  std::map<ClusterKey, Cluster> clusters_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> policies_;
  int64_t resource_version_ = 0;
  bool smtp_ = false;
  std::deque<Fault> faults_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::condition_variable stop_cv_;  // wakes delayed requests at shutdown
};

}  // namespace mv::testing::bxr
