#include "controllers/bxrcontrollers/mvmetricstarget_controller.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "controllers/bxrcontrollers/test_support.h"
#include "com/base64.h"
#include "controllertest/env.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"

namespace mv::controllers::bxrcontrollers {
namespace {

using testsupport::Scheme;
using testsupport::Condition;
using testsupport::ControllerRecord;

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
using apiserver::GroupVersionResource;
using namespace std::chrono_literals;

const GroupVersionResource kTargets{"pellix.zorvane.com", "v1alpha1", "mvmetricstargets"};
using testsupport::kNamespaces;
constexpr const char* kTargetNs = "tzl-mv-org-a";
constexpr const char* kName = "metrics-namespace";
constexpr const char* kPassword = "pw-3f9a1c";
constexpr const char* kPrivateKey = "-----BEGIN PRIVATE KEY-----\nkey-77d2\n-----END PRIVATE KEY-----\n";
constexpr const char* kToken = "Bearer tok-51be";

engines::ObjectTest TargetReconciled(std::string status, std::string reason) {
  return [=](const json* o) {
    const json* c = o ? Condition(*o, "MVReconcileSucceeded") : nullptr;
    return c && c->value("status", "") == status && c->value("reason", "") == reason;
  };
}

std::string B64(std::string_view text) { return com::Base64Encode(std::string(text)); }

// The UID the object's controller record names; "" without one.
std::string RecordedUID(const json& obj) {
  const std::string refs = engines::Text(obj, {"metadata", "annotations", "tzl-mv-meta/owner-references"});
  if (refs.empty()) return "";
  const json parsed = json::parse(refs, nullptr, false);
  for (const json& r : parsed.is_array() ? parsed : json::array()) {
    if (r.value("controller", false)) return r.value("uid", "");
  }
  return "";
}

std::string Decoded(const json& obj, const char* key) {
  auto d = com::Base64Decode(engines::Text(obj, {"data", key}));
  return d ? std::string(d->begin(), d->end()) : "";
}

json FullSpec(const std::string& password = kPassword) {
  return {{"endpoint", "https://metrics.tenant.test/api/v1/write"},
          {"type", "PrometheusRemoteWrite"},
          {"timeout", "30s"},
          {"headers", {{"Authorization", kToken}}},
          {"credentials", {{"username", "writer"}, {"password", password}}},
          {"tls",
           {{"insecureSkipVerify", false},
            {"trustBundle", B64("trust-pem")},
            {"clientCertificate", {{"certificate", B64("cert-pem")}, {"privateKey", kPrivateKey}}}}}};
}

json Target(const std::string& ns, const std::string& name, json spec, json annotations = json::object()) {
  annotations["tzl-mv-meta/org-id"] = "urn:pellix:org:a";
  annotations["tzl-mv-meta/entity-owner-id"] = "urn:pellix:user:alice";
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVMetricsTarget"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"annotations", annotations}}},
          {"spec", std::move(spec)}};
}

class MVMetricsTargetControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start({.scheme = &Scheme(), .crd_dir = MV_CRD_DIR, .namespaces = {kTargetNs, "tenant-b"}}));
    engines::EnginesOptions opts;
    opts.serve_platform_kinds = false;
    opts.serve_bxr_kinds = true;
    engines_ = std::make_unique<engines::Engines>(env_.store(), opts);
    ASSERT_TRUE(engines_->Start(ctx_));
    auto mgr = env_.NewManager();
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    reconciler_ = NewMVMetricsTargetReconciler(env_.manager().GetClient(), env_.manager().GetScheme());
    ASSERT_TRUE(reconciler_->SetupWithManager(env_.manager()));
    env_.RunManager();
  }
  void TearDown() override {
    if (HasFailure()) env_.log().Dump(std::cerr);
    EXPECT_TRUE(env_.StopManager());
    engines_->Stop();
    env_.Stop();
  }

  void Create(const GroupVersionResource& gvr, const json& obj) {
    auto r = env_.store().Create(gvr, obj["metadata"].value("namespace", ""), obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void EditSpec(const std::function<void(json&)>& fn) {
    auto r = env_.store().Mutate(kTargets, kTargetNs, kName, [&](const json* cur) -> Result<json> {
      json next = *cur;
      fn(next["spec"]);
      return next;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  Result<json> Await(const GroupVersionResource& gvr, const std::string& name, const engines::ObjectTest& test,
                     const std::string& ns = kTargetNs) {
    return env_.Await(gvr, ns, name, test, 30s);
  }
  // The MetricsTarget once `test` holds.
  Result<json> AwaitMetricsTarget(const engines::ObjectTest& test) {
    return Await(engines::kMetricsTargets, kName, test);
  }
  std::string Version(const GroupVersionResource& gvr, const std::string& name) {
    auto got = env_.store().Get(gvr, kTargetNs, name);
    return got ? std::string(kTargetNs) + "/" + name + "/" + engines::Text(*got, {"metadata", "resourceVersion"}) : "";
  }

  // The MetricsTarget and every object it may name are gone.
  void ExpectAllGone() {
  EXPECT_FALSE(env_.store().Get(engines::kMetricsTargets, kTargetNs, kName));
  EXPECT_FALSE(env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsCredentialsName)));
  EXPECT_FALSE(env_.store().Get(engines::kConfigMaps, kTargetNs, std::string(kMetricsTrustBundleName)));
  EXPECT_FALSE(env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsClientCertificateName)));
  }

  Context ctx_ = Context::Background();
  controllertest::Env env_;
  std::unique_ptr<engines::Engines> engines_;
  std::unique_ptr<MVMetricsTargetReconciler> reconciler_;
};

