/*
 * Puts one cache and one client in front of two of each, and forwards a call to a side by the API
 * group of the object it carries. groupFor gets the group from the scheme, Groups says whether it
 * is intercepted, and pick turns the answer into a side. An informer asked for by kind skips the
 * scheme, as the kind already carries its group. Start and the sync wait go to both caches. The
 * sides are owned here, while the scheme and the mapper are borrowed and must outlive what is
 * built from them.
 */
#include "delegating/delegating.h"

#include "com/task_group.h"
#include "kube/scheme.h"

namespace mv::delegating {

namespace {

// The group of the kind registered for obj's type; "" when unknown or
// ambiguous.
std::string groupFor(const kube::Scheme& scheme, const kube::RuntimeObject& obj) {
  // Looks at the registered type, so an object with empty type metadata still routes. With two
  // kinds for one type there is no single answer, and the empty string sends the object to the
  // default side.
  auto kinds = scheme.ObjectKinds(obj);
  if (!kinds || kinds->size() != 1) return "";
  return kinds->front().group;
}

class Groups {
 public:
  // The set drops duplicates, so a group listed twice behaves as if listed once.
  explicit Groups(const std::vector<std::string>& groups) : groups_(groups.begin(), groups.end()) {}
  // The empty string is both groupFor's answer for an unknown type and the name of the Kubernetes
  // core group. Refusing it first keeps both on the default side even if the configured list holds
  // an empty entry. The match is on the whole name, not on a suffix.
  bool Intercepts(const std::string& group) const { return !group.empty() && groups_.contains(group); }

 private:
  const std::set<std::string> groups_;
};

class cacheImpl final : public runtime::Cache {
 public:
  cacheImpl(const kube::Scheme& scheme, std::unique_ptr<runtime::Cache> d, std::unique_ptr<runtime::Cache> i,
            const std::vector<std::string>& groups)
      : scheme_(scheme), default_(std::move(d)), intercept_(std::move(i)), groups_(groups) {}

  // runtime::Reader
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    return pick(obj).Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    return pick(list).List(ctx, list, opts);
  }

  // runtime::Cache
  Result<runtime::Informer*> GetInformer(const Context& ctx, const kube::Object& obj) override {
    return pick(obj).GetInformer(ctx, obj);
  }
  Result<runtime::Informer*> GetInformerForKind(const Context& ctx, const meta::GroupVersionKind& gvk) override {
    // Needs no registered type: a kind the scheme has never heard of still goes to the intercept
    // side when its group is listed.
    return (groups_.Intercepts(gvk.group) ? *intercept_ : *default_).GetInformerForKind(ctx, gvk);
  }
  Result<void> IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                          runtime::IndexerFunc extract) override {
    // The index is added on one side alone, the same one that pick chooses for later reads of this
    // type.
    return pick(obj).IndexField(ctx, obj, std::move(field), std::move(extract));
  }
  Result<void> Start(const Context& ctx) override {
    // Both caches run at the same time because Start may block until the context ends; run one
    // after the other, the second might not start. One side returning early without error does not
    // end the call, as Wait still waits for the other.
    com::TaskGroup group(ctx);
    group.Go([this](const Context& c) { return default_->Start(c); });
    group.Go([this](const Context& c) { return intercept_->Start(c); });
    return group.Wait();
  }
  bool WaitForCacheSync(const Context& ctx) override {
    com::TaskGroup group(ctx);
    // Makes one task per cache. The task holds the cache by reference, which is sound because the
    // caches are members and Wait joins the tasks before this method returns.
    auto wait = [](runtime::Cache& c) {
      return [&c](const Context& gctx) -> Result<void> {
        // The group understands errors, not booleans, so a false becomes an error here and
        // has_value turns it back into a false below. The text itself reaches no caller.
        if (!c.WaitForCacheSync(gctx)) return Err("cache did not sync");
        return {};
      };
    };
    group.Go(wait(*default_));
    group.Go(wait(*intercept_));
    return group.Wait().has_value();
  }

 private:
  runtime::Cache& pick(const kube::RuntimeObject& obj) {
    return groups_.Intercepts(groupFor(scheme_, obj)) ? *intercept_ : *default_;
  }

