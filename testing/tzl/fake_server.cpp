// The server's plumbing: listening, recording, faults, routing, and the
// version and token checks of authenticated routes.
#include "tzl/fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "com/http/url.h"
#include "com/strconv.h"

namespace mv::testing::tzl {

namespace {

// Turns each valid %XX into its byte, so "%2F" becomes 2 * 16 + 15 = 47, a slash. A cut-off or
// non-hex escape is copied as it stands, and a plus sign stays a plus.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The "version=" values named in an Accept header.
std::vector<std::string> AcceptedVersions(std::string_view accept) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = accept.find("version=", pos)) != std::string_view::npos) {
    pos += 8;
    // A version ends at a comma, semicolon or space, so one header listing several media types
    // yields one entry for each "version=".
    const size_t end = accept.find_first_of(",; ", pos);
    out.emplace_back(accept.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  }
  return out;
}

// Cuts whatever follows "-alpha": "40.0.0-alpha-123" has it at 6, so the first 12 characters
// remain, "40.0.0-alpha". Other names come back unchanged.
std::string AlphaName(const std::string& v) {
  const size_t pos = v.find("-alpha");
  return pos == std::string::npos ? v : v.substr(0, pos + 6);
}

}  // namespace

// ---------------------------------------------------------------------------

Reply ErrorReply(int status, std::string_view minor, std::string_view message) {
  return Reply::JSON(status, ErrorRecord(status, minor, message));
}

Fault InvalidAPIVersion() {
  return Fault{.reply = ErrorReply(406, "NOT_ACCEPTABLE", "Invalid API version requested")};
}

// Judges by org_id as it stands now: once Dispatch has switched a provider's call into a tenant's
// organisation, this turns false. An unknown organisation is no provider.
bool Call::IsProvider() const {
  const OrgRecord* org = state.FindOrg(org_id);
  return org != nullptr && com::EqualFold(org->name, "System");
}

// ---------------------------------------------------------------------------

