/*
 * Runs named checks and renders their results as plain-text HTTP replies. Add validates a check
 * and stores it under the set's mutex; Serve copies the map under the same mutex, then runs either
 * the one check named by the subpath or, in name order, those not excluded. Both paths go through
 * RunCheck, which turns an exception into an ordinary error.
 */
#include "runtime/healthz.h"

#include "com/log/log.h"

namespace mv::runtime {

namespace {
const log::Logger& HealthzLogger() {
  static const log::Logger logger = log::Log.WithName("healthz");
  return logger;
}

// A checker that throws is a failed check, never a crashed server thread.
Result<void> RunCheck(const Checker& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    return Err(std::string("check panicked: ") + e.what());
  } catch (...) {
    return Err("check panicked");
  }
}
}  // namespace

Checker Ping() {
  return []() -> Result<void> { return {}; };
}

Checker CacheSynced(Cache& cache) {
  return [&cache]() -> Result<void> {
    // An ended context: the cache looks once and does not wait.
    auto [now, cancel] = WithCancel(Context::Background());
    cancel();
    if (cache.WaitForCacheSync(now)) return {};
    return Err("the cache has not synced every kind it started");
  };
}

Result<void> CheckSet::Add(std::string name, Checker check) {
  if (name.empty()) return Err("health check name must not be empty");
  if (name.find('/') != std::string::npos) return Err("health check name must not contain \"/\": " + name);
  if (!check) return Err("health check " + name + " has no checker");
  std::lock_guard l(mu_);
  if (checks_.contains(name)) return Err("health check " + name + " already exists");
  checks_.emplace(std::move(name), std::move(check));
  return {};
}

HTTPReply CheckSet::Serve(std::string_view subpath, bool verbose, const std::set<std::string>& exclude) const {
  std::map<std::string, Checker> checks;
  {
    std::lock_guard l(mu_);
    // The copy lets the checkers run without the lock, so a slow one holds up neither Add nor
    // another request. A check added meanwhile counts from the next call on.
    checks = checks_;
  }
  if (checks.empty()) checks.emplace("ping", Ping());

  while (subpath.starts_with('/')) subpath.remove_prefix(1);
  if (!subpath.empty()) {
    // A single check ignores both `verbose` and `exclude`. "/db" has become "db" by now and must
    // match a stored name exactly.
    auto it = checks.find(std::string(subpath));
    if (it == checks.end()) return {404, "404 page not found\n"};
    if (auto r = RunCheck(it->second); !r) {
      // Not ready yet is a state the prober expects (a start-up, a cache
      // catching up), not a fault of ours: info, with the reason.
      HealthzLogger().Info("health check failed", "endpoint", endpoint_, "checker", it->first, "reason",
                    r.error().Message());
      return {500, "internal server error: " + r.error().Message() + "\n"};
    }
    return {200, "ok"};
  }

  std::string out;
  bool failed = false;
  // Starts as the whole of `exclude` and loses each name that matches a check: with checks db and
  // ping, excluding {db, nope} leaves {nope} for the warning.
  std::set<std::string> unknown = exclude;
  for (const auto& [name, check] : checks) {
    if (exclude.contains(name)) {
      unknown.erase(name);
      out += "[+]" + name + " excluded: ok\n";
      continue;
    }
    if (auto r = RunCheck(check); !r) {
      HealthzLogger().Info("health check failed", "endpoint", endpoint_, "checker", name, "reason", r.error().Message());
      out += "[-]" + name + " failed: reason withheld\n";
      failed = true;
    } else {
      out += "[+]" + name + " ok\n";
    }
  }
  if (!unknown.empty()) {
    out += "warn: some health checks cannot be excluded: no matches for ";
    bool first = true;
    for (const auto& n : unknown) {
      out += (first ? "\"" : ",\"") + n + "\"";
      first = false;
    }
    out += "\n";
  }
  // A failure returns the collected lines even without `verbose`; on success they, and any
  // warning, are dropped unless asked for.
  if (failed) return {500, out + endpoint_ + " check failed\n"};
  if (!verbose) return {200, "ok"};
  return {200, out + endpoint_ + " check passed\n"};
}

}  // namespace mv::runtime
