/*
 * Presents the adapters of the single kinds as one runtime::Client. Create, Update and Delete ask
 * the shared factory for the adapter of the object's GroupVersionKind and hand the object on,
 * while reads, patches and bulk deletes are refused with kNotSupported. Call options are not
 * passed on. Beside it stands a client for one kind that lists nothing and whose watch stays
 * silent.
 */
#include <mutex>

#include "client/client.h"
#include "com/channel.h"
#include "informer/cache/list.h"
#include "rde/adapter/adapter.h"

namespace mv::rde::adapter {

namespace {

class clientFor final : public runtime::Client, public runtime::SubResourceWriter {
 public:
  clientFor(std::shared_ptr<ClientFactory> factory, const kube::Scheme& scheme, runtime::RESTMapper& mapper)
      : factory_(std::move(factory)), scheme_(scheme), mapper_(mapper) {}

  // runtime::Reader
  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object&, const runtime::GetOptions&) override {
    return Err(kNotSupported);
  }
  Result<void> List(const Context&, kube::ObjectList&, const runtime::ListOptions&) override {
    return Err(kNotSupported);
  }

  // runtime::Writer
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions&) override {
    // The adapter is looked up on every call and not kept, so a failed lookup fails this call
    // only. The adapter may write the stored form back into `obj`, as the MVArchivedCluster one
    // does, which gives the caller the new uid.
    auto a = factory_->For(obj.GroupVersionKind());
    if (!a) return Err(a.error());
    return (*a)->Create(ctx, obj);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions&) override {
    auto a = factory_->For(obj.GroupVersionKind());
    if (!a) return Err(a.error());
    return (*a)->Update(ctx, obj);
  }
  Result<void> Patch(const Context&, kube::Object&, const runtime::Patch&, const runtime::PatchOptions&) override {
    return Err(kNotSupported);
  }
  // The adapter gets the whole object, not just its key. The MVArchivedCluster one clones it, sets
  // a deletion time and writes that copy, so pass the full object.
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions&) override {
    auto a = factory_->For(obj.GroupVersionKind());
    if (!a) return Err(a.error());
    return (*a)->Delete(ctx, obj);
  }
  Result<void> DeleteAllOf(const Context&, const kube::Object&, const runtime::DeleteAllOfOptions&) override {
    return Err(kNotSupported);
  }

  // runtime::SubResourceWriter has the same Update and Patch: a status
  // update stores the whole object, a status patch is refused.

  // runtime::Client
  runtime::SubResourceWriter& Status() override { return *this; }
  const kube::Scheme& scheme() const override { return scheme_; }
  runtime::RESTMapper& rest_mapper() override { return mapper_; }
  // Answered from the object itself; the scheme is not consulted.
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override {
    return obj.GroupVersionKind();
  }
  Result<bool> IsObjectNamespaced(const Context&, const kube::RuntimeObject&) override { return Err(kNotSupported); }

 private:
  const std::shared_ptr<ClientFactory> factory_;
  // Scheme and mapper are held by reference and must outlive this client, unlike the factory,
  // which it shares ownership of.
  const kube::Scheme& scheme_;
  runtime::RESTMapper& mapper_;
};

// The watch owns its channel, so the reference from ResultChan is valid only while the watch
// lives. Stop closing the channel is the one change a reader can see.
class SilentWatch final : public informer::cache::WatchInterface {
 public:
  // A channel with no room for events: nothing is ever sent on it.
  SilentWatch() : ch_(1) {}
  void Stop() override { ch_.Close(); }
  com::Channel<informer::cache::WatchEvent>& ResultChan() override { return ch_; }

 private:
  com::Channel<informer::cache::WatchEvent> ch_;
};

class PendingClient final : public UnimplementedClient {
 public:
  explicit PendingClient(meta::GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  // Succeeds with an empty list of the kind instead of an error. The list options are ignored, as
  // there is nothing to select from.
  Result<std::unique_ptr<informer::cache::List>> List(const Context&, const informer::cache::ListOptions&) override {
    return informer::cache::NewList(gvk_, {});
  }
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context&,
                                                                  const informer::cache::ListOptions&) override {
    // Each call makes a watch with its own channel, so stopping one leaves the others open.
    return NewSilentWatch();
  }

 private:
  const meta::GroupVersionKind gvk_;
};

}  // namespace

std::unique_ptr<runtime::Client> NewClient(std::shared_ptr<ClientFactory> factory, const kube::Scheme& scheme,
                                           runtime::RESTMapper& mapper) {
  return std::make_unique<clientFor>(std::move(factory), scheme, mapper);
}

std::shared_ptr<Client> NewPendingClient(const meta::GroupVersionKind& gvk) {
  return std::make_shared<PendingClient>(gvk);
}

std::unique_ptr<informer::cache::WatchInterface> NewSilentWatch() { return std::make_unique<SilentWatch>(); }

}  // namespace mv::rde::adapter
