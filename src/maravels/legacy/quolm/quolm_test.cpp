/*
 * Drives the Quolm driver through its public interface against the fixture's in-process object
 * store, with no real cluster behind it. The fixture stands in for the other parties:
 * CreateOperator and SetDefaultImage play the installed operator, and SetContainerState plays the
 * kubelet by writing pod status. Version tests therefore follow one rhythm: a call that is pending
 * and leaves a probe pod, a status write on that pod, then a second call that reads the result.
 * The status write needs the pod to exist, so the first call cannot be left out. The tests on
 * manifests, mutation, conditions and pod labels need no such sequence and compare returned values
 * directly.
 */
#include "maravels/legacy/quolm/quolm.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maravels/legacy/driver_test_env.h"
#include "maravels/legacy/phase_conditions.h"

namespace mv::maravels::legacy::quolm {
namespace {

using nlohmann::json;

// The empty group is Kubernetes' core API group, where pods live; Deployments belong to "apps".
const testing::apiserver::GroupVersionResource kPods{"", "v1", "pods"};
const testing::apiserver::GroupVersionResource kDeployments{"apps", "v1", "deployments"};
// The digest starts with 0123456, so its probe pod is "quolm-version-0123456", a name several
// tests below spell out literally. Changing these first seven digits means changing those names
// too.
constexpr const char* kDigestImage =
    "registry.local/quolm/server@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds an object in namespace "team" and lays the top-level keys of `rest` over it. The update
// is shallow: a "metadata" in `rest` replaces the whole default one, so callers that add labels
// must repeat the name and the namespace.
kube::Unstructured Object(const char* api_version, const char* kind, const char* name, json rest = json::object()) {
  json tree = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", "team"}}}};
  tree.update(rest);
  return TestObject(std::move(tree));
}

// Leaves out "status" altogether when `conditions` is null, which is how a cluster that has
// reported nothing yet is represented; an empty array would still produce a status.
kube::Unstructured Cluster(json spec, json conditions = nullptr) {
  json rest = {{"spec", std::move(spec)}};
  if (!conditions.is_null()) rest["status"] = {{"conditions", std::move(conditions)}};
  return Object("quolm.com/v1beta1", "QuolmoCluster", "broker", std::move(rest));
}

class QuolmDriverTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    // The base set-up comes first, then the namespace in which both the operator's Deployment and
    // the probe pods are stored, and last the driver, which takes the fixture's client.
    DriverTestEnv::SetUp();
    CreateNamespaces({"quolm-system"});
    driver_ = New(*client_, TestDriverConfig());
  }

