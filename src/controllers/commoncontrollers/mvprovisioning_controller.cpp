/*
 * Brings an MVProvisioning and the cluster objects rendered for it into line with its spec. Each
 * pass reads the object, renders its manifests, then either applies them in order or deletes them
 * in reverse, and afterwards writes the collected status back. Applied objects carry a label and
 * an annotation naming their provisioning; package installs are found again by these and their
 * events are mapped back through them. Successful installs also start a delayed check that records
 * the installed version and runs beside the passes, so the state they share is kept under one
 * mutex.
 */
#include "controllers/commoncontrollers/mvprovisioning_controller.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/json.h"
#include "com/json_value.h"
#include "com/log/redact.h"
#include "com/log/value.h"
#include "com/timer.h"
#include "com/yaml.h"
#include "controllers/commoncontrollers/mvconfig_controller.h"
#include "controllers/errors/errors.h"
#include "controllers/commoncontrollers/json_for_log.h"
#include "controllers/finders.h"
#include "controllers/sanitize.h"
#include "controllers/track_time.h"
#include "controllers/updates.h"
#include "controllers/waits.h"
#include "kube/builtin/core.h"
#include "kube/unstructured.h"
#include "maravels/legacy/solution.h"
#include "packaging/datapackaging/v1alpha1/package.h"
#include "packaging/packaging/v1alpha1/package_repository.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"
#include "runtime/handler.h"
#include "runtime/runnable.h"
#include "semver/version.h"

namespace mv::controllers::commoncontrollers {

namespace v1alpha1 = pellix::v1alpha1;
namespace pkgv1 = packaging::packaging::v1alpha1;
namespace datapkg = packaging::datapackaging::v1alpha1;
namespace plimctrl = packaging::plimctrl::v1alpha1;

namespace {

// Reasons reported on the ReconcileSucceeded condition when it is False. They end up in the stored
// status, so renaming one changes what readers of the status see.
constexpr std::string_view kReasonResourceError = "ResourceError";
constexpr std::string_view kReasonApplyResource = "ApplyResource";
constexpr std::string_view kReasonDeleteResource = "DeleteResource";
constexpr std::string_view kReasonMVConfigNotFound = "MVConfigNotFound";
constexpr std::string_view kReasonSolutionTypeNotSupported = "SolutionTypeNotSupported";
constexpr std::string_view kReasonInstancesExist = "InstancesExist";
// A deletion that waits for instances looks again this often (an instance's
// deletion also brings it back at once).
constexpr std::chrono::seconds kInstancesRequeue{30};

// The types a provisioning of `type` serves: its own and those based on it.
std::vector<std::string> TypesServedBy(const maravels::core::Registry& drivers, const std::string& type) {
  std::vector<std::string> types = {type};
  for (const auto* d : drivers.List()) {
    if (d->BaseType() == type && d->Type() != type) types.push_back(d->Type());
  }
  return types;
}

// Conditions are keyed by type, so setting one replaces the earlier entry of the same type. This
// changes the object in memory only; updateStatus stores it at the end of the pass.
void SetCondition(v1alpha1::MVProvisioning& prov, std::string_view type, std::string_view status,
                  std::string_view reason, std::string message) {
  meta::SetStatusCondition(prov.status.conditions, meta::Condition{.type = std::string(type),
                                                                   .status = std::string(status),
                                                                   .reason = std::string(reason),
                                                                   .message = std::move(message)});
}

void SetReconcileFailed(v1alpha1::MVProvisioning& prov, std::string_view reason, std::string message) {
  SetCondition(prov, v1alpha1::kConditionReconcileSucceeded, meta::kConditionFalse, reason, std::move(message));
}

// The form written into the provisioning annotation, such as "ns1/prov1". ProvisioningForInstall
// splits it at the slash, and copyInstallState and installsOf compare it as a whole, so all of
// them have to change together.
std::string RefOf(const runtime::Request& req) { return req.namespace_ + "/" + req.name; }

// A YAML document as a schemaless object; it must name its kind.
Result<kube::Unstructured> DecodeManifest(std::string_view doc) {
  auto tree = com::ParseYaml(doc);
  if (!tree) return Err(tree.error());
  // A list or a scalar is valid YAML but has no fields to hold a kind, so it is turned down before
  // the conversion to an object.
  if (!tree->is_object()) return Err("Object 'Kind' is missing in document");
  auto obj = kube::Unstructured::FromTree(std::move(*tree));
  if (!obj) return Err(obj.error());
  if (obj->GetKind().empty()) return Err("Object 'Kind' is missing in document");
  if (obj->GetAPIVersion().empty()) return Err("Object 'apiVersion' is missing in document");
  return obj;
}

// The secure values when the provisioning is marked as having some.
bool MissingSecureValues(const v1alpha1::MVProvisioning& prov) {
  // An empty map alone is not a sign of missing values, since a provisioning may have none. Only
  // the annotation together with an empty map means that they are still to come.
  return kube::HasAnnotation(prov, kAnnotationSecure) && prov.spec.private_secure_values.empty();
}

}  // namespace

// Folds the conditions of a package install into one InstallSucceeded condition. It starts as
// Unknown, and conditions whose own status is not True are passed over. If several known ones are
// True, the last in the list decides status and reason.
meta::Condition InstallConditionFromPkgi(const pkgv1::PackageInstallStatus& status) {
  meta::Condition c{.type = std::string(v1alpha1::kConditionInstallSucceeded),
                    .status = std::string(meta::kConditionUnknown),
                    .reason = std::string(v1alpha1::kReasonUnknown)};
  for (const auto& pc : status.generic_status.conditions.value_or(std::vector<plimctrl::Condition>{})) {
    if (pc.status != plimctrl::kConditionTrue) continue;
    if (pc.type == plimctrl::kReconciling) {
      c.status = meta::kConditionUnknown;
      c.reason = v1alpha1::kReasonPkgiReconciling;
    } else if (pc.type == plimctrl::kReconcileSucceeded) {
      c.status = meta::kConditionTrue;
      c.reason = v1alpha1::kReasonPkgiReconcileSucceeded;
    } else if (pc.type == plimctrl::kReconcileFailed) {
      c.status = meta::kConditionFalse;
      c.reason = v1alpha1::kReasonPkgiReconcileFailed;
      c.message = pc.message;
    }
  }
  // An error text outranks the conditions: the status becomes False even if the loop found a
  // success or a running reconcile. The reason stays as the loop left it, so Reconciling with an
  // error text gives False with the reason for reconciling.
  if (!status.generic_status.useful_error_message.empty()) {
    c.status = meta::kConditionFalse;
    c.message = status.generic_status.useful_error_message;
  }
  return c;
}

// Maps an install event back to the provisioning named in its annotation; installs without the
// annotation bring no request. "ns1/prov1" gives namespace "ns1" and name "prov1", and a further
// part, as in "ns1/prov1/x", is cut off. Without a slash the whole text is the name and the
// namespace is empty.
std::vector<runtime::Request> ProvisioningForInstall(const kube::Object& pkgi) {
  if (!kube::HasAnnotation(pkgi, kAnnotationMVProvisioningRef)) return {};
  const std::string ref = kube::Annotation(pkgi, kAnnotationMVProvisioningRef);
  const size_t slash = ref.find('/');
  if (slash == std::string::npos) return {runtime::Request{.namespace_ = "", .name = ref}};
  const size_t next = ref.find('/', slash + 1);
  return {runtime::Request{
      .namespace_ = ref.substr(0, slash),
      .name = ref.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1)}};
}

