/*
 * Plays the server side of an informer's list and watch calls. The setters store the next answers
 * under mu_; List and Watch count the call, wake waiting tests and answer from that state. Each
 * opened watch is one FakeWatch shared by the test, which feeds it, and the WatchHandle given to
 * the consumer, whose destruction lowers the live count.
 */
#include "informertest/fake_lister_watcher.h"

#include "informertest/thing.h"

namespace mv::informertest {

namespace {

// The consumer's handle on a FakeWatch; counts itself live while it exists.
class WatchHandle final : public informer::cache::WatchInterface {
 public:
  WatchHandle(std::shared_ptr<FakeWatch> w, std::function<void()> on_destroy)
      : w_(std::move(w)), on_destroy_(std::move(on_destroy)) {}
  ~WatchHandle() override { on_destroy_(); }
  void Stop() override {
    // Marked before the channel closes, so whoever sees the close caused by Stop also finds
    // Stopped() true.
    w_->MarkStopped();
    w_->Close();
  }
  com::Channel<informer::cache::WatchEvent>& ResultChan() override { return w_->Chan(); }

 private:
  std::shared_ptr<FakeWatch> w_;
  std::function<void()> on_destroy_;
};

}  // namespace

bool FakeWatch::Send(std::string_view type, std::shared_ptr<const kube::RuntimeObject> obj) {
  return ch_.TrySend(informer::cache::WatchEvent{std::string(type), std::move(obj)}).has_value();
}

void FakeWatch::MarkStopped() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool FakeWatch::Stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

bool FakeWatch::WaitStopped(std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return stopped_; });
}

void FakeListerWatcher::SetList(std::vector<ObjectPtr> items) {
  std::lock_guard l(mu_);
  items_ = std::move(items);
  // List checks the error first, then the null list, then the items, so both earlier settings must
  // be cleared for the new items to show.
  null_list_ = false;
  list_error_.reset();
}

void FakeListerWatcher::SetNullList() {
  std::lock_guard l(mu_);
  null_list_ = true;
  list_error_.reset();
}

void FakeListerWatcher::SetListError(std::optional<Error> err) {
  std::lock_guard l(mu_);
  // nullopt removes the error, and List goes back to the null list or the items set before it.
  list_error_ = std::move(err);
}

void FakeListerWatcher::SetWatchError(std::optional<Error> err) {
  std::lock_guard l(mu_);
  watch_error_ = std::move(err);
}

void FakeListerWatcher::SetListHook(std::function<void(const Context&)> hook) {
  std::lock_guard l(mu_);
  list_hook_ = std::move(hook);
}

Result<std::unique_ptr<informer::cache::List>> FakeListerWatcher::List(const Context& ctx,
                                                                       const informer::cache::ListOptions&) {
  std::function<void(const Context&)> hook;
  {
    std::lock_guard l(mu_);
    ++list_calls_;
    // Copied so that it runs without mu_: a hook may block or call the setters, and what it sets
    // decides this very answer. The call is already counted, so WaitForListCalls can return while
    // the hook still runs.
    hook = list_hook_;
  }
  cv_.notify_all();
  if (hook) hook(ctx);
  std::lock_guard l(mu_);
  if (list_error_) return Err(*list_error_);
  if (null_list_) return std::unique_ptr<informer::cache::List>();
  return informer::cache::NewList(ThingGVK, items_);
}

Result<std::unique_ptr<informer::cache::WatchInterface>> FakeListerWatcher::Watch(
    const Context& ctx, const informer::cache::ListOptions&) {
  std::unique_lock l(mu_);
  ++watch_calls_;
  // Failed calls are counted and timed too, but add no watch: if the first call fails and the
  // second opens, WatchCalls() is 2 and WaitForWatch(1) gives the second call's watch.
  watch_times_.push_back(ctx.clock().Now());
  if (watch_error_) {
    l.unlock();
    cv_.notify_all();
    return Err(*watch_error_);
  }
  auto w = std::make_shared<FakeWatch>();
  watches_.push_back(w);
  ++*live_;
  l.unlock();
  cv_.notify_all();
  // The callback locks this object's mutex, so the FakeListerWatcher must outlive the handles it
  // gave out.
  return std::make_unique<WatchHandle>(w, [this] {
    {
      std::lock_guard g(mu_);
      --*live_;
    }
    cv_.notify_all();
  });
}

int FakeListerWatcher::ListCalls() const {
  std::lock_guard l(mu_);
  return list_calls_;
}

int FakeListerWatcher::WatchCalls() const {
  std::lock_guard l(mu_);
  return watch_calls_;
}

std::vector<com::Clock::TimePoint> FakeListerWatcher::WatchTimes() const {
  std::lock_guard l(mu_);
  return watch_times_;
}

bool FakeListerWatcher::WaitForListCalls(int n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return list_calls_ >= n; });
}

bool FakeListerWatcher::WaitForWatchCalls(int n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return watch_calls_ >= n; });
}

std::shared_ptr<FakeWatch> FakeListerWatcher::WaitForWatch(int n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, bound, [&] { return static_cast<int>(watches_.size()) >= n; })) return nullptr;
  // n must be at least 1. Watches stay in the vector after they end, so the numbering never
  // shifts.
  return watches_[n - 1];
}

int FakeListerWatcher::LiveWatches() const {
  std::lock_guard l(mu_);
  return *live_;
}

}  // namespace mv::informertest
