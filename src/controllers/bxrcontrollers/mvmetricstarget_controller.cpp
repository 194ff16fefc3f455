/*
 * Carries a namespace's MVMetricsTarget over to the BXR's MetricsTarget of the same name, together
 * with the Secrets and the ConfigMap it refers to. Reconcile hands its steps to RunProviderPass:
 * secure targets still masked are passed over, reconcileTarget does the writing or the deletion,
 * and collectStatus copies the MetricsTarget's conditions back. On the way in, objects are checked
 * for another request's controller record before they are changed, and the referred objects are
 * written before the MetricsTarget that names them. Failures while creating or updating end as a
 * condition on the target; failures while deleting are returned.
 */
#include "controllers/bxrcontrollers/mvmetricstarget_controller.h"

#include <chrono>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "com/utf8.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/labels.h"
#include "controllers/owner.h"
#include "controllers/provider_pass.h"
#include "controllers/updates.h"
#include "runtime/builder.h"
#include "runtime/create_or_update.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"
#include "runtime/handler.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
namespace obs = bxrapis::api::observability::v1alpha1;
using kube::builtin::ConfigMap;
using kube::builtin::Secret;
using v1::MVMetricsTarget;

namespace {

// Marks a read or write that failed; a request that is invalid or refused gets ResourceError
// instead.
constexpr std::string_view kReasonCreateOrUpdateResource = "CreateOrUpdateResource";
// What a password or private key of a secure target holds until it is decrypted; compared as a
// whole, not as a prefix.
constexpr std::string_view kMasked = "******";
// The wait before another pass when the pass itself went well but its final update failed in a way
// that may pass.
constexpr auto kRetryFinalUpdate = std::chrono::seconds(180);

// Changes the target in memory only. There is one condition of this type, so a later call in the
// pass replaces what an earlier one set.
void SetReconcile(MVMetricsTarget& target, std::string_view status, std::string_view reason, std::string message = "") {
  meta::SetStatusCondition(target.status.conditions,
                           meta::Condition{.type = std::string(v1::kConditionMVReconcileSucceeded),
                                           .status = std::string(status),
                                           .reason = std::string(reason),
                                           .message = std::move(message)});
}

// Tells that the operator made the object, not for which request; that is for the controller
// record to say. An object without the label counts as someone else's.
bool CreatedByUs(const kube::Object& obj) {
  const auto& l = obj.GetMetadata().labels;
  auto it = l.find(std::string(kLabelCreatedBy));
  return it != l.end() && it->second == kCreatedByValue;
}

// "namespace/name/resourceVersion" of a written object: the MetricsTarget
// changes whenever what it refers to does.
std::string ConfigVersion(const kube::Object& obj) {
  // The name in the spec stays the same when a Secret's content changes, so the version carries
  // the news: a rewrite from resource version 41 to 42 turns "ns/name/41" into "ns/name/42" in the
  // annotation. Call it on an object that has been written or read, as a new one has no version
  // yet.
  const meta::ObjectMeta& md = obj.GetMetadata();
  return md.namespace_ + "/" + md.name + "/" + md.resource_version;
}

// The syncs and pruneResources both ask these three, so in one pass an object is either written or
// pruned, not both. An empty trust bundle counts as none, even inside a TLS block.
bool WantsCredentials(const MVMetricsTarget& t) { return t.spec.credentials.has_value(); }
bool WantsTrustBundle(const MVMetricsTarget& t) { return t.spec.tls && !t.spec.tls->trust_bundle.empty(); }
bool WantsClientCertificate(const MVMetricsTarget& t) { return t.spec.tls && t.spec.tls->client_certificate; }

// An object with nothing but its key, ready to be read into or created from.
template <class T>
T Named(std::string_view ns, std::string_view name) {
  T obj;
  obj.metadata.namespace_ = std::string(ns);
  obj.metadata.name = std::string(name);
  return obj;
}

obs::MetricsTarget NamedMetricsTarget(std::string_view ns, std::string_view name) {
  auto mt = Named<obs::MetricsTarget>(ns, name);
  mt.type_meta.api_version = obs::GroupVersion.String();
  mt.type_meta.kind = "MetricsTarget";
  return mt;
}

void LogWritten(const log::Logger& log, std::string_view message, std::string_view name, runtime::OperationResult op) {
  // An unchanged object is the usual outcome of a pass and is not worth a line.
  if (op == runtime::OperationResult::kNone) return;
  log.Info(message, "name", name, "OperationResult", runtime::OperationResultName(op));
}

// The names of these objects are fixed, shared by every MVMetricsTarget of
// the namespace (with the entity store, by every owner of the organisation
// that writes one): only the controller record, which the operator alone
// writes, says whose an object is. Another's is refused, never written over
// or deleted: "%s is already associated with a different object".
Error Refusal(const kube::Object& obj) {
  // The error's kind matters as much as its text: reconcileTarget recognises an owner conflict and
  // takes the refuse path, where other errors are reported as failed writes.
  return NewResourceOwnerConflict(resourcemanager::ResourceManager::ChangeSetEntryObject(obj, "").subject +
                                  " is already associated with a different object");
}

bool OthersRecord(const kube::Object& obj, const MVMetricsTarget& target) {
  // An object without any record is not another's by this test, so Claim may take it over; for the
  // MetricsTarget itself Holds looks closer.
  return eventhandler::StandingOf(obj, target) == eventhandler::Standing::kOther;
}

// Whether the stored MetricsTarget is the request's: its controller record
// names it; one without a record (written before records were kept) when
// the owner the operator wrote on it at its creation is the request's, as
// the platform records it (both empty in-cluster, where no platform
// records owners).
bool Holds(const obs::MetricsTarget& mt, const MVMetricsTarget& target) {
  switch (eventhandler::StandingOf(mt, target)) {
    case eventhandler::Standing::kOwn:
      return true;
    case eventhandler::Standing::kOther:
      return false;
    default:
      // Reached when there is no record to go by, so the owner annotations decide.
      return SameOwnerOrBothUnowned(mt, target);
  }
}

// The mutation's first step on a Secret or ConfigMap as read (or new): one
// another request's record names is refused; any other is recorded as the
// request's (one without a record was written for the namespace's
// MetricsTarget, which is the request's by now).
Result<void> Claim(const MVMetricsTarget& target, kube::Object& obj, const kube::Scheme& scheme) {
  // Checked before the record is set, and the error stops CreateOrUpdate from writing, so a
  // refused object stays as it was.
  if (OthersRecord(obj, target)) return Err(Refusal(obj));
  return eventhandler::SetControllerReference(target, obj, scheme);
}

// A secure target is passed over until the platform decrypted its secrets;
// its deletion writes no secret: it goes on with them masked.
bool NotDecryptedYet(const log::Logger& log, const MVMetricsTarget& target) {
  // Both conditions are needed to wait: a target without the secure annotation may really have
  // "******" as its password and goes on.
  if (target.metadata.deletion_timestamp || !kube::HasAnnotation(target, v1::kAnnotationSecure)) return false;
  const auto& spec = target.spec;
  const bool masked_password = spec.credentials && spec.credentials->password == kMasked;
  const bool masked_key = spec.tls && spec.tls->client_certificate && spec.tls->client_certificate->private_key == kMasked;
  if (!masked_password && !masked_key) return false;
  log.Info("Skip reconcile that secure data not got decrypted yet");
  return true;
}

}  // namespace

