// Who holds a name that several entities share. A name is a tenant's choice
// and every owner of a namespace may pick the same one, while the operator's
// cluster objects (an instance's engine resource, a backup's engine backup,
// a location's Secret) take their names from the entities. Of namesakes,
// the one those objects record as their controller (the annotation
// "tzl-mv-meta/owner-references", which only the operator writes) holds the
// name: an entity's content, its creation timestamp and its annotations
// included, is its tenant's to write and decides nothing against it.
//
// ClusterRecords reads the records through the manager's API reader (live:
// a cache's not-found right after a write proves nothing); NamedObjectsFunc
// says, per kind, which cluster objects an entity of a name has.
//
//   auto records = std::make_shared<shape::ClusterRecords>();
//   backups->SetNameRecords(records, mvbackup::NamedObjects(drivers, workloads_namespace));
//   ... once the manager exists: records->Bind(manager->GetAPIReader());
//
// ClusterRecords is safe for concurrent use; the reader it is bound to must
// be too, and must outlive it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apis/meta/group_version.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/unstructured.h"
#include "maravels/core/registry.h"

namespace mv::rde::adapter::shape {

class ClusterRecords {
 public:
  // Every later read goes through `reader`, which must outlive this. Called
  // once at start-up, before any list of the adapters that share this.
  void Bind(runtime::Reader& reader) { reader_.store(&reader); }

  // The UIDs that `objects` (each naming its kind, namespace and name)
  // record as their controller of kind `owner`. One without a name but with
  // a generateName stands for every object of its kind in its namespace
  // whose name begins with that (the packages of a type, one per version,
  // "<package>.<version>"). An object that is absent,
  // or of a kind the cluster does not serve, records nothing. Any other
  // failure of a read fails the whole, a refusal included (a refused read
  // is no absence: the object may be there), and so does a read before
  // Bind.
  [[nodiscard]] Result<std::set<std::string>> Controllers(const Context& ctx, const meta::GroupKind& owner,
                                                          const std::vector<kube::Unstructured>& objects) const;

 private:
  std::atomic<runtime::Reader*> reader_{nullptr};
};

// The cluster objects the operator makes for an entity named `name` of the
// organisation `org_id` (each with its kind, namespace and name only).
using NamedObjectsFunc = std::function<std::vector<kube::Unstructured>(const std::string& name,
                                                                       const std::string& org_id)>;

// What one driver makes for a name in a namespace: nullopt for nothing.
using DriverObjectFunc = std::function<std::optional<kube::Unstructured>(
    const maravels::core::Solution& driver, const std::string& ns, const std::string& name)>;

// One object per driver of `drivers` that `one` gives one for, in `ns`, or
// in the organisation's namespace when `ns` is empty. The registry is read
// at each call (start-up fills it after the adapters are built) and must
// outlive the function. A driver's object names an entity of whatever type
// the entity's content claims: the content is its tenant's, so every
// driver's is asked.
NamedObjectsFunc PerDriver(const maravels::core::Registry& drivers, std::string ns, DriverObjectFunc one);

// An object of `gvk` named `name` in `ns`, to read its records with.
kube::Unstructured NamedObject(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& name);
// The objects of `gvk` in `ns` whose names begin with `prefix`, to read their
// records with (ClusterRecords::Controllers).
kube::Unstructured PrefixedObjects(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& prefix);

}  // namespace mv::rde::adapter::shape
