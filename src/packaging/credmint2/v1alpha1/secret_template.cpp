/*
 * Defines how the secret template types are written to and read from JSON, one definition for each
 * record and one for each of the two kinds. The order of the fields here is the order of the keys
 * in the output, and the tests compare that output byte for byte, so moving a field breaks them. A
 * field without kOmitEmpty is written even when it is empty.
 */
#include "packaging/credmint2/v1alpha1/secret_template.h"

namespace mv::packaging::credmint2::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// Three empty strings still give three keys: {"apiVersion":"","kind":"","name":""}.
MV_JSON_DEFINE(InputResourceRef,
               Field("apiVersion", &InputResourceRef::api_version),
               Field("kind", &InputResourceRef::kind),
               Field("name", &InputResourceRef::name))

MV_JSON_DEFINE(InputResource,
               Field("name", &InputResource::name),
               Field("ref", &InputResource::ref))

MV_JSON_DEFINE(SecretTemplateMetadata,
               Field("annotations", &SecretTemplateMetadata::annotations, kOmitEmpty),
               Field("labels", &SecretTemplateMetadata::labels, kOmitEmpty))

MV_JSON_DEFINE(JSONPathTemplate,
               Field("stringData", &JSONPathTemplate::string_data, kOmitEmpty),
               Field("data", &JSONPathTemplate::data, kOmitEmpty),
               Field("type", &JSONPathTemplate::type, kOmitEmpty),
               Field("metadata", &JSONPathTemplate::metadata))

MV_JSON_DEFINE(SecretTemplateSpec,
               Field("inputResources", &SecretTemplateSpec::input_resources),
               Field("template", &SecretTemplateSpec::json_path_template, kOmitEmpty),
               Field("serviceAccountName", &SecretTemplateSpec::service_account_name, kOmitEmpty))

MV_JSON_DEFINE(SecretTemplateStatus,
               Field("secret", &SecretTemplateStatus::secret),
               json::Inline(&SecretTemplateStatus::generic_status),
               Field("observedSecretResourceVersion", &SecretTemplateStatus::observed_secret_resource_version,
                     kOmitEmpty))

MV_JSON_DEFINE_KIND(SecretTemplate)

MV_JSON_DEFINE_KIND_LIST(SecretTemplateList)

}  // namespace mv::packaging::credmint2::v1alpha1
