// What the two publishing controllers (infrastructure policies, storage
// locations) share: the BXR's binding kinds, which the operator writes
// schemaless (apiVersion, kind, name, namespace and the created-by label),
// and the steps on them. A mirrored object published to an organisation
// gets a binding of its name in the organisation's namespace; bindings of
// organisations no longer published are deleted, unless the BXR refuses
// because the binding is in use, which asks for a pass again later.
//
//   Publisher pub(client, gvkInfrastructurePolicyBinding(), bxr_policy_gvk);
//   auto ns = pub.EnsureOrgNamespace(ctx, log, org);        // labelled, annotated with the org
//   pub.EnsureBinding(ctx, log, *ns, policy_name, org);     // created once, never updated
//   auto in_use = pub.Prune(ctx, log, policy_name, published_namespaces, {});
//
// Borrows the client, which must outlive it. Holds no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/meta/group_version.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "kube/unstructured.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::bxrcontrollers {

// The binding kinds, with the group and version of the BXR's API types.
const meta::GroupVersionKind& gvkInfrastructurePolicyBinding();
const meta::GroupVersionKind& gvkBackupLocationBinding();

// The organisation configuration both controllers write.
inline constexpr std::string_view kOrgConfigName = "bxr-config";
inline constexpr std::string_view kBexarHubSolutionType = "Bexar Hub";
// The provider's location for database log bundles, and the label that
// marks a location as one for log bundles.
inline constexpr std::string_view kGlobalLogLocation = "default-provider-log-repo";
inline constexpr std::string_view kLabelLocationUsage = "tzl-mv/location-usage";
inline constexpr std::string_view kLocationUsageDBLogs = "dblogs";
// Asks the entity store to share the system configuration with that
// organisation.
using meta::kAnnotationTenantOrgID;
// The BXR's refusal to delete a binding in use.
inline constexpr std::string_view kBindingInUseText = "cannot be deleted, as it is being used";

// How long a pass that met a binding in use waits before the next one: 600 s
// unless a test set another delay for the process.
std::chrono::nanoseconds BindingInUseRequeue();
// Test-only (the operator binary's MV_TEST_BINDING_IN_USE_REQUEUE); a
// non-positive delay restores 600 s. Set before the controllers start.
void SetBindingInUseRequeueForTest(std::chrono::nanoseconds delay);

// Whether `labels` holds `key` with exactly `value`.
bool LabelIs(const std::map<std::string, std::string>& labels, std::string_view key, std::string_view value);

// Registers a publishing controller named `name` for `primary` (every
// event) and every binding of `binding` (a binding's event names the mirror
// of its name, with no namespace): one worker, panic recovery, the default
// rate limiter; `logger` becomes the manager's logger named `name`.
[[nodiscard]] Result<void> SetupPublishingController(runtime::Manager& mgr, runtime::Reconciler& reconciler,
                                                     std::unique_ptr<kube::Object> primary,
                                                     const meta::GroupVersionKind& binding, const std::string& name,
                                                     log::Logger& logger);

class Publisher {
 public:
  // `binding`: the kind written; `bxr_object`: the BXR's cluster-wide kind
  // whose absence lets CleanupUnavailable remove every binding of a name.
  Publisher(runtime::Client& client, meta::GroupVersionKind binding, meta::GroupVersionKind bxr_object);

  // Creates or updates the organisation's namespace (label
  // "app.kubernetes.io/created-by" = "tzl-mv", annotation
  // "tzl-mv-meta/org-id" = the organisation; other labels and annotations
  // stay) and returns its name.
  [[nodiscard]] Result<std::string> EnsureOrgNamespace(const Context& ctx, const log::Logger& log,
                                                       const std::string& org_id);
  // Creates the binding `name` in `ns` when it is absent ("Created <Kind>"
  // with "org"); an existing one is left as it is.
  [[nodiscard]] Result<void> EnsureBinding(const Context& ctx, const log::Logger& log, const std::string& ns,
                                           const std::string& name, const std::string& org_id);
  // The labelled bindings of every namespace.
  [[nodiscard]] Result<std::vector<kube::Unstructured>> ListBindings(const Context& ctx);
  // Deletes the labelled bindings named `name` in organisation namespaces
  // outside `published`; `before_delete` runs first for each (its error
  // ends the prune). A binding refused as in use is logged and skipped.
  // True when one was in use.
  using BeforeDelete = std::function<Result<void>(const kube::Unstructured& binding)>;
  [[nodiscard]] Result<bool> Prune(const Context& ctx, const log::Logger& log, const std::string& name,
                                   const std::set<std::string>& published, const BeforeDelete& before_delete);
  // For a mirror that is gone: when the BXR's object `name` is gone too,
  // deletes every labelled binding of that name, in any namespace ("Deleted
  // unavailable <Kind>"), `before_delete` first for each; the first error of
  // any kind is returned.
  [[nodiscard]] Result<void> CleanupUnavailable(const Context& ctx, const log::Logger& log, const std::string& name,
                                                const BeforeDelete& before_delete = {});

 private:
  runtime::Client& client_;
  const meta::GroupVersionKind binding_;
  const meta::GroupVersionKind bxr_object_;
};

}  // namespace mv::controllers::bxrcontrollers
