// The secret generator kinds of group "credmint.z9rt.io": Certificate,
// Password, RSAKey and SSHKey, each with its list. The secret-export
// controller generates a secret from each, shaped by an optional
// SecretTemplate. The system never reads or writes these kinds and never
// registers the group; they complete the package. Kinds are whatever the
// type metadata holds (no fixed kind).
//
// JSON: spec members are left out when empty except a password's "length";
// "metadata", "spec" and "status" are always written, the status with the
// generic status keys; a list's "items" is always written, null until
// filled. Plain values: a copy is a deep copy, and keeps absent lists and
// maps apart from present empty ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/credmint/v1alpha1/generic_status.h"

namespace mv::packaging::credmint::v1alpha1 {

struct SecretTemplateMetadata {
  std::optional<std::map<std::string, std::string>> annotations;  // omit
  std::optional<std::map<std::string, std::string>> labels;       // omit
  bool operator==(const SecretTemplateMetadata&) const = default;
};
MV_JSON_DECLARE(SecretTemplateMetadata)

// How the generated secret looks: its metadata, type and extra text data.
struct SecretTemplate {
  SecretTemplateMetadata metadata;                                // record
  std::string type;                                               // omit; a Secret type
  std::optional<std::map<std::string, std::string>> string_data;  // stringData, omit
  bool operator==(const SecretTemplate&) const = default;
};
MV_JSON_DECLARE(SecretTemplate)

struct CertificateSpec {
  std::optional<LocalObjectReference> ca_ref;                   // caRef
  bool is_ca = false;                                           // isCA
  std::string common_name;                                      // commonName
  std::string organization;
  std::optional<std::vector<std::string>> alternative_names;    // alternativeNames
  std::optional<std::vector<std::string>> extended_key_usage;   // extendedKeyUsage
  int64_t duration = 0;
  std::optional<SecretTemplate> secret_template;                // secretTemplate
  bool operator==(const CertificateSpec&) const = default;
};
MV_JSON_DECLARE(CertificateSpec)

struct CertificateStatus {
  GenericStatus generic_status;  // inline
  bool operator==(const CertificateStatus&) const = default;
};
MV_JSON_DECLARE(CertificateStatus)

struct PasswordSpec {
  int64_t length = 0;                             // always
  std::optional<SecretTemplate> secret_template;  // secretTemplate
  bool operator==(const PasswordSpec&) const = default;
};
MV_JSON_DECLARE(PasswordSpec)

struct PasswordStatus {
  GenericStatus generic_status;  // inline
  bool operator==(const PasswordStatus&) const = default;
};
MV_JSON_DECLARE(PasswordStatus)

struct RSAKeySpec {
  std::optional<SecretTemplate> secret_template;  // secretTemplate
  bool operator==(const RSAKeySpec&) const = default;
};
MV_JSON_DECLARE(RSAKeySpec)

struct RSAKeyStatus {
  GenericStatus generic_status;  // inline
  bool operator==(const RSAKeyStatus&) const = default;
};
MV_JSON_DECLARE(RSAKeyStatus)

struct SSHKeySpec {
  std::optional<SecretTemplate> secret_template;  // secretTemplate
  bool operator==(const SSHKeySpec&) const = default;
};
MV_JSON_DECLARE(SSHKeySpec)

struct SSHKeyStatus {
  GenericStatus generic_status;  // inline
  bool operator==(const SSHKeyStatus&) const = default;
};
MV_JSON_DECLARE(SSHKeyStatus)

class Certificate : public kube::TypedObject<Certificate> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  CertificateSpec spec;
  CertificateStatus status;
  bool operator==(const Certificate&) const = default;
};
MV_JSON_DECLARE(Certificate)

class CertificateList : public kube::TypedList<CertificateList, Certificate> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Certificate>> items;  // null until filled
  bool operator==(const CertificateList&) const = default;
};
MV_JSON_DECLARE(CertificateList)

class Password : public kube::TypedObject<Password> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  PasswordSpec spec;
  PasswordStatus status;
  bool operator==(const Password&) const = default;
};
MV_JSON_DECLARE(Password)

class PasswordList : public kube::TypedList<PasswordList, Password> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Password>> items;  // null until filled
  bool operator==(const PasswordList&) const = default;
};
MV_JSON_DECLARE(PasswordList)

class RSAKey : public kube::TypedObject<RSAKey> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  RSAKeySpec spec;
  RSAKeyStatus status;
  bool operator==(const RSAKey&) const = default;
};
MV_JSON_DECLARE(RSAKey)

class RSAKeyList : public kube::TypedList<RSAKeyList, RSAKey> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<RSAKey>> items;  // null until filled
  bool operator==(const RSAKeyList&) const = default;
};
MV_JSON_DECLARE(RSAKeyList)

class SSHKey : public kube::TypedObject<SSHKey> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SSHKeySpec spec;
  SSHKeyStatus status;
  bool operator==(const SSHKey&) const = default;
};
MV_JSON_DECLARE(SSHKey)

class SSHKeyList : public kube::TypedList<SSHKeyList, SSHKey> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<SSHKey>> items;  // null until filled
  bool operator==(const SSHKeyList&) const = default;
};
MV_JSON_DECLARE(SSHKeyList)

}  // namespace mv::packaging::credmint::v1alpha1
