// FakeListerWatcher is a scripted lister/watcher for informer tests: List
// answers with the items (or the error) the test set, Watch opens a FakeWatch
// the test feeds by hand (or fails as told). Calls are counted and can be
// awaited, each wait bounded.
//
//   auto lw = std::make_shared<FakeListerWatcher>();
//   lw->SetList({MakeThing("ns", "a", "1")});
//   ... run an informer over lw ...
//   auto w = lw->WaitForWatch(1);          // the first watch, once open
//   w->Send(cache::kModified, MakeThing("ns", "a", "2"));
//   w->Close();                            // the cycle ends; a new one lists again
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com/channel.h"
#include "informer/cache/list.h"
#include "informer/cache/lister_watcher.h"

namespace mv::informertest {

using ObjectPtr = informer::cache::ObjectPtr;

// The producer side of one watch.
class FakeWatch {
 public:
  FakeWatch() : ch_(com::kUnbounded) {}

  // Queues an event; false once the watch is closed.
  bool Send(std::string_view type, std::shared_ptr<const kube::RuntimeObject> obj);
  // Ends the stream from the producer's side.
  void Close() { ch_.Close(); }
  // True once the consumer called Stop.
  bool Stopped() const;
  bool WaitStopped(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  com::Channel<informer::cache::WatchEvent>& Chan() { return ch_; }
  void MarkStopped();

 private:
  com::Channel<informer::cache::WatchEvent> ch_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

class FakeListerWatcher final : public informer::cache::ListerWatcher {
 public:
  // What List returns from now on: these items (in a List of kind ThingList),
  // no list object at all, or an error.
  void SetList(std::vector<ObjectPtr> items);
  void SetNullList();
  void SetListError(std::optional<Error> err);
  void SetWatchError(std::optional<Error> err);
  // Runs inside every List call before it answers (on the informer's thread).
  void SetListHook(std::function<void(const Context&)> hook);

  // informer::cache::ListerWatcher
  Result<std::unique_ptr<informer::cache::List>> List(const Context& ctx,
                                                      const informer::cache::ListOptions& options) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                 const informer::cache::ListOptions& options) override;

  int ListCalls() const;
  int WatchCalls() const;
  // The clock time (of the call's context) of every Watch call.
  std::vector<com::Clock::TimePoint> WatchTimes() const;
  // Waits until at least n calls were made; false when the bound passes.
  bool WaitForListCalls(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool WaitForWatchCalls(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The n-th (1-based) successfully opened watch, once it is open; null when
  // the bound passes first.
  std::shared_ptr<FakeWatch> WaitForWatch(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Watches handed out and not yet destroyed by their consumer.
  int LiveWatches() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ObjectPtr> items_;
  bool null_list_ = false;
  std::optional<Error> list_error_;
  std::optional<Error> watch_error_;
  std::function<void(const Context&)> list_hook_;
  int list_calls_ = 0;
  int watch_calls_ = 0;
  std::vector<com::Clock::TimePoint> watch_times_;
  std::vector<std::shared_ptr<FakeWatch>> watches_;
  std::shared_ptr<int> live_ = std::make_shared<int>(0);  // guarded by mu_
};

}  // namespace mv::informertest
