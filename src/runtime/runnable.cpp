/*
 * Adapts a plain function to the Runnable interface: Start calls the stored function with the
 * given context and returns its result unchanged, so the function itself must block until its work
 * ends.
 */
#include "runtime/runnable.h"

namespace mv::runtime {

namespace {
class FuncRunnable final : public Runnable {
 public:
  FuncRunnable(std::function<Result<void>(const Context&)> fn, bool need) : fn_(std::move(fn)), need_(need) {}
  Result<void> Start(const Context& ctx) override { return fn_(ctx); }
  bool NeedLeaderElection() const override { return need_; }

 private:
  const std::function<Result<void>(const Context&)> fn_;
  const bool need_;
};
}  // namespace

std::unique_ptr<Runnable> RunnableFunc(std::function<Result<void>(const Context&)> fn, bool need_leader_election) {
  return std::make_unique<FuncRunnable>(std::move(fn), need_leader_election);
}

}  // namespace mv::runtime
