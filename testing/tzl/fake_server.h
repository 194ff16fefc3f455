// FakeServer plays the TZL platform's REST API on 127.0.0.1 (a port the
// system picks) over an in-memory State (state.h): version list and version
// checks (406 "Invalid API version" for a version it does not offer), basic
// and refresh-token logins, the current session, paged lists with filters,
// defined entities with ETags (412 for a stale If-Match), resolution, tasks
// and behavior invocations, access grants, organisations, users, VDCs and
// the programme id header, tenant contexts (a provider request acting in a
// tenant's organisation), the platform's rights (every member of an
// organisation reads its entities; one changes, resolves, shares, deletes or
// reads in full only his own, those granted to him or his organisation above
// read-only, and those of the types his role gives him full control over:
// the operator's user, State::GiveOperatorRights), secure fields masked in
// every read but the full-entity behavior (State::secure_fields), the
// cluster provider's cluster entities (State::AddCAPTZLCluster),
// and the administrative surface (applications,
// entity interfaces and types, the audit trail, roles and rights, media and
// queries, OAuth and OpenID Connect, UI plug-ins with their upload, whose
// link may name another host: AdminState::transfer_host). Requests are
// recorded; faults are injected per request (5xx, non-JSON bodies, expired
// tokens, a refused API version, slow replies).
//
//   FakeServer tzl;
//   tzl.With([](State& s) { s.AddUser("acme", "ann", "secret"); });
//   tzl.InjectFault(Fault::ServerError(503).On("GET", "/cloudapi/1.0.0/orgs"));
//
// Later users extend it through Handle (routes tried before the built-in
// ones) and With (the state, under the server's lock). Every method may be
// called from any thread; handlers run one at a time under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpfake/fault.h"
#include "httpfake/recorded_request.h"
#include "httpfake/reply.h"
#include "tzl/state.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mv::testing::tzl {

using Reply = httpfake::Reply;
using Fault = httpfake::Fault;
using RecordedRequest = httpfake::RecordedRequest;

// A platform error record with this status as its major code.
Reply ErrorReply(int status, std::string_view minor, std::string_view message);
// 406 with "Invalid API version requested", whatever the version asked.
Fault InvalidAPIVersion();

// What a handler sees of one request.
struct Call {
  const RecordedRequest& req;
  std::vector<std::string> params;  // the route's captures, percent-decoded
  State& state;
  // Set for authenticated routes: who the token speaks for, and the
  // organisation the request acts in (its tenant context, else the token's).
  std::optional<Principal> principal;
  std::string org_id;
  std::string base_url;  // "http://127.0.0.1:<port>"
  bool IsProvider() const;  // acting as the System organisation
};

using Handler = std::function<Reply(Call&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // Runs f(state) under the server's lock and returns its result.
  template <class F>
  auto With(F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    return f(state_);
  }

  // Changes the content of entity `id` as its tenant would through the
  // platform: f on the content, then a new revision.
  template <class F>
  void EditEntity(const std::string& id, F&& f) {
    With([&](State& s) {
      auto& e = s.entities.at(id);
      f(e.entity);
      ++e.revision;
    });
  }

  // Adds a route tried before the built-in ones (and before earlier added
  // ones). `path` is a regular expression over the raw path; its groups
  // become Call::params. An authenticated route checks the API version and
  // the bearer token first. A handler that answers Reply{.status = kPass}
  // hands the request on to the routes after it.
  static constexpr int kPass = -1;
  void Handle(std::string method, std::string path, Handler handler, bool authenticated = true);

  void InjectFault(Fault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  // Requests with this method ("" for any) whose raw path starts with `prefix`.
  size_t CountRequests(std::string_view method, std::string_view prefix) const;
  void ClearRequests();

 private:
  static constexpr int kPublic = 0;
  static constexpr int kVersioned = 1;
  static constexpr int kAuthenticated = 2;
  struct Route {
    std::string method;
    std::regex path;
    Handler handler;
    int access;  // 0: public; 1: version checked; 2: version and token checked
  };
  void AddBuiltinRoutes();
  void AddAdminRoutes();  // admin_routes.cpp
  void AddFaultRoutes();  // fault_routes.cpp
  void Route_(std::string method, std::string path, Handler handler, int access);
  void Serve(const httplib::Request& req, httplib::Response& res);
  Reply Dispatch(const RecordedRequest& rec);

  std::unique_ptr<httplib::Server> srv_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  State state_;
  std::vector<Route> routes_;  // user routes first, then built-ins
  size_t user_routes_ = 0;
  std::deque<Fault> faults_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::condition_variable stop_cv_;  // wakes delayed requests at shutdown
};

}  // namespace mv::testing::tzl