// Guesses the provisioning from the repository's name, as no annotation is used here. The longest
// sanitized type found in the name wins, so that a type whose word is part of another's does not
// take its events: with the words "sql" and "mysql", a repository "repo-mysql" belongs to "mysql",
// although both occur in it.
std::vector<runtime::Request> ProvisioningForRepository(const std::vector<v1alpha1::MVProvisioning>& provisionings,
                                                        const std::vector<std::string>& types,
                                                        std::string_view repo_name) {
  // The repository's type first, then its first provisioning.
  std::string best;
  auto consider = [&](const std::string& type) {
    const std::string word = Sanitize(type);
    // The strict comparison keeps the first of several words of equal length, and it also drops a
    // type whose sanitized word is empty, which would otherwise be found in every name.
    if (word.size() > best.size() && repo_name.find(word) != std::string_view::npos) best = word;
  };
  // Driver types take part even when no provisioning has them. If such a type is the longest
  // match, the result is empty, rather than a request for the provisioning of a shorter type.
  for (const auto& t : types) consider(t);
  for (const auto& p : provisionings) consider(p.spec.solution_type);
  if (best.empty()) return {};
  for (const auto& p : provisionings) {
    if (Sanitize(p.spec.solution_type) == best) {
      return {runtime::Request{.namespace_ = p.metadata.namespace_, .name = p.metadata.name}};
    }
  }
  return {};
}

MVProvisioningReconciler::MVProvisioningReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                                   resourcemanager::ResourceManager rm, std::string system_namespace,
                                                   v1alpha1::GrafanaConfig grafana_config)
    : client_(client),
      rm_(std::move(rm)),
      system_namespace_(std::move(system_namespace)),
      grafana_config_(std::move(grafana_config)),
      logger_(log::Log.WithName("mvprovisioning")),
      drivers_(drivers) {
  // The double checks outlive the pass that starts them, so they run under a context of their own
  // and not under that of the pass. It is ended by stopDoubleChecks alone.
  auto [ctx, cancel] = WithCancel(Context::Background());
  tasks_ctx_ = ctx;
  cancel_tasks_ = cancel;
  tasks_ = std::make_unique<com::TaskGroup>(tasks_ctx_);
}

MVProvisioningReconciler::~MVProvisioningReconciler() { stopDoubleChecks(); }

// Ends the background checks and waits for them. The destructor and the manager's runnable both
// call it; whichever comes second finds the group already taken and has nothing to wait for.
void MVProvisioningReconciler::stopDoubleChecks() {
  std::unique_ptr<com::TaskGroup> tasks;
  {
    // The group is moved out under the lock, but the wait comes after it is released. A finishing
    // check takes the same mutex to clear its entry, so waiting with the lock held would block
    // forever. Setting stopped_ in the same section keeps a pass from starting another check
    // afterwards.
    std::lock_guard l(mu_);
    stopped_ = true;
    tasks = std::move(tasks_);
  }
  // Cancelling before the wait cuts short the checks that are still in their delay; otherwise
  // stopping would last until the delay had run out.
  cancel_tasks_();
  if (tasks) (void)tasks->Wait();
}