// A full request: the namespace, the three objects with the BXR's
// references and their versions, the BXR's conditions beside the
// controller's; a new password moves the version; dropped parts are
// pruned; deletion removes everything.
TEST_F(MVMetricsTargetControllerTest, AFullRequestIsWrittenKeptInStepAndCleanedUp) {
  Create(kTargets, Target(kTargetNs, kName, FullSpec()));

  auto done = Await(kTargets, kName, [](const json* o) {
    const json* ready = o ? Condition(*o, "Ready") : nullptr;
    return TargetReconciled("True", "UpToDate")(o) && ready && ready->value("status", "") == "True";
  });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(engines::HasFinalizer(*done, pellix::v1alpha1::kMVMetricsTargetFinalizer));

  // The namespace was there: it gets the organisation, not the label of
  // one the operator made.
  auto ns = env_.store().Get(kNamespaces, "", kTargetNs);
  ASSERT_TRUE(ns);
  EXPECT_FALSE(engines::At(*ns, {"metadata", "labels", "app.kubernetes.io/created-by"}));
  EXPECT_EQ(engines::Text(*ns, {"metadata", "annotations", "tzl-mv-meta/org-id"}), "urn:pellix:org:a");

  auto cred = env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsCredentialsName));
  ASSERT_TRUE(cred);
  EXPECT_EQ(engines::Text(*cred, {"type"}), "kubernetes.io/basic-auth");
  EXPECT_EQ(Decoded(*cred, "username"), "writer");
  EXPECT_EQ(Decoded(*cred, "password"), kPassword);
  auto trust = env_.store().Get(engines::kConfigMaps, kTargetNs, std::string(kMetricsTrustBundleName));
  ASSERT_TRUE(trust);
  EXPECT_EQ(engines::Text(*trust, {"data", "tls.crt"}), "trust-pem");
  auto cert = env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsClientCertificateName));
  ASSERT_TRUE(cert);
  EXPECT_EQ(engines::Text(*cert, {"type"}), "Opaque");
  EXPECT_EQ(Decoded(*cert, "tls.crt"), "cert-pem");
  EXPECT_EQ(Decoded(*cert, "tls.key"), kPrivateKey);
  const std::string uid = engines::Text(*done, {"metadata", "uid"});
  for (const json* o : {&*cred, &*trust, &*cert}) {
    EXPECT_EQ(engines::Text(*o, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
    EXPECT_EQ(RecordedUID(*o), uid) << "the request is recorded as its controller";
  }

  auto mt = env_.store().Get(engines::kMetricsTargets, kTargetNs, kName);
  ASSERT_TRUE(mt);
  const json& spec = (*mt)["spec"];
  EXPECT_EQ(spec["endpoint"], "https://metrics.tenant.test/api/v1/write");
  EXPECT_EQ(spec["type"], "PrometheusRemoteWrite");
  EXPECT_EQ(spec["timeout"], "30s");
  EXPECT_EQ(spec["headers"], json({{"Authorization", kToken}}));
  EXPECT_EQ(spec["credentials"], json({{"name", "metrics-namespace-cred"}}));
  EXPECT_EQ(spec["tls"]["trustBundle"], json({{"name", "metrics-namespace-trustbundle"}, {"namespace", kTargetNs}}));
  EXPECT_EQ(spec["tls"]["clientCertificate"], json({{"name", "metrics-namespace-client-cert"}}));
  const json& ann = (*mt)["metadata"]["annotations"];
  EXPECT_EQ(ann.value(std::string(kAnnotationCredentialsConfigVersion), ""),
            Version(engines::kSecrets, std::string(kMetricsCredentialsName)));
  EXPECT_EQ(ann.value(std::string(kAnnotationTrustConfigVersion), ""),
            Version(engines::kConfigMaps, std::string(kMetricsTrustBundleName)));
  EXPECT_EQ(ann.value(std::string(kAnnotationClientCertificateConfigVersion), ""),
            Version(engines::kSecrets, std::string(kMetricsClientCertificateName)));
  EXPECT_EQ(ann.value("tzl-mv-meta/entity-owner-id", ""), "urn:pellix:user:alice");
  EXPECT_EQ(engines::Text(*mt, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
  EXPECT_EQ(RecordedUID(*mt), uid);

  // A new password: the Secret's new version reaches the MetricsTarget.
  const std::string before = ann.value(std::string(kAnnotationCredentialsConfigVersion), "");
  EditSpec([](json& s) { s["credentials"]["password"] = "pw-rotated"; });
  auto moved = AwaitMetricsTarget([&](const json* o) {
    const std::string v = o ? engines::Text(*o, {"metadata", "annotations", std::string(kAnnotationCredentialsConfigVersion)}) : "";
    return !v.empty() && v != before;
  });
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(engines::Text(*moved, {"metadata", "annotations", std::string(kAnnotationCredentialsConfigVersion)}),
            Version(engines::kSecrets, std::string(kMetricsCredentialsName)));
  auto rotated = env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsCredentialsName));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(Decoded(*rotated, "password"), "pw-rotated");

  // Credentials and TLS dropped: the references go first, then the objects.
  EditSpec([](json& s) {
    s.erase("credentials");
    s.erase("tls");
  });
  auto bare = AwaitMetricsTarget([](const json* o) {
    return o && !engines::At(*o, {"spec", "credentials"}) && !engines::At(*o, {"spec", "tls"});
  });
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(engines::Text(*bare, {"metadata", "annotations", std::string(kAnnotationCredentialsConfigVersion)}), "");
  for (const auto& [gvr, name] : {std::pair{&engines::kSecrets, kMetricsCredentialsName},
                                  {&engines::kConfigMaps, kMetricsTrustBundleName},
                                  {&engines::kSecrets, kMetricsClientCertificateName}}) {
    EXPECT_TRUE(Await(*gvr, std::string(name), [](const json* o) { return o == nullptr; })) << name;
  }

  EditSpec([](json& s) { s = FullSpec(); });
  ASSERT_TRUE(AwaitMetricsTarget([](const json* o) { return o && engines::At(*o, {"spec", "tls", "clientCertificate"}); }));
  ASSERT_TRUE(env_.store().Delete(kTargets, kTargetNs, kName));
  EXPECT_TRUE(Await(kTargets, kName, [](const json* o) { return o == nullptr; }));
  ExpectAllGone();
}

// The deletion removes what the MetricsTarget names now, also when the
// manager's cache still holds an older MetricsTarget that names nothing.
TEST_F(MVMetricsTargetControllerTest, DeletionRemovesWhatTheMetricsTargetNamesWhileTheCacheLags) {
  Create(kTargets, Target(kTargetNs, kName, [] {
           json spec = FullSpec();
           spec.erase("credentials");
           spec.erase("tls");
           return spec;
         }()));
  ASSERT_TRUE(Await(kTargets, kName, TargetReconciled("True", "UpToDate")));
  // The cache has the bare MetricsTarget; it sees no later change of it.
  const std::string bare = engines::Text(*env_.store().Get(engines::kMetricsTargets, kTargetNs, kName),
                                         {"metadata", "resourceVersion"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    bxrapis::api::observability::v1alpha1::MetricsTarget mt;
    if (env_.manager().GetClient().Get(ctx_, {kTargetNs, kName}, mt) && mt.metadata.resource_version == bare) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cache never saw the MetricsTarget";
    std::this_thread::sleep_for(10ms);
  }
  env_.DelayWatchEvents(engines::kMetricsTargets, std::chrono::minutes(10));
  EditSpec([](json& s) { s = FullSpec(); });
  ASSERT_TRUE(AwaitMetricsTarget([](const json* o) { return o && engines::At(*o, {"spec", "tls", "clientCertificate"}); }));
  ASSERT_TRUE(env_.store().Delete(kTargets, kTargetNs, kName));
  EXPECT_TRUE(Await(kTargets, kName, [](const json* o) { return o == nullptr; }));
  ExpectAllGone();
}

// Only "metrics-namespace" of an accepted type, with a trust bundle that is
// text, is taken; a refusal writes nothing but the status.
TEST_F(MVMetricsTargetControllerTest, OnlyTheAcceptedNameAndTypesAreTaken) {
  struct Case {
    const char* ns;
    const char* name;
    const char* type;
    const char* message;           // nullptr: accepted
    const char* trust = nullptr;  // the base64 of spec.tls.trustBundle
  };
  const std::vector<Case> cases = {
      {"tzl-mv-org-b", "metrics", "QMXOps",
       "the Name of metrics config (metrics) is invalid. Only \"metrics-namespace\" is accepted"},
      {"tzl-mv-org-c", kName, "Prometheus",
       "the Type of metircs config (metrics-namespace) is invalid. please change or delete current metrics config and "
       "try again"},
      {"tzl-mv-org-d", kName, "QMXOps", nullptr},
      // "a", a lone continuation byte and "b": never written as U+FFFD.
      {"tzl-mv-org-e", kName, "QMXOps", "the trust bundle of metrics config (metrics-namespace) is not UTF-8 text",
       "YcCAYg=="},
      {"tzl-mv-org-f", kName, "QMXOps", nullptr, "YWI="},
  };
  for (const Case& c : cases) {
    Create(kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", c.ns}}}});
    json spec = {{"endpoint", "https://m.test"}, {"type", c.type}};
    if (c.trust != nullptr) spec["tls"] = {{"trustBundle", c.trust}};
    Create(kTargets, Target(c.ns, c.name, spec));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    if (c.message == nullptr) {
      EXPECT_TRUE(Await(kTargets, c.name, TargetReconciled("True", "UpToDate"), c.ns));
      continue;
    }
    auto got = Await(kTargets, c.name, TargetReconciled("False", "ResourceError"), c.ns);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*Condition(*got, "MVReconcileSucceeded"))["message"], c.message);
    EXPECT_FALSE((*got)["metadata"].contains("finalizers"));
    EXPECT_FALSE(env_.store().Get(engines::kMetricsTargets, c.ns, c.name));
  }
}

// A target marked secure whose secrets are still masked is left alone; the
// same text without the mark is a password like any other.
TEST_F(MVMetricsTargetControllerTest, AMaskedSecureTargetIsSkipped) {
  json spec = {{"endpoint", "https://m.test"},
               {"type", "QMXOps"},
               {"credentials", {{"username", "u"}, {"password", "******"}}}};
  Create(kTargets, Target(kTargetNs, kName, spec, {{"tzl-mv-meta/secure", ""}}));
  Create(kTargets, Target("tenant-b", kName, spec));
  auto plain = Await(kTargets, kName, TargetReconciled("True", "UpToDate"), "tenant-b");
  ASSERT_TRUE(plain) << plain.error().Message();
  auto cred = env_.store().Get(engines::kSecrets, "tenant-b", std::string(kMetricsCredentialsName));
  ASSERT_TRUE(cred);
  EXPECT_EQ(Decoded(*cred, "password"), "******");

  EXPECT_TRUE(env_.log().Await("Skip reconcile that secure data not got decrypted yet", 1, 30s));
  auto masked = env_.store().Get(kTargets, kTargetNs, kName);
  ASSERT_TRUE(masked);
  EXPECT_FALSE(masked->contains("status") && (*masked)["status"].contains("conditions"));
  EXPECT_FALSE((*masked)["metadata"].contains("finalizers"));
  EXPECT_FALSE(env_.store().Get(engines::kMetricsTargets, kTargetNs, kName));
}

// Its deletion needs no secret: a target marked secure that comes masked
// while it is being deleted (the entity store could not read its full form)
// is deleted all the same, and what it made with it. It used to be skipped,
// and stayed for good.
TEST_F(MVMetricsTargetControllerTest, AMaskedSecureTargetBeingDeletedIsDeletedAllTheSame) {
  Create(kTargets, Target(kTargetNs, kName, FullSpec(), {{"tzl-mv-meta/secure", ""}}));
  ASSERT_TRUE(Await(kTargets, kName, TargetReconciled("True", "UpToDate")));
  ASSERT_TRUE(AwaitMetricsTarget([](const json* o) { return o != nullptr; }));
  EditSpec([](json& s) {
    s["credentials"]["password"] = "******";
    s["tls"]["clientCertificate"]["privateKey"] = "******";
  });
  ASSERT_TRUE(env_.store().Delete(kTargets, kTargetNs, kName));
  EXPECT_TRUE(Await(kTargets, kName, [](const json* o) { return o == nullptr; }));
  ExpectAllGone();
}

// What the operator does not own stays: a MetricsTarget it made for the
// request's owner before it recorded controllers is taken over (recorded
// now) and keeps its owner and organisation, and an unlabelled Secret of
// the credentials' name is not pruned.
TEST_F(MVMetricsTargetControllerTest, WhatOthersWroteIsKept) {
  Create(engines::kSecrets, {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", std::string(kMetricsCredentialsName)}, {"namespace", kTargetNs}}},
                             {"data", {{"password", B64("someone-elses")}}}});
  Create(engines::kMetricsTargets,
         {{"apiVersion", "observability.bexarhubs.zorvane.com/v1alpha1"},
          {"kind", "MetricsTarget"},
          {"metadata",
           {{"name", kName},
            {"namespace", kTargetNs},
            {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}},
            {"annotations", {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:alice"}, {"tzl-mv-meta/org-id", "first"}}}}},
          {"spec", {{"type", "QMXOps"}, {"endpoint", "https://old.test"}, {"advancedConfiguration", {{"batch", "10"}}}}}});
  Create(kTargets, Target(kTargetNs, kName, {{"endpoint", "https://new.test"}, {"type", "QMXOps"}}));
  auto mt = AwaitMetricsTarget([](const json* o) { return o && engines::Text(*o, {"spec", "endpoint"}) == "https://new.test"; });
  ASSERT_TRUE(mt) << mt.error().Message();
  EXPECT_EQ(engines::Text(*mt, {"metadata", "annotations", "tzl-mv-meta/entity-owner-id"}), "urn:pellix:user:alice");
  EXPECT_EQ(engines::Text(*mt, {"metadata", "annotations", "tzl-mv-meta/org-id"}), "first");
  EXPECT_EQ((*mt)["spec"]["advancedConfiguration"], json({{"batch", "10"}}));
  auto target = Await(kTargets, kName, TargetReconciled("True", "UpToDate"));
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(RecordedUID(*mt), engines::Text(*target, {"metadata", "uid"}));
  auto foreign = env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsCredentialsName));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(Decoded(*foreign, "password"), "someone-elses");

  // Deleted while its MetricsTarget is already gone: only the finalizer goes.
  ASSERT_TRUE(env_.store().Delete(engines::kMetricsTargets, kTargetNs, kName));
  ASSERT_TRUE(env_.store().Delete(kTargets, kTargetNs, kName));
  EXPECT_TRUE(Await(kTargets, kName, [](const json* o) { return o == nullptr; }));
  EXPECT_TRUE(env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsCredentialsName)));
}