MVMetricsTarget redactMVMetricsTarget(const MVMetricsTarget& target) {
  // Works on a copy, so the pass keeps its secrets. Header names stay readable while their values
  // go, as a header can carry a token.
  MVMetricsTarget copy = target;
  if (copy.spec.credentials) copy.spec.credentials->password.clear();
  if (copy.spec.tls && copy.spec.tls->client_certificate) copy.spec.tls->client_certificate->private_key.clear();
  for (auto& [key, value] : copy.spec.headers) value.clear();
  return copy;
}

// This logger serves until SetupWithManager replaces it with one from the manager.
MVMetricsTargetReconciler::MVMetricsTargetReconciler(runtime::Client& client, const kube::Scheme& scheme)
    : client_(client), scheme_(scheme), logger_(log::Log.WithName("controller").WithName("mvmetricstarget")) {}

std::unique_ptr<MVMetricsTargetReconciler> NewMVMetricsTargetReconciler(runtime::Client& client,
                                                                        const kube::Scheme& scheme) {
  return std::make_unique<MVMetricsTargetReconciler>(client, scheme);
}

// To be called before the first pass: it sets the live reader, without which ownership checks fall
// back on the borrowed client.
Result<void> MVMetricsTargetReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvmetricstarget");
  live_reader_ = &mgr.GetAPIReader();
  runtime::ControllerOptions opts;
  // One worker, so passes of this controller do not overlap and faults_ is used by one at a time.
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // The MetricsTarget has its request's namespace and name, so its own key is the request to
  // queue. Going by the label and not the controller record lets events of a MetricsTarget without
  // a record through as well.
  auto ours = std::make_shared<runtime::EnqueueRequestsFromMapFunc>([](const Context&, const kube::Object& obj) {
    if (!CreatedByUs(obj)) return std::vector<runtime::Request>{};
    return std::vector<runtime::Request>{{obj.GetMetadata().namespace_, obj.GetMetadata().name}};
  });
  return runtime::ControllerManagedBy(mgr)
      .For(std::make_unique<MVMetricsTarget>())
      .Watches(std::make_unique<obs::MetricsTarget>(NamedMetricsTarget("", "")), ours)
      .Named("mvmetricstarget")
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        // The builder may ask for a logger outside any request, with a null pointer; it then gets
        // the plain one.
        return req != nullptr ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