  // The broker operator's Deployment; `image` nullopt: without the variable.
  void CreateOperator(std::optional<std::string> image) {
    json container = {{"name", "operator"}, {"image", "registry.local/quolm/operator:2.9.0"}};
    // The default image is the second entry, behind an unrelated variable, so the driver has to
    // find it by name and not by position. SetDefaultImage relies on this order.
    if (image)
      container["env"] = {{{"name", "OTHER"}, {"value", "x"}}, {{"name", "DEFAULT_QUOLM_IMAGE"}, {"value", *image}}};
    json deployment = {
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "quolm-cluster-operator"}}},
        {"spec",
         {{"selector", {{"matchLabels", {{"app", "op"}}}}},
          {"template",
           {{"metadata", {{"labels", {{"app", "op"}}}}},
            {"spec", {{"imagePullSecrets", {{{"name", "operator-creds"}}}}, {"containers", {container}}}}}}}}};
    // A failed ASSERT leaves only this helper, not the calling test, so the test would carry on
    // without a Deployment and report follow-up failures.
    ASSERT_TRUE(server_.store().Create(kDeployments, "quolm-system", deployment));
  }
  // The operator now deploys `image` by default.
  void SetDefaultImage(const std::string& image) {
    // Needs an earlier CreateOperator with an image, since it edits that Deployment's existing
    // variable in place.
    auto got = server_.store().Get(kDeployments, "quolm-system", "quolm-cluster-operator");
    ASSERT_TRUE(got);
    json d = *got;
    // Index 1 is the DEFAULT_QUOLM_IMAGE entry written by CreateOperator; index 0 is the unrelated
    // one.
    d["spec"]["template"]["spec"]["containers"][0]["env"][1]["value"] = image;
    ASSERT_TRUE(server_.store().Update(kDeployments, "quolm-system", "quolm-cluster-operator", d));
  }
  // Gives a null value when the lookup fails, so tests use is_object() on the result to ask
  // whether the pod exists.
  json Pod(const std::string& name) {
    auto got = server_.store().Get(kPods, "quolm-system", name);
    return got ? *got : json();
  }
  // Writes the pod's container statuses as the kubelet would.
  void SetContainerState(const std::string& pod, json state) {
    const json current = Pod(pod);
    ASSERT_TRUE(current.is_object()) << pod;
    // The status is written against the uid just read, which ties the write to this very pod and
    // not to a later one recreated under the same name.
    ASSERT_TRUE(engines::WriteStatus(server_.store(), kPods, "quolm-system", pod, current["metadata"]["uid"], "kubelet",
                                     [&](json& s) {
                                       // Replaces the container list but leaves the pod's phase
                                       // alone, so a probe finished through this helper is
                                       // recognised by its container's state. Tests that need a
                                       // phase write the whole status themselves.
                                       s["containerStatuses"] = {{{"name", "quolm"}, {"state", state}}};
                                     }));
  }

  // The driver only borrows the client. As a member of the derived fixture it is destroyed before
  // the base fixture's members, which keeps the borrowing order right.
  std::unique_ptr<legacy::Solution> driver_;
};

TEST_F(QuolmDriverTest, RoleAndDashboards) {
  const Solution& d = *driver_;
  const auto& role = d.ClusterRole();
  // The size is asserted, not just expected, because the next line indexes into the rules.
  ASSERT_EQ(role.rules.size(), 7u);
  EXPECT_EQ(role.rules[1].resources, std::vector<std::string>{"poddisruptionbudgets"});
  auto dashboards = d.GrafanaDashboards(Cluster({}));
  ASSERT_TRUE(dashboards);
  ASSERT_EQ(dashboards->size(), 1u);
  EXPECT_EQ((*dashboards)[0], (core::GrafanaDashboard{.name = "grafana-dashboard-quolm-overview",
                                                      .description = "A new Quolm Management Overview",
                                                      .uid = "Kn5xm-gZk",
                                                      .title = "Quolm-Overview",
                                                      .version = 20210308,
                                                      .instance_label_name = "quolm_cluster"}));
}