  const kube::Scheme& scheme_;
  const std::unique_ptr<runtime::Cache> default_;
  const std::unique_ptr<runtime::Cache> intercept_;
  const Groups groups_;
};

// Declared ahead because statusWriter and clientImpl refer to each other: the writer keeps a
// reference to the client, and the client holds the writer as a member. The writer's methods are
// therefore defined after clientImpl, where pick is known.
class clientImpl;

class statusWriter final : public runtime::SubResourceWriter {
 public:
  explicit statusWriter(clientImpl& c) : c_(c) {}
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::SubResourceUpdateOptions& opts) override;
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::SubResourcePatchOptions& opts) override;

 private:
  clientImpl& c_;
};

class clientImpl final : public runtime::Client {
 public:
  // status_ receives *this before construction is complete; the writer's constructor merely stores
  // the reference and calls nothing on it. That reference is also why the client must stay at one
  // address.
  clientImpl(const kube::Scheme& scheme, runtime::RESTMapper& mapper, std::unique_ptr<runtime::Client> d,
             std::unique_ptr<runtime::Client> i, const std::vector<std::string>& groups)
      : scheme_(scheme), mapper_(mapper), default_(std::move(d)), intercept_(std::move(i)), groups_(groups),
        status_(*this) {}

  // Public so that statusWriter can route with the same rule as the whole-object calls.
  runtime::Client& pick(const kube::RuntimeObject& obj) {
    return groups_.Intercepts(groupFor(scheme_, obj)) ? *intercept_ : *default_;
  }

  // runtime::Reader
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    return pick(obj).Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    return pick(list).List(ctx, list, opts);
  }

  // runtime::Writer
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    return pick(obj).Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    return pick(obj).Update(ctx, obj, opts);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::PatchOptions& opts) override {
    return pick(obj).Patch(ctx, obj, patch, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    return pick(obj).Delete(ctx, obj, opts);
  }
  Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj,
                           const runtime::DeleteAllOfOptions& opts) override {
    return pick(obj).DeleteAllOf(ctx, obj, opts);
  }

  // runtime::Client
  runtime::SubResourceWriter& Status() override { return status_; }
  const kube::Scheme& scheme() const override { return scheme_; }
  runtime::RESTMapper& rest_mapper() override { return mapper_; }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override {
    // Not routed: the default client answers for intercepted types too, and so does
    // IsObjectNamespaced below.
    return default_->GroupVersionKindFor(obj);
  }
  Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) override {
    return default_->IsObjectNamespaced(ctx, obj);
  }

 private:
  const kube::Scheme& scheme_;
  runtime::RESTMapper& mapper_;
  const std::unique_ptr<runtime::Client> default_;
  const std::unique_ptr<runtime::Client> intercept_;
  const Groups groups_;
  statusWriter status_;
};

Result<void> statusWriter::Update(const Context& ctx, kube::Object& obj,
                                  const runtime::SubResourceUpdateOptions& opts) {
  // The side is chosen here because Status() is called without an object, so the group is not
  // known until now. The chosen side's own status writer then does the write.
  return c_.pick(obj).Status().Update(ctx, obj, opts);
}

Result<void> statusWriter::Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                                 const runtime::SubResourcePatchOptions& opts) {
  return c_.pick(obj).Status().Patch(ctx, obj, patch, opts);
}

}  // namespace

std::unique_ptr<runtime::Cache> NewCache(const kube::Scheme& scheme, std::unique_ptr<runtime::Cache> default_cache,
                                         std::unique_ptr<runtime::Cache> intercept_cache,
                                         const std::vector<std::string>& intercept_groups) {
  return std::make_unique<cacheImpl>(scheme, std::move(default_cache), std::move(intercept_cache), intercept_groups);
}

std::unique_ptr<runtime::Client> NewClient(const kube::Scheme& scheme, runtime::RESTMapper& mapper,
                                           std::unique_ptr<runtime::Client> default_client,
                                           std::unique_ptr<runtime::Client> intercept_client,
                                           const std::vector<std::string>& intercept_groups) {
  return std::make_unique<clientImpl>(scheme, mapper, std::move(default_client), std::move(intercept_client),
                                      intercept_groups);
}

}  // namespace mv::delegating
