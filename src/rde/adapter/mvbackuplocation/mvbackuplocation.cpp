/*
 * Reads backup locations in full form and reports back a single thing, the refusal condition.
 * Listing and watching go to the base, with full-form reading and the splitting of namesakes set
 * up in the constructor. Update looks for a refusal on the given object and has conditions_ write
 * or remove it on the entity as just read, then nudges the watcher if content changed.
 * NamedObjects joins the drivers' engine locations with the credentials Secret of the same name.
 */
#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"

#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "maravels/legacy/solution.h"

namespace mv::rde::adapter::mvbackuplocation {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval)
    : Base(shape::KindOf<v1alpha1::MVBackupLocation>(v1alpha1::MVBackupLocationGVK, "mvBackupLocation", ""), rdecli,
           watch_interval) {
  // Full forms are wanted for all locations, not just those flagged as secure, since listed
  // credentials are masked and would be useless to a reader.
  full_forms_.Set(full_forms_.Stored({.secure_only = false, .keep_uid = true}));
  // Namesakes compete by name alone: a/s3 and b/s3 name different namespaces, yet one of them
  // holds "s3" and the other is marked as a conflict.
  holders_.SplitNamesakes(/*fixed_namespace=*/true);
}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval) {
  return std::make_shared<Client>(rdecli, watch_interval);
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  return ListConverted(ctx, {});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  // The location controller's reason: the one condition it writes.
  constexpr std::string_view kRefused = "Refused";
  // The cast relies on TypeGuard having turned away other kinds.
  const auto& location = static_cast<const v1alpha1::MVBackupLocation&>(obj);
  const auto& md = location.metadata;
  // The condition is applied to the entity as it stands now, so edits in the caller's copy, such
  // as a changed bucket or a masked key, never get into the write.
  auto latest = rdecli_.GetDefinedEntity(ctx, md.uid);
  if (!latest) return Err(TZLError(md.uid, md.name, latest.error(), Access::kRead));
  const meta::Condition* refused =
      meta::FindStatusCondition(location.status.conditions, v1alpha1::kConditionReconcileSucceeded);
  // A condition with another reason counts as no refusal and takes the Remove branch, so a stored
  // "Refused" goes once the location reconciles or fails for a different reason.
  if (refused != nullptr && refused->reason != kRefused) refused = nullptr;
  const auto outcome = refused != nullptr ? conditions_.Write(ctx, *latest, *refused)
                                          : conditions_.Remove(ctx, *latest, {kRefused});
  // A failed write is logged by the writer, once per content; the timed
  // pass tells it again.
  using Outcome = shape::ConditionWriter::Outcome;
  // Both outcomes leave the refusal unwritten, so they are reported as a conflict, which callers
  // conventionally answer by trying again.
  if (outcome == Outcome::kFailed || outcome == Outcome::kChanged) {
    return Err(NewConflict(kind_.gvk.kind + "." + kind_.gvk.group, md.name, "the refusal is not written yet"));
  }
  // An update that changes nothing does not wake the watcher.
  if (outcome == Outcome::kWritten) Nudge();
  return {};
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns) {
  shape::NamedObjectsFunc engines =
      shape::PerDriver(drivers, ns, [](const maravels::core::Solution& s, const std::string& in, const std::string& name) {
        const auto* d = dynamic_cast<const maravels::legacy::Solution*>(&s);
        return d == nullptr ? std::nullopt : d->BuildBackupLocation({in, name}, {}, "");
      });
  return [engines = std::move(engines), ns = std::move(ns)](const std::string& name, const std::string& org_id) {
    std::vector<kube::Unstructured> out = engines(name, org_id);
    // Added whether or not a driver yields an engine location, so the Secret's record can decide
    // the name by itself.
    out.push_back(shape::NamedObject({"", "v1", "Secret"}, ns, name));
    return out;
  };
}

}  // namespace mv::rde::adapter::mvbackuplocation
