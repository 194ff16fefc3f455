/*
 * Keeps one labelled binding per published organisation namespace for a mirrored object, and wires
 * the controllers that drive this. A pass first calls EnsureOrgNamespace, whose returned name is
 * the namespace for EnsureBinding; the names gathered that way form the set that Prune spares.
 * CleanupUnavailable is the other path, for a mirror that no longer exists. Both deleting paths
 * work from ListBindings, so the created-by label decides what they may touch. The in-use delay is
 * process-wide state; Publisher itself keeps only its client and two kinds.
 */
#include "controllers/bxrcontrollers/publishing.h"

#include <atomic>

#include "apis/meta/annotations.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "bxr-apis/api/infrastructure/v1alpha1/register.h"
#include "controllers/labels.h"
#include "kube/builtin/core.h"
#include "runtime/builder.h"
#include "runtime/controller.h"
#include "runtime/create_or_update.h"
#include "runtime/handler.h"

namespace mv::controllers::bxrcontrollers {

namespace {

constexpr std::chrono::nanoseconds kDefaultInUseRequeue = std::chrono::seconds(600);
std::atomic<int64_t> in_use_requeue_ns{0};  // 0: the default

}  // namespace

// Built on first use and kept for the life of the process, so the returned reference stays valid.
const meta::GroupVersionKind& gvkInfrastructurePolicyBinding() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::infrastructure::v1alpha1::kGroup),
                                        std::string(bxrapis::api::infrastructure::v1alpha1::kVersion),
                                        "InfrastructurePolicyBinding"};
  return k;
}

const meta::GroupVersionKind& gvkBackupLocationBinding() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::databases::v1alpha1::kGroup),
                                        std::string(bxrapis::api::databases::v1alpha1::kVersion),
                                        "BackupLocationBinding"};
  return k;
}

// Zero and negative values both select the default: a stored -5 still yields 600 s.
std::chrono::nanoseconds BindingInUseRequeue() {
  const int64_t ns = in_use_requeue_ns.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : kDefaultInUseRequeue;
}

void SetBindingInUseRequeueForTest(std::chrono::nanoseconds delay) { in_use_requeue_ns.store(delay.count()); }

// Uses find, so an absent key never matches, not even an empty `value`. The comparison is
// case-sensitive: "DBLOGS" is not "dblogs".
bool LabelIs(const std::map<std::string, std::string>& labels, std::string_view key, std::string_view value) {
  auto it = labels.find(std::string(key));
  return it != labels.end() && it->second == value;
}

Result<void> SetupPublishingController(runtime::Manager& mgr, runtime::Reconciler& reconciler,
                                       std::unique_ptr<kube::Object> primary, const meta::GroupVersionKind& binding,
                                       const std::string& name, log::Logger& logger) {
  logger = mgr.GetLogger().WithName(name);
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // Drops the binding's namespace because mirrors are cluster-wide: events for "gold" in two
  // organisation namespaces both become the request {"", "gold"}.
  auto to_mirror = std::make_shared<runtime::EnqueueRequestsFromMapFunc>([](const Context&, const kube::Object& obj) {
    return std::vector<runtime::Request>{{"", obj.GetMetadata().name}};
  });
  return runtime::ControllerManagedBy(mgr)
      .For(std::move(primary))
      .Watches(std::make_unique<kube::Unstructured>(binding), std::move(to_mirror))
      .Named(name)
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger](const runtime::Request* req) {
        // `req` may be null, when there is no request to name. `base` is a copy, so later changes
        // to the caller's logger don't reach it.
        return req != nullptr ? base.WithValues("request", req->String()) : base;
      })
      .Complete(reconciler);
}

Publisher::Publisher(runtime::Client& client, meta::GroupVersionKind binding, meta::GroupVersionKind bxr_object)
    : client_(client), binding_(std::move(binding)), bxr_object_(std::move(bxr_object)) {}

Result<std::string> Publisher::EnsureOrgNamespace(const Context& ctx, const log::Logger& log,
                                                  const std::string& org_id) {
  kube::builtin::Namespace ns;
  // Organisations whose ids share the first group get the same namespace, and the annotation below
  // then names whichever was handled last.
  ns.metadata.name = meta::OrgNamespace(org_id);
  // The callback sets just its own two keys on `ns`, which is what preserves foreign labels and
  // annotations.
  auto op = runtime::CreateOrUpdate(ctx, client_, ns, [&]() -> Result<void> {
    ns.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    ns.metadata.annotations[std::string(meta::kAnnotationOrgID)] = org_id;
    return {};
  });
  if (!op) return Err(op.error());
  if (*op != runtime::OperationResult::kNone) {
    log.Info("CreateOrUpdated namespace", "name", ns.metadata.name, "OperationResult",
             std::string(runtime::OperationResultName(*op)));
  }
  return ns.metadata.name;
}

