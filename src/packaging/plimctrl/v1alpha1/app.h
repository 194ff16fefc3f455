// App (kind "App") is an application object of the package-installation
// controller: its pipeline (AppSpec) and status. The system never
// creates, reads or watches one. Its kind is whatever its type metadata
// holds (no fixed kind).
//
// JSON: type metadata inline (left out when empty); "metadata", "spec" and
// "status" always written; a list's "items" always written, null until
// filled. Plain values: a copy is a deep copy.
#pragma once

#include <optional>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/plimctrl/v1alpha1/app_pipeline.h"
#include "packaging/plimctrl/v1alpha1/app_status.h"

namespace mv::packaging::plimctrl::v1alpha1 {

class App : public kube::TypedObject<App> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  AppSpec spec;
  AppStatus status;
  bool operator==(const App&) const = default;
};
MV_JSON_DECLARE(App)

class AppList : public kube::TypedList<AppList, App> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<App>> items;  // null until filled
  bool operator==(const AppList&) const = default;
};
MV_JSON_DECLARE(AppList)

}  // namespace mv::packaging::plimctrl::v1alpha1
