// The shared frame and helpers of the in-cluster drivers.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/yaml.h"
#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/host_port.h"
#include "maravels/legacy/installation_template.h"
#include "maravels/legacy/mutations.h"
#include "maravels/legacy/phase_conditions.h"
#include "maravels/legacy/pod_match.h"
#include "maravels/legacy/versions.h"

namespace mv::maravels::legacy {
namespace {

using nlohmann::json;

// The cut falls at a newline followed directly by `---`, and only those four characters are
// removed. The rest of the separator line therefore heads the next piece, as in " # two\nb: 2\n".
// In "a: 1\n---\n---\nb: 2" the text left after the first cut starts with another separator, which
// yields the empty middle piece. A leading `---` has no newline before it and stays in place.
// Blank pieces are returned, so a caller has to expect them.
TEST(SplitManifests, EveryPieceInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a: 1", {"a: 1"}},
      {"a: 1\n---\nb: 2", {"a: 1", "\nb: 2"}},
      {"a: 1\n--- # two\nb: 2\n", {"a: 1", " # two\nb: 2\n"}},
      {"a: 1\n---\n", {"a: 1", "\n"}},
      {"a: 1\n---\n\n  \n", {"a: 1", "\n\n  \n"}},
      {"a: 1\n---\n---\nb: 2", {"a: 1", "", "\nb: 2"}},
      {"---\na: 1", {"---\na: 1"}},
      {"x: |\n  ---\n  y", {"x: |\n  ---\n  y"}},  // an indented separator is content
  };
  for (const auto& c : cases) EXPECT_EQ(SplitManifests(c.text), c.want) << c.text;
}

// A quoted value read back from a double-quoted YAML string is the value
// itself, whatever it holds.
TEST(QuoteTemplateValue, RoundTripsThroughYaml) {
  // Each value breaks a naive quoting in its own way. A bare quote would end the string early, and
  // the `x"` value would go on to start a second manifest. Template delimiters must come back as
  // plain text. The last value holds U+2028 and U+0085, which YAML 1.1 counts as line breaks, so
  // they have to survive without being folded.
  const std::string values[] = {"plain",
                                "",
                                "with \"quotes\" and \\backslashes\\",
                                "line one\nline two\r\n\tindented",
                                "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                                "x\"\n---\napiVersion: v1\nkind: Secret",
                                "{{.Name}} <<.Name>> #@ load",
                                "bell\a nul-free \x1b escape \x7f del",
                                "caf\xc3\xa9 \xe2\x80\xa8 line separator \xc2\x85 next line"};
  for (const auto& v : values) {
    // The second key is there to catch a value that escapes its quotes: it would then disturb `b`
    // or make the document unparsable, even if `a` happened to look right.
    const std::string doc = "a: \"" + QuoteTemplateValue(v) + "\"\nb: after\n";
    auto tree = com::ParseYaml(doc);
    ASSERT_TRUE(tree) << tree.error().Message() << "\n" << doc;
    EXPECT_EQ((*tree)["a"], v) << doc;
    EXPECT_EQ((*tree)["b"], "after") << doc;
    // With no raw newline in the quoted text, a value that contains `---` on a line of its own
    // cannot form a separator that SplitManifests would cut at.
    EXPECT_EQ(QuoteTemplateValue(v).find('\n'), std::string::npos);
  }
}

// Four manifests, each feeding a different check: the Secret shows rendered keys, the ClusterRole
// and the package's refName are read from the template by the driver, and the labelled ConfigMap
// is picked up as a dashboard. The delimiters are `<<` and `>>`, so `{{legend}}` and `{{x}}` are
// ordinary text here. The tests address the rendered manifests by position, so adding or moving
// one means changing the indexes and the expected count of 4.
constexpr std::string_view kTemplate = R"(apiVersion: v1
kind: Secret
metadata:
  name: "<<.Name>>-values"
  namespace: "<<.Namespace>>"
stringData:
  a: "<<.Extra>>"
  b: "{{legend}}"
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: "<<.Name>>-role"
  labels:
    tzl-mv/aggregate-to-controller-manager: "true"
rules:
- apiGroups: ["example.com"]
  resources: ["*"]
  verbs: ["*"]
---
apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageInstall
metadata:
  name: "<<.Name>>-install"
spec:
  packageRef:
    refName: example.pkg
    versionSelection:
      constraints: "<<.PackageVersion>>"
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: grafana-dashboard-example
  namespace: "<<.GrafanaNamespace>>"
  labels:
    grafana-dashboard: "1"
data:
  one.json: |
    {"uid": "u1", "title": "One", "version": 3, "legend": "{{x}}"}
)";

