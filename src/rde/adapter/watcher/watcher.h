// Watcher turns periodic lists of one kind into a watch: it lists every
// interval, compares the list with the previous one and emits "ADDED",
// "MODIFIED" and "DELETED". An adapter that has just written an entity makes
// the change visible at once by pushing the written object
// (NotifyWithObject) or by asking for a list now (Notify).
//
//   auto w = Watcher::New(lister, ctx, interval);     // ctx: the watch's end
//   if (auto r = w->Start(); !r) return Err(r.error());
//   return w->Handle();                                 // for the informer
//
// Start takes the first list, the baseline, before it returns. The informer
// opens a watch before it lists, and hands the watch what it listed (Seed):
// from then on polls are compared with what the informer holds (its list,
// with every event this watch sent since it started laid over it, as the
// informer applies them), so the informer ends on what the platform holds
// even when a change lands between the baseline and its list and is undone
// before the next poll. Until the seed arrives, the baseline stands. With a
// decrypt function the baseline records nothing, and the seed is the listed
// form of what the consumer holds in full form: the adapters' List hands
// their informer full forms only, so a poll compares listed forms and
// fetches only what changed. Before the seed such a watch has nothing to
// compare a poll with (it would fetch and report every object once more,
// beside the consumer's own list): its ticks and nudges wait for the seed,
// and the list they ask for follows it at once. A consumer that lists no
// later than kSeedWait after the watch began is waited for; past it, polls
// go on without a seed, reporting every object as added, in full form.
//
// The watcher ends, closing its result channel, when its context ends, Stop
// is called, a list fails or a list cannot be keyed; it never restarts. A
// failed list is no error line of the watcher's: its consumer, which learns
// of it from the refused or ended watch, reports it once per retry.
// A poll's full forms are fetched side by side within DecryptLimits, each
// tried once: a fetch whose task still runs is reported at a later poll
// (see FetchPending), so no slow fetch holds a poll. A failed fetch is the
// decrypt function's to report (a line per poll would flood the log for as
// long as a refusal lasts); the watcher notes it at debug level only.
// Sends to a full result channel or push queue wait, but never past the
// watcher's end. Notify, NotifyWithObject and Stop may be called from any
// thread; the loop alone touches what it recorded.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "com/channel.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "informer/cache/list.h"
#include "informer/cache/lister_watcher.h"

namespace mv::rde::adapter::watcher {

using informer::cache::ObjectPtr;
using informer::cache::WatchEvent;

// The adapter's own list step.
using ListFunc = std::function<Result<std::unique_ptr<informer::cache::List>>(const Context&)>;
// Turns a listed object into its full form.
using DecryptFunc = std::function<Result<ObjectPtr>(const Context&, const kube::Object&)>;
// Whether two objects of the kind are equal; unset: their JSON forms are.
using EqualFunc = std::function<bool(const kube::Object&, const kube::Object&)>;

// Capacities of the result channel and of the push queue.
inline constexpr size_t kQueueSize = 20;

// A decrypt function's answer for a fetch under way: the platform task that
// reads the full form still runs, and is read again from `due` on. A wait,
// not a failure: the fetch goes on at a later call for the same object.
struct FetchPending {
  com::Clock::TimePoint due;
};
[[nodiscard]] Error PendingError(com::Clock::TimePoint due, std::string message);
// When a pending fetch is to be read again; none for any other error.
std::optional<com::Clock::TimePoint> PendingUntil(const Error& err);

// How a batch of objects is turned into full forms. A fetch reads a platform
// task (every 30 s for up to 300 s); the decrypt function never waits for it,
// but answers PendingError while it runs. One after another, a few slow
// fetches would hold a list past the caches' 120 s sync limit, which stops
// the manager, and hold a watch as long. So a batch fetches side by side, at
// most `concurrency` requests at once, and ends by `deadline` after it began,
// well inside that limit: a request still running then is cut off, an
// object not tried by then fails at once (kDeadlineExceeded). With
// `await_tasks` (the informer's list) a pending fetch is tried again when
// due, if that is before the deadline; without (a watch's polls, which must
// not hold the changes of other objects) each object is tried once. Waiting
// holds no worker, so every object is started before any waits, however many
// are slow. What is not fetched is left for a later call.
struct DecryptLimits {
  size_t concurrency = 8;
  Duration deadline = Duration::Seconds(45);
  bool await_tasks = true;
};

// `decrypt` on each of `objects` within `limits`; the results in their order.
std::vector<Result<ObjectPtr>> DecryptEach(const Context& ctx, const DecryptFunc& decrypt,
                                           const std::vector<const kube::Object*>& objects, DecryptLimits limits = {});

// How long a decrypting watch waits for its consumer's list before it polls
// on its own (see Watcher).
inline constexpr Duration kSeedWait = Duration::Minutes(2);

// "namespace/name", or the name alone without a namespace.
std::string ObjectKey(const kube::Object& obj);

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // `interval` must be positive (New fails otherwise).
  [[nodiscard]] static Result<std::shared_ptr<Watcher>> New(ListFunc lister, const Context& ctx, Duration interval);
  ~Watcher();