// Registers the watches and maps each event to provisioning requests. Installs map by annotation,
// repositories by name, instances and configurations by solution type. It also ties the end of the
// background checks to the manager's context.
Result<void> MVProvisioningReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvprovisioning");
  auto by_install = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [](const Context&, const kube::Object& obj) { return ProvisioningForInstall(obj); });
  auto by_repository = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [this](const Context& ctx, const kube::Object& obj) -> std::vector<runtime::Request> {
        v1alpha1::MVProvisioningList list;
        if (auto r = client_.List(ctx, list); !r) return {};
        std::vector<std::string> types;
        for (const auto* d : drivers_.List()) types.push_back(d->Type());
        return ProvisioningForRepository(list.items.value_or(std::vector<v1alpha1::MVProvisioning>{}), types,
                                         obj.GetMetadata().name);
      });
  // A deleted instance may be the last that held a provisioning's deletion.
  runtime::EventHandlerFuncs by_instance;
  // Only deletions of instances matter here, and only provisionings that are being deleted are
  // queued, since reconcileDelete is the one step that counts instances.
  by_instance.on_delete = [this](const Context& ctx, const runtime::DeleteEvent& e, runtime::Queue& q) {
    const auto* inst = dynamic_cast<const v1alpha1::MVInstance*>(e.object.get());
    if (inst == nullptr) return;
    const maravels::core::Solution* driver = drivers_.Get(inst->spec.solution_type);
    v1alpha1::MVProvisioningList list;
    if (auto r = client_.List(ctx, list); !r) return;
    for (const auto& p : list.items.value_or(std::vector<v1alpha1::MVProvisioning>{})) {
      if (!p.metadata.deletion_timestamp) continue;
      // The base type is compared too, because an instance of a derived type also holds back the
      // provisioning of its base. This is the counterpart of TypesServedBy, seen from the
      // instance; the two have to agree, or a waiting deletion comes back only with its timed
      // requeue.
      if (p.spec.solution_type == inst->spec.solution_type || (driver && p.spec.solution_type == driver->BaseType())) {
        q.Add(runtime::Request{.namespace_ = p.metadata.namespace_, .name = p.metadata.name});
      }
    }
  };
  // A provisioning read before its configuration reached the cache waits
  // with "MVConfigNotFound"; the configuration's arrival (or change of
  // artifacts) brings it back.
  auto by_config = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [this](const Context& ctx, const kube::Object& obj) -> std::vector<runtime::Request> {
        const auto* cfg = dynamic_cast<const v1alpha1::MVConfig*>(&obj);
        if (cfg == nullptr) return {};
        v1alpha1::MVProvisioningList list;
        if (auto r = client_.List(ctx, list); !r) return {};
        std::vector<runtime::Request> out;
        for (const auto& p : list.items.value_or(std::vector<v1alpha1::MVProvisioning>{})) {
          if (p.spec.solution_type == cfg->spec.solution_type) {
            out.push_back(runtime::Request{.namespace_ = p.metadata.namespace_, .name = p.metadata.name});
          }
        }
        return out;
      });
  runtime::ControllerOptions opts;
  // Passes do not overlap with one another. The checks in tasks_ still run beside them, which is
  // why the state they share needs mu_.
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  auto built = runtime::ControllerManagedBy(mgr)
                   .For(std::make_unique<v1alpha1::MVProvisioning>())
                   .Watches(std::make_unique<pkgv1::PackageInstall>(), by_install)
                   .Watches(std::make_unique<pkgv1::PackageRepository>(), by_repository)
                   .Watches(std::make_unique<v1alpha1::MVInstance>(), std::move(by_instance))
                   .Watches(std::make_unique<v1alpha1::MVConfig>(), by_config)
                   .WithOptions(std::move(opts))
                   .WithLogConstructor([base = logger_](const runtime::Request* req) {
                     return req ? base.WithValues("request", req->String()) : base;
                   })
                   .Complete(*this);
  if (!built) return built;
  // The double checks use the manager's client: they end before it does.
  return mgr.Add(runtime::RunnableFunc([this](const Context& ctx) -> Result<void> {
    ctx.Wait();
    stopDoubleChecks();
    return {};
  }));
}

