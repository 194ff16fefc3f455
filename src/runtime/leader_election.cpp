/*
 * Campaigns for a Lease, keeps it by rewriting its spec, and clears the holder when leadership is
 * given up. Run drives it: Acquire loops until an attempt holds the lease, Renew loops until the
 * context ends or leadership is lost, and Release may follow. Acquire and Renew share
 * TryAcquireOrRenew, which reads the lease, passes what it saw to Observe and then writes. The
 * time Observe stores decides whether another holder has expired, while the send time of the last
 * successful write sets the deadline that Renew and IsLeader go by.
 */
#include "runtime/leader_election.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "com/retry.h"
#include "com/time.h"
#include "com/timer.h"
#include "kube/unstructured.h"
#include "runtime/metrics.h"

namespace mv::runtime {

namespace {

const meta::GroupVersionKind kLeaseGVK{"coordination.k8s.io", "v1", "Lease"};
constexpr double kJitterFactor = 1.2;

using ::mv::json::Str;

int64_t Int(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  return it != spec.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string DefaultLeaderElectionIdentity() {
  // The zeroed buffer and the size less one keep a terminator even when the host name is cut
  // short. Each call gives a new value, so a restarted process that calls this does not recognise
  // a lease it held before.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(host) + "_" + text;
}

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(Client& client, LeaderElectionConfig config) {
  using std::chrono::nanoseconds;
  if (config.name.empty() || config.namespace_.empty()) return Err("leader election needs a lease name and namespace");
  if (config.identity.empty()) return Err("leader election identity must not be empty");
  if (config.retry_period.count() <= 0) return Err("retryPeriod must be greater than zero");
  if (config.lease_duration <= config.renew_deadline) return Err("leaseDuration must be greater than renewDeadline");
  // With a retry period of 2s the product is 2.4s, so a deadline of 2s is refused and one of 10s
  // passes.
  if (config.renew_deadline.count() <= static_cast<int64_t>(kJitterFactor * config.retry_period.count())) {
    return Err("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  return std::unique_ptr<LeaderElector>(new LeaderElector(client, std::move(config)));
}

bool LeaderElector::IsLeader() const {
  // leading_ is tested first because clock_ is null until Run sets it.
  return leading_.load() && clock_->Now() < RenewDeadline();
}

std::string LeaderElector::GetLeader() const {
  std::lock_guard l(mu_);
  return observed_.holder_identity;
}

void LeaderElector::Observe(const Record& record, const Context& ctx) {
  std::string new_leader;
  {
    std::lock_guard l(mu_);
    // An unchanged record leaves observed_time_ alone, and that is how a lease ages. A renewal
    // writes a new renewTime, so the record differs and the age starts again from zero.
    if (observed_any_ && record == observed_) return;
    if (!observed_any_ || record.holder_identity != observed_.holder_identity) new_leader = record.holder_identity;
    observed_ = record;
    observed_time_ = ctx.clock().Now();
    observed_any_ = true;
  }
  // Runs without mu_, so the callback can call GetLeader without deadlock. A cleared holder is
  // stored but not announced.
  if (!new_leader.empty()) {
    cfg_.logger.Info("new leader elected", "identity", new_leader, "lease", Describe());
    if (cfg_.on_new_leader) cfg_.on_new_leader(new_leader);
  }
}

LeaderElector::Attempt LeaderElector::TryAcquireOrRenew(const Context& ctx) {
  // Sent now: the lease counts from here at the latest.
  const com::Clock::TimePoint sent = ctx.clock().Now();
  const std::string now = MicroTime::Now().RFC3339Micro();
  const int64_t lease_seconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(cfg_.lease_duration).count());

  kube::Unstructured lease(kLeaseGVK);
  if (auto r = client_.Get(ctx, {cfg_.namespace_, cfg_.name}, lease); !r) {
    if (!IsNotFound(r.error())) {
      cfg_.logger.Error(r.error(), "error retrieving resource lock", "lease", Describe());
      return Attempt::kFailed;
    }
    kube::Unstructured fresh(kLeaseGVK);
    fresh.GetMetadata().name = cfg_.name;
    fresh.GetMetadata().namespace_ = cfg_.namespace_;
    Record rec{cfg_.identity, lease_seconds, now, now, 0};
    fresh.MutableContent()["spec"] = {{"holderIdentity", rec.holder_identity},
                                      {"leaseDurationSeconds", rec.lease_duration_seconds},
                                      {"acquireTime", rec.acquire_time},
                                      {"renewTime", rec.renew_time},
                                      {"leaseTransitions", rec.lease_transitions}};
    if (auto c = client_.Create(ctx, fresh); !c) {
      if (!IsAlreadyExists(c.error())) cfg_.logger.Error(c.error(), "error initially creating leader election record");
      return Attempt::kFailed;
    }
    Observe(rec, ctx);
    // The send time is used, not the reply time: a request sent at 100s and answered at 103s, with
    // a 10s deadline, keeps leadership until 110s, not 113s.
    renewed_at_ = sent.time_since_epoch().count();
    return Attempt::kHeld;
  }

  const nlohmann::json empty = nlohmann::json::object();
  const auto it = lease.Content().find("spec");
  const nlohmann::json& spec = it != lease.Content().end() && it->is_object() ? *it : empty;
  Record old{Str(spec, "holderIdentity"), Int(spec, "leaseDurationSeconds"), Str(spec, "acquireTime"),
             Str(spec, "renewTime"), Int(spec, "leaseTransitions")};
  // Must come before the expiry test, which reads observed_time_. A holder seen for the first time
  // gets the full lease_duration from now, however old its renewTime is.
  Observe(old, ctx);

  const bool mine = old.holder_identity == cfg_.identity;
  if (!old.holder_identity.empty() && !mine) {
    std::lock_guard l(mu_);
    // Uses this replica's configured duration, not the one in the record. With 15s and a record
    // last changed at 100s, the lease is refused until 115s and can be taken from then on.
    if (observed_time_ + cfg_.lease_duration > ctx.clock().Now()) return Attempt::kTaken;  // held, not expired
  }

  // A renewal keeps the acquire time and the transition count. A takeover, also of a released
  // lease, sets a new time and adds one, so 3 becomes 4.
  Record rec{cfg_.identity, lease_seconds, mine ? old.acquire_time : now, now,
             mine ? old.lease_transitions : old.lease_transitions + 1};
  if (mine && rec.acquire_time.empty()) rec.acquire_time = now;
  // Edits the object that was read, so other spec fields survive and the update conflicts if
  // someone wrote in between.
  auto& out = lease.MutableContent()["spec"];
  if (!out.is_object()) out = nlohmann::json::object();
  out["holderIdentity"] = rec.holder_identity;
  out["leaseDurationSeconds"] = rec.lease_duration_seconds;
  out["acquireTime"] = rec.acquire_time;
  out["renewTime"] = rec.renew_time;
  out["leaseTransitions"] = rec.lease_transitions;
  if (auto u = client_.Update(ctx, lease); !u) {
    // A renewal the stop cut short is no failure of the lock.
    if (!IsConflict(u.error()) && !ctx.Done()) cfg_.logger.Error(u.error(), "Failed to update lock", "lease", Describe());
    return Attempt::kFailed;
  }
  Observe(rec, ctx);
  renewed_at_ = sent.time_since_epoch().count();
  return Attempt::kHeld;
}

bool LeaderElector::Acquire(const Context& ctx) {
  cfg_.logger.Info("attempting to acquire leader lease " + Describe() + "...");
  while (!ctx.Done()) {
    if (TryAcquireOrRenew(ctx) == Attempt::kHeld) {
      cfg_.logger.Info("successfully acquired lease " + Describe());
      return true;
    }
    if (!com::Sleep(ctx, com::Jitter(cfg_.retry_period, kJitterFactor))) break;
  }
  return false;
}

bool LeaderElector::Renew(const Context& ctx) {
  while (!ctx.Done()) {
    // From the last success: a pause past the deadline ends leadership at
    // once, without a try that would give it another deadline.
    if (ctx.clock().Now() >= RenewDeadline()) {
      cfg_.logger.Info("failed to renew lease " + Describe() + ": the renew deadline has passed");
      return false;
    }
    // Tries share one deadline, fixed from the last success: with 10s and a success sent at 100s,
    // failures are retried until 110s. A success moves renewed_at_, and the next pass computes a
    // new deadline.
    auto [tctx, cancel] = WithDeadline(ctx, RenewDeadline());
    bool taken = false;
    auto r = com::PollImmediateUntil(tctx, cfg_.retry_period, [&]() -> Result<bool> {
      const Attempt a = TryAcquireOrRenew(tctx);
      taken = a == Attempt::kTaken;
      return a != Attempt::kFailed;
    });
    cancel();
    // Tested before the results: the end of ctx also fails the poll and would otherwise count as a
    // loss.
    if (ctx.Done()) return true;
    if (taken) {
      cfg_.logger.Info("failed to renew lease " + Describe() + ": held by " + GetLeader());
      return false;
    }
    if (!r) {
      cfg_.logger.Info("failed to renew lease " + Describe() + ": timed out waiting for the condition");
      return false;
    }
    if (!com::Sleep(ctx, cfg_.retry_period)) return true;
  }
  return true;
}

void LeaderElector::Release(const Context& ctx) {
  // A renewal the stop cut short on our side may still be applied by the
  // server after the read below: the write then conflicts with our own
  // lease, and the release reads again rather than leave the next leader
  // waiting for the whole lease duration.
  while (true) {
    kube::Unstructured lease(kLeaseGVK);
    if (auto r = client_.Get(ctx, {cfg_.namespace_, cfg_.name}, lease); !r) return;
    auto& spec = lease.MutableContent()["spec"];
    if (!spec.is_object() || Str(spec, "holderIdentity") != cfg_.identity) return;  // not ours any more
    const std::string now = MicroTime::Now().RFC3339Micro();
    // An empty holder lets the next candidate skip the expiry test in TryAcquireOrRenew.
    // leaseTransitions stays, as the taker adds one.
    spec["holderIdentity"] = "";
    spec["leaseDurationSeconds"] = 1;
    spec["acquireTime"] = now;
    spec["renewTime"] = now;
    auto u = client_.Update(ctx, lease);
    if (u) return;
    if (!IsConflict(u.error()) || ctx.Done()) {
      cfg_.logger.Error(u.error(), "Failed to release lock", "lease", Describe());
      return;
    }
  }
}

Result<void> LeaderElector::Run(const Context& ctx) {
  auto& status = GetRuntimeMetrics().leader_election_master_status.WithLabelValues({cfg_.name});
  status.Set(0);
  clock_ = ctx.clock_ptr();
  // A stop during the campaign is success; neither leading callback runs.
  if (!Acquire(ctx)) return {};
  leading_ = true;
  status.Set(1);
  auto [lead_ctx, cancel] = WithCancel(ctx);
  if (cfg_.on_started_leading) cfg_.on_started_leading(lead_ctx);
  const bool kept = Renew(ctx);
  cancel();
  leading_ = false;
  status.Set(0);
  if (cfg_.on_stopped_leading) cfg_.on_stopped_leading();
  // keep_lease_ is read only now, so KeepLease works up to the end of the renewal. After a loss
  // nothing is released.
  if (kept && cfg_.release_on_cancel && !keep_lease_) {
    // The run context has ended: release under a short context of its own.
    auto [rctx, rcancel] = WithTimeout(Context::Background(), cfg_.renew_deadline);
    Release(rctx);
    rcancel();
  }
  if (!kept) return Err(kLeaderElectionLost);
  return {};
}

}  // namespace mv::runtime
