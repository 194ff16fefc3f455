/*
 * Feeds template texts to ParseProvisioningTemplate and checks the role, dashboards and package
 * name that come back. One test reads a complete template, a table covers input that has to be
 * passed over, and the last test settles which of several roles is kept. Texts are parsed
 * unrendered, with template actions still in them.
 */
#include "maravels/core/provisioning_template.h"

#include <gtest/gtest.h>

#include <string>

namespace mv::maravels::core {
namespace {

// A template in the drivers' shape: template actions in places, one of them
// making its document invalid YAML.
constexpr std::string_view kTemplate = R"(---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: tzl-mv-mysql
  labels:
    tzl-mv/aggregate-to-controller-manager: "true"
rules:
- apiGroups: ["with.sql.morvik.zorvane.com"]
  resources: ["mysqls", "mysqlbackups"]
  verbs: ["*"]
---
apiVersion: v1
kind: Secret
metadata:
  name: {{ .Name }}-values
  namespace: {{ .Namespace }}
stringData:
  values.yml: |
    image: {{ .Image }}
--- # the install
apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageInstall
metadata:
  name: "{{ .Name }}"
spec:
  serviceAccountName: tzl-mv-package-install
  packageRef:
    refName: mysql-operator.zorvane.com
    versionSelection:
      constraints: "{{ .Version }}"
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: mysql-dashboards
  labels:
    grafana-dashboard: "1"
data:
  overview.json: '{"uid": "ov", "title": "Overview", "version": 3, "description": "d", "name": "ignored"}'
  queries.json: '{"uid": "q", "title": "Queries", "version": 1}'
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: plain
data:
  x.json: '{"uid": "not-a-dashboard"}'
)";

// The package name also proves the split at "--- # the install": without it, the install would
// share a piece with the Secret before it, whose unquoted {{ .Name }}-values is invalid YAML, and
// would be lost with it.
TEST(ParseProvisioningTemplate, ReadsRoleDashboardsAndPackageName) {
  ProvisioningTemplate t = ParseProvisioningTemplate(kTemplate);
  EXPECT_EQ(t.package_ref_name, "mysql-operator.zorvane.com");
  EXPECT_EQ(t.cluster_role.metadata.name, "tzl-mv-mysql");
  ASSERT_EQ(t.cluster_role.rules.size(), 1u);
  EXPECT_EQ(t.cluster_role.rules[0].resources, (std::vector<std::string>{"mysqls", "mysqlbackups"}));
  ASSERT_EQ(t.dashboards.size(), 2u);
  // The JSON of this entry says "ignored" as its name, so the expected "mysql-dashboards" shows
  // that the config map's name wins. It comes first because overview.json sorts before
  // queries.json.
  EXPECT_EQ(t.dashboards[0],
            (GrafanaDashboard{.name = "mysql-dashboards", .description = "d", .uid = "ov", .title = "Overview", .version = 3}));
  EXPECT_EQ(t.dashboards[1].name, "mysql-dashboards");
  EXPECT_EQ(t.dashboards[1].uid, "q");
  EXPECT_TRUE(t.dashboards[1].instance_label_name.empty());
}

// Each case gives a text and what should be left of it: the number of dashboards, whether a role
// was found, and the package name.
TEST(ParseProvisioningTemplate, PassesOverWhatItCannotUse) {
  struct Case {
    const char* name;
    std::string text;
    size_t dashboards;
    bool role;
    std::string package;
  };
  // This role has a name and a rule, so it would show up in the result if the missing label were
  // overlooked.
  const std::string role_unlabelled =
      "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: r\nrules:\n- verbs: [get]\n";
  // Of the four entries only c survives: a is not JSON, b has a text as its version, and e is an
  // array instead of an object. The label's value is empty, which still marks the config map.
  const std::string dashboards_mixed =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: d\n  labels:\n    grafana-dashboard: \"\"\ndata:\n"
      "  a: 'not json'\n  b: '{\"uid\": \"b\", \"version\": \"7\"}'\n  c: '{\"uid\": \"c\", \"version\": 2}'\n"
      "  e: '[1, 2]'\n";
  // The {{- if .Extra }} line makes the first document invalid YAML. Its label and its dashboard
  // would otherwise count, so zero dashboards shows that it was dropped, and the package name
  // shows that parsing went on after it.
  const std::string invalid_then_install =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: d\n  labels:\n    grafana-dashboard: \"1\"\n"
      "  {{- if .Extra }}\n    extra: \"1\"\n  {{- end }}\ndata:\n  a: '{\"uid\": \"a\"}'\n"
      "---\napiVersion: packaging.lunex.dev/v1alpha1\nkind: PackageInstall\nmetadata:\n  name: p\n"
      "spec:\n  packageRef:\n    refName: pkg.example\n";
  const std::string install_without_ref =
      "apiVersion: packaging.lunex.dev/v1alpha1\nkind: PackageInstall\nmetadata:\n  name: p\nspec:\n  serviceAccountName: s\n";
  // The second refName is the number 5, not a text. It has to clear "first" instead of leaving it,
  // because the last install decides even when its name cannot be used.
  const std::string later_install_wins =
      "apiVersion: packaging.lunex.dev/v1alpha1\nkind: PackageInstall\nspec:\n  packageRef:\n    refName: first\n"
      "---\napiVersion: packaging.lunex.dev/v1alpha1\nkind: PackageInstall\nspec:\n  packageRef:\n    refName: 5\n";
  const std::string without_kind = "apiVersion: v1\nmetadata:\n  name: x\n---\nkind: ClusterRole\nmetadata:\n"
                                   "  labels:\n    tzl-mv/aggregate-to-controller-manager: x\n";
  const Case cases[] = {
      {"empty text", "", 0, false, ""},
      {"only separators", "---\n---\n---", 0, false, ""},
      {"cluster role without the label", role_unlabelled, 0, false, ""},
      {"undecodable and wrongly typed dashboards", dashboards_mixed, 1, false, ""},
      {"invalid document before a good one", invalid_then_install, 0, false, "pkg.example"},
      {"package install without packageRef", install_without_ref, 0, false, ""},
      {"later install with a non-text name", later_install_wins, 0, false, ""},
      {"documents without kind or apiVersion", without_kind, 0, false, ""},
      {"not a map", "- a\n- b\n", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningTemplate t = ParseProvisioningTemplate(c.text);
    EXPECT_EQ(t.dashboards.size(), c.dashboards);
    // The parser has no flag for a missing role, so a role counts as found when it has a name or
    // rules.
    EXPECT_EQ(!t.cluster_role.metadata.name.empty() || !t.cluster_role.rules.empty(), c.role);
    EXPECT_EQ(t.package_ref_name, c.package);
  }
  // The table only compares the number of dashboards, so this second parse checks that the one
  // left is c.
  ProvisioningTemplate mixed = ParseProvisioningTemplate(dashboards_mixed);
  ASSERT_EQ(mixed.dashboards.size(), 1u);
  EXPECT_EQ(mixed.dashboards[0].uid, "c");
  EXPECT_EQ(mixed.dashboards[0].name, "d");
}

// The second role beats the first by coming later, and the third, which has no label, must not
// displace it. The second has no rules of its own, so any rule in the result could only come from
// the first.
TEST(ParseProvisioningTemplate, LaterLabelledRoleReplacesEarlier) {
  const std::string text =
      "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: first\n  labels:\n"
      "    tzl-mv/aggregate-to-controller-manager: x\nrules:\n- verbs: [get]\n  resources: [a, b]\n"
      "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: second\n  labels:\n"
      "    tzl-mv/aggregate-to-controller-manager: y\n"
      "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: third\n";
  ProvisioningTemplate t = ParseProvisioningTemplate(text);
  EXPECT_EQ(t.cluster_role.metadata.name, "second");
  EXPECT_TRUE(t.cluster_role.rules.empty()) << "nothing of the first role is kept";
}

}  // namespace
}  // namespace mv::maravels::core