// Runs one pass and then stores the status it left in prov. The pass works on this one copy
// throughout, so conditions set anywhere below reach the cluster through the single updateStatus
// call.
Result<runtime::ReconcileResult> MVProvisioningReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  MVProvisioning prov;
  if (auto r = client_.Get(ctx, req.Key(), prov); !r) {
    // Deleted since the event: nothing is left to do, and nothing went wrong.
    if (IsNotFound(r.error())) return runtime::ReconcileResult{};
    log.Error(r.error(), "Unable to fetch MVProvisioning");
    return Err(r.error());
  }
  // A provisioning being deleted goes on without its secure values: they
  // may never arrive, and its finalizer must still go.
  if (!prov.metadata.deletion_timestamp && MissingSecureValues(prov)) {
    log.Info("Skip reconcile that secure data not got decrypted yet");
    return runtime::ReconcileResult{};
  }

  log = log.WithValues("uid", prov.metadata.uid, "solution type", prov.spec.solution_type);
  // Secure values are cleared on a copy, so the log does not show them while the pass still
  // renders with the full set in prov.
  MVProvisioning redacted = prov;
  redacted.spec.private_secure_values.clear();
  log.V(1).Info("Requested MVProvisioning", "object", JSONForLog(redacted));
  auto done = TrackTime(log);

  Result<runtime::ReconcileResult> pass = reconcilePass(ctx, log, req, prov);
  // The status is stored even when the pass returned an error, as that is how the failure
  // conditions become visible. An error from storing takes the place of the pass's own result.
  if (auto st = updateStatus(ctx, log, prov); !st) {
    done();
    // The pass may have removed the last finalizer, after which the object is gone and has no
    // status to store. This is the normal end of a deletion and not an error.
    if (IsNotFound(st.error())) return runtime::ReconcileResult{};
    return Err(st.error());
  }
  done();
  return pass;
}

// The order of the steps matters. Manifests are rendered first because both applying and deleting
// need them, and deletion is handled before the driver check, so that a provisioning of an
// unsupported type can still lose its finalizer.
Result<runtime::ReconcileResult> MVProvisioningReconciler::reconcilePass(const Context& ctx, const log::Logger& log,
                                                                         const runtime::Request& req,
                                                                         MVProvisioning& prov) {
  auto cfg = FindMVConfig(ctx, client_, prov.spec.solution_type);
  if (!cfg) return Err(cfg.error());
  const maravels::core::Solution* driver = drivers_.Get(prov.spec.solution_type);
  std::vector<std::string> manifests;
  // An empty Ending means that the pass goes on; a set one holds the result with which it ends.
  // applyManifests follows the same rule.
  if (Ending end = renderManifests(ctx, log, req, driver, *cfg, prov, manifests)) return *end;
  if (prov.metadata.deletion_timestamp) return reconcileDelete(ctx, log, manifests, prov);
  if (driver == nullptr) return refuseUnsupportedType(log, prov);

  // The finalizer has to be stored before anything is applied. Otherwise the provisioning could be
  // deleted between the two, and its objects would be left with nothing to remove them. The pass
  // ends after this write, and applying is left to a later one.
  if (!runtime::ContainsFinalizer(prov, v1alpha1::kMVProvisioningFinalizer)) {
    runtime::AddFinalizer(prov, v1alpha1::kMVProvisioningFinalizer);
    log.Info("Adding finalizer");
    if (auto r = UpdateKeepingStatus(ctx, client_, prov); !r) return Err(Wrap(r.error(), "failed to add finalizer"));
    return {};
  }

  const std::string ref = RefOf(req);
  // Done before the configuration is checked, so the install state in the status stays current
  // even while the configuration is missing.
  if (auto r = copyInstallState(ctx, log, ref, prov); !r) return Err(r.error());
  if (!*cfg) {
    log.Info("MVConfig not found, skip creating/updating provisionings");
    SetReconcileFailed(prov, kReasonMVConfigNotFound, "MVConfig not found");
    return {};
  }
  if (Ending end = applyManifests(ctx, log, ref, manifests, prov)) return *end;
  if (auto r = createSubTypeProvisionings(ctx, log, prov); !r) return Err(r.error());

  // Reports that the manifests are applied and the derived provisionings exist. Engine versions
  // that are still pending do not change it; they only ask for a requeue through the result below.
  SetCondition(prov, v1alpha1::kConditionReconcileSucceeded, meta::kConditionTrue, v1alpha1::kReasonUpToDate, "");
  auto pending = collectStatus(ctx, log, *driver, prov);
  if (!pending) return Err(pending.error());
  return runtime::ReconcileResult{.requeue = *pending};
}

// Fills manifests by way of the driver. Without a driver the list stays empty and the pass goes
// on, and reconcilePass decides what that means. A missing configuration does not stop the
// rendering, since a deletion needs the manifests as well.
MVProvisioningReconciler::Ending MVProvisioningReconciler::renderManifests(
    const Context& ctx, const log::Logger& log, const runtime::Request& req, const maravels::core::Solution* driver,
    const std::optional<v1alpha1::MVConfig>& config, MVProvisioning& prov, std::vector<std::string>& manifests) {
  if (driver == nullptr) {
    log.Info("Unable to build provisioning manifests of unsupported solution type");
    return std::nullopt;
  }
  std::map<std::string, std::string> values = prov.spec.values;
  // Secure values are laid over the plain ones and win on an equal key: {"k": "a"} with a secure
  // {"k": "b"} renders with "b".
  for (const auto& [k, v] : prov.spec.private_secure_values) values[k] = v;
  std::string image;
  // Only the first artifact counts. With no configuration, or one without artifacts, the driver
  // gets an empty image.
  if (config && !config->spec.artifacts.empty()) image = config->spec.artifacts.front().image;
  auto rendered =
      driver->Manifests(ctx, prov.metadata.namespace_, prov.metadata.name, prov.spec.version, values, image);
  if (rendered) {
    manifests = std::move(*rendered);
    return std::nullopt;
  }
  SetReconcileFailed(prov, kReasonResourceError,
                     "failed to render provisioning template: " + rendered.error().Message());
  // Ends without an error, so the failure is shown by the condition and the pass asks for no
  // retry.
  if (!prov.metadata.deletion_timestamp) return runtime::ReconcileResult{};
  // Deleting still has to remove what was installed: the package
  // installs that name this provisioning are known without the template.
  log.Error(rendered.error(), "Unable to render provisioning manifests, deleting its package installs");
  auto installs = installsOf(ctx, req);
  if (!installs) return Err(installs.error());
  manifests = std::move(*installs);
  return std::nullopt;
}

