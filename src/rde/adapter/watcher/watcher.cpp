#include "rde/adapter/watcher/watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/timer.h"

namespace mv::rde::adapter::watcher {

namespace {

// Events kept for a seed that does not come.
constexpr size_t kJournalLimit = 4096;

// The consumer's view: stopping it ends the watcher, destroying it joins
// the loop.
class Handle final : public informer::cache::WatchInterface {
 public:
  Handle(std::shared_ptr<Watcher> w, std::thread* thread) : w_(std::move(w)), thread_(thread) {}
  ~Handle() override {
    w_->Stop();
    if (thread_->joinable()) thread_->join();
  }
  void Stop() override { w_->Stop(); }
  com::Channel<WatchEvent>& ResultChan() override { return w_->ResultChan(); }

 private:
  std::shared_ptr<Watcher> w_;
  std::thread* thread_;  // the watcher's own
};

}  // namespace

std::string ObjectKey(const kube::Object& obj) {
  const auto& m = obj.GetMetadata();
  return m.namespace_.empty() ? m.name : m.namespace_ + "/" + m.name;
}

Error PendingError(com::Clock::TimePoint due, std::string message) {
  return Error::WithPayload(std::move(message), FetchPending{due});
}

std::optional<com::Clock::TimePoint> PendingUntil(const Error& err) {
  if (const auto* p = err.As<FetchPending>()) return p->due;
  return std::nullopt;
}

std::vector<Result<ObjectPtr>> DecryptEach(const Context& ctx, const DecryptFunc& decrypt,
                                           const std::vector<const kube::Object*>& objects, DecryptLimits limits) {
  std::vector<Result<ObjectPtr>> out(objects.size(), Err(kDeadlineExceeded));
  if (objects.empty()) return out;
  auto [bounded, cancel] = WithTimeout(ctx, limits.deadline.chrono());
  const std::optional<com::Clock::TimePoint> deadline = bounded.Deadline();
  std::mutex mu;
  // What is left to try, by when: every object at once, a pending one again
  // when its task is due to be read. Guarded by mu, as is `tried`.
  std::multimap<com::Clock::TimePoint, size_t> due;
  std::vector<bool> tried(objects.size(), false);
  const com::Clock::TimePoint start = bounded.clock().Now();
  for (size_t i = 0; i < objects.size(); ++i) due.emplace(start, i);
  // Each worker takes the object due first, waiting (without holding it)
  // until it is due; the results' slots are written under mu.
  auto work = [&] {
    std::unique_lock l(mu);
    while (!due.empty() && !bounded.Done()) {
      const auto first = due.begin();
      if (const auto when = first->first; when > bounded.clock().Now()) {
        l.unlock();
        (void)bounded.WaitUntil(when);
        l.lock();
        continue;
      }
      const size_t i = first->second;
      due.erase(first);
      tried[i] = true;
      l.unlock();
      Result<ObjectPtr> r = decrypt(bounded, *objects[i]);
      l.lock();
      if (!r && limits.await_tasks) {
        if (auto next = PendingUntil(r.error()); next && (!deadline || *next < *deadline)) due.emplace(*next, i);
      }
      out[i] = std::move(r);
    }
    // Cut off: what was never tried fails with the deadline (or the end of
    // the caller's context); a pending one keeps its answer.
    if (bounded.Done()) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (!tried[i]) out[i] = Err(*bounded.Err());
      }
    }
  };
  const size_t workers = std::min(std::max<size_t>(limits.concurrency, 1), objects.size());
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  cancel();
  return out;
}

Result<std::shared_ptr<Watcher>> Watcher::New(ListFunc lister, const Context& ctx, Duration interval) {
  if (interval.ns <= 0) return Err("watch interval must be positive, got " + interval.String());
  return std::shared_ptr<Watcher>(new Watcher(std::move(lister), ctx, interval));
}

Watcher::Watcher(ListFunc lister, const Context& ctx, Duration interval)
    : lister_(std::move(lister)), interval_(interval), logger_(log::Log.WithName("rdeadapter").WithName("watcher")) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  logger_.V(1).Info("Creating a new watcher", "watchInterval", interval_);
}

Watcher::~Watcher() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

Result<void> Watcher::Start() {
  awaiting_seed_ = decrypt_ != nullptr;
  began_ = ctx_.clock().Now();
  if (auto r = ListOnce(/*watch_refused=*/true); !r) {
    result_.Close();
    cancel_();
    return r;
  }
  thread_ = std::thread([this] { Run(); });
  return {};
}

std::unique_ptr<informer::cache::WatchInterface> Watcher::Handle() {
  return std::make_unique<watcher::Handle>(shared_from_this(), &thread_);
}

void Watcher::Notify() { (void)notify_.TrySend(true); }

