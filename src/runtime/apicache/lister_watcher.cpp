#include "runtime/apicache/lister_watcher.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/channel.h"
#include "com/retry.h"
#include "kube/unstructured.h"

namespace mv::runtime::apicache {

namespace {

using namespace std::chrono_literals;
namespace icache = informer::cache;

constexpr size_t kDefaultWatchBuffer = 100;
// A stream that lasted at least this long, or delivered anything, resumes at
// once; shorter empty ones are spaced out by kQuickCloseBackoff.
constexpr auto kHealthyStream = 1s;
constexpr com::Backoff kQuickCloseBackoff{.duration = 100ms, .factor = 2.0, .steps = 1000, .cap = 5s};

void SetKindIfMissing(kube::Object& obj, const meta::GroupVersionKind& kind) {
  if (obj.GroupVersionKind().kind.empty()) obj.SetGroupVersionKind(kind);
}

// The object, or a copy naming `kind` when it arrived without type metadata.
kube::ObjectPtr WithKind(kube::ObjectPtr obj, const meta::GroupVersionKind& kind) {
  if (!obj->GroupVersionKind().kind.empty()) return obj;
  std::unique_ptr<kube::Object> copy = obj->Clone();
  copy->SetGroupVersionKind(kind);
  return copy;
}

// The Status document an "ERROR" event carries to the informer: the status of
// a server refusal, or a failure of the transport as an internal error. It
// holds no object data.
std::shared_ptr<const kube::RuntimeObject> StatusObject(const Error& err) {
  nlohmann::json st = {{"apiVersion", "v1"}, {"kind", "Status"}, {"metadata", nlohmann::json::object()},
                       {"status", "Failure"}, {"message", err.Message()}};
  if (const KubeStatus* s = AsStatus(err)) {
    st["code"] = s->code;
    if (!s->reason.empty()) st["reason"] = s->reason;
  } else {
    st["code"] = 500;
    st["reason"] = std::string(kReasonInternalError);
  }
  auto obj = kube::Unstructured::FromTree(std::move(st));
  return std::make_shared<const kube::Unstructured>(std::move(*obj));
}

}  // namespace

// The hand-over from a cycle's List to its watch: the list's resourceVersion.
struct ListerWatcher::Start {
  com::Channel<std::string> resource_version{1};
};

// One cycle's watch: a producer thread that runs the reflect cycle's states
// below and forwards the server's events into the result channel. What the
// informer does around them (watch, then list, a closed channel relisted at
// once, an "ERROR" after its back-off) is in informer/cache/lister_watcher.h.
//
//   kAwaitList  Nothing is open until the cycle's List hands over its
//               resourceVersion. The cycle ends first: done, nothing opened.
//   kOpen       A server watch from the version, bookmarks asked for.
//               Refused or unreachable: kFailed. 410 Gone: kGone.
//   kStream     Events forwarded; each object's version and each bookmark's
//               move the version to resume from (bookmarks go no further).
//               The stream ends (time limit, dropped connection): kResume.
//               An "ERROR" 410 Gone: kGone; any other "ERROR": kFailed.
//   kResume     At once after a stream that lasted or delivered, else after
//               a short back-off (0.1 s doubling to 5 s); then kOpen from the
//               last version. Nothing is lost or repeated.
//   kGone       The version left the server's history: the channel closes,
//               the informer's cycle ends without error and it relists at
//               once, replacing its store.
//   kFailed     One "ERROR" event with a Status document, then the close:
//               the informer relists after its back-off.
//
// The cycle's end (or Stop) leaves any state at once and closes the channel.
class ListerWatcher::Stream final : public icache::WatchInterface {
 public:
  Stream(const Context& cycle, ListerWatcher& lw, std::shared_ptr<Start> start)
      : lw_(lw), start_(std::move(start)), events_(lw.options_.watch_buffer ? lw.options_.watch_buffer
                                                                            : kDefaultWatchBuffer) {
    std::tie(ctx_, cancel_) = WithCancel(cycle);
    thread_ = std::thread([this] {
      Run();
      events_.Close();
    });
  }

  ~Stream() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  void Stop() override { cancel_(); }
  com::Channel<icache::WatchEvent>& ResultChan() override { return events_; }

