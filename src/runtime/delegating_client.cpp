/*
 * Splits one Client over two backends: reads go to a borrowed cache, and everything else goes to
 * an owned writer. Get and List choose their reader on each call from the kind of the object
 * passed in, so kinds in the uncached set are read through the writer as well. The members are set
 * at construction and not reassigned, so the class takes no lock itself.
 */
#include "runtime/delegating_client.h"

namespace mv::runtime {

namespace {

class DelegatingClient final : public Client {
 public:
  DelegatingClient(Reader& cache, std::unique_ptr<Client> writer, std::set<meta::GroupVersionKind> uncached)
      : cache_(cache), writer_(std::move(writer)), uncached_(std::move(uncached)) {}

  // Reader
  Result<void> Get(const Context& ctx, const ObjectKey& key, kube::Object& obj, const GetOptions& opts) override {
    return ReaderFor(obj, false).Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const ListOptions& opts) override {
    return ReaderFor(list, true).List(ctx, list, opts);
  }
  // Writer
  Result<void> Create(const Context& ctx, kube::Object& obj, const CreateOptions& opts) override {
    // Nothing here passes the result on to the cache, so a cached Get right after a write may
    // still return the earlier state.
    return writer_->Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const UpdateOptions& opts) override {
    return writer_->Update(ctx, obj, opts);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const PatchOptions& opts) override {
    return writer_->Patch(ctx, obj, patch, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const DeleteOptions& opts) override {
    return writer_->Delete(ctx, obj, opts);
  }
  Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj, const DeleteAllOfOptions& opts) override {
    return writer_->DeleteAllOf(ctx, obj, opts);
  }
  // Client
  SubResourceWriter& Status() override { return writer_->Status(); }
  const kube::Scheme& scheme() const override { return writer_->scheme(); }
  RESTMapper& rest_mapper() override { return writer_->rest_mapper(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override {
    return writer_->GroupVersionKindFor(obj);
  }
  Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) override {
    return writer_->IsObjectNamespaced(ctx, obj);
  }

 private:
  // Picks the reader for one call; `list` tells whether `obj` is a list, whose kind must be
  // reduced to that of its items.
  Reader& ReaderFor(const kube::RuntimeObject& obj, bool list) const {
    // With no exceptions configured, the kind lookup is skipped altogether.
    if (uncached_.empty()) return cache_;
    auto gvk = writer_->GroupVersionKindFor(obj);
    if (!gvk) return cache_;  // the cache reports the kind error itself
    // The set names item kinds, so "ConfigMapList" is cut by four characters to "ConfigMap" and
    // one entry covers both Get and List. Get skips the cut, so an item kind that itself ends in
    // "List" keeps its name.
    if (list && gvk->kind.ends_with("List")) gvk->kind.resize(gvk->kind.size() - 4);
    return uncached_.contains(*gvk) ? static_cast<Reader&>(*writer_) : cache_;
  }

  Reader& cache_;                                 // borrowed
  const std::unique_ptr<Client> writer_;          // does its own locking
  // Matched on the whole group, version and kind, so another version of a listed kind is still
  // read from the cache.
  const std::set<meta::GroupVersionKind> uncached_;
};

}  // namespace

std::unique_ptr<Client> NewDelegatingClient(Reader& cache, std::unique_ptr<Client> writer,
                                            std::set<meta::GroupVersionKind> uncached) {
  return std::make_unique<DelegatingClient>(cache, std::move(writer), std::move(uncached));
}

}  // namespace mv::runtime
