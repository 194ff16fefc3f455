// Health and readiness checks: named checkers behind one endpoint ("healthz",
// "readyz"), answered in the usual text form of such endpoints:
//
//   GET /readyz            200 "ok" when every check passes; else 500 and one
//                          line per check, "[+]name ok" or "[-]name failed:
//                          reason withheld", then "readyz check failed"
//   GET /readyz?verbose    the per-check lines also on success, then
//                          "readyz check passed"
//   GET /readyz?exclude=n  skips check n ("[+]n excluded: ok"); unknown names
//                          are reported in a "warn:" line
//   GET /readyz/name       that check alone: 200 "ok", or 500
//                          "internal server error: <error>"; 404 when unknown
//
// The reason of a failure is withheld from the aggregate reply (it may say
// more than a prober should learn) and logged instead. With no checks
// registered the endpoint runs "ping". Checkers run on the server's request
// threads, concurrently, and must be safe for that.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "client/cache.h"
#include "com/error.h"

namespace mv::runtime {

using Checker = std::function<Result<void>()>;

// Always succeeds.
Checker Ping();

// Fails while an informer the cache has started has not synced yet (its
// first list is not applied: the kind's objects are not all known), so that
// a process whose controllers cannot see their objects is not ready. The
// cache must outlive the checker.
Checker CacheSynced(Cache& cache);

struct HTTPReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

// The checks of one endpoint. Safe for concurrent use; checks may be added
// while it serves.
class CheckSet {
 public:
  // `endpoint` names the set in replies and logs ("healthz").
  explicit CheckSet(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  // AlreadyExists-like error for a taken name; an empty name or checker is
  // an error too.
  [[nodiscard]] Result<void> Add(std::string name, Checker check);

  // The reply to a request whose path below the endpoint is `subpath` ("" or
  // "/" for the aggregate, "/name" for one check) with the query's
  // `verbose` flag and `exclude` values.
  HTTPReply Serve(std::string_view subpath, bool verbose, const std::set<std::string>& exclude) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  const std::string endpoint_;       // constant after construction
  mutable std::mutex mu_;            // guards checks_
  std::map<std::string, Checker> checks_;
};

}  // namespace mv::runtime
