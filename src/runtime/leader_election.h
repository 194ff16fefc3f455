// LeaderElector makes one replica of several the leader, through a
// coordination.k8s.io/v1 Lease that the leader renews:
//
// - Campaign: every retry period (with jitter) read the lease; take it when
//   it is absent, free (no holder) or expired. Expiry is judged by this
//   replica's own clock: a lease counts as expired when its record has not
//   changed for lease_duration since this replica first saw it, so clock
//   skew between replicas does not matter.
// - Lead: renew the lease every retry period. When renew_deadline passes
//   after the last successful renewal, or a renewal finds another holder,
//   leadership is lost: Run stops leading and returns kLeaderElectionLost.
//   The deadline counts from the last success, not from the try, so a
//   process that was paused (SIGSTOP, a frozen VM) past it stops leading as
//   it wakes, instead of trying again for another deadline beside the
//   replica that took over; IsLeader turns false at the deadline itself,
//   before the elector's thread runs again. The lease still names this
//   replica until it expires, so the deadline must be shorter than the lease
//   duration.
// - Stop: when the context ends while leading, the elector stops leading
//   and, with release_on_cancel, clears the holder so another replica can
//   take over at once.
//
// Writes go through the runtime::Client with optimistic concurrency, so two
// replicas never both win the same round. Run is called once; IsLeader and
// GetLeader from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"

namespace mv::runtime {

inline const Error kLeaderElectionLost = Error::New("leader election lost");

struct LeaderElectionConfig {
  // The lease; both required.
  std::string namespace_;
  std::string name;
  // Required: this replica's name in the lease (unique per replica).
  std::string identity;
  std::chrono::nanoseconds lease_duration{std::chrono::seconds(15)};
  std::chrono::nanoseconds renew_deadline{std::chrono::seconds(10)};
  std::chrono::nanoseconds retry_period{std::chrono::seconds(2)};
  bool release_on_cancel = false;

  // Called on the elector's thread; must not block. The context ends when
  // leadership ends.
  std::function<void(const Context&)> on_started_leading;
  std::function<void()> on_stopped_leading;
  // Another identity (or this one) was seen holding the lease.
  std::function<void(const std::string& identity)> on_new_leader;
  log::Logger logger;
};

class LeaderElector {
 public:
  // Validates: names and identity set, lease_duration > renew_deadline >
  // 1.2 * retry_period > 0. Borrows `client`, which must outlive the elector.
  [[nodiscard]] static Result<std::unique_ptr<LeaderElector>> New(Client& client, LeaderElectionConfig config);

  // Campaigns, then leads, until ctx ends (success) or leadership is lost
  // (kLeaderElectionLost).
  [[nodiscard]] Result<void> Run(const Context& ctx);

  // True while leading and within renew_deadline of the last successful
  // renewal, by the clock Run was given.
  bool IsLeader() const;
  // The holder last seen in the lease ("" when none yet).
  std::string GetLeader() const;

  // The lease is not released when Run ends, even with release_on_cancel:
  // for a caller whose work under the lease may still be running.
  void KeepLease() { keep_lease_ = true; }

 private:
  struct Record {
    std::string holder_identity;
    int64_t lease_duration_seconds = 0;
    std::string acquire_time;
    std::string renew_time;
    int64_t lease_transitions = 0;
    bool operator==(const Record&) const = default;
  };

  LeaderElector(Client& client, LeaderElectionConfig config) : client_(client), cfg_(std::move(config)) {}

  enum class Attempt { kHeld, kFailed, kTaken };  // kTaken: another holder has it

  bool Acquire(const Context& ctx);
  // false when leadership was lost (ctx's end is not a loss).
  bool Renew(const Context& ctx);
  // One attempt to take or renew the lease.
  Attempt TryAcquireOrRenew(const Context& ctx);
  com::Clock::TimePoint RenewDeadline() const {
    return com::Clock::TimePoint(com::Clock::Duration(renewed_at_.load())) + cfg_.renew_deadline;
  }
  void Release(const Context& ctx);
  void Observe(const Record& record, const Context& ctx);
  std::string Describe() const { return cfg_.namespace_ + "/" + cfg_.name; }

  Client& client_;                   // borrowed
  const LeaderElectionConfig cfg_;   // constant after construction
  std::atomic<bool> leading_{false};
  std::atomic<bool> keep_lease_{false};
  // Set by Run before leading_ turns true: the clock of renewals.
  std::shared_ptr<com::Clock> clock_;
  // When the last successful take or renewal was sent, on clock_.
  std::atomic<com::Clock::Duration::rep> renewed_at_{0};

  // Written by the elector's thread only; read by GetLeader under mu_.
  mutable std::mutex mu_;
  Record observed_;
  com::Clock::TimePoint observed_time_{};
  bool observed_any_ = false;
};

// host name, "_" and a random UUID.
std::string DefaultLeaderElectionIdentity();

}  // namespace mv::runtime
