// The entity store's per-kind adapter contract and what every adapter
// shares: the adapter Client (writes of one kind, and the lister/watcher of
// its informer), the factory from kind to adapter, the refusing base
// UnimplementedClient, and the controller-client facade through which the
// routing client writes (NewClient).
//
//   auto facade = adapter::NewClient(factory);   // runtime::Client
//   facade->Update(ctx, instance);               // the MVInstance adapter's Update
//   facade->Get(ctx, key, instance);             // "not supported": reads come from the cache
//
// "not supported" is a plain error (kNotSupported), so none of the API
// error classifications hold for it. Adapters are shared by the informer
// that lists and watches their kind and by every controller that writes it;
// implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"
#include "informer/cache/list.h"
#include "informer/cache/lister_watcher.h"
#include "kube/object.h"

namespace mv::kube {
class Scheme;
}
namespace mv::kube::client {
class RESTMapper;
}
namespace mv::runtime {
class Client;
}

namespace mv::rde::adapter {

inline const Error kNotSupported = Error::New("not supported");

class Client : public informer::cache::ListerWatcher {
 public:
  // Stores a new object of the kind; `obj` then holds what was stored.
  [[nodiscard]] virtual Result<void> Create(const Context& ctx, kube::Object& obj) = 0;
  [[nodiscard]] virtual Result<void> Delete(const Context& ctx, const kube::Object& obj) = 0;
  // Stores the whole object (spec, status, metadata).
  [[nodiscard]] virtual Result<void> Update(const Context& ctx, kube::Object& obj) = 0;
  // List and Watch: informer::cache::ListerWatcher.
};

// Refuses every operation with kNotSupported; adapters derive from it and
// override what they implement.
class UnimplementedClient : public Client {
 public:
  Result<void> Create(const Context&, kube::Object&) override { return Err(kNotSupported); }
  Result<void> Delete(const Context&, const kube::Object&) override { return Err(kNotSupported); }
  Result<void> Update(const Context&, kube::Object&) override { return Err(kNotSupported); }
  Result<std::unique_ptr<informer::cache::List>> List(const Context&, const informer::cache::ListOptions&) override {
    return Err(kNotSupported);
  }
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context&,
                                                                  const informer::cache::ListOptions&) override {
    return Err(kNotSupported);
  }
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // The adapter of the kind; a no-kind-match error when there is none.
  [[nodiscard]] virtual Result<std::shared_ptr<Client>> For(const meta::GroupVersionKind& gvk) = 0;
};

class ClientFactoryFunc final : public ClientFactory {
 public:
  using Func = std::function<Result<std::shared_ptr<Client>>(const meta::GroupVersionKind&)>;
  explicit ClientFactoryFunc(Func f) : f_(std::move(f)) {}
  Result<std::shared_ptr<Client>> For(const meta::GroupVersionKind& gvk) override { return f_(gvk); }

 private:
  Func f_;
};

// The facade: Create, Update and Delete (options ignored) and the status
// writer's Update go to the adapter of the kind the object reports; Get,
// List, Patch, DeleteAllOf and the status Patch fail with kNotSupported.
// GroupVersionKindFor answers the kind the object reports; scheme() and
// rest_mapper() the borrowed ones (they must outlive the facade).
std::unique_ptr<runtime::Client> NewClient(std::shared_ptr<ClientFactory> factory, const kube::Scheme& scheme,
                                           runtime::RESTMapper& mapper);

// The stand-in for a stored kind whose adapter this build does not have:
// its lists are empty and its watch never fires, so informers of the kind
// sync and readers see no objects; every write fails with kNotSupported.
std::shared_ptr<Client> NewPendingClient(const meta::GroupVersionKind& gvk);

// A watch that never emits; stopping it closes its channel.
std::unique_ptr<informer::cache::WatchInterface> NewSilentWatch();

}  // namespace mv::rde::adapter
