// SecretExport (kind "SecretExport") offers a secret of its own name and
// namespace to other namespaces; the secret-export controller copies it to
// those that import it. The configuration controller reads the export of the
// registry credentials secret and appends a driver's system namespace to
// `to_namespaces` when missing; the system never creates one.
// SecretImport (kind "SecretImport") asks for the export of the same name
// in `from_namespace`. Kinds are whatever the type metadata holds.
//
// JSON: spec members are left out when empty; "metadata", "spec" and
// "status" are always written, the status with the generic status keys.
// Plain values: a copy is a deep copy, and keeps an absent namespace list
// apart from a present empty one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "com/error.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/credmint/v1alpha1/generic_status.h"

namespace mv::packaging::credmint2::v1alpha1 {

namespace credmint = ::mv::packaging::credmint::v1alpha1;

struct SecretExportSpec {
  std::string to_namespace;                                // toNamespace, omit
  std::optional<std::vector<std::string>> to_namespaces;   // toNamespaces, omit
  bool operator==(const SecretExportSpec&) const = default;
};
MV_JSON_DECLARE(SecretExportSpec)

struct SecretExportStatus {
  credmint::GenericStatus generic_status;       // inline
  std::string observed_secret_resource_version;  // observedSecretResourceVersion, omit
  bool operator==(const SecretExportStatus&) const = default;
};
MV_JSON_DECLARE(SecretExportStatus)

class SecretExport : public kube::TypedObject<SecretExport> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SecretExportSpec spec;
  SecretExportStatus status;

  // The entries of to_namespaces in order, then to_namespace when set.
  std::vector<std::string> StaticToNamespaces() const;
  // "Validation errors:" with one line per fault: no target namespace at
  // all, or each empty one.
  [[nodiscard]] Result<void> Validate() const;

  bool operator==(const SecretExport&) const = default;
};
MV_JSON_DECLARE(SecretExport)

class SecretExportList : public kube::TypedList<SecretExportList, SecretExport> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<SecretExport>> items;  // null until filled
  bool operator==(const SecretExportList&) const = default;
};
MV_JSON_DECLARE(SecretExportList)

struct SecretImportSpec {
  std::string from_namespace;  // fromNamespace, omit: whose export is imported
  bool operator==(const SecretImportSpec&) const = default;
};
MV_JSON_DECLARE(SecretImportSpec)

struct SecretImportStatus {
  credmint::GenericStatus generic_status;  // inline
  bool operator==(const SecretImportStatus&) const = default;
};
MV_JSON_DECLARE(SecretImportStatus)

class SecretImport : public kube::TypedObject<SecretImport> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SecretImportSpec spec;
  SecretImportStatus status;

  // "Validation errors:" when from_namespace is empty.
  [[nodiscard]] Result<void> Validate() const;

  bool operator==(const SecretImport&) const = default;
};
MV_JSON_DECLARE(SecretImport)

class SecretImportList : public kube::TypedList<SecretImportList, SecretImport> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<SecretImport>> items;  // null until filled
  bool operator==(const SecretImportList&) const = default;
};
MV_JSON_DECLARE(SecretImportList)

}  // namespace mv::packaging::credmint2::v1alpha1