Result<runtime::ReconcileResult> MVMetricsTargetReconciler::Reconcile(const Context& ctx,
                                                                      const runtime::Request& req) {
  // The callbacks capture `ctx` by reference, which holds because they are used within this call.
  return RunProviderPass<MVMetricsTarget>(
      ctx, req, client_, logger_,
      {.kind = "MVMetricsTarget",
       .skip = NotDecryptedYet,
       .redact_log = redactMVMetricsTarget,
       .reconcile = [&](const log::Logger& log, MVMetricsTarget& target) { return reconcileTarget(ctx, log, target); },
       .collect_status = [&](MVMetricsTarget& target) { return collectStatus(ctx, target); },
       .update = {.kind = "MVMetricsTarget"},
       // A write that may go through later comes back after a while; the
       // pass's own error, if any, is the one returned.
       .update_failed = [](const Error& err, const Result<void>& pass) -> Result<runtime::ReconcileResult> {
         // Three outcomes: an error that would come again is returned at once; one that may pass
         // gives way to the pass's own error, if there is one; and if the pass went well, the next
         // one is set for 180 seconds later.
         if (!errors::IsRetriableError(err)) return Err(err);
         if (!pass) return Err(pass.error());
         return runtime::ReconcileResult{.requeue_after = kRetryFinalUpdate};
       }});
}

