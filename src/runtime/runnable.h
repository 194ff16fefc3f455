// Runnable is anything the manager runs: controllers, caches, servers and
// the long-running tasks of the operator. Start blocks until its context
// ends (or its work is done) and returns only after its threads have ended;
// an error stops the manager, which returns it.
//
//   mgr.Add(RunnableFunc([cfg](const Context& ctx) { return metering::Run(ctx, cfg); }));
//
// A runnable that must run on one replica only (the default for controllers
// and for RunnableFunc) is started once this replica is elected leader;
// NeedLeaderElection tells the manager which kind it is.
#pragma once

#include <functional>
#include <memory>

#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {

class Runnable {
 public:
  virtual ~Runnable() = default;
  [[nodiscard]] virtual Result<void> Start(const Context& ctx) = 0;
  // Whether the runnable waits for leadership. Runnables that do not say are
  // treated as needing it.
  virtual bool NeedLeaderElection() const { return true; }
};

// A runnable made of a function; it needs leadership unless told otherwise.
std::unique_ptr<Runnable> RunnableFunc(std::function<Result<void>(const Context&)> fn,
                                       bool need_leader_election = true);

}  // namespace mv::runtime
