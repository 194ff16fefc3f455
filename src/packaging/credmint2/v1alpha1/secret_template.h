// SecretTemplate (kind "SecretTemplate") has the secret-export controller
// build a secret from other objects: each input resource is read under its
// name, and the JSON-path template shapes the resulting secret, which the
// status names. The system never reads or writes it; it is registered with
// the group. The kind is whatever the type metadata holds.
//
// JSON: "inputResources" is always written (null when absent), and so are
// an input's "name" and its reference's keys; the template's maps and type
// are left out when empty, its metadata always written as an object. The
// status always writes "secret" (an empty reference as {}) and the generic
// status keys. Plain values: a copy is a deep copy, and keeps absent lists
// and maps apart from present empty ones.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/credmint/v1alpha1/generic_status.h"

namespace mv::packaging::credmint2::v1alpha1 {

namespace credmint = ::mv::packaging::credmint::v1alpha1;

struct InputResourceRef {
  std::string api_version;  // apiVersion, always
  std::string kind;         // always
  std::string name;         // always
  bool operator==(const InputResourceRef&) const = default;
};
MV_JSON_DECLARE(InputResourceRef)

struct InputResource {
  std::string name;      // always: the input's name in the template
  InputResourceRef ref;  // record
  bool operator==(const InputResource&) const = default;
};
MV_JSON_DECLARE(InputResource)

struct SecretTemplateMetadata {
  std::optional<std::map<std::string, std::string>> annotations;  // omit
  std::optional<std::map<std::string, std::string>> labels;       // omit
  bool operator==(const SecretTemplateMetadata&) const = default;
};
MV_JSON_DECLARE(SecretTemplateMetadata)

struct JSONPathTemplate {
  std::optional<std::map<std::string, std::string>> string_data;  // stringData, omit
  std::optional<std::map<std::string, std::string>> data;         // omit
  std::string type;                                               // omit; a Secret type
  SecretTemplateMetadata metadata;                                // record
  bool operator==(const JSONPathTemplate&) const = default;
};
MV_JSON_DECLARE(JSONPathTemplate)

struct SecretTemplateSpec {
  std::optional<std::vector<InputResource>> input_resources;  // inputResources, always
  std::optional<JSONPathTemplate> json_path_template;         // template, omit
  std::string service_account_name;                           // serviceAccountName, omit
  bool operator==(const SecretTemplateSpec&) const = default;
};
MV_JSON_DECLARE(SecretTemplateSpec)

struct SecretTemplateStatus {
  credmint::LocalObjectReference secret;        // record
  credmint::GenericStatus generic_status;       // inline
  std::string observed_secret_resource_version;  // observedSecretResourceVersion, omit
  bool operator==(const SecretTemplateStatus&) const = default;
};
MV_JSON_DECLARE(SecretTemplateStatus)

class SecretTemplate : public kube::TypedObject<SecretTemplate> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SecretTemplateSpec spec;
  SecretTemplateStatus status;
  bool operator==(const SecretTemplate&) const = default;
};
MV_JSON_DECLARE(SecretTemplate)

class SecretTemplateList : public kube::TypedList<SecretTemplateList, SecretTemplate> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<SecretTemplate>> items;  // null until filled
  bool operator==(const SecretTemplateList&) const = default;
};
MV_JSON_DECLARE(SecretTemplateList)

}  // namespace mv::packaging::credmint2::v1alpha1