Result<void> MVMetricsTargetReconciler::reconcileTarget(const Context& ctx, const log::Logger& log,
                                                        MVMetricsTarget& target) {
  // Deletion comes before validation, so a target with a name or type that is not accepted can
  // still be removed. Its remembered faults are dropped by uid, since the same name may return as
  // a new object.
  if (target.metadata.deletion_timestamp) {
    faults_.Forget(target.metadata.uid);
    return reconcileDelete(ctx, log, target);
  }
  if (auto r = validateRequest(target); !r) {
    faults_.Failed(log, target.metadata.uid, SpecText(target), r.error(), "Invalid request");
    // Success is returned although the request is invalid: trying again cannot help until the spec
    // is edited, and the edit brings its own pass.
    SetReconcile(target, meta::kConditionFalse, v1::kReasonResourceError, r.error().Message());
    return {};
  }
  // Read live and not from the cache, which may lag behind a MetricsTarget written a moment ago
  // and make it look absent or unowned.
  auto existing = getExistingMetricsTarget(ctx, target, /*live=*/true);
  if (!existing) {
    SetReconcile(target, meta::kConditionFalse, kReasonCreateOrUpdateResource, existing.error().Message());
    return {};
  }
  // Refused before anything is written, the finalizer included.
  if (*existing && !Holds(**existing, target)) return refuse(log, target, Refusal(**existing));
  // reconcileDelete cleans up only behind a target that carries the finalizer, so it is put on
  // before the first object is written.
  if (runtime::AddFinalizer(target, v1::kMVMetricsTargetFinalizer)) log.Info("Adding finalizer");
  // `existing` is moved from here and must not be used below.
  if (auto r = syncResources(ctx, log, target, std::move(*existing)); !r) {
    // A conflict can still turn up this late: a Secret or ConfigMap may bear another request's
    // record, or the MetricsTarget may have gained one since the check.
    if (isResourceOwnerConflictError(r.error())) return refuse(log, target, r.error());
    SetReconcile(target, meta::kConditionFalse, kReasonCreateOrUpdateResource, r.error().Message());
    return {};
  }
  // Ends the fault remembered for this uid, so that the same fault is logged anew if it comes
  // back.
  faults_.Cleared(log, target.metadata.uid, "MVMetricsTarget is reconciled again");
  SetReconcile(target, meta::kConditionTrue, v1::kReasonUpToDate);
  return {};
}

// Reports the conflict on the target and returns success, so there is no retry with back-off. The
// error's text is part of the key given to faults_, so a conflict over a different object counts
// as a new fault although the spec is the same.
Result<void> MVMetricsTargetReconciler::refuse(const log::Logger& log, MVMetricsTarget& target, const Error& err) {
  // Every event of the target or its MetricsTarget meets it again while the
  // other object stays.
  faults_.Failed(log, target.metadata.uid, SpecText(target) + "\n" + err.Message(), err,
                 "Refused an object another MVMetricsTarget controls");
  SetReconcile(target, meta::kConditionFalse, v1::kReasonResourceError, err.Message());
  return {};
}

Result<void> MVMetricsTargetReconciler::validateRequest(const MVMetricsTarget& target) const {
  const std::string& name = target.metadata.name;
  // One accepted name means at most one accepted MVMetricsTarget in a namespace, which the fixed
  // names of its Secrets and ConfigMap rely on.
  if (name != v1::kMetricsTargetName) {
    return Err("the Name of metrics config (" + name + ") is invalid. Only \"metrics-namespace\" is accepted");
  }
  const std::string& type = target.spec.type;
  if (type != v1::kMetricsTargetQMXOps && type != v1::kMetricsTargetPrometheusRemoteWrite) {
    return Err("the Type of metircs config (" + name +
               ") is invalid. please change or delete current metrics config and try again");
  }
  // The bundle becomes a ConfigMap's text (syncTrustBundle), which would not
  // keep invalid bytes as given.
  if (target.spec.tls) {
    // Runs before anything is written, so a bundle that is not valid text leaves the cluster as it
    // was.
    if (auto r = com::Text(target.spec.tls->trust_bundle, "the trust bundle of metrics config (" + name + ")"); !r) {
      return Err(r.error());
    }
  }
  return {};
}

