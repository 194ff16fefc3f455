// The Table form of a read: what kubectl asks for to print `kubectl get`
// (Accept "application/json;as=Table;v=v1;g=meta.k8s.io", v1beta1 taken too)
// and what a real server answers: meta.k8s.io's Table with one row per
// object, the columns of the resource (the printer columns a definition
// declares for its version, after "Name"; "Name" and "Age" for every other
// resource) and, in each row, the object as includeObject asks ("Metadata",
// the default, as a PartialObjectMetadata; "Object" whole; "None"). kubectl
// learns from it which scope to name ("No resources found" for a
// cluster-scoped kind, "... in <ns> namespace." for a namespaced one).
//
//   if (auto version = TableVersion(req.get_header_value("Accept"))) {
//     json table = TableOf(info, items, {.version = *version, .include = include, .now = now});
//   }
//
// A printer column's path is the simple JSONPath of definitions
// (".status.phase", ".spec.members", ".status.conditions[?(@.type=="Ready")].status",
// ".spec.items[0].name"); a value it does not find is an empty cell. A cell
// of type "date" is the time since the value ("5m", "3h2m"), as the server's
// own Age is; "integer", "number" and "boolean" cells keep their JSON type.
// Pure functions: safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mv::testing::apiserver {

struct ResourceInfo;

// One column of a definition's additionalPrinterColumns.
struct PrinterColumn {
  std::string name;
  std::string type;         // integer, number, string, boolean or date
  std::string format;
  std::string description;
  int priority = 0;         // above 0: shown by `kubectl get -o wide` only
  std::string json_path;
};

// The Table version the Accept header asks for ("v1" before "v1beta1"); none
// when it asks for no Table.
std::optional<std::string> TableVersion(std::string_view accept);

struct TableOptions {
  std::string version = "v1";   // of meta.k8s.io
  std::string include = "Metadata";  // includeObject: None, Metadata or Object
  std::chrono::system_clock::time_point now;
  std::string resource_version;  // of the list read
  std::string continue_token;
  int64_t remaining = 0;         // with a continue token
};

// The Table of `objects` (each at the version `info` serves).
nlohmann::json TableOf(const ResourceInfo& info, const std::vector<const nlohmann::json*>& objects,
                       const TableOptions& opts);

// The printer columns of one version of a CustomResourceDefinition
// (spec.versions[].additionalPrinterColumns).
std::vector<PrinterColumn> PrinterColumnsOf(const nlohmann::json& crd_version);

// Kubernetes' human form of an age: "45s", "3m20s", "15m", "2h5m", "3d4h".
std::string HumanDuration(std::chrono::seconds d);

}  // namespace mv::testing::apiserver
