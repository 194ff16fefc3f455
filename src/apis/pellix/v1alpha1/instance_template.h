// MVInstanceTemplate: a reusable template for instances. The system registers
// the kind and its list and otherwise neither reads nor writes it. Unlike the
// other kinds it has no fixed group/version/kind: its kind is known only from
// its type metadata.
#pragma once

#include <string>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

struct MVInstanceTemplateSpec {
  std::string description;      // omitted
  std::string solution_type;    // written
  std::string version;          // written
  std::string content;          // written
  std::string content_type;     // written; media type of content
  std::string template_engine;  // omitted
  json::RawJSON data;           // omitted; any JSON document
  json::RawJSON data_schema;    // omitted; any JSON document
  bool built_in = false;        // omitted
  bool featured = false;        // omitted
  bool operator==(const MVInstanceTemplateSpec&) const = default;
};
MV_JSON_DECLARE(MVInstanceTemplateSpec)

// Always {}.
struct MVInstanceTemplateStatus {
  bool operator==(const MVInstanceTemplateStatus&) const = default;
};
MV_JSON_DECLARE(MVInstanceTemplateStatus)

class MVInstanceTemplate : public kube::TypedObject<MVInstanceTemplate> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVInstanceTemplateSpec spec;
  MVInstanceTemplateStatus status;
  bool operator==(const MVInstanceTemplate&) const = default;
};
MV_JSON_DECLARE(MVInstanceTemplate)

class MVInstanceTemplateList : public kube::TypedList<MVInstanceTemplateList, MVInstanceTemplate> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVInstanceTemplate>> items;  // null until filled
  bool operator==(const MVInstanceTemplateList&) const = default;
};
MV_JSON_DECLARE(MVInstanceTemplateList)

}  // namespace mv::pellix::v1alpha1