// A client the frame only stores; nothing here reaches it.
class UnusedClient final : public runtime::Client {
 public:
  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object&, const runtime::GetOptions&) override {
    return Unused();
  }
  Result<void> List(const Context&, kube::ObjectList&, const runtime::ListOptions&) override { return Unused(); }
  Result<void> Create(const Context&, kube::Object&, const runtime::CreateOptions&) override { return Unused(); }
  Result<void> Update(const Context&, kube::Object&, const runtime::UpdateOptions&) override { return Unused(); }
  Result<void> Patch(const Context&, kube::Object&, const runtime::Patch&, const runtime::PatchOptions&) override {
    return Unused();
  }
  Result<void> Delete(const Context&, const kube::Object&, const runtime::DeleteOptions&) override { return Unused(); }
  Result<void> DeleteAllOf(const Context&, const kube::Object&, const runtime::DeleteAllOfOptions&) override {
    return Unused();
  }
  // This and the next two methods return references, which leaves no way to report an error, so a
  // call ends the test run instead.
  runtime::SubResourceWriter& Status() override { std::abort(); }
  const kube::Scheme& scheme() const override { std::abort(); }
  runtime::RESTMapper& rest_mapper() override { std::abort(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject&) const override { return Unused(); }
  Result<bool> IsObjectNamespaced(const Context&, const kube::RuntimeObject&) override { return Unused(); }

 private:
  // `std::unexpected<Error>` converts to a Result of whatever value type, so one helper serves the
  // methods returning void, a kind or a bool.
  static std::unexpected<Error> Unused() { return Err("not used by the frame"); }
};

// Kept at namespace scope so that it outlives the drivers built inside the test bodies.
UnusedClient unused_client;

// The smallest driver the tests can use: it supplies constants and one template key, and leaves
// the remaining answers to the base class.
class TestDriver final : public Driver {
 public:
  TestDriver(const core::Config& cfg, const InstallationTemplate& t, bool fail_keys = false)
      : Driver(unused_client, cfg, Spec(), t), fail_keys_(fail_keys) {}
  // Static because it is called while the base class is being constructed, before `fail_keys_` or
  // any other member of this class is initialised.
  static DriverSpec Spec() {
    return {.type = "Example",
            .main_gvk = {"example.com", "v1", "Example"},
            .system_namespace = "example-system",
            .app_protocol = {"tcp", 1},
            .app_protocol_secure = {"tls", 2},
            .deletion_propagation = "Background",
            .pod_match = {.label = "app", .value = "example", .instance_label = "instance"}};
  }

 protected:
  // `Extra` is taken from the configuration so that a test can choose the value that goes through
  // rendering. With `fail_keys_` set, the hook fails before adding anything.
  Result<void> AddTemplateKeys(const Context&, com::TextTemplate::Data& data) const override {
    if (fail_keys_) return Err("no extra key");
    data["Extra"] = config().workloads_namespace;
    return {};
  }

 private:
  bool fail_keys_;
};

// The delimiters have to match the ones written in kTemplate. The instance label "cluster" is what
// later appears as `instance_label_name` on the dashboards.
InstallationTemplate LoadTestTemplate() {
  auto t = InstallationTemplate::Load(
      {.name = "Example", .raw = kTemplate, .instance_label = "cluster", .left_delim = "<<", .right_delim = ">>"});
  EXPECT_TRUE(t) << t.error().Message();
  return std::move(*t);
}