 private:
  enum class State { kAwaitList, kOpen, kStream, kResume, kGone, kFailed, kDone };

  void Run() {
    const log::Logger logger = lw_.logger_.WithValues("kind", lw_.item_kind_.kind);
    std::string rv;                       // the version to watch from
    std::unique_ptr<runtime::WatchInterface> w;  // the open server watch (kStream)
    Error failure = Error::New("watch failed");  // why (kFailed)
    com::Backoff quick = kQuickCloseBackoff;
    com::Clock::TimePoint opened{};
    bool delivered = false;

    State state = State::kAwaitList;
    while (state != State::kDone) {
      if (ctx_.Done()) break;
      switch (state) {
        case State::kAwaitList: {
          auto from = start_->resource_version.Recv(ctx_);
          if (!from) return;
          rv = std::move(*from);
          state = State::kOpen;
          break;
        }
        case State::kOpen: {
          runtime::ListOptions opts{.namespace_ = lw_.options_.namespace_,
                                    .label_selector = lw_.options_.label_selector,
                                    .field_selector = lw_.options_.field_selector,
                                    .resource_version = rv,
                                    .allow_watch_bookmarks = true};
          opened = ctx_.clock().Now();
          delivered = false;
          auto r = lw_.client_.Watch(ctx_, *lw_.prototype_, opts);
          if (r) {
            w = std::move(*r);
            state = State::kStream;
          } else {
            failure = r.error();
            state = IsGone(failure) ? State::kGone : State::kFailed;
          }
          break;
        }
        case State::kStream:
          state = Forward(*w, rv, delivered, failure);
          w->Stop();
          w.reset();
          break;
        case State::kResume:
          if (delivered || ctx_.clock().Now() - opened >= kHealthyStream) {
            quick = kQuickCloseBackoff;
          } else if (ctx_.WaitFor(quick.Step())) {
            return;
          }
          logger.V(1).Info("watch resumed", "resourceVersion", rv);
          state = State::kOpen;
          break;
        case State::kGone:
          logger.V(1).Info("watch expired, relisting", "resourceVersion", rv);
          state = State::kDone;
          break;
        case State::kFailed:
          Fail(failure);
          state = State::kDone;
          break;
        case State::kDone:
          break;
      }
    }
  }

  // kStream: forwards the events of one server watch until it ends; the next
  // state. Moves `rv` along and notes whether anything arrived.
  State Forward(runtime::WatchInterface& w, std::string& rv, bool& delivered, Error& failure) {
    while (auto ev = w.ResultChan().Recv(ctx_)) {
      delivered = true;
      if (ev->type == runtime::kBookmark) {
        if (const auto* o = dynamic_cast<const kube::Object*>(ev->object.get());
            o != nullptr && !o->GetMetadata().resource_version.empty()) {
          rv = o->GetMetadata().resource_version;
        }
        continue;
      }
      if (ev->type == runtime::kError) {
        failure = ev->error ? *ev->error : Error::New("watch ended with an error event");
        return IsGone(failure) ? State::kGone : State::kFailed;
      }
      auto obj = std::dynamic_pointer_cast<const kube::Object>(ev->object);
      if (!obj) continue;
      if (const std::string& v = obj->GetMetadata().resource_version; !v.empty()) rv = v;
      if (ev->error) {
        lw_.NotDecoded(*obj, *ev->error);
        // Out of the cache, as a relist leaves it: a version the cache may
        // hold from before goes as a deletion of its identity.
        if (ev->type == runtime::kAdded) continue;
        ev->type = std::string(runtime::kDeleted);
        obj = lw_.Identity(*obj);
      } else {
        obj = WithKind(std::move(obj), lw_.item_kind_);
      }
      if (!events_.Send(ctx_, {std::move(ev->type), std::move(obj)})) return State::kDone;
    }
    return ctx_.Done() ? State::kDone : State::kResume;
  }

  // Ends the cycle with an error the informer backs off from.
  void Fail(const Error& err) {
    lw_.logger_.V(1).Info("watch failed", "kind", lw_.item_kind_.kind, "error", err.Message());
    (void)events_.Send(ctx_, {std::string(runtime::kError), StatusObject(err), err});
  }