Result<runtime::ReconcileResult> MVProvisioningReconciler::refuseUnsupportedType(const log::Logger& log,
                                                                                 MVProvisioning& prov) {
  log.Info("Skip reconcile for unsupported solution type");
  SetReconcileFailed(prov, kReasonSolutionTypeNotSupported,
                     "solution type " + prov.spec.solution_type + " is not supported");
  return runtime::ReconcileResult{};
}

// Copies the state of this provisioning's installs into its status and starts the version check
// for them. If several installs match, the last one listed decides; if none does, the earlier
// status stays as it was.
Result<void> MVProvisioningReconciler::copyInstallState(const Context& ctx, const log::Logger& log,
                                                        const std::string& ref, MVProvisioning& prov) {
  pkgv1::PackageInstallList installs;
  runtime::ListOptions lopts;
  lopts.namespace_ = prov.metadata.namespace_;
  // The label narrows the list to objects applied by this code; the annotation then picks those of
  // this provisioning. Both are set in applyManifests.
  lopts.labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  if (auto r = client_.List(ctx, installs, lopts); !r) return Err(Wrap(r.error(), "failed to list package install"));
  for (const auto& pkgi : installs.items.value_or(std::vector<pkgv1::PackageInstall>{})) {
    if (!kube::HasAnnotation(pkgi, kAnnotationMVProvisioningRef) ||
        kube::Annotation(pkgi, kAnnotationMVProvisioningRef) != ref) {
      continue;
    }
    meta::SetStatusCondition(prov.status.conditions, InstallConditionFromPkgi(pkgi.status));
    prov.status.last_successfully_installed_version =
        kube::Annotation(pkgi, v1alpha1::kAnnotationLastSuccessfullyInstalledVersion);
    setLastSuccessfullyInstalledVersionForPKGI(log, pkgi);
  }
  return {};
}

// Applies the documents in the order the driver gave them and stops at the first failure. Objects
// applied before it stay in place, and the next pass goes through the whole list again.
MVProvisioningReconciler::Ending MVProvisioningReconciler::applyManifests(const Context& ctx, const log::Logger& log,
                                                                          const std::string& ref,
                                                                          const std::vector<std::string>& manifests,
                                                                          MVProvisioning& prov) {
  for (const std::string& doc : manifests) {
    auto obj = DecodeManifest(doc);
    if (!obj) {
      SetReconcileFailed(prov, kReasonResourceError,
                         "failed to decode provisioning template: " + obj.error().Message());
      return runtime::ReconcileResult{};
    }
    // Dashboards go to the configured namespace only once it exists. An
    // unset dashboard namespace matches nothing: cluster-scoped objects have
    // an empty namespace too.
    const std::string ns = obj->GetMetadata().namespace_;
    if (!grafana_config_.namespace_.empty() && ns == grafana_config_.namespace_) {
      kube::builtin::Namespace gns;
      if (auto r = client_.Get(ctx, {"", ns}, gns); !r) {
        // Only this document is skipped while the namespace is missing; the others are still
        // applied. A later pass applies it once the namespace is there.
        if (IsNotFound(r.error())) continue;
        SetReconcileFailed(prov, kReasonResourceError, "failed to get grafana namespace: " + r.error().Message());
        return runtime::ReconcileResult{};
      }
    }
    // These two marks are what copyInstallState, installsOf and ProvisioningForInstall look for.
    // An install without them would neither report its state nor bring its provisioning back to
    // the queue.
    obj->GetMetadata().labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    obj->GetMetadata().annotations[std::string(kAnnotationMVProvisioningRef)] = ref;
    auto entry = rm_.Apply(ctx, *obj, nullptr);
    if (!entry) {
      const std::string msg = "failed to apply resource: " + entry.error().Message();
      SetReconcileFailed(prov, kReasonApplyResource, msg);
      // The condition is set in both cases. A retriable error is also returned, so the request is
      // tried again with back-off, while another ends the pass, as repeating it soon is not
      // expected to help.
      if (errors::IsRetriableError(entry.error())) return Err(Error::WithCause(msg, entry.error()));
      return runtime::ReconcileResult{};
    }
    if (entry->action != resourcemanager::kActionUnchanged)
      log.Info("Applied resource", "change set", ChangeSetText(*entry));
  }
  return std::nullopt;
}