// The answers come from two sources. Type, kind, namespace, protocols, propagation and the pod
// rule are those of `Spec()`; the package name, cluster role and dashboards are extracted from the
// loaded template.
TEST(Driver, ConstantsAndTemplateData) {
  const InstallationTemplate t = LoadTestTemplate();
  core::Config cfg;
  TestDriver d(cfg, t);
  EXPECT_EQ(d.Type(), "Example");
  EXPECT_EQ(d.MainGVK(), (meta::GroupVersionKind{"example.com", "v1", "Example"}));
  EXPECT_EQ(d.SystemNamespace(), "example-system");
  EXPECT_EQ(d.AppProtocol(), (std::pair<std::string, int32_t>{"tcp", 1}));
  EXPECT_EQ(d.AppProtocolSecure(), (std::pair<std::string, int32_t>{"tls", 2}));
  EXPECT_EQ(d.DeletionPropagation(), "Background");
  EXPECT_EQ(d.PackageRefName(), "example.pkg");
  // The placeholder is still in the name because the role is read from the template before any
  // rendering; a caller that needs the real name must fill it in.
  EXPECT_EQ(d.ClusterRole().metadata.name, "<<.Name>>-role");
  ASSERT_EQ(d.ClusterRole().rules.size(), 1u);
  auto dashboards = d.GrafanaDashboards(kube::Unstructured());
  ASSERT_TRUE(dashboards);
  ASSERT_EQ(dashboards->size(), 1u);
  EXPECT_EQ((*dashboards)[0].name, "grafana-dashboard-example");
  EXPECT_EQ((*dashboards)[0].instance_label_name, "cluster");
  EXPECT_EQ(d.IsPodMatched({{"app", "example"}, {"instance", "i1"}}), (std::pair<bool, std::string>{true, "i1"}));
  // Not overridden: the empty driver's answers.
  EXPECT_FALSE(d.BuildBackup({}, {}).has_value());
  EXPECT_TRUE(d.BackupFromScheduleLabel().empty());
}

TEST(Driver, ManifestsWithCommonAndOwnKeys) {
  const InstallationTemplate t = LoadTestTemplate();
  core::Config cfg;
  cfg.grafana_namespace = "grafana";
  // The quote mark is deliberate. The template has `a: "<<.Extra>>"`, so inserting the value raw
  // would give `"a"b"`, which is not valid YAML. AddTemplateKeys hands it over unescaped, and
  // reading `a"b` back below shows that rendering applies the quoting.
  cfg.workloads_namespace = "a\"b";
  TestDriver d(cfg, t);
  Context ctx;
  auto docs = d.Manifests(ctx, "mv-system", "tzl-mv-example", "1.2.3", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 4u);
  auto secret = com::ParseYaml((*docs)[0]);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["metadata"]["name"], "tzl-mv-example-values");
  EXPECT_EQ((*secret)["metadata"]["namespace"], "mv-system");
  EXPECT_EQ((*secret)["stringData"]["a"], "a\"b");
  EXPECT_EQ((*secret)["stringData"]["b"], "{{legend}}");  // other delimiters pass through
  // Index 3 is the ConfigMap, the last manifest of the template. Its namespace comes from
  // `grafana_namespace` and not from the "mv-system" argument that the Secret received.
  auto cm = com::ParseYaml((*docs)[3]);
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["metadata"]["namespace"], "grafana");

  // An error from AddTemplateKeys stops Manifests and is returned word for word, with no prefix,
  // which the exact comparison below pins down.
  TestDriver failing(cfg, t, /*fail_keys=*/true);
  auto failed = failing.Manifests(ctx, "mv-system", "tzl-mv-example", "1.2.3", {}, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no extra key");
}

// No delimiters are given, so the defaults `{{` and `}}` apply and the unclosed `{{.Name` is a
// parse error. The template's name must be in the message, since several templates may be loaded
// and the text alone would not tell them apart.
TEST(InstallationTemplate, ParseErrorNamesTheTemplate) {
  auto t = InstallationTemplate::Load({.name = "Broken", .raw = "a: {{.Name", .instance_label = "x"});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("Broken"), std::string::npos) << t.error().Message();
}