// Works in three steps: the namespace, the MetricsTarget with what it refers to, and last the
// removal of what is no longer wanted. A failure in one step ends the pass before the next.
Result<void> MVMetricsTargetReconciler::syncResources(const Context& ctx, const log::Logger& log,
                                                      const MVMetricsTarget& target,
                                                      std::optional<obs::MetricsTarget> existing) {
  const std::string& ns = target.metadata.namespace_;
  kube::builtin::Namespace nsobj;
  nsobj.metadata.name = ns;
  nsobj.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);  // when created only
  auto op = runtime::CreateOrUpdate(ctx, client_, nsobj, [&]() -> Result<void> {
    // Unlike the label above, this is inside the mutation, so the organisation is written onto an
    // existing namespace too.
    nsobj.metadata.annotations[std::string(meta::kAnnotationOrgID)] = Annotation(target, meta::kAnnotationOrgID);
    return {};
  });
  if (!op) return Err(op.error());
  LogWritten(log, "CreateOrUpdated namespace", ns, *op);

  // Starts from the object that passed the ownership check when there is one; a bare key
  // otherwise, which CreateOrUpdate turns into a new object.
  obs::MetricsTarget mt = NamedMetricsTarget(ns, target.metadata.name);
  if (existing) {
    mt = std::move(*existing);
  } else {
    // Taken from the request only at creation.
    mt.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    // Holds compares the owner id with the request's when the MetricsTarget bears no controller
    // record, so it has to be there from the start.
    for (std::string_view key : {meta::kAnnotationEntityOwnerID, meta::kAnnotationOrgID}) {
      mt.metadata.annotations[std::string(key)] = Annotation(target, key);
    }
  }
  auto written =
      runtime::CreateOrUpdate(ctx, client_, mt, [&]() -> Result<void> { return mutateMetricsTarget(ctx, log, target, mt); });
  if (!written) return Err(written.error());
  LogWritten(log, "CreateOrUpdated MetricsTarget", mt.metadata.name, *written);
  // Pruned last: by now the stored MetricsTarget has stopped naming these objects, so it is not
  // left pointing at a Secret that is gone.
  return pruneResources(ctx, target);
}

// More than a change in memory: it also writes the Secrets and the ConfigMap, because their names
// and new resource versions belong in the same write of the MetricsTarget. An error from any of
// them stops that write; what was already written stays and is met again by the next pass.
Result<void> MVMetricsTargetReconciler::mutateMetricsTarget(const Context& ctx, const log::Logger& log,
                                                            const MVMetricsTarget& target, obs::MetricsTarget& mt) {
  // As read now: a record written since the check is no less another's.
  if (OthersRecord(mt, target)) return Err(Refusal(mt));
  if (auto r = eventhandler::SetControllerReference(target, mt, scheme_); !r) return r;
  const v1::MVMetricsTargetSpec& want = target.spec;
  // These fields are overwritten from the request on each pass, which undoes edits made on the
  // MetricsTarget directly.
  mt.spec.endpoint = want.endpoint;
  mt.spec.type = want.type;
  mt.spec.timeout = want.timeout;
  mt.spec.headers = want.headers;
  auto& annotations = mt.metadata.annotations;

  auto creds = syncCredentials(ctx, log, target);
  if (!creds) return Err(creds.error());
  // Emptied first and filled only when there are credentials, so a request that drops them leaves
  // neither a reference nor an old version behind.
  annotations[std::string(kAnnotationCredentialsConfigVersion)] = "";
  mt.spec.credentials.reset();
  if (*creds) {
    mt.spec.credentials = bxrapis::api::common::LocalObjectReference{.name = (*creds)->metadata.name};
    annotations[std::string(kAnnotationCredentialsConfigVersion)] = ConfigVersion(**creds);
  }
  // Both the trust bundle and the client certificate live inside the TLS block, so without one
  // there is nothing further to sync.
  if (!want.tls) {
    mt.spec.tls.reset();
    return {};
  }
  // Built afresh and not adjusted, so a trust bundle or certificate taken out of the request does
  // not linger in the spec.
  mt.spec.tls = obs::TLSConfig{.insecure_skip_verify = want.tls->insecure_skip_verify};

  auto trust = syncTrustBundle(ctx, log, target);
  if (!trust) return Err(trust.error());
  annotations[std::string(kAnnotationTrustConfigVersion)] = "";
  if (*trust) {
    // This reference carries a namespace, where the ones for the credentials and the client
    // certificate are local to the MetricsTarget's own.
    mt.spec.tls->trust_bundle = bxrapis::api::common::ObjectReference{.namespace_ = (*trust)->metadata.namespace_,
                                                                      .name = (*trust)->metadata.name};
    annotations[std::string(kAnnotationTrustConfigVersion)] = ConfigVersion(**trust);
  }

  auto cert = syncClientCertificate(ctx, log, target);
  if (!cert) return Err(cert.error());
  annotations[std::string(kAnnotationClientCertificateConfigVersion)] = "";
  if (*cert) {
    mt.spec.tls->client_certificate = bxrapis::api::common::LocalObjectReference{.name = (*cert)->metadata.name};
    annotations[std::string(kAnnotationClientCertificateConfigVersion)] = ConfigVersion(**cert);
  }
  return {};
}

