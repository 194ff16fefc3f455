// The core (group "", version "v1") kinds the operator handles as typed
// objects: Namespace, Secret and ConfigMap, with their lists. Their kind
// comes from their type metadata, as for every built-in kind; the scheme
// finds it by type. Plain values: a copy is a deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::kube::builtin {

// --- Namespace ---------------------------------------------------------------

inline constexpr std::string_view kNamespaceActive = "Active";
inline constexpr std::string_view kNamespaceTerminating = "Terminating";

struct NamespaceSpec {
  std::vector<std::string> finalizers;  // omitted when empty
  bool operator==(const NamespaceSpec&) const = default;
};
MV_JSON_DECLARE(NamespaceSpec)

struct NamespaceCondition {
  std::string type;
  std::string status;
  meta::Time last_transition_time;  // lastTransitionTime, null when unset
  std::string reason;               // omitted
  std::string message;              // omitted
  bool operator==(const NamespaceCondition&) const = default;
};
MV_JSON_DECLARE(NamespaceCondition)

struct NamespaceStatus {
  std::string phase;                          // omitted; "Active", "Terminating"
  std::vector<NamespaceCondition> conditions;  // omitted
  bool operator==(const NamespaceStatus&) const = default;
};
MV_JSON_DECLARE(NamespaceStatus)

class Namespace : public TypedObject<Namespace> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  NamespaceSpec spec;
  NamespaceStatus status;
  bool operator==(const Namespace&) const = default;
};
MV_JSON_DECLARE(Namespace)

class NamespaceList : public TypedList<NamespaceList, Namespace> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Namespace>> items;
  bool operator==(const NamespaceList&) const = default;
};
MV_JSON_DECLARE(NamespaceList)

// --- Secret ------------------------------------------------------------------

inline constexpr std::string_view kSecretTypeOpaque = "Opaque";
inline constexpr std::string_view kSecretTypeDockerConfigJSON = "kubernetes.io/dockerconfigjson";
inline constexpr std::string_view kSecretTypeTLS = "kubernetes.io/tls";
inline constexpr std::string_view kSecretTypeBasicAuth = "kubernetes.io/basic-auth";
inline constexpr std::string_view kSecretTypeServiceAccountToken = "kubernetes.io/service-account-token";

// Data holds secret payloads: never log a Secret whole.
class Secret : public TypedObject<Secret> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  std::optional<bool> immutable;                         // omitted
  std::map<std::string, std::vector<uint8_t>> data;      // omitted; base64
  std::map<std::string, std::string> string_data;        // stringData, omitted; write-only
  std::string type;                                      // omitted
  bool operator==(const Secret&) const = default;
};
MV_JSON_DECLARE(Secret)

class SecretList : public TypedList<SecretList, Secret> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Secret>> items;
  bool operator==(const SecretList&) const = default;
};
MV_JSON_DECLARE(SecretList)

// --- ConfigMap ---------------------------------------------------------------

class ConfigMap : public TypedObject<ConfigMap> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  std::optional<bool> immutable;                           // omitted
  std::map<std::string, std::string> data;                 // omitted
  std::map<std::string, std::vector<uint8_t>> binary_data;  // binaryData, omitted
  bool operator==(const ConfigMap&) const = default;
};
MV_JSON_DECLARE(ConfigMap)

class ConfigMapList : public TypedList<ConfigMapList, ConfigMap> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<ConfigMap>> items;
  bool operator==(const ConfigMapList&) const = default;
};
MV_JSON_DECLARE(ConfigMapList)

}  // namespace mv::kube::builtin