void Watcher::Seed(std::vector<ObjectPtr> items) {
  if (seeded_.exchange(true)) return;
  (void)seed_.TrySend(std::move(items));
}

void Watcher::ApplySeed(std::vector<ObjectPtr> items) {
  // Sent before the baseline was made to stand for good: too late.
  if (!journal_) return;
  std::map<std::string, ObjectPtr> held;
  for (ObjectPtr& obj : items) {
    if (obj) held[ObjectKey(*obj)] = std::move(obj);
  }
  // The consumer applies this watch's events after its list, in order.
  for (WatchEvent& ev : *journal_) {
    const auto* obj = dynamic_cast<const kube::Object*>(ev.object.get());
    if (obj == nullptr) continue;
    const std::string key = ObjectKey(*obj);
    if (ev.type == informer::cache::kDeleted) {
      held.erase(key);
    } else {
      held[key] = std::dynamic_pointer_cast<const kube::Object>(ev.object);
    }
  }
  journal_.reset();
  logger_.V(1).Info("Comparing with the consumer's list", "GVK", gvk_, "len", held.size());
  items_ = std::move(held);
}

void Watcher::NotifyWithObject(ObjectPtr obj, bool deleted) {
  (void)notify_objects_.Send(ctx_, Pushed{std::move(obj), deleted});
}

Result<void> Watcher::ListOnce(bool watch_refused) {
  while (notify_objects_.TryRecv()) {
  }
  // A nudge sent before this list began is served by it: taken up after,
  // it would ask for the same poll again.
  (void)notify_.TryRecv();
  auto list = lister_(ctx_);
  if (!list) {
    // Never an error line of its own: a refused watch carries the cause to
    // the consumer, which reports it once per retry of its back-off; an
    // ended one makes the consumer watch again, which lists again, so a
    // failure that lasts is the consumer's to report as well.
    if (watch_refused) {
      logger_.V(1).Info("Failed to list objects", "error", list.error().Message());
    } else {
      logger_.Info("Failed to list objects", "GVK", gvk_, "error", list.error().Message());
    }
    return Err(list.error());
  }
  const informer::cache::List empty;
  const informer::cache::List& l = *list ? **list : empty;
  gvk_ = l.GroupVersionKind().String();
  logger_.V(1).Info("Listed objects", "GVK", gvk_, "len", l.Items.size());
  if (auto r = ProcessList(l); !r) {
    logger_.Error(r.error(), "Failed to process objects", "GVK", gvk_);
    return r;
  }
  return {};
}

void Watcher::Run() {
  // However the loop ends: the consumer learns it from the closed channel.
  struct Exit {
    Watcher* w;
    ~Exit() {
      w->result_.Close();
      w->cancel_();
    }
  } exit{this};
  const auto period = std::chrono::nanoseconds(interval_.ns);
  while (true) {
    bool relist = false;
    // The tick of this wait only: stopped before the list it asks for, so
    // no tick is armed while a poll runs (a poll that a nudge or the seed
    // asked for would leave one due a period after the wait began), and the
    // next is armed a period after the poll.
    com::Timer tick(ctx_, period);
    while (!relist) {
      std::optional<Pushed> pushed;
      std::optional<std::vector<ObjectPtr>> seed;
      auto picked = com::Select(ctx_, {com::RecvCase(notify_objects_, [&](std::optional<Pushed> p) { pushed = std::move(p); }),
                                       com::RecvCase(notify_, [](std::optional<bool>) {}),
                                       com::RecvCase(tick.C(), [](std::optional<com::Clock::TimePoint>) {}),
                                       com::RecvCase(seed_, [&](std::optional<std::vector<ObjectPtr>> s) { seed = std::move(s); })});
      if (!picked) {
        logger_.Info("Watcher is stopped", "GVK", gvk_, "reason", picked.error());
        return;
      }
      if (*picked == 3) {
        if (!seed) continue;
        ApplySeed(std::move(*seed));
        if (awaiting_seed_) {
          awaiting_seed_ = false;
          relist = relist_;
        }
        continue;
      }
      if (*picked == 0) {
        if (!pushed) continue;
        if (auto r = ProcessPush(*pushed); !r) {
          logger_.Error(r.error(), "Failed to process object", "GVK", pushed->obj ? pushed->obj->GroupVersionKind().String() : "");
        }
        continue;
      }
      if (awaiting_seed_ && ctx_.clock().Now() - began_ < kSeedWait.chrono()) {
        relist_ = true;
        if (*picked == 2) break;  // a new tick
        continue;
      }
      if (awaiting_seed_) {
        // No list of the consumer's came: the baseline stands for good.
        logger_.Info("Polling without the consumer's list", "GVK", gvk_, "waited", kSeedWait);
        awaiting_seed_ = false;
        journal_.reset();
        seeded_ = true;
      }
      relist = true;
    }
    if (!relist) continue;
    tick.Stop();
    if (!ListOnce(/*watch_refused=*/false)) return;
  }
}