// Makes sure that each type based on this one has a provisioning. An existing one is left as it
// is, whatever its version; a new one takes over the version but not the values of its base.
Result<void> MVProvisioningReconciler::createSubTypeProvisionings(const Context& ctx, const log::Logger& log,
                                                                  const MVProvisioning& prov) {
  for (const maravels::core::Solution* sub : drivers_.List()) {
    if (sub->BaseType() != prov.spec.solution_type) continue;
    const std::string sub_type = sub->Type();
    auto found = FindMVProvisioning(ctx, client_, sub_type);
    if (!found) return Err(found.error());
    if (*found) continue;
    log.Info("Creating MVProvisioning for base solution type", "sub type", sub_type);
    MVProvisioning child;
    child.type_meta.api_version = "pellix.zorvane.com/v1alpha1";
    child.type_meta.kind = "MVProvisioning";
    child.metadata.namespace_ = system_namespace_;
    child.metadata.name = "tzl-mv-" + Sanitize(sub_type);
    child.metadata.creation_timestamp = Time::Now();
    child.spec.solution_type = sub_type;
    child.spec.version = prov.spec.version;
    if (auto r = client_.Create(ctx, child); !r) {
      // The lookup above goes by type but creation goes by name, and the lookup may also lag
      // behind the cluster. A name already taken is therefore accepted and the loop goes on to the
      // next type.
      if (IsAlreadyExists(r.error())) {
        log.Info("MVProvisioning already exists", "namespace", child.metadata.namespace_, " name", child.metadata.name);
      } else {
        return Err(
            Error::WithCause("failed to create MVProvisioning (" + sub_type + "): " + r.error().Message(), r.error()));
      }
    }
  }
  return {};
}

// Stands in for the rendered manifests when a deletion cannot render them. It finds the installs
// in the provisioning's namespace by label and annotation and returns them as documents for
// reconcileDelete.
Result<std::vector<std::string>> MVProvisioningReconciler::installsOf(const Context& ctx, const runtime::Request& req) {
  pkgv1::PackageInstallList installs;
  runtime::ListOptions lopts;
  lopts.namespace_ = req.namespace_;
  lopts.labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  if (auto r = client_.List(ctx, installs, lopts); !r) return Err(Wrap(r.error(), "failed to list package install"));
  std::vector<std::string> docs;
  for (const auto& pkgi : installs.items.value_or(std::vector<pkgv1::PackageInstall>{})) {
    if (!kube::HasAnnotation(pkgi, kAnnotationMVProvisioningRef) ||
        kube::Annotation(pkgi, kAnnotationMVProvisioningRef) != RefOf(req)) {
      continue;
    }
    // Kind, version, namespace and name are enough to identify an object for deletion. The text is
    // JSON, which DecodeManifest can read because JSON is also valid YAML.
    nlohmann::json doc = {{"apiVersion", "packaging.lunex.dev/v1alpha1"},
                          {"kind", "PackageInstall"},
                          {"metadata", {{"namespace", pkgi.metadata.namespace_}, {"name", pkgi.metadata.name}}}};
    docs.push_back(doc.dump());
  }
  return docs;
}

// Starts a delayed check for an install that reports success with a version not yet recorded in
// its annotation. Nothing is written here: a success seen once may be replaced soon after, so
// doubleCheck looks again before recording it.
void MVProvisioningReconciler::setLastSuccessfullyInstalledVersionForPKGI(const log::Logger& log,
                                                                          const pkgv1::PackageInstall& pkgi) {
  for (const auto& c : pkgi.status.generic_status.conditions.value_or(std::vector<plimctrl::Condition>{})) {
    if (c.type != plimctrl::kReconcileSucceeded || c.status != plimctrl::kConditionTrue) continue;
    // An absent annotation reads as empty, like an install without a version.
    if (kube::Annotation(pkgi, v1alpha1::kAnnotationLastSuccessfullyInstalledVersion) == pkgi.status.version) return;
    const std::string key = pkgi.metadata.namespace_ + "/" + pkgi.metadata.name;
    std::lock_guard l(mu_);
    if (stopped_ || !tasks_) return;
    // A first access creates the entry as false, so an install not seen before counts as free. The
    // flag allows one check at a time for each install; without it, each pass during the delay
    // would add another.
    bool& taken = double_check_lsiv_[key];
    if (taken) {
      log.Info("Skip double checking of the last-successfully-installed-version, because it is still running");
      return;
    }
    taken = true;
    // Everything but the reconciler is captured by value, since pkgi belongs to the list of the
    // calling pass and is gone long before the check ends. The reconciler itself stays valid
    // because its destructor waits for the group.
    tasks_->Go([this, log, ns = pkgi.metadata.namespace_, name = pkgi.metadata.name,
                version = pkgi.status.version](const Context& tctx) -> Result<void> {
      doubleCheck(tctx, log, ns, name, version);
      // Locked only after the check has ended. Holding the mutex through the delay would block
      // passes that want to start a check for another install.
      std::lock_guard l2(mu_);
      double_check_lsiv_[ns + "/" + name] = false;
      return {};
    });
    return;
  }
}

