// Client is the API-server implementation of runtime::WithWatch: each call
// resolves the object's kind through the scheme and the REST mapper, builds
// the resource path (names and namespaces validated, then escaped) and sends
// one request (List: one per page) through a RESTClient.
//
//   auto cfg = GetConfig(kubeconfig_flag);
//   auto c = Client::New(*cfg, {.scheme = &scheme});
//   kube::Unstructured cm({"", "v1", "ConfigMap"});
//   if (auto r = (*c)->Get(ctx, {.namespace_ = "default", .name = "app"}, cm); !r) ...
//
// Kinds: a typed object's kind is the one its C++ type is registered under
// in the scheme; an Unstructured names its own (apiVersion and kind). The
// version is the object's own; the mapper gives the resource and scope.
// Request bodies carry apiVersion and kind even when the typed object's
// type metadata is empty. Replies are decoded into the object after
// Reset(), so it holds exactly what the server returned; on an error the
// object is left as it was.
//
// Safe from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/client/discovery.h"
#include "kube/client/rest_client.h"
#include "kube/client/rest_config.h"
#include "kube/client/rest_mapper.h"
#include "kube/scheme.h"

namespace mv::kube::client {

struct ClientOptions {
  // Required; must outlive the client.
  const kube::Scheme* scheme = nullptr;
  // The mapper to use, which must outlive the client; null: the client
  // builds a DiscoveryRESTMapper of its own with mapper_options.
  runtime::RESTMapper* mapper = nullptr;
  DiscoveryRESTMapperOptions mapper_options;
  // Events a watch reads ahead of its consumer; 0: 100.
  size_t watch_queue = 0;
};

class Client final : public runtime::WithWatch {
 public:
  // Fails without a scheme, or when the config does not make a RESTClient.
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(const RESTConfig& config, ClientOptions opts);
  ~Client() override;

  // runtime::Reader
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts = {}) override;
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts = {}) override;
  // runtime::Writer
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts = {}) override;
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts = {}) override;
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::PatchOptions& opts = {}) override;
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts = {}) override;
  Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj,
                           const runtime::DeleteAllOfOptions& opts = {}) override;
  // runtime::Client
  runtime::SubResourceWriter& Status() override;
  const kube::Scheme& scheme() const override { return scheme_; }
  runtime::RESTMapper& rest_mapper() override { return *mapper_; }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override;
  Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) override;
  // runtime::WithWatch
  Result<std::unique_ptr<runtime::WatchInterface>> Watch(const Context& ctx, const kube::ObjectList& list,
                                                         const runtime::ListOptions& opts = {}) override;
  // One request. A typed page reads straight from its text when it can;
  // the next page's token is read from the text before the items.
  Result<void> ListPage(const Context& ctx, kube::ObjectList& page, const runtime::ListOptions& opts,
                        const std::string& continue_token,
                        const std::function<void(const std::string&)>& next = {}) override;

  // The REST client underneath, for requests outside the object model.
  RESTClient& rest() { return *rest_; }

 private:
  class StatusWriter;
  struct Target;

  Client(const kube::Scheme& scheme, size_t watch_queue);
  // The kind and mapping of an object (or of a list's items).
  Result<Target> Resolve(const Context& ctx, const kube::RuntimeObject& obj, bool list);
  // The first request of a listing of the list's item kind.
  Result<RESTRequest> ListRequest(const Context& ctx, const kube::ObjectList& list, const runtime::ListOptions& opts);
  // The path of the object named by ns/name (ns ignored when cluster-scoped).
  Result<std::string> PathFor(const Target& t, const std::string& ns, const std::string& name,
                              const std::string& subresource) const;
  // The whole object as the body of `method`: "POST" creates it (in its
  // collection; subresource ""), "PUT" replaces it or its subresource.
  Result<void> Write(const Context& ctx, kube::Object& obj, std::string_view method, const std::string& subresource,
                     bool dry_run, const std::string& field_manager);
  Result<void> DoPatch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                       const std::string& subresource, const runtime::PatchOptions& opts);

  const kube::Scheme& scheme_;  // constant after construction
  const size_t watch_queue_;
  std::unique_ptr<RESTClient> rest_;             // does its own locking
  std::unique_ptr<DiscoveryClient> discovery_;   // set when the mapper is our own
  // A definition this client wrote changes what discovery serves: the
  // mapper forgets the kinds it found missing.
  void DefinitionWritten(const meta::GroupVersionKind& gvk, bool dry_run);

  std::unique_ptr<DiscoveryRESTMapper> owned_mapper_;
  runtime::RESTMapper* mapper_ = nullptr;         // does its own locking
  std::unique_ptr<StatusWriter> status_;
};

}  // namespace mv::kube::client