TEST(MatchPod, ByValueOrPresence) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    PodMatch match;
    Labels labels;
    std::pair<bool, std::string> want;
  };
  // With a value set, the label must equal it in full, so "postgresql" does not match "postgres".
  // A matching pod without the instance label still counts as matched, with an empty instance
  // name.
  const PodMatch by_value{.label = "app", .value = "postgres", .instance_label = "postgres-instance"};
  // Without a value, the label's presence is enough, even when it is empty. The same label doubles
  // as the instance label, so its value becomes the instance name.
  const PodMatch by_presence{.label = "tzl-mv/cluster", .value = std::nullopt, .instance_label = "tzl-mv/cluster"};
  // At most one suffix is removed, and only at the end. "db1-cs-sh" loses "-sh" and stays
  // "db1-cs"; code that went on through the list with the shortened name would also strip "-cs"
  // and return "db1".
  const PodMatch by_suffix{.label = "controller",
                           .value = "op",
                           .instance_label = "app",
                           .instance_suffixes = {"-svc", "-sh", "-cs"}};
  // A failed match gives an empty instance name, even where the instance label is present. The "no
  // rule" case uses a pod whose label key is itself empty, to show that a default PodMatch matches
  // nothing, not everything.
  const Case cases[] = {
      {"value and instance", by_value, {{"app", "postgres"}, {"postgres-instance", "db"}}, {true, "db"}},
      {"value without instance", by_value, {{"app", "postgres"}}, {true, ""}},
      {"other value", by_value, {{"app", "postgresql"}, {"postgres-instance", "db"}}, {false, ""}},
      {"label missing", by_value, {{"postgres-instance", "db"}}, {false, ""}},
      {"present", by_presence, {{"tzl-mv/cluster", "k1"}}, {true, "k1"}},
      {"present but empty", by_presence, {{"tzl-mv/cluster", ""}}, {true, ""}},
      {"absent", by_presence, {{"app", "x"}}, {false, ""}},
      {"no rule", PodMatch{}, {{"", ""}}, {false, ""}},
      {"suffix removed", by_suffix, {{"controller", "op"}, {"app", "db1-svc"}}, {true, "db1"}},
      {"one suffix, once", by_suffix, {{"controller", "op"}, {"app", "db1-cs-sh"}}, {true, "db1-cs"}},
      {"suffix not at the end", by_suffix, {{"controller", "op"}, {"app", "db1-svc-x"}}, {true, "db1-svc-x"}},
      {"suffix alone", by_suffix, {{"controller", "op"}, {"app", "-sh"}}, {true, ""}},
      {"no hyphen", by_suffix, {{"controller", "op"}, {"app", "dbsvc"}}, {true, "dbsvc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPod(c.match, c.labels), c.want) << c.name;
}

TEST(SplitHostPort, LikeTheNetworkLibrary) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: an error
    const char* port;
    const char* error = "";
  };
  // The port follows the last colon, and a host that contains colons must be in brackets, which
  // are removed. That makes "::1:80" ambiguous and an error, while "[::1]:80" would be fine. After
  // the closing bracket only one colon and the port may follow: "[::1]x:80" is reported as a
  // missing port and "[::1]:80:90" as too many colons. The port is not checked for being a number,
  // and both host and port may be empty.
  const Case cases[] = {
      {"db.example.com:27017", "db.example.com", "27017"},
      {"10.0.0.1:80", "10.0.0.1", "80"},
      {"[::1]:27017", "::1", "27017"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"host:", "host", ""},
      {":80", "", "80"},
      {"host:http", "host", "http"},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"ab]:80", nullptr, nullptr, "address ab]:80: unexpected ']' in address"},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.address);
    if (c.host == nullptr) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Message(), c.error);
      // An error case has no host and port to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
    EXPECT_EQ(*got, (HostPort{c.host, c.port})) << c.address;
  }
}

