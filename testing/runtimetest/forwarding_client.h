// ForwardingClient hands every call to another client; a test derives from
// it and overrides the calls it records or changes:
//
//   class CountingClient final : public runtimetest::ForwardingClient {
//     using Forwarding::Forwarding;
//     Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& o) override {
//       ++deletes;
//       return Forwarding::Delete(ctx, obj, o);
//     }
//   };
//
// ForwardingWatchClient does the same for a client with watches.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/client.h"

namespace mv::runtimetest {

// Every call of runtime::Client handed to `inner`, for a client interface
// `Base` (runtime::Client or runtime::WithWatch).
template <class Base>
class Forwarding : public Base {
 public:
  // Borrows `inner`, which must outlive this.
  explicit Forwarding(Base& inner) : inner_(inner) {}

  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    return inner_.Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    return inner_.List(ctx, list, opts);
  }
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    return inner_.Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    return inner_.Update(ctx, obj, opts);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::PatchOptions& opts) override {
    return inner_.Patch(ctx, obj, patch, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    return inner_.Delete(ctx, obj, opts);
  }
  Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj,
                           const runtime::DeleteAllOfOptions& opts) override {
    return inner_.DeleteAllOf(ctx, obj, opts);
  }
  runtime::SubResourceWriter& Status() override { return inner_.Status(); }
  const kube::Scheme& scheme() const override { return inner_.scheme(); }
  runtime::RESTMapper& rest_mapper() override { return inner_.rest_mapper(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override {
    return inner_.GroupVersionKindFor(obj);
  }
  Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) override {
    return inner_.IsObjectNamespaced(ctx, obj);
  }

 protected:
  Base& inner() { return inner_; }
  const Base& inner() const { return inner_; }

 private:
  Base& inner_;
};

using ForwardingClient = Forwarding<runtime::Client>;

class ForwardingWatchClient : public Forwarding<runtime::WithWatch> {
 public:
  using Forwarding::Forwarding;
  Result<std::unique_ptr<runtime::WatchInterface>> Watch(const Context& ctx, const kube::ObjectList& list,
                                                  const runtime::ListOptions& opts) override {
    return inner().Watch(ctx, list, opts);
  }
  Result<void> ListPage(const Context& ctx, kube::ObjectList& page, const runtime::ListOptions& opts,
                        const std::string& continue_token,
                        const std::function<void(const std::string&)>& next) override {
    return inner().ListPage(ctx, page, opts, continue_token, next);
  }
};

}  // namespace mv::runtimetest