// Each sync gives the object as the write (or the read that found it
// unchanged) left it, not a second read through the cache: a cache that has
// not seen the write yet would give the previous resource version, and the
// MetricsTarget would name a version the Secret no longer has.
Result<std::optional<Secret>> MVMetricsTargetReconciler::syncCredentials(const Context& ctx, const log::Logger& log,
                                                                        const MVMetricsTarget& target) {
  // An empty optional means that none was asked for, which the caller must tell apart from an
  // error. Removing a Secret left from before is up to pruneResources.
  if (!WantsCredentials(target)) return std::optional<Secret>{};
  auto secret = Named<Secret>(target.metadata.namespace_, kMetricsCredentialsName);
  auto op = runtime::CreateOrUpdate(ctx, client_, secret, [&]() -> Result<void> {
    if (auto r = Claim(target, secret, scheme_); !r) return r;
    secret.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    // Plain text goes into string_data, which the API server encodes and merges into data under
    // the same keys.
    secret.string_data = {{"username", target.spec.credentials->username},
                          {"password", target.spec.credentials->password}};
    // Secrets of the basic-auth type use the keys "username" and "password", so the names above
    // are not free to change.
    secret.type = std::string(kube::builtin::kSecretTypeBasicAuth);
    return {};
  });
  if (!op) return Err(op.error());
  LogWritten(log, "CreateOrUpdated Secret", secret.metadata.name, *op);
  return std::optional<Secret>(std::move(secret));
}

Result<std::optional<ConfigMap>> MVMetricsTargetReconciler::syncTrustBundle(const Context& ctx, const log::Logger& log,
                                                                           const MVMetricsTarget& target) {
  // Past this check the TLS block is known to exist and its bundle to be non-empty, which the
  // dereference below relies on.
  if (!WantsTrustBundle(target)) return std::optional<ConfigMap>{};
  auto cm = Named<ConfigMap>(target.metadata.namespace_, kMetricsTrustBundleName);
  const auto& bundle = target.spec.tls->trust_bundle;
  auto op = runtime::CreateOrUpdate(ctx, client_, cm, [&]() -> Result<void> {
    if (auto r = Claim(target, cm, scheme_); !r) return r;
    cm.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    // The whole map is replaced, so a key someone added to the ConfigMap goes at the next pass.
    cm.data = {{"tls.crt", std::string(bundle.begin(), bundle.end())}};
    return {};
  });
  if (!op) return Err(op.error());
  LogWritten(log, "CreateOrUpdated ConfigMap", cm.metadata.name, *op);
  return std::optional<ConfigMap>(std::move(cm));
}

Result<std::optional<Secret>> MVMetricsTargetReconciler::syncClientCertificate(const Context& ctx,
                                                                              const log::Logger& log,
                                                                              const MVMetricsTarget& target) {
  if (!WantsClientCertificate(target)) return std::optional<Secret>{};
  auto secret = Named<Secret>(target.metadata.namespace_, kMetricsClientCertificateName);
  // Valid only after the check above, which covers both the TLS block and the certificate in it.
  const v1::MVMetricsTargetClientCertificate& cert = *target.spec.tls->client_certificate;
  auto op = runtime::CreateOrUpdate(ctx, client_, secret, [&]() -> Result<void> {
    if (auto r = Claim(target, secret, scheme_); !r) return r;
    secret.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    // `data` takes raw bytes: the certificate is passed on as it is, while the private key, a
    // string in the request, is copied byte by byte.
    secret.data = {{"tls.crt", cert.certificate},
                   {"tls.key", std::vector<uint8_t>(cert.private_key.begin(), cert.private_key.end())}};
    secret.type = std::string(kube::builtin::kSecretTypeOpaque);
    return {};
  });
  if (!op) return Err(op.error());
  LogWritten(log, "CreateOrUpdated Secret", secret.metadata.name, *op);
  return std::optional<Secret>(std::move(secret));
}