FakeServer::FakeServer() : srv_(std::make_unique<httplib::Server>()) {
  // Clients keep idle connections open; each holds a server thread until
  // its keep-alive ends, so the pool must be larger than the default.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  srv_->set_keep_alive_timeout(2);
  // Headers and body go out in separate writes: without this, Nagle's
  // algorithm holds the body until the client's delayed ACK (40 ms a reply).
  srv_->set_tcp_nodelay(true);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // Every request goes to Dispatch, which routes on the raw path itself.
  // (A pre-routing handler would run before the body is read.)
  srv_->Get(".*", serve);
  srv_->Post(".*", serve);
  srv_->Put(".*", serve);
  srv_->Patch(".*", serve);
  srv_->Delete(".*", serve);
  // Routes are added before the listening thread starts, because Route_ takes no lock.
  AddBuiltinRoutes();
  AddAdminRoutes();
  AddFaultRoutes();
  // Binding here rather than in the thread makes the port known, and a failure throwable, before
  // the constructor returns.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake TZL server: cannot bind 127.0.0.1");
  thread_ = std::make_unique<std::thread>([this] { srv_->listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!srv_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServer::~FakeServer() {
  {
    // Set under the lock so that a delayed request cannot miss the wake-up between testing
    // stopping_ and going to sleep. Without the wake-up, join would last until the longest delay
    // ran out.
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  srv_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::Handle(std::string method, std::string path, Handler handler, bool authenticated) {
  std::lock_guard<std::mutex> l(mu_);
  // Inserting at the front lets the newest route win. A malformed path throws std::regex_error
  // before routes_ is changed.
  routes_.insert(routes_.begin(), Route{std::move(method), std::regex(path), std::move(handler),
                                        authenticated ? kAuthenticated : kPublic});
  ++user_routes_;
}

void FakeServer::Route_(std::string method, std::string path, Handler handler, int access) {
  // Appends, so among built-in routes the one added first wins.
  routes_.push_back(Route{std::move(method), std::regex(path), std::move(handler), access});
}

void FakeServer::InjectFault(Fault fault) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.push_back(std::move(fault));
}

void FakeServer::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t FakeServer::CountRequests(std::string_view method, std::string_view prefix) const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    if ((method.empty() || r.method == method) && r.path.starts_with(prefix)) ++n;
  }
  return n;
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

void FakeServer::Serve(const httplib::Request& req, httplib::Response& res) {
  // Dispatch has released the lock by the time the reply is sent, so a slow client does not hold
  // up other requests.
  httpfake::Send(Dispatch(httpfake::Record(req)), res);
}

// Holds the lock from recording to the finished reply, except while waiting out a delay. Handlers
// therefore must not call With, Handle or other locking methods: the mutex is not recursive and
// they would deadlock.
Reply FakeServer::Dispatch(const RecordedRequest& rec) {
  std::unique_lock<std::mutex> l(mu_);
  requests_.push_back(rec);

  if (auto fault = httpfake::TakeFault(faults_, rec)) {
    // Waiting releases the lock, so other requests run meanwhile; shutdown ends the wait early.
    if (fault->delay.count() > 0) stop_cv_.wait_for(l, fault->delay, [&] { return stopping_; });
    // A fault with neither server_error nor reply goes on to routing, so after expiring the tokens
    // alone the request meets the normal token check and its 401.
    if (fault->expire_tokens) state_.ExpireAccessTokens();
    if (fault->server_error != 0) return ErrorReply(fault->server_error, "INTERNAL_SERVER_ERROR", "injected server error");
    if (fault->reply) return *fault->reply;
  }

  for (const Route& route : routes_) {
    std::smatch m;
    // The pattern must match the whole raw path. Decoding comes after matching, so an encoded
    // slash inside a segment cannot change which route is chosen.
    if (route.method != rec.method || !std::regex_match(rec.path, m, route.path)) continue;
    Call call{rec, {}, state_, std::nullopt, "", URL()};
    // Starts at 1 because m[0] is the whole match. A group that took no part gives an empty
    // string, which keeps later indexes in place.
    for (size_t i = 1; i < m.size(); ++i) call.params.push_back(Decode(m[i].str()));

    const int access = route.access;
    // Access levels are ordered, so an authenticated route passes through here too, and a request
    // with both a refused version and a bad token gets 406, not 401.
    if (access >= kVersioned) {
      const auto named = AcceptedVersions(rec.Header("Accept"));
      // A request naming no version passes; otherwise one offered version among those named is
      // enough. The alpha version is accepted in full or as shortened by AlphaName.
      bool ok = named.empty();
      for (const auto& v : named) {
        for (const auto& offered : state_.versions) ok = ok || v == offered;
        if (!state_.alpha_version.empty()) {
          ok = ok || v == state_.alpha_version || v == AlphaName(state_.alpha_version);
        }
      }
      if (!ok) {
        return ErrorReply(406, "NOT_ACCEPTABLE",
                            "Invalid API version requested: " + (named.empty() ? std::string() : named.front()));
      }
    }
    if (access >= kAuthenticated) {
      const std::string auth = rec.Header("Authorization");
      auto it = auth.starts_with("Bearer ") ? state_.access_tokens.find(auth.substr(7)) : state_.access_tokens.end();
      if (it == state_.access_tokens.end()) {
        return ErrorReply(401, "UNAUTHORIZED", "Authentication required: a valid access token is missing");
      }
      call.principal = it->second;
      call.org_id = it->second.org_id;
      if (const std::string tenant = rec.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"); !tenant.empty()) {
        const OrgRecord* org = state_.FindOrg(tenant);
        if (org == nullptr) return ErrorReply(400, "BAD_REQUEST", "unknown tenant context " + tenant);
        // IsProvider still looks at the token's organisation here, since org_id is replaced only
        // below. Others may name just their own organisation.
        if (!call.IsProvider() && org->id != call.org_id) {
          return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "tenant context of another organisation");
        }
        // Only the acting organisation changes; principal keeps the one the token was issued for.
        call.org_id = org->id;
      }
    }
    try {
      Reply reply = route.handler(call);
      // The next matching route applies its own access checks. A refusal above returns at once, so
      // a stricter route in front also guards the ones behind it.
      if (reply.status == kPass) continue;
      // The handler has already run, so its state changes are visible to other requests during the
      // delay. late is called after the wait, with the lock held again, and its result replaces
      // the whole reply.
      if (reply.delay.count() > 0) stop_cv_.wait_for(l, reply.delay, [&] { return stopping_; });
      if (reply.late) return reply.late();
      return reply;
    } catch (const std::exception& e) {
      // Lets handlers read JSON without checking it first: a parse error or missing member becomes
      // a 400. State changed before the throw stays changed.
      return ErrorReply(400, "BAD_REQUEST", std::string("malformed request: ") + e.what());
    }
  }
  // Reached when no route matched or each match passed; a known path with the wrong method also
  // ends here.
  return ErrorReply(404, "NOT_FOUND", "no such resource: " + rec.method + " " + rec.path);
}

}  // namespace mv::testing::tzl