// Waits, reads the install afresh and records the version only if the install still has it and
// still reports success. If the check began with 1.2.0 and the install now shows 1.3.0, nothing is
// written. Errors are only logged, as no caller waits for a result.
void MVProvisioningReconciler::doubleCheck(const Context& ctx, const log::Logger& log, const std::string& ns,
                                           const std::string& name, const std::string& version) {
  log.Info("Double check the last-successfully-installed-version of PackageInstall one minute later", "version",
           version);
  // A sleep cut short by cancellation means that the checks are being stopped, so the client is
  // not used any more.
  if (!com::Sleep(ctx, std::chrono::duration_cast<com::Clock::Duration>(double_check_delay_))) return;
  pkgv1::PackageInstall pkgi;
  if (auto r = client_.Get(ctx, {ns, name}, pkgi); !r) {
    log.Error(r.error(), "Failed to get PackageInstall");
    return;
  }
  if (pkgi.status.version != version) {
    log.Info("Version of PackageInstall changed", "version", version, "current", pkgi.status.version);
    return;
  }
  for (const auto& c : pkgi.status.generic_status.conditions.value_or(std::vector<plimctrl::Condition>{})) {
    if (c.type != plimctrl::kReconcileSucceeded || c.status != plimctrl::kConditionTrue) continue;
    // This change to the install raises an event of its own, which ProvisioningForInstall maps
    // back, and copyInstallState then carries the version into the provisioning's status.
    pkgi.metadata.annotations[std::string(v1alpha1::kAnnotationLastSuccessfullyInstalledVersion)] = version;
    log.Info("Updating the last-successfully-installed-version of PackageInstall", "pkgi", name, "version", version);
    if (auto r = client_.Update(ctx, pkgi); !r) {
      log.Error(r.error(), "Failed to update the last-successfully-installed-version of PackageInstall");
    }
    return;
  }
}

// Reads the engine versions and available packages into the status. The result is true when the
// engine versions could not be read and another look is needed; an error is returned only when the
// packages cannot be listed.
Result<bool> MVProvisioningReconciler::collectStatus(const Context& ctx, const log::Logger& log,
                                                     const maravels::core::Solution& driver, MVProvisioning& prov) {
  bool pending = false;
  // The list is replaced only after a successful read, so a failed one keeps the versions found
  // earlier.
  if (auto versions = driver.EngineVersions(ctx); versions) {
    prov.status.engine_versions.clear();
    for (const auto& v : *versions) prov.status.engine_versions.push_back({.version = v.version, .image = v.image});
    meta::RemoveStatusCondition(prov.status.conditions, v1alpha1::kConditionEngineVersionsDiscovered);
  } else {
    // Expected while the engine operator comes up (its Deployment, its
    // version kinds) and while a version probe runs; looked at again with
    // back-off. A failure once the operator is installed goes into the
    // status as well, and stays there through the passes that look again
    // until the versions are read.
    log.Info("Engine versions not discovered yet, retrying", "reason", versions.error().Message());
    pending = true;
    // The condition is set only for a real failure after a successful install. A version probe
    // still running, or an install not yet finished, leaves the conditions untouched and only asks
    // for another look.
    if (!maravels::legacy::IsVersionPending(versions.error()) &&
        meta::IsStatusConditionTrue(prov.status.conditions, v1alpha1::kConditionInstallSucceeded)) {
      SetCondition(prov, v1alpha1::kConditionEngineVersionsDiscovered, meta::kConditionFalse,
                   v1alpha1::kReasonDiscoveryFailed,
                   "failed to discover provisioned engine versions: " + versions.error().Message());
    }
  }
  if (auto r = discoverPackages(ctx, log, driver, prov); !r) return Err(Wrap(r.error(), "failed to discover packages"));
  return pending;
}

// Lists the package versions on offer for the driver's reference name, newest first. A driver
// without such a name leaves the status as it is, while a name with no matching package empties
// the list.
Result<void> MVProvisioningReconciler::discoverPackages(const Context& ctx, const log::Logger& log,
                                                        const maravels::core::Solution& driver, MVProvisioning& prov) {
  const std::string ref = driver.PackageRefName();
  if (ref.empty()) return {};
  datapkg::PackageList list;
  if (auto r = client_.List(ctx, list, {.namespace_ = prov.metadata.namespace_}); !r) {
    return Err(Wrap(r.error(), "failed to list Package"));
  }
  const auto items = list.items.value_or(std::vector<datapkg::Package>{});
  std::vector<semver::Version> versions;
  for (const auto& p : items) {
    if (p.spec.ref_name != ref) continue;
    // A package whose version does not parse is left out, as it could not be put in order with the
    // rest.
    auto v = semver::Parse(p.spec.version);
    if (v) versions.push_back(std::move(*v));
  }
  if (versions.empty()) {
    log.Info("No available packages found", "pkgRef", ref, "pkgListItems", static_cast<int64_t>(items.size()));
  }
  // Compares parsed versions and not their text: 1.10.0 comes before 1.9.0, which a plain
  // descending text sort would turn round. Equal versions keep the order of the list.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const semver::Version& a, const semver::Version& b) { return a.GT(b); });
  prov.status.available_versions.clear();
  for (const auto& v : versions) prov.status.available_versions.push_back(v.String());
  return {};
}

// Writes the status only if it differs from the stored one. The provisioning is watched by this
// controller, so a write without a change could bring on a further pass for nothing. The wrapped
// error still has to be recognised as not found, which Reconcile relies on.
Result<void> MVProvisioningReconciler::updateStatus(const Context& ctx, const log::Logger& log, MVProvisioning& prov) {
  MVProvisioning latest;
  if (auto r = client_.Get(ctx, runtime::ObjectKeyFromObject(prov), latest); !r) {
    return Err(Wrap(r.error(), "failed to get latest object when updating status"));
  }
  auto stored = json::ToValue(latest.status);
  auto wanted = json::ToValue(prov.status);
  // If either status cannot be turned into a value, the comparison is skipped and the write goes
  // ahead.
  if (stored && wanted && runtime::SemanticEqualJSON(*stored, *wanted)) return {};
  if (auto r = client_.Status().Update(ctx, prov); !r) return Err(Wrap(r.error(), "failed to update status"));
  log.Info("Updated MVProvisioning status", "status", JSONForLog(prov.status));
  return {};
}

