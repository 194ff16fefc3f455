// InstancesClient is the manager's client of the provider role as the
// periodic tasks see it, for their tests: MVInstance lists come from the
// fake platform's resolved instance entities (uid the entity id, namespace
// the organisation's, as the entity store serves them; with an
// infrastructure id only the entities stamped with it), every other call
// goes to the wrapped client (an API server's). Borrows both, which must
// outlive it. Safe to use from one thread at a time per call, like the
// wrapped client.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "client/client.h"
#include "com/json_value.h"
#include "tzl/fake_server.h"

namespace mv::rdetest {

class InstancesClient final : public runtime::Client {
 public:
  InstancesClient(testing::tzl::FakeServer& platform, runtime::Client& rest) : platform_(platform), rest_(rest) {}

  // The infrastructure whose instances are listed; "" lists every one.
  void SetInfraID(std::string id) { infra_id_ = std::move(id); }
  // While set, an instance list fails with this error.
  void FailListsWith(std::optional<Error> err) { list_error_ = std::move(err); }

  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    auto* instances = dynamic_cast<pellix::v1alpha1::MVInstanceList*>(&list);
    if (instances == nullptr) return rest_.List(ctx, list, opts);
    if (list_error_) return Err(*list_error_);
    std::vector<nlohmann::json> contents;
    platform_.With([&](testing::tzl::State& s) {
      for (const std::string& id : s.entity_order) {
        const auto& e = s.entities.at(id);
        if (e.entity_type.find(":mvInstance:") == std::string::npos || e.state != "RESOLVED") continue;
        nlohmann::json c = e.entity;
        const nlohmann::json annotations = c["metadata"].value("annotations", nlohmann::json::object());
        if (!infra_id_.empty() && annotations.value("tzl-mv-meta/infra-id", "") != infra_id_) continue;
        c["metadata"]["uid"] = e.id;
        c["metadata"]["namespace"] = meta::OrgNamespace(e.org_id);
        contents.push_back(std::move(c));
      }
    });
    instances->items.emplace();
    for (const nlohmann::json& c : contents) {
      pellix::v1alpha1::MVInstance in;
      if (auto r = json::FromValue(c, in); !r) return r;
      instances->items->push_back(std::move(in));
    }
    return {};
  }
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    return rest_.Get(ctx, key, obj, opts);
  }
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    return rest_.Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    return rest_.Update(ctx, obj, opts);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::PatchOptions& opts) override {
    return rest_.Patch(ctx, obj, patch, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    return rest_.Delete(ctx, obj, opts);
  }
  Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj,
                           const runtime::DeleteAllOfOptions& opts) override {
    return rest_.DeleteAllOf(ctx, obj, opts);
  }
  runtime::SubResourceWriter& Status() override { return rest_.Status(); }
  const kube::Scheme& scheme() const override { return rest_.scheme(); }
  runtime::RESTMapper& rest_mapper() override { return rest_.rest_mapper(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override {
    return rest_.GroupVersionKindFor(obj);
  }
  Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) override {
    return rest_.IsObjectNamespaced(ctx, obj);
  }

 private:
  testing::tzl::FakeServer& platform_;
  runtime::Client& rest_;
  std::string infra_id_;
  std::optional<Error> list_error_;
};

}  // namespace mv::rdetest