// Removes what the request no longer asks for. With credentials and no TLS block, for example, the
// first row is passed over and the ConfigMap and the client certificate's Secret are looked for
// and removed.
Result<void> MVMetricsTargetReconciler::pruneResources(const Context& ctx, const MVMetricsTarget& target) {
  const std::string& ns = target.metadata.namespace_;
  struct Row {
    bool prune;
    std::unique_ptr<kube::Object> object;
    const char* failure;
  };
  // Each object is named by its fixed name and not by the MetricsTarget's references, which the
  // write before this has already cleared.
  Row rows[] = {
      {!WantsCredentials(target), std::make_unique<Secret>(Named<Secret>(ns, kMetricsCredentialsName)),
       "failed to prune MetricsTarget Credentials"},
      {!WantsTrustBundle(target), std::make_unique<ConfigMap>(Named<ConfigMap>(ns, kMetricsTrustBundleName)),
       "failed to prune MetricsTarget TrustBundle"},
      {!WantsClientCertificate(target), std::make_unique<Secret>(Named<Secret>(ns, kMetricsClientCertificateName)),
       "failed to prune MetricsTarget ClientCertificate"},
  };
  for (Row& row : rows) {
    if (!row.prune) continue;
    // A Secret or ConfigMap of that name that someone else made stays.
    auto removed = removeUnlessOthers(ctx, client_, *row.object, target, /*labelled_only=*/true, row.failure);
    // A result of false, an object left in place, is no failure; an error ends the loop, and the
    // remaining rows wait for another pass.
    if (!removed) return Err(removed.error());
  }
  return {};
}

// True means the object is gone, whether deleted here or never there; false means it was left to
// someone else. The caller picks the reader, so a deletion can judge the live object while pruning
// goes by the ordinary client.
Result<bool> MVMetricsTargetReconciler::removeUnlessOthers(const Context& ctx, runtime::Client& reader,
                                                           kube::Object& obj, const MVMetricsTarget& target,
                                                           bool labelled_only, const char* delete_failure) {
  // The key is copied out first because the read fills the same object.
  const runtime::ObjectKey key{obj.GetMetadata().namespace_, obj.GetMetadata().name};
  if (auto r = reader.Get(ctx, key, obj); !r) {
    if (IsNotFound(r.error())) return true;
    return Err(r.error());
  }
  if ((labelled_only && !CreatedByUs(obj)) || OthersRecord(obj, target)) return false;
  // The object as judged: a record written since makes the delete a conflict.
  runtime::DeleteOptions opts;
  // The uid guards against a new object of the same name, the resource version against a change to
  // this one.
  opts.preconditions.uid = obj.GetMetadata().uid;
  opts.preconditions.resource_version = obj.GetMetadata().resource_version;
  // Someone else deleting it first is as good as success. A given `delete_failure` replaces the
  // delete's own error text, while a failed read above is passed on as it is.
  if (auto r = client_.Delete(ctx, obj, opts); !r && !IsNotFound(r.error())) {
    return delete_failure != nullptr ? Err(delete_failure) : Err(r.error());
  }
  return true;
}

Result<std::optional<obs::MetricsTarget>> MVMetricsTargetReconciler::getExistingMetricsTarget(
    const Context& ctx, const MVMetricsTarget& target, bool live) const {
  obs::MetricsTarget mt = NamedMetricsTarget(target.metadata.namespace_, target.metadata.name);
  // The live reader is there once SetupWithManager has run; before that a live read falls back on
  // the client.
  runtime::Client& reader = live && live_reader_ != nullptr ? *live_reader_ : client_;
  if (auto r = reader.Get(ctx, {target.metadata.namespace_, target.metadata.name}, mt); !r) {
    // Absence is an answer and not an error, so the callers can tell "nothing there" from "could
    // not look".
    if (IsNotFound(r.error())) return std::optional<obs::MetricsTarget>{};
    return Err(Wrapf("failed to get MetricsTarget: ", r.error()));
  }
  return std::optional<obs::MetricsTarget>(std::move(mt));
}