// Four documents in template order: no values Secret and no helm namespace;
// the CA Secret's name reaches the SecretImport and both volume mounts, and
// the dashboard's legend formats come out as the broker's placeholders.
TEST_F(QuolmDriverTest, ManifestsRenderFourDocuments) {
  auto docs = driver_->Manifests(ctx_, kSystem, "tzl-mv-quolm", "1.14.0", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 4u);
  std::vector<json> objs;
  // ParseDocuments reports through fatal assertions, which by themselves end only the helper; this
  // wrapper ends the test too, before `objs` is indexed.
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  EXPECT_EQ(objs[0]["kind"], "Secret");
  EXPECT_EQ(objs[0]["metadata"]["name"], "tzl-mv-quolm-install-overlay");
  const std::string overlay = objs[0]["stringData"]["overlay.yaml"];
  // Two kinds of value meet here: the Secret's name and source namespace are already filled in as
  // quoted strings, while "#@ namespace" must survive rendering as an expression for the overlay
  // to evaluate.
  EXPECT_NE(
      overlay.find("  name: \"tzl-mv-ca-key-pair\"\n  namespace: #@ namespace\nspec:\n  fromNamespace: \"mv-system\""),
      std::string::npos)
      << overlay;
  EXPECT_NE(overlay.find("secretName: \"tzl-mv-ca-key-pair\""), std::string::npos);
  // Each Deployment is looked up by the tail of its match expression, name and expects=1 together,
  // so a name that merely occurs elsewhere in the overlay does not satisfy the check.
  for (const char* deployment : {"messaging-topology-operator", "standby-replication-operator"}) {
    EXPECT_NE(overlay.find("\"name\": \"" + std::string(deployment) + "\"}}), expects=1"), std::string::npos);
  }
  const json& pkgi = objs[1];
  EXPECT_EQ(pkgi["kind"], "PackageInstall");
  // The annotation's value is the name of the Secret checked above as the first document. The two
  // must change together, or the installation would no longer find its overlay. Comparing the
  // whole map also rejects any extra annotation.
  EXPECT_EQ(pkgi["metadata"]["annotations"],
            (json{{"packaging.lunex.dev/downgradable", ""},
                  {"ext.packaging.lunex.dev/qtl-paths-from-secret-name.0", "tzl-mv-quolm-install-overlay"}}));
  EXPECT_EQ(pkgi["spec"]["packageRef"],
            (json{{"refName", "quolm.morvik.zorvane.com"}, {"versionSelection", {{"constraints", "1.14.0"}}}}));
  // With no values Secret among the documents, the PackageInstall must not refer to one.
  EXPECT_FALSE(pkgi["spec"].contains("values"));
  EXPECT_EQ(objs[2]["kind"], "ClusterRole");
  EXPECT_EQ(objs[2]["metadata"]["name"], "tzl-mv-quolm-role");
  EXPECT_EQ(objs[3]["metadata"]["name"], "grafana-dashboard-quolm-overview");
  // The dashboard is JSON text stored as a string inside the ConfigMap, so it needs a second parse
  // of its own.
  auto board = json::parse(objs[3]["data"]["quolm-overview_rev11.json"].get<std::string>());
  ASSERT_EQ(board["panels"].size(), 41u);
  // Panels without targets or without a legend are skipped, and only a panel's first target is
  // looked at. The final count keeps the loop from passing when it has checked nothing.
  int legends = 0;
  for (const auto& p : board["panels"]) {
    if (!p.contains("targets")) continue;
    const json& target = p["targets"][0];
    if (!target.contains("legendFormat")) continue;
    EXPECT_EQ(target["legendFormat"], "{{quolm_node}}");
    ++legends;
  }
  EXPECT_EQ(legends, 30);
}

