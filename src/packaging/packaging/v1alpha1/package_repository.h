// PackageRepository (kind "PackageRepository") is a source from which the
// package-installation controller fetches a collection of packages. The
// configuration controller creates one per repository artifact (setting only
// the bundle image), keeps its source in step and deletes those no longer
// named. The status is never read. The kind is whatever the type metadata
// holds (no fixed kind).
//
// JSON: "spec.fetch" is always written (null without a source); the other
// spec members and the fetch sources are left out when empty. The status
// always carries "observedGeneration", "conditions" and
// "friendlyDescription". Plain values: a copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/plimctrl/v1alpha1/app_fetch.h"
#include "packaging/plimctrl/v1alpha1/app_status.h"
#include "packaging/plimctrl/v1alpha1/generic_status.h"

namespace mv::packaging::packaging::v1alpha1 {

namespace plimctrl = ::mv::packaging::plimctrl::v1alpha1;

// One source; nothing checks that only one is set. Unlike an application's
// fetch entry it has no chart source and no path, and its order differs.
struct PackageRepositoryFetch {
  std::optional<plimctrl::AppFetchImage> image;
  std::optional<plimctrl::AppFetchHTTP> http;
  std::optional<plimctrl::AppFetchGit> git;
  std::optional<plimctrl::AppFetchQimbundBundle> qimbund_bundle;  // qimbundBundle
  std::optional<plimctrl::AppFetchInline> inline_;                // inline
  bool operator==(const PackageRepositoryFetch&) const = default;
};
MV_JSON_DECLARE(PackageRepositoryFetch)

struct PackageRepositorySpec {
  bool paused = false;
  std::optional<meta::Duration> sync_period;   // syncPeriod
  std::optional<PackageRepositoryFetch> fetch;  // always: null without a source
  bool operator==(const PackageRepositorySpec&) const = default;
};
MV_JSON_DECLARE(PackageRepositorySpec)

struct PackageRepositoryStatus {
  std::optional<plimctrl::AppStatusFetch> fetch;
  std::optional<plimctrl::AppStatusTemplate> template_;  // template
  std::optional<plimctrl::AppStatusDeploy> deploy;
  int64_t consecutive_reconcile_successes = 0;  // consecutiveReconcileSuccesses
  int64_t consecutive_reconcile_failures = 0;   // consecutiveReconcileFailures
  plimctrl::GenericStatus generic_status;       // inline
  bool operator==(const PackageRepositoryStatus&) const = default;
};
MV_JSON_DECLARE(PackageRepositoryStatus)

class PackageRepository : public kube::TypedObject<PackageRepository> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  PackageRepositorySpec spec;
  PackageRepositoryStatus status;
  bool operator==(const PackageRepository&) const = default;
};
MV_JSON_DECLARE(PackageRepository)

class PackageRepositoryList : public kube::TypedList<PackageRepositoryList, PackageRepository> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<PackageRepository>> items;  // null until filled
  bool operator==(const PackageRepositoryList&) const = default;
};
MV_JSON_DECLARE(PackageRepositoryList)

}  // namespace mv::packaging::packaging::v1alpha1