// Errors are returned here and not turned into a condition, and each return on error comes before
// the finalizer is removed, so the target stays until a later pass finishes the clean-up.
Result<void> MVMetricsTargetReconciler::reconcileDelete(const Context& ctx, const log::Logger& log,
                                                        MVMetricsTarget& target) {
  // No finalizer means that no clean-up is owed: it is put on before anything is written.
  if (!runtime::ContainsFinalizer(target, v1::kMVMetricsTargetFinalizer)) {
    log.Info("Deleting resource directly without a finalizer");
    return {};
  }
  auto existing = getExistingMetricsTarget(ctx, target, /*live=*/true);
  if (!existing) return Err(existing.error());
  // Two cases leave the MetricsTarget alone, another's and none at all; both still go on to drop
  // the finalizer, so neither can block the deletion.
  if (*existing && !Holds(**existing, target)) {
    // Another request's: it and what it names stay theirs.
    log.Info("MetricsTarget is not this MVMetricsTarget's, leaving it", "name", (**existing).metadata.name);
  } else if (*existing) {
    obs::MetricsTarget& mt = **existing;
    const std::string& ns = mt.metadata.namespace_;
    runtime::Client& reader = live_reader_ != nullptr ? *live_reader_ : client_;
    // What it names goes first, whoever labelled it: these names are the
    // operator's own. One another request's record names stays.
    auto remove = [&](kube::Object&& obj, std::string_view done) -> Result<void> {
      auto removed = removeUnlessOthers(ctx, reader, obj, target, /*labelled_only=*/false);
      if (!removed) return Err(removed.error());
      if (*removed) log.Info(done, "name", obj.GetMetadata().name);
      return {};
    };
    // The names come from the stored MetricsTarget, which is why it is deleted last: if one
    // removal fails, it still tells the next pass what is left to remove.
    if (mt.spec.credentials) {
      if (auto r = remove(Named<Secret>(ns, mt.spec.credentials->name), "Deleted Credentials"); !r) return r;
    }
    if (mt.spec.tls && mt.spec.tls->trust_bundle) {
      const auto& ref = *mt.spec.tls->trust_bundle;
      // A reference without a namespace is taken to mean the MetricsTarget's own.
      if (auto r = remove(Named<ConfigMap>(ref.namespace_.empty() ? ns : ref.namespace_, ref.name), "Deleted TrustBundle");
          !r) {
        return r;
      }
    }
    if (mt.spec.tls && mt.spec.tls->client_certificate) {
      if (auto r = remove(Named<Secret>(ns, mt.spec.tls->client_certificate->name), "Deleted ClientCertificate"); !r) {
        return r;
      }
    }
    runtime::DeleteOptions opts;
    // Tied to the object as it was read above: if it was replaced or changed since, the delete
    // fails, the finalizer stays and the next pass judges it again.
    opts.preconditions.uid = mt.metadata.uid;
    opts.preconditions.resource_version = mt.metadata.resource_version;
    if (auto r = client_.Delete(ctx, mt, opts); !r && !IsNotFound(r.error())) return r;
    log.Info("Deleted MetricsTarget", "name", mt.metadata.name, "namespace", ns);
  }
  // Reached once the request's own objects are gone or there were none to remove.
  log.Info("Removing finalizer");
  runtime::RemoveFinalizer(target, v1::kMVMetricsTargetFinalizer);
  return {};
}

Result<void> MVMetricsTargetReconciler::collectStatus(const Context& ctx, MVMetricsTarget& target) const {
  auto existing = getExistingMetricsTarget(ctx, target);
  if (!existing) return Err(existing.error());
  // Another request's says nothing of this one.
  if (!*existing || !Holds(**existing, target)) return {};
  // Merged by type: a condition of the MetricsTarget replaces the target's of the same type, and
  // the target's others, such as the one SetReconcile wrote, stay as they are.
  for (const meta::Condition& c : (*existing)->status.conditions) meta::SetStatusCondition(target.status.conditions, c);
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