// Each case compares the whole object after Mutate, so a field changed by accident fails as surely
// as one left unchanged by mistake. Near misses in name or kind must come through untouched.
TEST_F(QuolmDriverTest, MutateByKind) {
  const NamespacedName nn{"team", "broker"};
  // Two labels, one of them unrelated to the driver, show that the default user's Secret and the
  // main Service lose the entire label map and not just selected keys.
  const json labels = {{"app.kubernetes.io/created-by", "tzl-mv"}, {"team", "a"}};
  struct Case {
    const char* name;
    kube::Unstructured object;
    json want;  // the whole object afterwards
  };
  // Takes the object by value and edits a copy of its tree, so the expected result starts from the
  // same content as the input without altering it.
  auto with = [](kube::Unstructured u, const std::function<void(json&)>& edit) {
    json tree = u.Content();
    edit(tree);
    return tree;
  };
  kube::Unstructured cluster = Cluster({{"imagePullSecrets", {{{"name", "a"}}, {{"name", "b"}}}}, {"replicas", 3}});
  kube::Unstructured pdb =
      Object("policy/v1", "PodDisruptionBudget", "broker-pdb",
             {{"spec", {{"maxUnavailable", 1}, {"selector", {{"matchLabels", {{"tenant", "x"}, {"b", "c"}}}}}}}});
  kube::Unstructured user =
      Object("v1", "Secret", "broker-default-user",
             {{"metadata", {{"name", "broker-default-user"}, {"namespace", "team"}, {"labels", labels}}}});
  // Carries the same labels as the default user's Secret but not the name "broker-default-user",
  // so it must keep them.
  kube::Unstructured user_x =
      Object("v1", "Secret", "default-user-x",
             {{"metadata", {{"name", "default-user-x"}, {"namespace", "team"}, {"labels", labels}}}});
  kube::Unstructured service = Object("v1", "Service", "broker",
                                      {{"metadata", {{"name", "broker"}, {"namespace", "team"}, {"labels", labels}}}});
  kube::Unstructured other_service = Object(
      "v1", "Service", "broker-lb", {{"metadata", {{"name", "broker-lb"}, {"namespace", "team"}, {"labels", labels}}}});
  // Shares the main Service's name, "broker", but is of another kind: the name alone must not
  // trigger the change.
  kube::Unstructured map = Object("v1", "ConfigMap", "broker",
                                  {{"metadata", {{"name", "broker"}, {"namespace", "team"}, {"labels", labels}}}});
  const Case cases[] = {
      {"cluster", cluster,
       with(cluster,
            [](json& t) {
              // Both of the instance's own pull secrets, "a" and "b", give way to this single one,
              // while "replicas" stays at 3.
              t["spec"]["imagePullSecrets"] = {{{"name", "tzl-mv-image-creds"}}};
            })},
      {"pdb", pdb,
       with(pdb,
            [](json& t) {
              // The old selector labels are replaced, not merged. The value is the instance's name
              // from `nn`, not the budget's own name "broker-pdb", and "maxUnavailable" is kept.
              t["spec"]["selector"]["matchLabels"] = {{"app.kubernetes.io/name", "broker"}};
            })},
      {"default user", user, with(user, [](json& t) { t["metadata"].erase("labels"); })},
      {"other secret", user_x, user_x.Content()},
      {"main service", service, with(service, [](json& t) { t["metadata"].erase("labels"); })},
      {"other service", other_service, other_service.Content()},
      {"config map named like the instance", map, map.Content()},
  };
  for (const auto& c : cases) {
    // Mutate edits its argument in place, and the table is const, so it gets a copy.
    kube::Unstructured obj = c.object;
    ASSERT_TRUE(driver_->Mutate(nn, obj)) << c.name;
    EXPECT_EQ(obj.Content(), c.want) << c.name;
  }
}