  // Before Start. A poll's objects are decrypted as DecryptEach does.
  void SetDecrypt(DecryptFunc decrypt, DecryptLimits limits = {.await_tasks = false}) {
    decrypt_ = std::move(decrypt);
    limits_ = limits;
  }
  void SetEqual(EqualFunc equal) { equal_ = std::move(equal); }

  // Takes the baseline list, then starts the loop on a thread of its own.
  // A failed baseline ends the watcher and is returned. Called once.
  [[nodiscard]] Result<void> Start();
  // The watch interface for the consumer; destroying it stops the watcher
  // and joins its loop. Called once, after Start.
  std::unique_ptr<informer::cache::WatchInterface> Handle();

  void Stop() { cancel_(); }
  com::Channel<WatchEvent>& ResultChan() { return result_; }
  // A list at once; nudges that arrive before the loop reacts count once.
  void Notify();
  // Emits the object's change at once; waits while the push queue is full,
  // and returns at once when the watcher has ended.
  void NotifyWithObject(ObjectPtr obj, bool deleted);
  // The consumer's own list, taken after this watch was opened; only the
  // first counts. Never waits.
  void Seed(std::vector<ObjectPtr> items);

 private:
  struct Pushed {
    ObjectPtr obj;
    bool deleted = false;
  };
  Watcher(ListFunc lister, const Context& ctx, Duration interval);

  void Run();
  // `watch_refused`: the baseline, whose failure Start returns.
  [[nodiscard]] Result<void> ListOnce(bool watch_refused);
  [[nodiscard]] Result<void> ProcessList(const informer::cache::List& list);
  [[nodiscard]] Result<void> ProcessPush(const Pushed& p);
  void ApplySeed(std::vector<ObjectPtr> items);
  bool Equal(const kube::Object& a, const kube::Object& b) const;
  void Emit(std::string_view type, ObjectPtr obj);

  // Constant once started.
  const ListFunc lister_;
  const Duration interval_;
  Context ctx_;
  CancelFunc cancel_;
  DecryptFunc decrypt_;
  DecryptLimits limits_;
  EqualFunc equal_;
  log::Logger logger_;

  // Do their own locking.
  com::Channel<WatchEvent> result_{kQueueSize};
  com::Channel<bool> notify_{1};
  com::Channel<Pushed> notify_objects_{kQueueSize};
  com::Channel<std::vector<ObjectPtr>> seed_{1};
  std::atomic<bool> seeded_{false};  // a seed was taken; later ones are dropped

  // The loop's alone.
  std::optional<std::map<std::string, ObjectPtr>> items_;
  // Until the seed is applied: what this watch emitted, in order (the
  // consumer applies it over its own list).
  std::optional<std::vector<WatchEvent>> journal_ = std::vector<WatchEvent>{};
  // With a decrypt function, until the seed is applied or kSeedWait has
  // passed since `began_`: polls wait, and `relist_` notes that one was asked for.
  bool awaiting_seed_ = false;
  bool relist_ = false;
  com::Clock::TimePoint began_;
  std::string gvk_;  // of the last list, for the logs
  std::thread thread_;
};

}  // namespace mv::rde::adapter::watcher
