// ListerWatcher lists and watches one kind on the API server for a generic
// informer, with the namespace and selectors fixed when it is built:
//
//   auto lw = std::make_shared<ListerWatcher>(client, std::move(empty_list), ListWatchOptions{.page_size = 500});
//   auto informer = informer::cache::NewGenericInformer(lw, {...});
//
// How a cycle goes (the informer calls Watch, then List):
// - Watch hands back at once a watch that waits, opening nothing, until the
//   cycle's List has returned; it then opens the server's watch from the
//   list's resourceVersion. So every change after the list arrives as an
//   event, none before it is replayed over the newer listed state, and
//   nothing between the two is lost.
// - List follows the pages to the end (one snapshot: later pages continue
//   the first one's), asking for the next page while one decodes, and moves
//   each page's items into the result (the text of a page goes once it is
//   decoded).
// - The watch asks for bookmarks and consumes them: they only move the
//   resourceVersion to resume from, and never reach the informer.
// - The server ends a stream (its time limit, a dropped connection): the
//   watch resumes from the last resourceVersion it saw, inside the cycle.
//   Streams that end at once again and again are spaced out (0.1 s doubling
//   to 5 s).
// - 410 Gone (the version left the server's history), as an "ERROR" event or
//   as the answer to the watch request: the result channel is closed, which ends the cycle without error, and the informer relists at
//   once and replaces its store.
// - Any other failure (the server is unreachable, refuses the request, or
//   sends what does not decode): one "ERROR" event carrying a Status
//   document, then the close; the informer ends the cycle with that error
//   and relists after its back-off.
//
// lister_watcher.cpp spells these out as the states of one cycle's watch.
//
// One cycle at a time, as the informer runs them; safe to call from the
// informer's threads. Borrows the client, which must outlive the lister/
// watcher and every watch it handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "informer/cache/list.h"
#include "informer/cache/lister_watcher.h"
#include "kube/object.h"
#include "metrics/counter.h"

namespace mv::runtime::apicache {

struct ListWatchOptions {
  // "" watches every namespace (the only choice for a cluster-scoped kind).
  std::string namespace_;
  // Selector texts, as the server reads them; "" selects everything.
  std::string label_selector;
  std::string field_selector;
  // Items per list page; 0 asks for everything in one reply.
  int64_t page_size = 500;
  // Events read ahead of the informer; 0: 100.
  size_t watch_buffer = 0;
  // Counts the objects left out because they do not decode into the kind's
  // type; borrowed, may be null.
  metrics::Counter* not_decoded = nullptr;
};

class ListerWatcher final : public informer::cache::ListerWatcher {
 public:
  // `prototype` is an empty list of the kind (a typed list, or an
  // UnstructuredList naming its list kind): lists are decoded into copies of
  // it and watch events into its items. `item_kind` is the kind of the items,
  // set on those that arrive without type metadata.
  ListerWatcher(runtime::WithWatch& client, std::unique_ptr<kube::ObjectList> prototype,
                meta::GroupVersionKind item_kind, ListWatchOptions options, log::Logger logger = {});
  ~ListerWatcher() override;

  // informer::cache::Lister
  Result<std::unique_ptr<informer::cache::List>> List(const Context& ctx,
                                                      const informer::cache::ListOptions& options) override;
  // informer::cache::ListerWatcher
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                 const informer::cache::ListOptions& options) override;

  const meta::GroupVersionKind& item_kind() const { return item_kind_; }

 private:
  class Stream;
  class PageWorker;
  class PageTask;
  struct Start;

  // The listing page by page, each page's items moved into the result.
  Result<std::unique_ptr<informer::cache::List>> ListPages(const Context& ctx, const runtime::ListOptions& opts);

  // The items of a list decoded one by one: those that do not decode are
  // left out (NotDecoded) and the rest kept.
  Result<std::unique_ptr<informer::cache::List>> ListEach(const Context& ctx, const runtime::ListOptions& opts);
  // Logs and counts an object left out of the cache.
  void NotDecoded(const kube::Object& obj, const Error& why) const;
  // An object of the kind's type holding only obj's name, namespace, uid
  // and resourceVersion.
  kube::ObjectPtr Identity(const kube::Object& obj) const;

  // Constant after construction.
  runtime::WithWatch& client_;
  const std::shared_ptr<const kube::ObjectList> prototype_;
  const meta::GroupVersionKind item_kind_;
  const ListWatchOptions options_;
  const log::Logger logger_;

  std::mutex mu_;  // guards the field below
  // The start of the latest watch, waiting for its cycle's list.
  std::weak_ptr<Start> pending_;
};

}  // namespace mv::runtime::apicache