// The broker's own reason does not become the reason of the mapped condition; it moves into the
// message. Reason "Error" with message "bad spec" becomes "Error: bad spec", and with an empty or
// absent message the reason stands alone, without a colon.
TEST_F(QuolmDriverTest, ConditionsFromTheBrokers) {
  struct Case {
    const char* name;
    json conditions;
    std::vector<meta::Condition> want;
  };
  const json available = {
      {"type", "ClusterAvailable"}, {"status", "True"}, {"reason", "AllPodsAreReady"}, {"message", ""}};
  const json failing = {
      {"type", "ReconcileSuccess"}, {"status", "False"}, {"reason", "Error"}, {"message", "bad spec"}};
  // The edge cases differ on purpose. No status gives no conditions; a status with only unrelated
  // types gives both conditions as "Unknown" with the negative reasons; a condition whose type is
  // a number gives an empty list, not an error.
  const Case cases[] = {
      {"none", nullptr, {}},
      {"available, reconcile failed",
       json::array({available, failing}),
       {NewCondition("Ready", "True", "QuolmoClusterAvailable", "AllPodsAreReady"),
        NewCondition("ReconcileSucceeded", "False", "QuolmoClusterOutOfDate", "Error: bad spec")}},
      {"later one wins",
       json::array({available,
                    {{"type", "ClusterAvailable"}, {"status", "False"}, {"reason", "Down"}, {"message", "2 of 3"}},
                    {{"type", "ReconcileSuccess"}, {"status", "True"}, {"reason", "Success"}}}),
       {NewCondition("Ready", "False", "QuolmoClusterUnavailable", "Down: 2 of 3"),
        NewCondition("ReconcileSucceeded", "True", "QuolmoClusterUpToDate", "Success")}},
      {"other types only",
       json::array({{{"type", "NoWarnings"}, {"status", "True"}}}),
       {NewCondition("Ready", "Unknown", "QuolmoClusterUnavailable", ""),
        NewCondition("ReconcileSucceeded", "Unknown", "QuolmoClusterOutOfDate", "")}},
      {"unreadable", json::array({{{"type", 5}}}), {}},
  };
  for (const auto& c : cases) {
    auto got = driver_->Conditions(Cluster({}, c.conditions));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A digest gives at most seven of its hex digits; anything else a hash of
// the whole reference. The name is always a valid object name.
TEST(QuolmProbePodName, FromDigestOrHash) {
  EXPECT_EQ(probePodName(kDigestImage), "quolm-version-0123456");
  // A digest shorter than seven digits is used as it is, so this name ends in just three
  // characters.
  EXPECT_EQ(probePodName("repo@sha256:abc"), "quolm-version-abc");
  const std::string tagged = probePodName("registry.local/quolm/server:3.13.7");
  const std::string other = probePodName("registry.local/quolm/server:3.13.8");
  // The empty reference and a digest that is not hexadecimal also take the hash route. All four
  // names have 14 characters of prefix plus 8 of hash, one more than a name with a full
  // seven-digit digest part.
  for (const std::string& name : {tagged, other, probePodName(""), probePodName("repo@sha256:XYZ")}) {
    ASSERT_EQ(name.size(), std::string("quolm-version-").size() + 8) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << name;
  }
  EXPECT_NE(tagged, other);
  EXPECT_EQ(tagged, probePodName("registry.local/quolm/server:3.13.7")) << "stable";
}

// The default image's version: the first call makes the probe pod and is
// pending, as is every call while the pod runs; once it terminated, its
// message without the line feed is the version.
TEST_F(QuolmDriverTest, EngineVersionsProbeTheDefaultImage) {
  // No Deployment exists yet. This has to be an ordinary error, because a pending one would
  // suggest that waiting is enough.
  auto missing = driver_->EngineVersions(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("unable to get deployment of quolm-cluster-operator: "))
      << missing.error().Message();
  EXPECT_FALSE(IsVersionPending(missing.error()));

  CreateOperator(kDigestImage);
  const std::string name = "quolm-version-0123456";
  // The call returns an error and still has an effect: the pod it created is what the next lines
  // inspect.
  auto first = driver_->EngineVersions(ctx_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsVersionPending(first.error())) << first.error().Message();
  const json pod = Pod(name);
  ASSERT_TRUE(pod.is_object());
  EXPECT_EQ(pod["spec"]["restartPolicy"], "Never");
  // value() with a null default turns a missing key into a plain mismatch; operator[] on a const
  // value requires the key to exist. The deadline of 600 seconds bounds a probe whose image can
  // never be pulled.
  EXPECT_EQ(pod["spec"].value("activeDeadlineSeconds", json()), 600);
  EXPECT_EQ(pod["spec"].value("automountServiceAccountToken", json()), false);
  EXPECT_EQ(pod["metadata"].value("labels", json()), (json{{"tzl-mv/quolm-version-probe", "default"}}));
  // The pull secrets are those of the operator's own pod template, so the probe can pull from the
  // same private registry.
  EXPECT_EQ(pod["spec"]["imagePullSecrets"], (json::array({{{"name", "operator-creds"}}})));
  ASSERT_EQ(pod["spec"]["containers"].size(), 1u);
  const json& c = pod["spec"]["containers"][0];
  EXPECT_EQ(c["name"], "quolm");
  EXPECT_EQ(c["image"], kDigestImage);
  EXPECT_EQ(c["command"], json::array({"/bin/sh"}));
  // The version goes into the termination log, which the kubelet copies into the terminated
  // state's message. The driver can thus read it from the pod's status and needs no access to
  // logs.
  EXPECT_EQ(c["args"], (json::array({"-c", "quolmctl version > /dev/termination-log"})));
  EXPECT_EQ(c["terminationMessagePath"], "/dev/termination-log");

  for (const json& state : {json{{"waiting", {{"reason", "ContainerCreating"}}}}, json{{"running", json::object()}}}) {
    SetContainerState(name, state);
    auto pending = driver_->EngineVersions(ctx_);
    ASSERT_FALSE(pending) << state.dump();
    EXPECT_TRUE(IsVersionPending(pending.error()));
    // The pending message uses the bare "quolm-version", unlike the failure messages, which carry
    // the pod's full name.
    EXPECT_EQ(pending.error().Message(), "pod quolm-version is not completed yet at the moment");
  }
  SetContainerState(name, {{"terminated", {{"exitCode", 0}, {"message", "3.13.7\n"}}}});
  auto done = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, (std::vector<core::EngineVersion>{{.version = "3.13.7", .image = kDigestImage}}));
  // The default image's probe stays as the record of its version.
  auto again = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *done);
  EXPECT_TRUE(Pod(name).is_object());
}

