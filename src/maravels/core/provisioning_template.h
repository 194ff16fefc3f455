// ParseProvisioningTemplate reads what a driver keeps of its installation
// template, from the raw template text before any rendering: the Grafana
// dashboards its config maps describe, the cluster role that becomes the
// driver's ClusterRole(), and the package name that becomes its
// PackageRefName(). Each driver package calls it once at program start.
//
// It never fails: documents it cannot use (empty ones, ones without
// apiVersion or kind, ones whose template actions make them invalid YAML)
// are passed over, and a template without a matching document gives an empty
// list, an empty role or an empty name. A role without the aggregation label
// therefore allows no kind. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/json.h"
#include "kube/builtin/rbac.h"

namespace mv::maravels::core {

// The label that marks the template's cluster role.
inline constexpr std::string_view kAggregateToControllerManagerLabel = "tzl-mv/aggregate-to-controller-manager";
// The label that marks a config map of dashboards.
inline constexpr std::string_view kGrafanaDashboardLabel = "grafana-dashboard";

// One dashboard, read from a dashboard's JSON text ("name", "description",
// "uid", "title", "version").
struct GrafanaDashboard {
  std::string name;  // the config map's name, whatever the JSON says
  std::string description;
  std::string uid;
  std::string title;
  int64_t version = 0;
  // Not in the JSON: the parser leaves it empty and each driver sets the
  // label that names an instance in its engine's metrics.
  std::string instance_label_name;
  bool operator==(const GrafanaDashboard&) const = default;
};
MV_JSON_DECLARE(GrafanaDashboard)

struct ProvisioningTemplate {
  // From every config map labelled "grafana-dashboard", in document order
  // and, within one config map, in key order.
  std::vector<GrafanaDashboard> dashboards;
  // The last cluster role labelled "tzl-mv/aggregate-to-controller-manager".
  kube::builtin::ClusterRole cluster_role;
  // spec.packageRef.refName of the last package install (empty when that
  // one has none).
  std::string package_ref_name;
};

ProvisioningTemplate ParseProvisioningTemplate(std::string_view text);

}  // namespace mv::maravels::core