// The names are fixed, so another owner's MVMetricsTarget of the
// organisation meets the same objects: one another request's record names
// (or one made before records were, for another owner) is refused, never
// written over, copied from or deleted; the refusal names it and is one log
// line however often the request comes back.
TEST_F(MVMetricsTargetControllerTest, AnotherRequestsObjectsAreRefusedAndLeftAlone) {
  const std::string bobs = ControllerRecord("MVMetricsTarget", kName, "uid-of-bobs-target");
  const json bob = {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:bob"}, {"tzl-mv-meta/org-id", "urn:pellix:org:a"}};
  struct Case {
    const char* ns;
    const GroupVersionResource* gvr;  // the object in the way
    const char* name;
    const char* kind;
    std::string record;  // "": none
  };
  const std::vector<Case> cases = {
      {"tzl-mv-org-r1", &engines::kMetricsTargets, kName, "MetricsTarget", bobs},
      {"tzl-mv-org-r2", &engines::kMetricsTargets, kName, "MetricsTarget", ""},  // before records, bob's
      {"tzl-mv-org-r3", &engines::kSecrets, kMetricsCredentialsName.data(), "Secret", bobs},
  };
  for (const Case& c : cases) {
    Create(kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", c.ns}}}});
    json annotations = bob;
    if (!c.record.empty()) annotations["tzl-mv-meta/owner-references"] = c.record;
    json obj = {{"metadata", {{"name", c.name}, {"namespace", c.ns}, {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}},
                              {"annotations", annotations}}}};
    if (c.gvr == &engines::kSecrets) {
      obj.update({{"apiVersion", "v1"}, {"kind", "Secret"}, {"data", {{"password", B64("bobs")}}}});
    } else {
      obj.update({{"apiVersion", "observability.bexarhubs.zorvane.com/v1alpha1"},
                  {"kind", "MetricsTarget"},
                  {"spec", {{"type", "QMXOps"}, {"endpoint", "https://bob.test"}}}});
    }
    Create(*c.gvr, obj);
    Create(kTargets, Target(c.ns, kName, FullSpec()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    const std::string request = std::string(c.ns) + "/" + kName;
    auto got = Await(kTargets, kName, TargetReconciled("False", "ResourceError"), c.ns);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*Condition(*got, "MVReconcileSucceeded"))["message"],
              std::string(c.kind) + "/" + c.ns + "/" + c.name + " is already associated with a different object");
    EXPECT_EQ(Condition(*got, "Ready"), nullptr) << "nothing of bob's MetricsTarget";
    auto mt = env_.store().Get(engines::kMetricsTargets, c.ns, kName);
    if (c.gvr == &engines::kSecrets) {
      EXPECT_FALSE(mt) << "nothing made on top of bob's Secret";
      auto secret = env_.store().Get(engines::kSecrets, c.ns, c.name);
      ASSERT_TRUE(secret);
      EXPECT_EQ(Decoded(*secret, "password"), "bobs");
    } else {
      ASSERT_TRUE(mt);
      EXPECT_EQ(engines::Text(*mt, {"spec", "endpoint"}), "https://bob.test");
      EXPECT_EQ(engines::Text(*mt, {"metadata", "annotations", "tzl-mv-meta/owner-references"}), c.record);
      EXPECT_FALSE((*got)["metadata"].contains("finalizers"));
      EXPECT_FALSE(env_.store().Get(engines::kSecrets, c.ns, std::string(kMetricsCredentialsName)));
    }

    const auto of_request = [&](const char* message) {
      return [=](const logcapture::LogLine& l) { return l.message == message && l.Text("request") == request; };
    };
    const int passes = env_.log().CountWhere(of_request("Finished reconciling"));
    for (int n = 1; n <= 2; ++n) {
      auto r = env_.store().Mutate(kTargets, c.ns, kName, [&](const json* cur) -> Result<json> {
        json next = *cur;
        next["metadata"]["annotations"]["test/touched"] = std::to_string(n);
        return next;
      });
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_TRUE(env_.log().AwaitWhere(of_request("Finished reconciling"), passes + n, 30s));
    }
    EXPECT_EQ(env_.log().CountWhere(of_request("Refused an object another MVMetricsTarget controls")), 1);
  }

  // A request whose objects became another's (its namesake took the name
  // meanwhile) leaves them in place as it goes.
  Create(kTargets, Target(kTargetNs, kName, FullSpec()));
  ASSERT_TRUE(Await(kTargets, kName, TargetReconciled("True", "UpToDate")));
  for (const auto& [gvr, name] : {std::pair{&engines::kMetricsTargets, std::string(kName)},
                                  {&engines::kSecrets, std::string(kMetricsCredentialsName)}}) {
    auto r = env_.store().Mutate(*gvr, kTargetNs, name, [&](const json* cur) -> Result<json> {
      json next = *cur;
      next["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = bobs;
      return next;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  ASSERT_TRUE(env_.store().Delete(kTargets, kTargetNs, kName));
  EXPECT_TRUE(Await(kTargets, kName, [](const json* o) { return o == nullptr; }));
  EXPECT_TRUE(env_.store().Get(engines::kMetricsTargets, kTargetNs, kName));
  EXPECT_TRUE(env_.store().Get(engines::kSecrets, kTargetNs, std::string(kMetricsCredentialsName)));
}

// The request as logged shows no password, private key or header value.
TEST(RedactMVMetricsTarget, DropsEverySecretValue) {
  pellix::v1alpha1::MVMetricsTarget t;
  auto decoded = t.UnmarshalJSON(Target(kTargetNs, kName, FullSpec()).dump());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto text = redactMVMetricsTarget(t).MarshalJSON();
  ASSERT_TRUE(text);
  for (const char* secret : {kPassword, "key-77d2", "tok-51be"}) EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  EXPECT_NE(text->find("Authorization"), std::string::npos) << "the header's name stays";
  EXPECT_EQ(t.spec.credentials->password, kPassword) << "the original is untouched";
}

}  // namespace
}  // namespace mv::controllers::bxrcontrollers