// A probe that failed (the kubelet's deadline, a command that failed) or
// ended without a version is deleted with its failure returned, and the
// next call probes again; what the failure says reaches the caller.
TEST_F(QuolmDriverTest, FailedProbesAreDeletedAndProbedAgain) {
  CreateOperator(kDigestImage);
  const std::string name = "quolm-version-0123456";
  struct Case {
    const char* name;
    json status;  // the pod's whole status
    std::string want;
  };
  // The order of the checks shows here. A failed phase counts even while the container is still
  // waiting. A non-zero exit counts before the phase does, and its message "3.13.7" must not be
  // taken for a version. A message of just a line feed is empty once trimmed, so exit code 0 is
  // not enough.
  const Case cases[] = {
      {"deadline", json::parse(R"({"phase": "Failed", "reason": "DeadlineExceeded",
         "message": "Pod was active on the node longer than the specified deadline",
         "containerStatuses": [{"name": "quolm", "state": {"waiting": {"reason": "ImagePullBackOff"}}}]})"),
       "pod quolm-version-0123456 failed: DeadlineExceeded: Pod was active on the node longer than the specified "
       "deadline"},
      {"command failed", json::parse(R"({"phase": "Failed",
         "containerStatuses": [{"name": "quolm", "state": {"terminated": {"exitCode": 127}}}]})"),
       "pod quolm-version-0123456 failed"},
      {"non-zero exit, pod not yet failed", json::parse(R"({
         "containerStatuses": [{"name": "quolm", "state": {"terminated": {"exitCode": 2, "message": "3.13.7\n"}}}]})"),
       "pod quolm-version-0123456 failed: its container ended with exit code 2"},
      {"no version", json::parse(R"({"phase": "Succeeded",
         "containerStatuses": [{"name": "quolm", "state": {"terminated": {"exitCode": 0, "message": "\n"}}}]})"),
       "pod quolm-version-0123456 terminated without a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round uses the same pod name, so this call can be pending with a fresh pod only
    // because the round before deleted its own.
    auto first = driver_->EngineVersions(ctx_);
    ASSERT_FALSE(first);
    ASSERT_TRUE(IsVersionPending(first.error())) << first.error().Message();
    const json pod = Pod(name);
    ASSERT_TRUE(pod.is_object());
    // Replaces the whole status, since these cases depend on the phase, reason and message of the
    // pod, which SetContainerState does not write.
    ASSERT_TRUE(engines::WriteStatus(server_.store(), kPods, "quolm-system", name, pod["metadata"]["uid"], "kubelet",
                                     [&](json& s) { s = c.status; }));
    auto failed = driver_->EngineVersions(ctx_);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(IsVersionPending(failed.error()));
    EXPECT_EQ(failed.error().Message(), c.want);
    EXPECT_FALSE(Pod(name).is_object()) << "deleted, so that the next call probes again";
  }
  // And the next one does.
  auto next = driver_->EngineVersions(ctx_);
  ASSERT_FALSE(next);
  EXPECT_TRUE(IsVersionPending(next.error()));
  EXPECT_TRUE(Pod(name).is_object());
}