  ListerWatcher& lw_;
  const std::shared_ptr<Start> start_;
  Context ctx_;  // constant after construction; ends with the cycle or Stop
  CancelFunc cancel_;
  com::Channel<icache::WatchEvent> events_;  // does its own locking
  std::thread thread_;                       // joined by the destructor
};

ListerWatcher::ListerWatcher(runtime::WithWatch& client, std::unique_ptr<kube::ObjectList> prototype,
                             meta::GroupVersionKind item_kind, ListWatchOptions options, log::Logger logger)
    : client_(client),
      prototype_(std::move(prototype)),
      item_kind_(std::move(item_kind)),
      options_(std::move(options)),
      logger_(std::move(logger)) {}

ListerWatcher::~ListerWatcher() = default;

void ListerWatcher::NotDecoded(const kube::Object& obj, const Error& why) const {
  logger_.Error(why, "Object left out of the cache: it does not decode into its kind's type", "kind",
                item_kind_.String(), "namespace", obj.GetNamespace(), "name", obj.GetName());
  if (options_.not_decoded != nullptr) options_.not_decoded->Inc();
}

kube::ObjectPtr ListerWatcher::Identity(const kube::Object& obj) const {
  std::unique_ptr<kube::Object> item = prototype_->NewItem();
  item->SetGroupVersionKind(item_kind_);
  meta::ObjectMeta& m = item->GetMetadata();
  const meta::ObjectMeta& from = obj.GetMetadata();
  m.name = from.name;
  m.namespace_ = from.namespace_;
  m.uid = from.uid;
  m.resource_version = from.resource_version;
  return item;
}

Result<std::unique_ptr<icache::List>> ListerWatcher::ListEach(const Context& ctx, const runtime::ListOptions& opts) {
  meta::GroupVersionKind list_kind = item_kind_;
  list_kind.kind += "List";
  kube::UnstructuredList raw(list_kind);
  if (auto r = client_.List(ctx, raw, opts); !r) return Err(r.error());
  std::vector<icache::ObjectPtr> items;
  items.reserve(raw.Len());
  for (size_t i = 0; i < raw.Len(); ++i) {
    const auto& u = static_cast<const kube::Unstructured&>(raw.At(i));
    std::unique_ptr<kube::Object> item = prototype_->NewItem();
    item->SetGroupVersionKind(item_kind_);
    if (auto d = item->FromValue(u.Content()); !d) {
      NotDecoded(u, d.error());
      continue;
    }
    items.emplace_back(std::move(item));
  }
  auto out = icache::NewList(item_kind_, std::move(items));
  out->metadata = raw.GetListMeta();
  return out;
}

// A thread that runs the jobs given to it one after another. A listing's
// pages alternate between two of them: a thread per page would give each
// page a malloc arena of its own, and what the freed texts leave in many
// arenas stays resident.
class ListerWatcher::PageWorker {
 public:
  PageWorker() : thread_([this] { Loop(); }) {}
  ~PageWorker() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  // One job at a time: the caller waits for a job's end before posting the
  // next.
  void Post(std::function<void()> job) {
    std::lock_guard l(mu_);
    job_ = std::move(job);
    cv_.notify_all();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || job_ != nullptr; });
        if (job_ == nullptr) return;  // stopping with nothing left to run
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
    }
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the fields above are built
};

// One page of a listing, fetched and decoded on a worker. The next page's
// token is handed over as soon as the reply shows it, so that the lister
// can ask for that page while this one still decodes.
class ListerWatcher::PageTask {
 public:
  PageTask(PageWorker& worker, const Context& ctx, runtime::WithWatch& client, std::unique_ptr<kube::ObjectList> page,
           const runtime::ListOptions& opts, std::string token)
      : page_(std::move(page)) {
    worker.Post([this, ctx, &client, opts, token = std::move(token)] {
      Result<void> r = client.ListPage(ctx, *page_, opts, token, [this](const std::string& next) {
        std::lock_guard l(mu_);
        next_ = next;
        cv_.notify_all();
      });
      std::lock_guard l(mu_);
      result_ = std::move(r);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~PageTask() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
  }

  // The next page's token once it is known; nullopt when the page failed
  // first.
  std::optional<std::string> Next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return next_.has_value() || done_; });
    if (done_ && !result_) return std::nullopt;
    return next_;
  }
  // The page once it is decoded, or why it is not.
  Result<kube::ObjectList*> Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
    if (!result_) return Err(result_.error());
    return page_.get();
  }

 private:
  const std::unique_ptr<kube::ObjectList> page_;  // the worker's until done
  std::mutex mu_;                                  // guards the fields below
  std::condition_variable cv_;
  std::optional<std::string> next_;
  bool done_ = false;
  Result<void> result_;
};

