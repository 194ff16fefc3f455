/*
 * Ties the members of the secret generator kinds to their JSON keys, which gives the types
 * declared in the header their encoding and decoding. Small records are combined into larger ones:
 * template metadata sits in a template, a template in each spec, and spec and status in a kind.
 * The four status types add no keys of their own and take theirs from the shared generic status.
 */
#include "packaging/credmint/v1alpha1/generators.h"

namespace mv::packaging::credmint::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The order of the fields is the order of the keys in the output, so moving one breaks the
// byte-for-byte fixtures. A field without kOmitEmpty is written even at its zero value: an empty
// password spec gives {"length":0}, while an empty certificate spec gives {} and drops its zero
// duration and false isCA.
MV_JSON_DEFINE(SecretTemplateMetadata,
               Field("annotations", &SecretTemplateMetadata::annotations, kOmitEmpty),
               Field("labels", &SecretTemplateMetadata::labels, kOmitEmpty))

MV_JSON_DEFINE(SecretTemplate,
               Field("metadata", &SecretTemplate::metadata),
               Field("type", &SecretTemplate::type, kOmitEmpty),
               Field("stringData", &SecretTemplate::string_data, kOmitEmpty))

MV_JSON_DEFINE(CertificateSpec,
               Field("caRef", &CertificateSpec::ca_ref, kOmitEmpty),
               Field("isCA", &CertificateSpec::is_ca, kOmitEmpty),
               Field("commonName", &CertificateSpec::common_name, kOmitEmpty),
               Field("organization", &CertificateSpec::organization, kOmitEmpty),
               Field("alternativeNames", &CertificateSpec::alternative_names, kOmitEmpty),
               Field("extendedKeyUsage", &CertificateSpec::extended_key_usage, kOmitEmpty),
               Field("duration", &CertificateSpec::duration, kOmitEmpty),
               Field("secretTemplate", &CertificateSpec::secret_template, kOmitEmpty))

MV_JSON_DEFINE(CertificateStatus, json::Inline(&CertificateStatus::generic_status))

MV_JSON_DEFINE(PasswordSpec,
               Field("length", &PasswordSpec::length),
               Field("secretTemplate", &PasswordSpec::secret_template, kOmitEmpty))

MV_JSON_DEFINE(PasswordStatus, json::Inline(&PasswordStatus::generic_status))

MV_JSON_DEFINE(RSAKeySpec, Field("secretTemplate", &RSAKeySpec::secret_template, kOmitEmpty))

MV_JSON_DEFINE(RSAKeyStatus, json::Inline(&RSAKeyStatus::generic_status))

MV_JSON_DEFINE(SSHKeySpec, Field("secretTemplate", &SSHKeySpec::secret_template, kOmitEmpty))

MV_JSON_DEFINE(SSHKeyStatus, json::Inline(&SSHKeyStatus::generic_status))

MV_JSON_DEFINE_KIND(Certificate)
MV_JSON_DEFINE_KIND_LIST(CertificateList)
MV_JSON_DEFINE_KIND(Password)
MV_JSON_DEFINE_KIND_LIST(PasswordList)
MV_JSON_DEFINE_KIND(RSAKey)
MV_JSON_DEFINE_KIND_LIST(RSAKeyList)
MV_JSON_DEFINE_KIND(SSHKey)
MV_JSON_DEFINE_KIND_LIST(SSHKeyList)

}  // namespace mv::packaging::credmint::v1alpha1