// Once another image is the default and its version is read, the probe of
// the former default goes; an instance's probe under way stays.
TEST_F(QuolmDriverTest, AFormerDefaultImagesProbeGoes) {
  CreateOperator(kDigestImage);
  ASSERT_FALSE(driver_->EngineVersions(ctx_));
  SetContainerState("quolm-version-0123456", {{"terminated", {{"exitCode", 0}, {"message", "3.13.7\n"}}}});
  ASSERT_TRUE(driver_->EngineVersions(ctx_));
  const std::string instance_image = "registry.local/quolm/server@sha256:fedcba9876543210fedcba9876543210";
  // This leaves an instance's probe unfinished beside the default image's, so that the clean-up
  // further down has something it must spare.
  ASSERT_FALSE(driver_->EngineVersion(ctx_, Cluster({{"image", instance_image}})));
  ASSERT_TRUE(Pod("quolm-version-fedcba9").is_object());

  const std::string next = "registry.local/quolm/server@sha256:abcdef0123456789abcdef0123456789";
  SetDefaultImage(next);
  // The new default has no version yet, so this call only starts its probe; the old record is not
  // touched until a version has been read.
  ASSERT_FALSE(driver_->EngineVersions(ctx_));
  EXPECT_TRUE(Pod("quolm-version-0123456").is_object()) << "kept until the new default's version is known";
  SetContainerState("quolm-version-abcdef0", {{"terminated", {{"exitCode", 0}, {"message", "3.14.0\n"}}}});
  auto read = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (std::vector<core::EngineVersion>{{.version = "3.14.0", .image = next}}));
  EXPECT_FALSE(Pod("quolm-version-0123456").is_object());
  EXPECT_TRUE(Pod("quolm-version-abcdef0").is_object());
  // The clean-up covers former default images only; the role label on each probe tells the two
  // kinds apart.
  EXPECT_TRUE(Pod("quolm-version-fedcba9").is_object());
}

// A tag-only default image gets a probe of its own name; no default image
// leaves nothing to probe.
TEST_F(QuolmDriverTest, EngineVersionsWithoutDigestOrImage) {
  CreateOperator(std::nullopt);
  auto none = driver_->EngineVersions(ctx_);
  // Without the variable the result is a success with an empty list, neither an error nor pending,
  // and the pod list below confirms that nothing was started.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto pods = server_.store().List(kPods, "quolm-system");
  ASSERT_TRUE(pods);
  EXPECT_TRUE(pods->items.empty());

  // The Deployment is removed first because CreateOperator creates it anew under the same name.
  ASSERT_TRUE(server_.store().Delete(kDeployments, "quolm-system", "quolm-cluster-operator"));
  const std::string tagged = "registry.local/quolm/server:3.12.1";
  CreateOperator(tagged);
  auto first = driver_->EngineVersions(ctx_);
  ASSERT_FALSE(first);
  ASSERT_TRUE(IsVersionPending(first.error()));
  EXPECT_EQ(Pod(probePodName(tagged))["spec"]["containers"][0]["image"], tagged);
}

