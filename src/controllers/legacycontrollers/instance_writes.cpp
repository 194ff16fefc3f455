/*
 * Collapses a run of updates of one instance into a single request and places that request ahead
 * of the next real write. Begin points at the pass's instance, Defer copies it, and Flush sends
 * the copy and brings the stored metadata back. The ordering client's mutating methods, status
 * writes included, go through BeforeWrite, which either flushes or returns the failure kept by an
 * earlier Flush. Begin has to come before Defer and WriteNow, since both dereference the instance
 * pointer.
 */
#include "controllers/legacycontrollers/instance_writes.h"

#include <memory>
#include <utility>

namespace mv::controllers::legacycontrollers {

using pellix::v1alpha1::MVInstance;

void DeferredInstanceWrite::Begin(MVInstance& instance) {
  instance_ = &instance;
  snapshot_.reset();
  context_.clear();
  failure_.reset();
}

void DeferredInstanceWrite::Defer(std::string context) {
  // Must be tested before the snapshot is assigned: an empty snapshot marks the first Defer of a
  // run. After Defer("a") and Defer("b") the second state is sent, but a failure reads "a: ...".
  if (!snapshot_) context_ = std::move(context);
  snapshot_ = *instance_;
}

Result<void> DeferredInstanceWrite::Flush(const Context& ctx) {
  if (!snapshot_) return {};
  // Taken out before the request, so nothing is held back whichever way the update ends.
  MVInstance sent = std::move(*snapshot_);
  snapshot_.reset();
  if (auto r = client_.Update(ctx, sent); !r) {
    failure_ = Error::WithCause(context_ + ": " + r.error().Message(), r.error());
    return Err(*failure_);
  }
  // Only the status moved on since the snapshot.
  instance_->metadata = std::move(sent.metadata);
  return {};
}

// The snapshot is dropped because the live instance already contains it. A failure here is only
// returned, not kept in Failure, so it does not block later writes through the ordering client.
Result<void> DeferredInstanceWrite::WriteNow(const Context& ctx) {
  snapshot_.reset();
  return client_.Update(ctx, *instance_);
}

class OrderedWriteClient::StatusWriter final : public runtime::SubResourceWriter {
 public:
  explicit StatusWriter(OrderedWriteClient& client) : client_(client) {}
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::SubResourceUpdateOptions& opts) override {
    if (auto r = client_.BeforeWrite(ctx, opts.dry_run); !r) return r;
    return client_.inner_.Status().Update(ctx, obj, opts);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::SubResourcePatchOptions& opts) override {
    if (auto r = client_.BeforeWrite(ctx, opts.dry_run); !r) return r;
    return client_.inner_.Status().Patch(ctx, obj, patch, opts);
  }

 private:
  OrderedWriteClient& client_;
};

OrderedWriteClient::OrderedWriteClient(runtime::Client& inner, DeferredInstanceWrite& writes)
    : inner_(inner), writes_(writes), status_(std::make_unique<StatusWriter>(*this)) {}

OrderedWriteClient::~OrderedWriteClient() = default;

// The kept failure is checked first because Flush succeeds when nothing is held back, which is the
// state a failed Flush leaves behind. Dry-runs pass even after a failure.
Result<void> OrderedWriteClient::BeforeWrite(const Context& ctx, bool dry_run) {
  if (dry_run) return {};
  if (const auto& failed = writes_.Failure()) return Err(*failed);
  return writes_.Flush(ctx);
}

Result<void> OrderedWriteClient::Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                                     const runtime::GetOptions& opts) {
  // Reads do not flush, so reading the instance here does not show an update that is still held
  // back.
  return inner_.Get(ctx, key, obj, opts);
}

Result<void> OrderedWriteClient::List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) {
  return inner_.List(ctx, list, opts);
}

Result<void> OrderedWriteClient::Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) {
  if (auto r = BeforeWrite(ctx, opts.dry_run); !r) return r;
  return inner_.Create(ctx, obj, opts);
}

Result<void> OrderedWriteClient::Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) {
  if (auto r = BeforeWrite(ctx, opts.dry_run); !r) return r;
  return inner_.Update(ctx, obj, opts);
}

Result<void> OrderedWriteClient::Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                                       const runtime::PatchOptions& opts) {
  if (auto r = BeforeWrite(ctx, opts.dry_run); !r) return r;
  return inner_.Patch(ctx, obj, patch, opts);
}

Result<void> OrderedWriteClient::Delete(const Context& ctx, const kube::Object& obj,
                                        const runtime::DeleteOptions& opts) {
  if (auto r = BeforeWrite(ctx, opts.dry_run); !r) return r;
  return inner_.Delete(ctx, obj, opts);
}

Result<void> OrderedWriteClient::DeleteAllOf(const Context& ctx, const kube::Object& obj,
                                             const runtime::DeleteAllOfOptions& opts) {
  if (auto r = BeforeWrite(ctx, opts.delete_options.dry_run); !r) return r;
  return inner_.DeleteAllOf(ctx, obj, opts);
}

runtime::SubResourceWriter& OrderedWriteClient::Status() { return *status_; }

}  // namespace mv::controllers::legacycontrollers