Result<std::unique_ptr<icache::List>> ListerWatcher::ListPages(const Context& ctx, const runtime::ListOptions& opts) {
  // Page k+1 is asked for while page k decodes and enters the list, never
  // further ahead: about two pages are held at a time besides the items.
  auto [pipeline, cancel] = WithCancel(ctx);
  PageWorker workers[2];  // page k on workers[k % 2]; they outlive the tasks
  size_t page_no = 0;
  std::unique_ptr<PageTask> current =
      std::make_unique<PageTask>(workers[page_no++ % 2], pipeline, client_, prototype_->Clone(), opts, "");
  std::unique_ptr<PageTask> ahead;
  std::vector<icache::ObjectPtr> items;
  meta::ListMeta list_meta;
  bool first = true;
  Result<void> failed;
  while (current) {
    if (std::optional<std::string> next = current->Next(); next && !next->empty()) {
      ahead = std::make_unique<PageTask>(workers[page_no++ % 2], pipeline, client_, prototype_->Clone(), opts,
                                         std::move(*next));
    }
    auto page = current->Wait();
    if (!page) {
      failed = Err(page.error());
      break;
    }
    kube::ObjectList& l = **page;
    if (first) list_meta = l.GetListMeta();
    first = false;
    for (size_t i = 0; i < l.Len(); ++i) SetKindIfMissing(l.At(i), item_kind_);
    l.TakeItems(items);
    current = std::move(ahead);
  }
  cancel();  // a page fetched ahead of a failed one is not wanted
  current.reset();
  ahead.reset();
  if (!failed) return Err(failed.error());
  list_meta.continue_.clear();
  list_meta.remaining_item_count.reset();
  auto out = icache::NewList(item_kind_, std::move(items));
  out->metadata = std::move(list_meta);
  return out;
}

Result<std::unique_ptr<icache::List>> ListerWatcher::List(const Context& ctx, const icache::ListOptions&) {
  runtime::ListOptions opts{.namespace_ = options_.namespace_,
                            .label_selector = options_.label_selector,
                            .field_selector = options_.field_selector,
                            .limit = options_.page_size};
  std::unique_ptr<icache::List> out;
  if (auto r = ListPages(ctx, opts); r) {
    out = std::move(*r);
  } else if (AsStatus(r.error()) == nullptr && !ctx.Done() &&
             dynamic_cast<const kube::UnstructuredList*>(prototype_.get()) == nullptr) {
    // The typed reply did not decode (one bad item fails it whole), or the
    // request did not reach the server (then the second one fails too):
    // the items one by one, so that one bad object does not keep every
    // other out.
    auto each = ListEach(ctx, opts);
    if (!each) return Err(each.error());
    out = std::move(*each);
  } else {
    return Err(r.error());
  }
  out->metadata.continue_.clear();

  std::shared_ptr<Start> start;
  {
    std::lock_guard l(mu_);
    start = pending_.lock();
    pending_.reset();
  }
  if (start) (void)start->resource_version.TrySend(out->metadata.resource_version);
  return out;
}

Result<std::unique_ptr<icache::WatchInterface>> ListerWatcher::Watch(const Context& ctx, const icache::ListOptions&) {
  auto start = std::make_shared<Start>();
  {
    std::lock_guard l(mu_);
    pending_ = start;
  }
  return std::unique_ptr<icache::WatchInterface>(std::make_unique<Stream>(ctx, *this, std::move(start)));
}

}  // namespace mv::runtime::apicache