// An instance on an image other than the default one: its probe pod is made
// on the first status pass, which is pending, and read on later ones; once
// read it is deleted, and the recorded version keeps the image from being
// probed again.
TEST_F(QuolmDriverTest, EngineVersionOfAnInstanceImage) {
  // A cluster that names no image has nothing of its own to probe: the call succeeds and the
  // optional inside is empty.
  auto none = driver_->EngineVersion(ctx_, Cluster({{"replicas", 1}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const std::string image =
      "registry.local/quolm/server@sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  // Even an instance's image depends on the operator's Deployment, whose pull secrets the probe
  // pod carries, so its absence is a real error and not a pending one.
  auto no_operator = driver_->EngineVersion(ctx_, Cluster({{"image", image}}));
  ASSERT_FALSE(no_operator);
  EXPECT_FALSE(IsVersionPending(no_operator.error()));

  CreateOperator(kDigestImage);
  auto first = driver_->EngineVersion(ctx_, Cluster({{"image", image}}));
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsVersionPending(first.error())) << first.error().Message();
  const json pod = Pod("quolm-version-fedcba9");
  ASSERT_TRUE(pod.is_object());
  EXPECT_EQ(pod["spec"]["containers"][0]["image"], image);
  EXPECT_EQ(pod["spec"]["imagePullSecrets"], (json::array({{{"name", "operator-creds"}}})));
  EXPECT_EQ(pod["spec"].value("automountServiceAccountToken", json()), false);
  EXPECT_EQ(pod["spec"].value("activeDeadlineSeconds", json()), 600);
  EXPECT_EQ(pod["metadata"].value("labels", json()), (json{{"tzl-mv/quolm-version-probe", "instance"}}));

  auto again = driver_->EngineVersion(ctx_, Cluster({{"image", image}}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsVersionPending(again.error()));
  // Line feeds on both sides of the version must be stripped, not just a single one at the end.
  SetContainerState("quolm-version-fedcba9", {{"terminated", {{"exitCode", 0}, {"message", "\n3.12.4\n\n"}}}});
  auto done = driver_->EngineVersion(ctx_, Cluster({{"image", image}}));
  // Two levels are checked: the call succeeded, and it holds a version. The failure text tells the
  // two apart.
  ASSERT_TRUE(done && *done) << (done ? "none" : done.error().Message());
  EXPECT_EQ((*done)->version, "3.12.4");
  EXPECT_EQ((*done)->image, image);
  EXPECT_FALSE(Pod("quolm-version-fedcba9").is_object()) << "a tenant's image leaves no pod behind";

  // The status recorded it: the next passes keep it without a probe.
  const core::EngineVersion recorded{.version = "3.12.4", .image = image};
  for (int pass = 0; pass < 2; ++pass) {
    // An empty optional means the recorded version stands. Had the call started a probe, it would
    // have come back as a pending error, and the second pass shows that the answer does not
    // change.
    auto kept = driver_->EngineVersionOfInstance(ctx_, Cluster({{"image", image}}), recorded);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_FALSE(*kept);
  }
  EXPECT_FALSE(Pod("quolm-version-fedcba9").is_object());
  // Another image, or a record without a version, is probed.
  const std::string other = "registry.local/quolm/server@sha256:1111111111111111111111111111111111111111";
  // The record is for a different image, so it does not count and a probe starts.
  auto moved = driver_->EngineVersionOfInstance(ctx_, Cluster({{"image", other}}), recorded);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(IsVersionPending(moved.error()));
  EXPECT_TRUE(Pod("quolm-version-1111111").is_object());
  // The image matches here, but a record without a version has nothing to keep, so the image is
  // probed again.
  auto unversioned = driver_->EngineVersionOfInstance(ctx_, Cluster({{"image", image}}),
                                                      core::EngineVersion{.image = image});
  ASSERT_FALSE(unversioned);
  EXPECT_TRUE(IsVersionPending(unversioned.error()));
}

TEST_F(QuolmDriverTest, PodMatching) {
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(
      driver_->IsPodMatched(Labels{{"app.kubernetes.io/component", "quolm"}, {"app.kubernetes.io/name", "broker"}}),
      (std::pair<bool, std::string>{true, "broker"}));
  // The component label alone decides the match; a missing name label still matches and gives an
  // empty instance name.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app.kubernetes.io/component", "quolm"}}),
            (std::pair<bool, std::string>{true, ""}));
  // When the component is another one, the name "x" is withheld, so a caller never sees an
  // instance name with a negative answer.
  EXPECT_EQ(driver_->IsPodMatched(
                Labels{{"app.kubernetes.io/component", "mongodb-community"}, {"app.kubernetes.io/name", "x"}}),
            (std::pair<bool, std::string>{false, ""}));
}

}  // namespace
}  // namespace mv::maravels::legacy::quolm
