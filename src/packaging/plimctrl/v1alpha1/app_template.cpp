/*
 * Binds the templating tools to their JSON keys, from the shared references up to AppTemplate,
 * which has one optional member per tool. The values source record serves qtl, helm template and
 * cue, so changing its keys changes all three. Likewise pgp and age share one private key
 * reference, and qtl's inline files reuse the record of the fetch step.
 */
#include "packaging/plimctrl/v1alpha1/app_template.h"

namespace mv::packaging::plimctrl::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// In a values source, path stands beside the secret and config map references, whereas the inline
// fetch source keeps directoryPath inside each reference. The kustomize and jsonnet records have
// no fields, so their presence is all they convey: an entry with just kustomize set becomes
// {"kustomize":{}}, and dropping the empty record would lose the choice of tool. Helm template
// takes a single path string, while qtl, zomr, sops and cue take a list under "paths". The members
// inline_, template_ and namespace_ avoid C++ keywords; their keys carry no underscore.
MV_JSON_DEFINE(AppTemplateValuesSourceRef,
               Field("name", &AppTemplateValuesSourceRef::name, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateValuesSource,
               Field("secretRef", &AppTemplateValuesSource::secret_ref, kOmitEmpty),
               Field("configMapRef", &AppTemplateValuesSource::config_map_ref, kOmitEmpty),
               Field("path", &AppTemplateValuesSource::path, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateQtl,
               Field("ignoreUnknownComments", &AppTemplateQtl::ignore_unknown_comments, kOmitEmpty),
               Field("strict", &AppTemplateQtl::strict, kOmitEmpty),
               Field("inline", &AppTemplateQtl::inline_, kOmitEmpty),
               Field("paths", &AppTemplateQtl::paths, kOmitEmpty),
               Field("fileMarks", &AppTemplateQtl::file_marks, kOmitEmpty),
               Field("valuesFrom", &AppTemplateQtl::values_from, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateZomr,
               Field("paths", &AppTemplateZomr::paths, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateHelmTemplate,
               Field("name", &AppTemplateHelmTemplate::name, kOmitEmpty),
               Field("namespace", &AppTemplateHelmTemplate::namespace_, kOmitEmpty),
               Field("path", &AppTemplateHelmTemplate::path, kOmitEmpty),
               Field("valuesFrom", &AppTemplateHelmTemplate::values_from, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateKustomize)

MV_JSON_DEFINE(AppTemplateJsonnet)

MV_JSON_DEFINE(AppTemplateSopsPrivateKeysSecretRef,
               Field("name", &AppTemplateSopsPrivateKeysSecretRef::name, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateSopsPGP,
               Field("privateKeysSecretRef", &AppTemplateSopsPGP::private_keys_secret_ref, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateSopsAge,
               Field("privateKeysSecretRef", &AppTemplateSopsAge::private_keys_secret_ref, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateSops,
               Field("pgp", &AppTemplateSops::pgp, kOmitEmpty),
               Field("paths", &AppTemplateSops::paths, kOmitEmpty),
               Field("age", &AppTemplateSops::age, kOmitEmpty))

MV_JSON_DEFINE(AppTemplateCue,
               Field("paths", &AppTemplateCue::paths, kOmitEmpty),
               Field("valuesFrom", &AppTemplateCue::values_from, kOmitEmpty),
               Field("inputExpression", &AppTemplateCue::input_expression, kOmitEmpty),
               Field("outputExpression", &AppTemplateCue::output_expression, kOmitEmpty))

MV_JSON_DEFINE(AppTemplate,
               Field("qtl", &AppTemplate::qtl, kOmitEmpty),
               Field("zomr", &AppTemplate::zomr, kOmitEmpty),
               Field("helmTemplate", &AppTemplate::helm_template, kOmitEmpty),
               Field("kustomize", &AppTemplate::kustomize, kOmitEmpty),
               Field("jsonnet", &AppTemplate::jsonnet, kOmitEmpty),
               Field("sops", &AppTemplate::sops, kOmitEmpty),
               Field("cue", &AppTemplate::cue, kOmitEmpty))

}  // namespace mv::packaging::plimctrl::v1alpha1
