// The CustomResourceDefinitions of the operator's sixteen kinds, generated from
// the typed records (StructuralSchema), one YAML file each as config/crd holds
// them. `crdgen <dir>` writes them; a test fails when config/crd differs.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mv::pellix::v1alpha1::crdgen {

struct GeneratedCRD {
  std::string kind;
  std::string file_name;  // "pellix.zorvane.com_mvinstances.yaml"
  nlohmann::json crd;
  std::string text;  // the file's content
};

// In kind order.
std::vector<GeneratedCRD> CustomResourceDefinitions();

}  // namespace mv::pellix::v1alpha1::crdgen
