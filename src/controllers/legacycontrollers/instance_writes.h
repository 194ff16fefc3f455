// The instance controller's writes of the instance itself within one pass.
// A pass may update the whole instance several times (the finalizer, the
// redacted spec, the stripped Secret payloads, the status); when
// nothing else is written between two of them, a reader of the cluster
// cannot tell them from one, so DeferredInstanceWrite holds each back until
// the pass writes anything else, or ends, and sends one request for the run.
// OrderedWriteClient is the client the pass writes everything else through:
// each write that is not a dry-run first sends what is held back, so every
// object still appears in the order the pass wrote it.
//
//   DeferredInstanceWrite writes(client);
//   OrderedWriteClient ordered(client, writes);   // the pass's client
//   writes.Begin(instance);
//   writes.Defer("failed to add finalizer");      // instead of Update(instance)
//   ordered.Patch(...);                           // sends the held-back update first
//   if (writes.Failure()) ...                     // the held-back update failed
//
// One pass at a time (the controller's single worker); not for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "apis/pellix/v1alpha1/instance.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::controllers::legacycontrollers {

class DeferredInstanceWrite {
 public:
  // Borrows `client`, which the updates go through.
  explicit DeferredInstanceWrite(runtime::Client& client) : client_(client) {}

  // A new pass over `instance`, which must outlive it: nothing held back,
  // no failure.
  void Begin(pellix::v1alpha1::MVInstance& instance);
  // The instance as it stands now is to be stored. `context` wraps the
  // failure ("failed to add finalizer"); within a run the first one stays,
  // it names the update a reader would have seen fail first.
  void Defer(std::string context);
  bool Pending() const { return snapshot_.has_value(); }
  // The status the store holds once the held-back update is sent.
  const pellix::v1alpha1::MVInstanceStatus& PendingStatus() const { return snapshot_->status; }
  const std::string& PendingContext() const { return context_; }

  // Sends the held-back update: the instance as it stood at the last Defer.
  // The pass's instance then takes the stored metadata (its version). A
  // failure ("<context>: <error>") is kept in Failure and nothing stays
  // held back.
  [[nodiscard]] Result<void> Flush(const Context& ctx);
  // Sends the pass's instance as it stands now, which holds everything held
  // back; the error unwrapped.
  [[nodiscard]] Result<void> WriteNow(const Context& ctx);
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  runtime::Client& client_;
  pellix::v1alpha1::MVInstance* instance_ = nullptr;
  std::optional<pellix::v1alpha1::MVInstance> snapshot_;
  std::string context_;
  std::optional<Error> failure_;
};

// A client that forwards to another and sends what `writes` holds back
// before each create, update, patch or delete that is not a dry-run; after a
// failed update of the instance every write fails with that failure, as the
// pass would have ended there. Borrows both, which must outlive it.
class OrderedWriteClient final : public runtime::Client {
 public:
  OrderedWriteClient(runtime::Client& inner, DeferredInstanceWrite& writes);
  ~OrderedWriteClient() override;

  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override;
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override;
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override;
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override;
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::PatchOptions& opts) override;
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override;
  Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj, const runtime::DeleteAllOfOptions& opts) override;
  runtime::SubResourceWriter& Status() override;
  const kube::Scheme& scheme() const override { return inner_.scheme(); }
  runtime::RESTMapper& rest_mapper() override { return inner_.rest_mapper(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const override {
    return inner_.GroupVersionKindFor(obj);
  }
  Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) override {
    return inner_.IsObjectNamespaced(ctx, obj);
  }

  // Sends what is held back unless `dry_run`; the failure that stops writes.
  [[nodiscard]] Result<void> BeforeWrite(const Context& ctx, bool dry_run);

 private:
  class StatusWriter;

  runtime::Client& inner_;
  DeferredInstanceWrite& writes_;
  std::unique_ptr<runtime::SubResourceWriter> status_;
};

}  // namespace mv::controllers::legacycontrollers