Result<void> Publisher::EnsureBinding(const Context& ctx, const log::Logger& log, const std::string& ns,
                                      const std::string& name, const std::string& org_id) {
  // Looks up by name alone. An existing binding without the created-by label also counts as
  // present, stays unlabelled, and so is never listed or pruned.
  kube::Unstructured existing(binding_);
  if (auto r = client_.Get(ctx, {ns, name}, existing); r) return {};
  else if (!IsNotFound(r.error())) return Err(r.error());

  kube::Unstructured binding(binding_);
  auto& md = binding.GetMetadata();
  md.name = name;
  md.namespace_ = ns;
  md.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
  if (auto r = client_.Create(ctx, binding); !r) return Err(r.error());
  log.Info("Created " + binding_.kind, "org", org_id);
  return {};
}

Result<std::vector<kube::Unstructured>> Publisher::ListBindings(const Context& ctx) {
  kube::UnstructuredList list(meta::GroupVersionKind{binding_.group, binding_.version, binding_.kind + "List"});
  runtime::ListOptions opts;
  opts.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
  if (auto r = client_.List(ctx, list, opts); !r) return Err(r.error());
  return std::move(list.items);
}

Result<bool> Publisher::Prune(const Context& ctx, const log::Logger& log, const std::string& name,
                              const std::set<std::string>& published, const BeforeDelete& before_delete) {
  auto bindings = ListBindings(ctx);
  if (!bindings) return Err(bindings.error());
  log.Info("All existing bindings", "count", bindings->size());
  bool in_use = false;
  for (const kube::Unstructured& b : *bindings) {
    const auto& md = b.GetMetadata();
    // With `name` "gold" and only tzl-mv-org-aaaa0001 published, "gold" in tzl-mv-org-bbbb0002
    // goes, while "silver" there and "gold" in "elsewhere" stay. An empty `published` spares no
    // organisation namespace.
    if (md.name != name || published.contains(md.namespace_) || !md.namespace_.starts_with(meta::kOrgNamespacePrefix)) {
      continue;
    }
    // Runs before the outcome of the delete is known, and again on each later pass while the
    // binding is refused, so the hook must tolerate repetition.
    if (before_delete) {
      if (auto r = before_delete(b); !r) return Err(r.error());
    }
    if (auto r = client_.Delete(ctx, b); !r) {
      // The refusal is recognised by its message text alone; any other error ends the loop and
      // leaves the remaining bindings for a later pass.
      if (r.error().Message().find(kBindingInUseText) == std::string::npos) return Err(r.error());
      log.V(1).Info("Unable to delete binding", "err", r.error().Message(), "name", md.name, "namespace",
                    md.namespace_);
      // Carrying on lets free bindings go in the same pass: with two in use and one free, the free
      // one is deleted and the result is true.
      in_use = true;
      continue;
    }
    log.Info("Deleted " + binding_.kind, "name", md.name, "namespace", md.namespace_);
  }
  return in_use;
}

Result<void> Publisher::CleanupUnavailable(const Context& ctx, const log::Logger& log, const std::string& name,
                                           const BeforeDelete& before_delete) {
  kube::Unstructured object(bxr_object_);
  // Only a definite not-found counts as gone; any other failure stops here, so an unreachable
  // server never causes deletions.
  if (auto r = client_.Get(ctx, {"", name}, object); r) return {};
  else if (!IsNotFound(r.error())) return Err(r.error());

  auto bindings = ListBindings(ctx);
  if (!bindings) return Err(bindings.error());
  for (const kube::Unstructured& b : *bindings) {
    // Unlike Prune, there is no namespace prefix check, so a labelled binding in "elsewhere" goes
    // too.
    if (b.GetMetadata().name != name) continue;
    if (before_delete) {
      if (auto r = before_delete(b); !r) return Err(r.error());
    }
    // An in-use refusal is an ordinary error here and ends the loop, where Prune would skip that
    // binding.
    if (auto r = client_.Delete(ctx, b); !r) return Err(r.error());
    log.Info("Deleted unavailable " + binding_.kind, "name", name, "namespace", b.GetMetadata().namespace_);
  }
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
