// The template step of an application: one templating tool per AppTemplate
// entry (qtl, the zomr image-reference resolver, helm template, kustomize,
// jsonnet, sops, cue); nothing checks that only one is set. A tool present
// with nothing set is written as an empty object, which is how the system
// asks for helm template with its defaults.
//
// JSON: every member is left out when empty. Plain values: a copy is a deep
// copy, and keeps absent lists apart from present empty ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "com/json.h"
#include "packaging/plimctrl/v1alpha1/app_fetch.h"

namespace mv::packaging::plimctrl::v1alpha1 {

struct AppTemplateValuesSourceRef {
  std::string name;
  bool operator==(const AppTemplateValuesSourceRef&) const = default;
};
MV_JSON_DECLARE(AppTemplateValuesSourceRef)

struct AppTemplateValuesSource {
  std::optional<AppTemplateValuesSourceRef> secret_ref;      // secretRef
  std::optional<AppTemplateValuesSourceRef> config_map_ref;  // configMapRef
  std::string path;
  bool operator==(const AppTemplateValuesSource&) const = default;
};
MV_JSON_DECLARE(AppTemplateValuesSource)

struct AppTemplateQtl {
  bool ignore_unknown_comments = false;                          // ignoreUnknownComments
  bool strict = false;
  std::optional<AppFetchInline> inline_;                         // inline
  std::optional<std::vector<std::string>> paths;                 // the system writes the one entry "-"
  std::optional<std::vector<std::string>> file_marks;            // fileMarks
  std::optional<std::vector<AppTemplateValuesSource>> values_from;  // valuesFrom
  bool operator==(const AppTemplateQtl&) const = default;
};
MV_JSON_DECLARE(AppTemplateQtl)

struct AppTemplateZomr {
  std::optional<std::vector<std::string>> paths;
  bool operator==(const AppTemplateZomr&) const = default;
};
MV_JSON_DECLARE(AppTemplateZomr)

struct AppTemplateHelmTemplate {
  std::string name;
  std::string namespace_;  // namespace
  std::string path;
  std::optional<std::vector<AppTemplateValuesSource>> values_from;  // valuesFrom
  bool operator==(const AppTemplateHelmTemplate&) const = default;
};
MV_JSON_DECLARE(AppTemplateHelmTemplate)

struct AppTemplateKustomize {
  bool operator==(const AppTemplateKustomize&) const = default;
};
MV_JSON_DECLARE(AppTemplateKustomize)

struct AppTemplateJsonnet {
  bool operator==(const AppTemplateJsonnet&) const = default;
};
MV_JSON_DECLARE(AppTemplateJsonnet)

// The secret that holds the private keys.
struct AppTemplateSopsPrivateKeysSecretRef {
  std::string name;
  bool operator==(const AppTemplateSopsPrivateKeysSecretRef&) const = default;
};
MV_JSON_DECLARE(AppTemplateSopsPrivateKeysSecretRef)

struct AppTemplateSopsPGP {
  std::optional<AppTemplateSopsPrivateKeysSecretRef> private_keys_secret_ref;  // privateKeysSecretRef
  bool operator==(const AppTemplateSopsPGP&) const = default;
};
MV_JSON_DECLARE(AppTemplateSopsPGP)

struct AppTemplateSopsAge {
  std::optional<AppTemplateSopsPrivateKeysSecretRef> private_keys_secret_ref;  // privateKeysSecretRef
  bool operator==(const AppTemplateSopsAge&) const = default;
};
MV_JSON_DECLARE(AppTemplateSopsAge)

struct AppTemplateSops {
  std::optional<AppTemplateSopsPGP> pgp;
  std::optional<std::vector<std::string>> paths;
  std::optional<AppTemplateSopsAge> age;
  bool operator==(const AppTemplateSops&) const = default;
};
MV_JSON_DECLARE(AppTemplateSops)

struct AppTemplateCue {
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<AppTemplateValuesSource>> values_from;  // valuesFrom
  std::string input_expression;                                     // inputExpression
  std::string output_expression;                                    // outputExpression
  bool operator==(const AppTemplateCue&) const = default;
};
MV_JSON_DECLARE(AppTemplateCue)

struct AppTemplate {
  std::optional<AppTemplateQtl> qtl;
  std::optional<AppTemplateZomr> zomr;
  std::optional<AppTemplateHelmTemplate> helm_template;  // helmTemplate
  std::optional<AppTemplateKustomize> kustomize;
  std::optional<AppTemplateJsonnet> jsonnet;
  std::optional<AppTemplateSops> sops;
  std::optional<AppTemplateCue> cue;
  bool operator==(const AppTemplate&) const = default;
};
MV_JSON_DECLARE(AppTemplate)

}  // namespace mv::packaging::plimctrl::v1alpha1
