/*
 * Maps the instance template, its list and their records to JSON; the status has no fields, so it
 * is written as {} whatever was read.
 */
#include "apis/pellix/v1alpha1/instance_template.h"

namespace mv::pellix::v1alpha1 {

// An empty spec encodes as {"solutionType":"","version":"","content":"","contentType":""}. The two
// flags are left out when false, so a written document does not tell false from never set.
MV_JSON_DEFINE(MVInstanceTemplateSpec,
               json::Field("description", &MVInstanceTemplateSpec::description, json::kOmitEmpty),
               json::Field("solutionType", &MVInstanceTemplateSpec::solution_type, json::kRequired),
               json::Field("version", &MVInstanceTemplateSpec::version),
               json::Field("content", &MVInstanceTemplateSpec::content),
               json::Field("contentType", &MVInstanceTemplateSpec::content_type),
               json::Field("templateEngine", &MVInstanceTemplateSpec::template_engine, json::kOmitEmpty),
               json::Field("data", &MVInstanceTemplateSpec::data, json::kOmitEmpty),
               json::Field("dataSchema", &MVInstanceTemplateSpec::data_schema, json::kOmitEmpty),
               json::Field("builtIn", &MVInstanceTemplateSpec::built_in, json::kOmitEmpty),
               json::Field("featured", &MVInstanceTemplateSpec::featured, json::kOmitEmpty))

MV_JSON_DEFINE(MVInstanceTemplateStatus)

MV_JSON_DEFINE_KIND(MVInstanceTemplate)

MV_JSON_DEFINE_KIND_LIST(MVInstanceTemplateList)

}  // namespace mv::pellix::v1alpha1
