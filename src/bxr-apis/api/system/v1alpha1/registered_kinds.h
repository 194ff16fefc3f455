// The system kinds that the operator only registers and never reads or
// writes: KorvexBinding (the virtualisation platform the BXR runs on),
// ImageRegistry (where data-service images come from) and QMXABinding (the
// phone-home service). Their members are carried as the BXR writes them;
// every member is left out when empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/label_selector.h"
#include "apis/meta/time.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/status.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::system::v1alpha1 {

// --- KorvexBinding -----------------------------------------------------------

struct KorvexBindingSpec {
  std::string host;
  std::string thumbprint;
  std::optional<common::LocalObjectReference> korvex_admin_secret;  // korvexAdminSecret
  bool operator==(const KorvexBindingSpec&) const = default;
};
MV_JSON_DECLARE(KorvexBindingSpec)

struct KorvexBindingStatus {
  std::vector<meta::Condition> conditions;
  std::string alert_level;  // alertLevel
  std::optional<meta::Time> last_service_account_rotation_time;  // lastServiceAccountRotationTime
  std::string root_ca;               // rootCa
  std::string korvex_instance_uuid;  // korvexInstanceUuid
  std::string version;
  bool operator==(const KorvexBindingStatus&) const = default;
};
MV_JSON_DECLARE(KorvexBindingStatus)

class KorvexBinding final : public common::TypedResource<KorvexBinding, KorvexBindingSpec, KorvexBindingStatus> {};
class KorvexBindingList final : public common::TypedResourceList<KorvexBindingList, KorvexBinding> {};

// --- ImageRegistry -----------------------------------------------------------

struct ImageRegistrySpec {
  std::string endpoint;
  std::string repo;
  std::optional<common::LocalObjectReference> credentials;
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle
  // dataServiceSelector: the data services whose images the registry serves.
  std::optional<meta::LabelSelector> data_service_selector;
  bool operator==(const ImageRegistrySpec&) const = default;
};
MV_JSON_DECLARE(ImageRegistrySpec)

class ImageRegistry final : public common::TypedResource<ImageRegistry, ImageRegistrySpec, common::AlertingStatus> {};
class ImageRegistryList final : public common::TypedResourceList<ImageRegistryList, ImageRegistry> {};

// --- QMXABinding -------------------------------------------------------------

struct QMXABindingSpec {
  std::optional<common::LocalObjectReference> phone_home_token;  // phoneHomeToken: a Secret
  std::string url;
  std::string root_ca;  // rootCa
  std::optional<common::LocalObjectReference> service_account_secret;  // serviceAccountSecret
  bool operator==(const QMXABindingSpec&) const = default;
};
MV_JSON_DECLARE(QMXABindingSpec)

class QMXABinding final : public common::TypedResource<QMXABinding, QMXABindingSpec, common::ConditionsStatus> {};
class QMXABindingList final : public common::TypedResourceList<QMXABindingList, QMXABinding> {};

}  // namespace mv::bxrapis::api::system::v1alpha1