TEST(HorizonHosts, HostsInListOrder) {
  // `horizons` is the valid list; each of the other members breaks one step: the list itself, an
  // item that is not a map, an address without a port, and an address that is not a text.
  const json obj = {{"spec",
                     {{"horizons", json::array({{{"a", "one.example.com:27017"}, {"b", "[fd00::1]:27018"}},
                                                {{"a", "two.example.com:27017"}}})},
                      {"flat", "x"},
                      {"scalar_item", json::array({"one:1"})},
                      {"no_port", json::array({{{"a", "one.example.com"}}})},
                      {"number", json::array({{{"a", 27017}}})}}}};
  auto hosts = HorizonHosts(obj, {"spec", "horizons"}, "spec.horizons", "spec.horizons");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  // Items keep their list order, and within an item the hosts follow the keys, which nlohmann's
  // default object keeps sorted: "a" before "b". Ports and IPv6 brackets are gone.
  EXPECT_EQ(*hosts, (std::vector<std::string>{"one.example.com", "fd00::1", "two.example.com"}));
  auto none = HorizonHosts(obj, {"spec", "absent"}, "spec.absent", "spec.absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* field;
    std::string want;
  };
  // The two labels are made different in this loop to show which one each message uses. A value
  // that is not a list, or an item that is not a map, is reported under the third argument; a bad
  // address inside an item is reported under the fourth, here "spec.items".
  const Case cases[] = {
      {"flat", "failed to get spec.flat: .spec.flat accessor error: x is of the type string, expected []interface{}"},
      {"scalar_item", "spec.scalar_item format error"},
      {"no_port", "spec.items items format error: address one.example.com: missing port in address"},
      {"number", "spec.items items format error: a is of the type number, expected string"},
  };
  for (const auto& c : cases) {
    auto got = HorizonHosts(obj, {"spec", c.field}, "spec." + std::string(c.field), "spec.items");
    ASSERT_FALSE(got) << c.field;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Fields, Lists) {
  // `mixed` separates the two readers: StringListOrEmpty rejects the whole list because of the
  // number 1, giving no partial ["a"], while ReadList does not look at entry types and returns
  // both. For the plain number `n`, the first gives an empty list and the second an error.
  const json obj = {{"status", {{"endpoints", json::array({"a:1", "b:2"})}, {"mixed", json::array({"a", 1})}, {"n", 1}}}};
  EXPECT_EQ(StringListOrEmpty(obj, {"status", "endpoints"}), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(StringListOrEmpty(obj, {"status", "mixed"}).empty());
  EXPECT_TRUE(StringListOrEmpty(obj, {"status", "n"}).empty());
  EXPECT_TRUE(StringListOrEmpty(obj, {"status", "absent"}).empty());
  auto list = ReadList(obj, {"status", "mixed"}, "status.mixed");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto wrong = ReadList(obj, {"status", "n"}, "status.n");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("failed to get status.n: ")) << wrong.error().Message();
}

TEST(Fields, CheckedReads) {
  const json obj = {{"status",
                     {{"phase", "Running"},
                      {"count", 3},
                      {"started", "2026-01-02T03:04:05Z"},
                      {"bad", "last tuesday"},
                      {"null", nullptr}}},
                    {"spec", "flat"}};
  EXPECT_EQ(*ReadString(obj, {"status", "phase"}, "status.phase"), "Running");
  EXPECT_EQ(*ReadString(obj, {"status", "missing"}, "status.missing"), "");
  auto wrong = ReadString(obj, {"status", "count"}, "status.count");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "failed to get status.count: .status.count accessor error: 3 is of the type int64, expected string");
  // A null member is not the same as an absent one for the checked read: it is an error, although
  // StringOrEmpty would give "" for it.
  EXPECT_FALSE(ReadString(obj, {"status", "null"}, "status.null"));
  EXPECT_FALSE(ReadString(obj, {"spec", "x"}, "spec.x"));  // a member on the way is not a map

  auto started = ReadTime(obj, {"status", "started"}, "status.started");
  ASSERT_TRUE(started && *started);
  // The start of 2026 is 1767225600; one day adds 86400, and 03:04:05 adds 11045, which makes
  // 1767323045.
  EXPECT_EQ((*started)->Unix(), 1767323045);
  // Text that is no date-time is a success without a value, so a caller cannot tell it from an
  // absent member. Only a member of another type fails.
  auto bad = ReadTime(obj, {"status", "bad"}, "status.bad");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  auto absent = ReadTime(obj, {"status", "none"}, "status.none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // The label deliberately differs from the path, to show that the prefix of the message is built
  // from the label.
  auto not_text = ReadTime(obj, {"status", "count"}, "status.timeStarted");
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().Message().starts_with("failed to get status.timeStarted: "));

  // The last two of these reads are of kinds that made the checked functions fail above; here they
  // give "".
  EXPECT_EQ(StringOrEmpty(obj, {"status", "phase"}), "Running");
  EXPECT_EQ(StringOrEmpty(obj, {"status", "count"}), "");
  EXPECT_EQ(StringOrEmpty(obj, {"spec", "x"}), "");
}