// Counts the instances in all namespaces whose type this provisioning serves, derived types
// included. Instances already being deleted count as well, for they are still listed.
Result<size_t> MVProvisioningReconciler::instancesUsing(const Context& ctx, const MVProvisioning& prov) {
  v1alpha1::MVInstanceList list;
  if (auto r = client_.List(ctx, list); !r) return Err(Wrap(r.error(), "failed to list MVInstance"));
  const std::vector<std::string> types = TypesServedBy(drivers_, prov.spec.solution_type);
  size_t n = 0;
  for (const auto& inst : list.items.value_or(std::vector<v1alpha1::MVInstance>{})) {
    if (std::find(types.begin(), types.end(), inst.spec.solution_type) != types.end()) ++n;
  }
  return n;
}

// Removes what the provisioning installed, then its derived provisionings, and the finalizer last.
// Each early return leaves the finalizer in place, so the object stays and a later pass starts
// again from the top.
Result<runtime::ReconcileResult> MVProvisioningReconciler::reconcileDelete(const Context& ctx, const log::Logger& log,
                                                                           const std::vector<std::string>& manifests,
                                                                           MVProvisioning& prov) {
  if (runtime::ContainsFinalizer(prov, v1alpha1::kMVProvisioningFinalizer)) {
    // The engine operator holds the tenants' databases: removing it would
    // take every instance's engine objects with it. It goes after the last
    // instance of its types, deleting ones included (their engine objects
    // need the operator to go away).
    auto users = instancesUsing(ctx, prov);
    if (!users) return Err(users.error());
    if (*users > 0) {
      SetReconcileFailed(prov, kReasonInstancesExist,
                         "deletion waits for " + std::to_string(*users) + " MVInstance(s) of type " +
                             prov.spec.solution_type + " that still use it");
      log.Info("Deletion waits for the instances of its type", "instances", *users);
      // The timed requeue backs up the instance watch, in case its event was missed or came before
      // the list showed the instance as gone.
      return runtime::ReconcileResult{.requeue_after = kInstancesRequeue};
    }
    // Reverse order takes objects away before those they were built on. For manifests A, B, C, the
    // deletion of C has to finish before B is touched.
    for (auto it = manifests.rbegin(); it != manifests.rend(); ++it) {
      auto obj = DecodeManifest(*it);
      if (!obj) {
        SetReconcileFailed(prov, kReasonResourceError,
                           "failed to decode provisioning template: " + obj.error().Message());
        return {};
      }
      auto entry = rm_.Delete(ctx, *obj, nullptr, runtime::kDeletePropagationForeground);
      if (!entry) {
        const std::string msg = "failed to delete resource: " + entry.error().Message();
        SetReconcileFailed(prov, kReasonDeleteResource, msg);
        return Err(Error::WithCause(msg, entry.error()));
      }
      // This action means that the object is still there, with its deletion under way. The error
      // ends the pass and brings it back with back-off, which keeps the remaining objects and the
      // finalizer in place until this one is gone.
      if (entry->action == resourcemanager::kActionConfigured) {
        return Err(StillExistsWhenDeleting(entry->subject));
      }
      log.Info("Deleted resource", "change set", ChangeSetText(*entry));
    }

    // The counterpart of createSubTypeProvisionings. It only asks for the deletion and does not
    // wait for it; each derived provisioning with the finalizer goes through its own pass to clean
    // up.
    for (const maravels::core::Solution* sub : drivers_.List()) {
      if (sub->BaseType() != prov.spec.solution_type) continue;
      const std::string sub_type = sub->Type();
      auto found = FindMVProvisioning(ctx, client_, sub_type);
      if (!found) return Err(found.error());
      if (!*found) continue;
      if (auto r = client_.Delete(ctx, **found); !r && !IsNotFound(r.error())) {
        return Err(
            Error::WithCause("failed to delete MVProvisioning (" + sub_type + "): " + r.error().Message(), r.error()));
      }
    }

    log.Info("Removing finalizer");
    runtime::RemoveFinalizer(prov, v1alpha1::kMVProvisioningFinalizer);
    if (auto r = UpdateKeepingStatus(ctx, client_, prov); !r) {
      // Gone already: an earlier pass removed the finalizer, and this one
      // read the provisioning from a cache that had not seen it go.
      if (IsNotFound(r.error())) return runtime::ReconcileResult{};
      return Err(Wrap(r.error(), "failed to remove finalizer"));
    }
  }
  // Finalizers of others still hold the object, so it is left to them. With none left the object
  // should already be going away, and the delete below accepts that it is not found.
  if (!prov.metadata.finalizers.empty()) return runtime::ReconcileResult{};
  log.Info("Deleting MVProvisioning");
  if (auto r = client_.Delete(ctx, prov); !r && !IsNotFound(r.error())) return Err(r.error());
  return {};
}

}  // namespace mv::controllers::commoncontrollers