bool Watcher::Equal(const kube::Object& a, const kube::Object& b) const {
  if (equal_) return equal_(a, b);
  auto va = a.ToValue();
  auto vb = b.ToValue();
  return va && vb && *va == *vb;
}

void Watcher::Emit(std::string_view type, ObjectPtr obj) {
  if (journal_) {
    journal_->push_back(WatchEvent{std::string(type), obj});
    // A consumer that never hands its list over: the baseline stands for good.
    if (journal_->size() > kJournalLimit) {
      journal_.reset();
      seeded_ = true;
    }
  }
  (void)result_.Send(ctx_, WatchEvent{std::string(type), std::move(obj)});
}

Result<void> Watcher::ProcessList(const informer::cache::List& list) {
  const bool first = !items_.has_value();
  if (first) {
    items_.emplace();
    logger_.Info("Initializing items", "GVK", gvk_, "len", list.Items.size());
    // Nothing recorded: the next list reports every object, in full form.
    if (decrypt_) return {};
  }
  auto& items = *items_;
  // The changes of this list in its order; their full forms are fetched
  // together before any is emitted.
  struct Change {
    std::string key;
    ObjectPtr previous;  // null: added
    ObjectPtr listed;
  };
  std::vector<Change> changes;
  std::set<std::string> seen;
  for (const ObjectPtr& obj : list.Items) {
    if (!obj) return Err("key error: a listed item is not an object");
    const std::string key = ObjectKey(*obj);
    seen.insert(key);
    auto it = items.find(key);
    ObjectPtr previous = it == items.end() ? nullptr : it->second;
    items[key] = obj;
    if (first) continue;
    if (previous && Equal(*previous, *obj)) continue;
    changes.push_back({key, std::move(previous), obj});
  }
  std::vector<Result<ObjectPtr>> full;
  if (decrypt_) {
    std::vector<const kube::Object*> listed;
    listed.reserve(changes.size());
    for (const Change& c : changes) listed.push_back(c.listed.get());
    full = DecryptEach(ctx_, decrypt_, listed, limits_);
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& c = changes[i];
    ObjectPtr out = c.listed;
    if (decrypt_) {
      if (!full[i]) {
        // The decrypt function reports its failures; the next list tries again.
        if (c.previous) {
          logger_.V(1).Info("Decrypt object when update", "GVK", gvk_, "key", c.key, "error", full[i].error().Message());
          items[c.key] = c.previous;
        } else {
          logger_.V(1).Info("Decrypt object when add", "GVK", gvk_, "key", c.key, "error", full[i].error().Message());
          items.erase(c.key);
        }
        continue;
      }
      out = std::move(*full[i]);
    }
    logger_.V(1).Info(c.previous ? "Modified object" : "Added object", "GVK", gvk_, "key", c.key);
    Emit(c.previous ? informer::cache::kModified : informer::cache::kAdded, std::move(out));
  }
  if (first) return {};
  for (auto it = items.begin(); it != items.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    logger_.V(1).Info("Deleted object", "GVK", gvk_, "key", it->first);
    ObjectPtr gone = std::move(it->second);
    it = items.erase(it);
    Emit(informer::cache::kDeleted, std::move(gone));
  }
  return {};
}

Result<void> Watcher::ProcessPush(const Pushed& p) {
  if (!p.obj) return Err("key error: the pushed item is not an object");
  const std::string key = ObjectKey(*p.obj);
  const std::string gvk = p.obj->GroupVersionKind().String();
  ObjectPtr obj = p.obj;
  if (decrypt_) {
    auto full = std::move(DecryptEach(ctx_, decrypt_, {p.obj.get()}, limits_).front());
    if (!full) {
      // Dropped; the decrypt function reported it, and the next list
      // compares again.
      logger_.V(1).Info("Decrypt object (N)", "GVK", gvk, "key", key, "error", full.error().Message());
      return {};
    }
    obj = std::move(*full);
  }
  if (!items_) items_.emplace();
  if (p.deleted) {
    items_->erase(key);
    logger_.V(1).Info("Deleted object (N)", "GVK", gvk, "key", key);
    Emit(informer::cache::kDeleted, std::move(obj));
    return {};
  }
  const bool known = items_->contains(key);
  (*items_)[key] = obj;
  logger_.V(1).Info(known ? "Modified object (N)" : "Added object (N)", "GVK", gvk, "key", key);
  Emit(known ? informer::cache::kModified : informer::cache::kAdded, std::move(obj));
  return {};
}

}  // namespace mv::rde::adapter::watcher