TEST(Fields, RequireMap) {
  json obj = {{"spec", {{"image", {{"application", "a:1"}}}, {"flat", "x"}}}, {"list", json::array()}};
  auto image = RequireMap(obj, {"spec", "image"}, "spec.image", "spec.image not found");
  ASSERT_TRUE(image);
  (**image)["pullSecretRef"] = json::array({"creds"});
  // Reading the new member through `obj` shows that RequireMap returned a pointer into the tree
  // itself and not to a copy.
  EXPECT_EQ(obj["spec"]["image"]["pullSecretRef"][0], "creds");

  struct Case {
    kube::FieldPath path;
    const char* label;
    std::string want;
  };
  // The three failures arise at different stages: nothing at the path, something there that is not
  // a map, and a parent that cannot be descended into. The array `list` stops the accessor before
  // it ever reaches `x`.
  const Case cases[] = {
      {{"spec", "missing"}, "spec.missing", "spec.missing not found"},
      {{"spec", "flat"}, "spec.flat", "the 'spec.flat' field is unexpected type"},
      {{"list", "x"}, "list.x", "failed to get list.x: .list.x accessor error: [] is of the type []interface {}, "
                                "expected map[string]interface{}"},
  };
  for (const auto& c : cases) {
    auto got = RequireMap(obj, c.path, c.label, std::string(c.label) + " not found");
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Fields, ReadConditions) {
  const json ok = {{"status",
                    {{"conditions", json::array({{{"type", "A"}, {"status", "True"}, {"reason", "R"}, {"message", "m"}},
                                                 {{"type", "B"}, {"status", "False"}}})}}}};
  // The second entry has neither reason nor message; both become "" and the entry still counts.
  EXPECT_EQ(ReadConditions(ok), (std::vector<EngineCondition>{{"A", "True", "R", "m"}, {"B", "False", "", ""}}));
  // In the last two lists something readable comes first, the entry or the field with type "A",
  // and must be dropped along with the rest.
  const json cases[] = {
      json::object(),
      {{"status", {{"conditions", "x"}}}},
      {{"status", {{"conditions", json::array({{{"type", "A"}}, "x"})}}}},
      {{"status", {{"conditions", json::array({{{"type", "A"}, {"status", true}}})}}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(ReadConditions(c).empty()) << c.dump();
  EXPECT_EQ(ReasonAndMessage({"T", "True", "Reason", ""}), "Reason");
  EXPECT_EQ(ReasonAndMessage({"T", "True", "Reason", "text"}), "Reason: text");
}

TEST(PhaseConditions, ReadyFromPhase) {
  // The phase is compared exactly, so "running" counts as down. The detail text is appended after
  // a comma only when the phase is not the running one and a detail was given.
  const PhaseRule rule{.running = "Running", .available_reason = "Up", .unavailable_reason = "Down"};
  auto up = ReadyFromPhase(rule, "Running", "ignored when up");
  EXPECT_EQ(up, NewCondition("Ready", "True", "Up", "Current phase: Running"));
  EXPECT_EQ(ReadyFromPhase(rule, "Pending", "waiting"), NewCondition("Ready", "False", "Down", "Current phase: Pending, waiting"));
  EXPECT_EQ(ReadyFromPhase(rule, "running"), NewCondition("Ready", "False", "Down", "Current phase: running"));
  const PhaseRule state{.running = "Running", .available_reason = "Up", .unavailable_reason = "Down",
                        .message_prefix = "Current state: "};
  EXPECT_EQ(ReadyFromPhase(state, "Running").message, "Current state: Running");
}

TEST(Mutations, ReplaceWhatTheTenantGave) {
  // Two secrets are present beforehand so that the test can tell replacing from appending: only
  // the new name may remain. The neighbouring `replicas` must be left alone.
  json obj = {{"spec", {{"imagePullSecrets", json::array({{{"name", "a"}}, {{"name", "b"}}})}, {"replicas", 3}}}};
  ASSERT_TRUE(SetImagePullSecrets(obj, {"spec", "imagePullSecrets"}, "tzl-mv-image-creds"));
  EXPECT_EQ(obj["spec"]["imagePullSecrets"], json::parse(R"([{"name":"tzl-mv-image-creds"}])"));
  EXPECT_EQ(obj["spec"]["replicas"], 3);
  // This variant writes plain names where the one above writes maps with a `name` member. The
  // `image` map does not exist yet and is created on the way.
  ASSERT_TRUE(SetImagePullSecretNames(obj, {"spec", "image", "pullSecretRef"}, "creds"));
  EXPECT_EQ(obj["spec"]["image"]["pullSecretRef"], json::parse(R"(["creds"])"));

  json fresh = json::object();
  ASSERT_TRUE(SetMetricsCredentials(fresh, "metrics", "tzl-mv-prometheus-password"));
  EXPECT_EQ(fresh, json::parse(R"({"spec":{"prometheus":{"username":"metrics",
    "passwordSecretRef":{"name":"tzl-mv-prometheus-password"}}}})"));

  // The username is written first, so a `prometheus` member that is not a map fails at that step
  // and the message names the username.
  json flat = {{"spec", {{"prometheus", "x"}}}};
  auto r = SetMetricsCredentials(flat, "u", "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to set spec.prometheus.username: ")) << r.error().Message();
  // Here the username can be set, and the failure comes at the second step, where the number 1
  // stands in place of the secret reference map.
  json half = {{"spec", {{"prometheus", {{"passwordSecretRef", 1}}}}}};
  r = SetMetricsCredentials(half, "u", "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to set spec.prometheus.passwordSecretRef.name: "));
  json bad = {{"spec", 1}};
  EXPECT_FALSE(SetImagePullSecrets(bad, {"spec", "imagePullSecrets"}, "x"));
}

TEST(Fields, NewEngineObject) {
  // The second argument lists the namespace first and the name after it. Comparing the whole
  // content also proves that no further members, such as labels, are added.
  auto u = NewEngineObject({"example.com", "v1", "Thing"}, {"ns", "n"}, {{"a", 1}});
  EXPECT_EQ(u.Content(), json::parse(R"({"apiVersion":"example.com/v1","kind":"Thing",
    "metadata":{"name":"n","namespace":"ns"},"spec":{"a":1}})"));
}

// Operator versions gate fields; anything unparsable gates them off.
TEST(SupportVersion, ComparesSemanticVersions) {
  EXPECT_TRUE(supportVersion("1.10.0", "1.10.0"));
  // Parts are compared as numbers: 10 is greater than 6, whereas a comparison as text would put
  // "1.10.1" before "1.6.0".
  EXPECT_TRUE(supportVersion("1.10.1", "1.6.0"));
  EXPECT_FALSE(supportVersion("1.9.9", "1.10.0"));
  // By the semantic versioning order a pre-release comes before its release, so a release
  // candidate does not yet meet the minimum.
  EXPECT_FALSE(supportVersion("1.10.0-rc.1", "1.10.0"));
  // Three parts are required. "1.10" would be above 1.6.0 if it were completed with a zero, but it
  // counts as unparsable and gives false, just as an unparsable minimum does on the next line.
  EXPECT_FALSE(supportVersion("1.10", "1.6.0"));
  EXPECT_FALSE(supportVersion("2.0.0", "bad"));
}

}  // namespace
}  // namespace mv::maravels::legacy
