// The resource manager against the in-memory API server, through the real
// client.
#include "controllers/resourcemanager/resource_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "client/errors.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "runtimetest/forwarding_client.h"

namespace mv::controllers::resourcemanager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pellix::v1alpha1::MVInstance;

// Forwards to the real client and counts creates, deletes, applies and
// dry-runs.
class CountingClient final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    ++creates;
    return Forwarding::Create(ctx, obj, opts);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::PatchOptions& opts) override {
    if (!opts.dry_run) ++applies;
    else ++dry_runs;
    return Forwarding::Patch(ctx, obj, patch, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    ++deletes;
    last_propagation = opts.propagation_policy;
    return Forwarding::Delete(ctx, obj, opts);
  }

  int creates = 0;
  int deletes = 0;
  int applies = 0;
  int dry_runs = 0;
  std::string last_propagation;
};

kube::Unstructured Object(const json& tree) {
  auto u = kube::Unstructured::FromTree(tree);
  EXPECT_TRUE(u) << u.error().Message();
  return u ? std::move(*u) : kube::Unstructured();
}

kube::Unstructured ConfigMap(const std::string& name, json data) {
  return Object({{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", name}, {"namespace", "a"}}},
                 {"data", std::move(data)}});
}

MVInstance Owner(std::string name, std::string uid) {
  MVInstance inst;
  inst.metadata.namespace_ = "a";
  inst.metadata.name = std::move(name);
  inst.metadata.uid = std::move(uid);
  return inst;
}

class ResourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(pellix::v1alpha1::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    // Unthrottled: the tests send bursts.
    auto c = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    real_ = std::move(*c);
    client_.emplace(*real_);
    auto ns = Object({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "a"}}}});
    ASSERT_TRUE(real_->Create(ctx_, ns));
  }
  void TearDown() override {
    client_.reset();
    real_.reset();
    server_.Stop();
  }

  ResourceManager Manager(std::chrono::nanoseconds delay = 0ns) {
    return New(*client_, std::string(kFieldManager), delay);
  }
  std::optional<json> Stored(const std::string& resource, const std::string& name) {
    auto obj = server_.store().Get({"", "v1", resource}, "a", name);
    if (!obj) return std::nullopt;
    return *obj;
  }
  // An owned copy of `obj`, as controllers build them.
  kube::Unstructured OwnedBy(kube::Unstructured obj, const MVInstance& owner) {
    EXPECT_TRUE(eventhandler::SetControllerReference(owner, obj, scheme_));
    return obj;
  }

  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> real_;
  std::optional<CountingClient> client_;
  Context ctx_;
};

TEST_F(ResourceManagerTest, ApplyCreatesThenReportsUnchangedAndConfigured) {
  ResourceManager rm = Manager();
  MVInstance owner = Owner("db", "uid-a");
  kube::Unstructured cm = OwnedBy(ConfigMap("app", {{"k", "v"}}), owner);

  auto created = rm.Apply(ctx_, cm, &owner);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, (resourcemanager::ChangeSetEntry{.object_metadata = {"a", "app", {"", "ConfigMap"}},
                                                       .group_version = "v1",
                                                       .subject = "ConfigMap/a/app",
                                                       .action = "created"}));
  const std::string version = Stored("configmaps", "app")->at("metadata").at("resourceVersion");
  EXPECT_EQ(Stored("configmaps", "app")->at("metadata").at("managedFields")[0].at("manager"), "maravels-operator");

  auto again = rm.Apply(ctx_, cm, &owner);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->action, "unchanged");
  EXPECT_EQ(client_->creates, 0) << "created by an apply";
  EXPECT_EQ(client_->applies, 1) << "an unchanged object is not applied again";
  EXPECT_EQ(Stored("configmaps", "app")->at("metadata").at("resourceVersion"), version);

  kube::Unstructured changed = OwnedBy(ConfigMap("app", {{"k", "w"}}), owner);
  auto configured = rm.Apply(ctx_, changed, &owner);
  ASSERT_TRUE(configured) << configured.error().Message();
  EXPECT_EQ(configured->action, "configured");
  EXPECT_EQ(Stored("configmaps", "app")->at("data").at("k"), "w");

  // A field the manager no longer applies is removed: that is a change too.
  kube::Unstructured fewer = OwnedBy(ConfigMap("app", json::object()), owner);
  auto removed = rm.Apply(ctx_, fewer, &owner);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->action, "configured");
  EXPECT_FALSE(Stored("configmaps", "app")->contains("data") && Stored("configmaps", "app")->at("data").contains("k"));
}

// The dry-run is asked only where its answer is not known already: not for
// an object that is absent (created), nor for one stored as this manager's
// last write left it; a change by anyone else, or other content, asks again.
TEST_F(ResourceManagerTest, ApplyDryRunsOnlyWhereTheAnswerIsUnknown) {
  ResourceManager rm = Manager();
  MVInstance owner = Owner("db", "uid-a");
  const kube::Unstructured cm = OwnedBy(ConfigMap("app", {{"k", "v"}}), owner);
  auto patch_theirs = [&](json merge) {
    kube::Unstructured theirs = ConfigMap("app", {});
    ASSERT_TRUE(real_->Patch(ctx_, theirs, runtime::Patch::Raw(runtime::PatchType::kMerge, merge.dump()),
                             {.field_manager = "someone-else"}));
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    kube::Unstructured object;
    const char* action;
    int dry_runs, applies;  // totals after the step (a create is an apply)
  };
  const Step steps[] = {
      {"absent", [] {}, cm, "created", 0, 1},
      {"as left", [] {}, cm, "unchanged", 0, 1},
      {"a label of theirs", [&] { patch_theirs({{"metadata", {{"labels", {{"theirs", "x"}}}}}}); }, cm, "unchanged", 1, 1},
      {"as found unchanged", [] {}, cm, "unchanged", 1, 1},
      {"our field changed by them", [&] { patch_theirs({{"data", {{"k", "changed"}}}}); }, cm, "configured", 2, 2},
      {"other content", [] {}, OwnedBy(ConfigMap("app", {{"k", "w"}}), owner), "configured", 3, 3},
      {"deleted by them", [&] { ASSERT_TRUE(real_->Delete(ctx_, cm)); }, cm, "created", 3, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    auto r = rm.Apply(ctx_, step.object, &owner);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->action, step.action);
    EXPECT_EQ(client_->creates, 0);
    EXPECT_EQ(client_->dry_runs, step.dry_runs);
    EXPECT_EQ(client_->applies, step.applies);
  }
  EXPECT_EQ(Stored("configmaps", "app")->at("data").at("k"), "v");
}

// A field the content stops having is removed from the object, whoever
// made it: this manager (its create is an apply) or an earlier version, whose
// create was a POST (its fields held by an "Update" entry of the same field
// manager), which the next apply moves to the manager's "Apply" entry first.
// What an apply never owned stays: a Secret's payload, given once and then
// dropped from the content, and an annotation the operator's own update
// stamped. Afterwards the manager's fields are its Apply entry's alone.
TEST_F(ResourceManagerTest, ApplyRemovesWhatTheContentDrops) {
  MVInstance owner = Owner("db", "uid-a");
  auto secret = [&](json payload) {
    json tree = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "creds"}, {"namespace", "a"}}}};
    if (!payload.is_null()) tree["stringData"] = std::move(payload);
    return OwnedBy(Object(tree), owner);
  };
  struct Case {
    const char* name;
    bool posted;                     // made by an earlier version's POST
    kube::Unstructured first, next;  // the content made, then applied
    std::function<void()> between;   // another write of the operator's
    const char* resource;
    json kept;       // members expected in the stored object
    json gone;       // paths (JSON pointers) expected absent
  };
  auto stamp = [&](const std::string& name) {
    return [this, name] {
      kube::Unstructured got(ConfigMap(name, {}).GroupVersionKind());
      ASSERT_TRUE(real_->Get(ctx_, {"a", name}, got));
      got.GetMetadata().annotations["stamp"] = "kept";
      ASSERT_TRUE(real_->Update(ctx_, got, {.field_manager = std::string(kFieldManager)}));
    };
  };
  // A spec field the operator's own update writes (as its status passes
  // do), under the manager a server names by the client's user agent.
  auto update = [&](const std::string& name) {
    return [this, name] {
      kube::Unstructured got(ConfigMap(name, {}).GroupVersionKind());
      ASSERT_TRUE(real_->Get(ctx_, {"a", name}, got));
      got.MutableContent()["data"]["written"] = "by-update";
      ASSERT_TRUE(real_->Update(ctx_, got, {}));
    };
  };
  const Case cases[] = {
      {"created here, a field an update of the operator's writes", false, OwnedBy(ConfigMap("c0", {{"a", "1"}}), owner),
       OwnedBy(ConfigMap("c0", {{"a", "1"}}), owner), update("c0"), "configmaps",
       {{"/data/a", "1"}, {"/data/written", "by-update"}}, json::array()},
      {"created here", false, OwnedBy(ConfigMap("c1", {{"a", "1"}, {"b", "2"}}), owner),
       OwnedBy(ConfigMap("c1", {{"a", "1"}}), owner), [] {}, "configmaps", {{"/data/a", "1"}}, {"/data/b"}},
      {"posted before", true, OwnedBy(ConfigMap("c2", {{"a", "1"}, {"b", "2"}}), owner),
       OwnedBy(ConfigMap("c2", {{"a", "1"}}), owner), [] {}, "configmaps", {{"/data/a", "1"}}, {"/data/b"}},
      {"posted before, unchanged since", true, OwnedBy(ConfigMap("c3", {{"a", "1"}, {"b", "2"}}), owner),
       OwnedBy(ConfigMap("c3", {{"a", "1"}, {"b", "2"}}), owner), [] {}, "configmaps",
       {{"/data/a", "1"}, {"/data/b", "2"}}, json::array()},
      {"posted before, a stamp of the operator's", true, OwnedBy(ConfigMap("c4", {{"a", "1"}, {"b", "2"}}), owner),
       OwnedBy(ConfigMap("c4", {{"a", "1"}}), owner), stamp("c4"), "configmaps",
       {{"/data/a", "1"}, {"/metadata/annotations/stamp", "kept"}}, {"/data/b"}},
      {"a Secret's payload, posted before", true, secret({{"password", "p"}}), secret(nullptr), [] {}, "secrets",
       {{"/data/password", "cA=="}}, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager rm = Manager();
    if (c.posted) {
      kube::Unstructured posted = c.first;
      ASSERT_TRUE(real_->Create(ctx_, posted, {.field_manager = std::string(kFieldManager)}));
    } else {
      ASSERT_TRUE(rm.Apply(ctx_, c.first, &owner));
    }
    c.between();
    auto r = ResourceManager(Manager()).Apply(ctx_, c.next, &owner);
    ASSERT_TRUE(r) << r.error().Message();
    json stored = *Stored(c.resource, c.next.GetName());
    for (const auto& [path, value] : c.kept.items()) {
      EXPECT_EQ(stored.value(json::json_pointer(path), json()), value) << path << " " << stored.dump();
    }
    for (const std::string path : c.gone) EXPECT_FALSE(stored.contains(json::json_pointer(path))) << path;
    int applies = 0;
    for (const json& e : stored["metadata"]["managedFields"]) {
      if (e["manager"] != kFieldManager || e.contains("subresource")) continue;
      applies += e["operation"] == "Apply";
      if (e["operation"] == "Update") {
        // Only what no apply of the content would have owned.
        for (const auto& [k, v] : e["fieldsV1"].items()) EXPECT_TRUE(k == "f:data" || k == "f:metadata") << e.dump();
      }
    }
    EXPECT_EQ(applies, 1) << stored.dump();
  }
}

TEST_F(ResourceManagerTest, ApplyRefusesAnObjectOfAnotherOwner) {
  ResourceManager rm = Manager();
  MVInstance a = Owner("db-a", "uid-a");
  MVInstance b = Owner("db-b", "uid-b");
  ASSERT_TRUE(rm.Apply(ctx_, OwnedBy(ConfigMap("shared", {{"k", "a"}}), a), &a));

  auto refused = rm.Apply(ctx_, ConfigMap("shared", {{"k", "b"}}), &b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ConfigMap/a/shared is already associated with a different object");
  EXPECT_TRUE(IsAlreadyAssociated(Wrapf("failed to apply resource: ", refused.error()))) << "known by its kind";
  EXPECT_EQ(Stored("configmaps", "shared")->at("data").at("k"), "a");

  // Same name and kind as the controller but another UID: still foreign.
  MVInstance recreated = Owner("db-a", "uid-a2");
  EXPECT_FALSE(rm.Apply(ctx_, ConfigMap("shared", {{"k", "c"}}), &recreated));

  // An object nobody owns is not the owner's either.
  ASSERT_TRUE(rm.Apply(ctx_, ConfigMap("loose", {{"k", "x"}}), nullptr));
  EXPECT_FALSE(rm.Apply(ctx_, ConfigMap("loose", {{"k", "y"}}), &a));

  // Without an owner the fields are applied whoever owns the object.
  auto forced = rm.Apply(ctx_, ConfigMap("shared", {{"k", "free"}}), nullptr);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(forced->action, "configured");
  EXPECT_EQ(Stored("configmaps", "shared")->at("data").at("k"), "free");
}

TEST_F(ResourceManagerTest, ApplyTakesFieldsOfOtherManagers) {
  ResourceManager rm = Manager();
  auto theirs = ConfigMap("contested", {{"k", "theirs"}});
  ASSERT_TRUE(real_->Patch(ctx_, theirs, runtime::Patch::Apply(), {.field_manager = "someone-else"}));
  auto r = rm.Apply(ctx_, ConfigMap("contested", {{"k", "ours"}}), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->action, "configured");
  EXPECT_EQ(Stored("configmaps", "contested")->at("data").at("k"), "ours");
}

TEST_F(ResourceManagerTest, ApplyFailuresKeepTheirKind) {
  ResourceManager rm = Manager();
  auto secret = [](const std::string& value) {
    return Object({{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "frozen"}, {"namespace", "a"}}},
                   {"immutable", true},
                   {"stringData", {{"password", value}}}});
  };
  ASSERT_TRUE(rm.Apply(ctx_, secret("first"), nullptr));
  auto r = rm.Apply(ctx_, secret("second-secret-value"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Secret/a/frozen invalid, error: secret is immutable");
  EXPECT_TRUE(IsInvalid(r.error()));
  EXPECT_FALSE(errors::IsRetriableError(r.error()));

  auto service = [](json spec) {
    return Object({{"apiVersion", "v1"},
                   {"kind", "Service"},
                   {"metadata", {{"name", "web"}, {"namespace", "a"}}},
                   {"spec", std::move(spec)}});
  };
  ASSERT_TRUE(rm.Apply(ctx_, service({{"ports", {{{"port", 80}}}}}), nullptr));
  r = rm.Apply(ctx_, service({{"ports", {{{"port", 80}}}}, {"clusterIP", "10.9.9.9"}}), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Service/a/web dry-run failed, reason: Invalid, error: "))
      << r.error().Message();
  EXPECT_TRUE(runtime::IsImmutableFieldError(r.error()));
  EXPECT_FALSE(errors::IsRetriableError(r.error()));

  auto lost = Object({{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "x"}, {"namespace", "missing"}}}});
  r = rm.Apply(ctx_, lost, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ConfigMap/missing/x namespace not specified, error: "))
      << r.error().Message();
  EXPECT_TRUE(IsNotFound(r.error()));

  auto unserved = Object({{"apiVersion", "example.com/v1"},
                          {"kind", "Widget"},
                          {"metadata", {{"name", "w"}, {"namespace", "a"}}}});
  r = rm.Apply(ctx_, unserved, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::IsNoMatchError(r.error())) << r.error().Message();
  EXPECT_FALSE(errors::IsRetriableError(r.error()));
}

TEST_F(ResourceManagerTest, DeleteOfWhatIsNotThere) {
  ResourceManager rm = Manager();
  auto absent = rm.Delete(ctx_, ConfigMap("nothing", json::object()), nullptr, "Background");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(absent->action, "deleted");
  auto unserved = rm.Delete(ctx_,
                            Object({{"apiVersion", "example.com/v1"},
                                    {"kind", "Widget"},
                                    {"metadata", {{"name", "w"}, {"namespace", "a"}}}}),
                            nullptr, "Background");
  ASSERT_TRUE(unserved) << unserved.error().Message();
  EXPECT_EQ(unserved->action, "deleted");
  EXPECT_EQ(unserved->subject, "Widget/a/w");
  EXPECT_EQ(client_->deletes, 0);
}

TEST_F(ResourceManagerTest, DeleteHonoursTheOwner) {
  ResourceManager rm = Manager();
  MVInstance a = Owner("db-a", "uid-a");
  MVInstance b = Owner("db-b", "uid-b");
  ASSERT_TRUE(rm.Apply(ctx_, OwnedBy(ConfigMap("mine", {{"k", "v"}}), a), &a));

  auto kept = rm.Delete(ctx_, ConfigMap("mine", json::object()), &b, "Foreground");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->action, "unchanged");
  EXPECT_TRUE(Stored("configmaps", "mine"));
  EXPECT_EQ(client_->deletes, 0);

  auto gone = rm.Delete(ctx_, ConfigMap("mine", json::object()), &a, "Foreground");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->action, "configured") << "without a re-check the object may still be there";
  EXPECT_EQ(client_->last_propagation, "Foreground");
  // Foreground deletion finishes in the server's collector, as in a cluster.
  ASSERT_TRUE(server_.WaitForCollectorIdleForTest(std::chrono::seconds(10)));
  EXPECT_FALSE(Stored("configmaps", "mine"));
}

TEST_F(ResourceManagerTest, DeleteOfAnObjectBeingDeletedSendsNothing) {
  ResourceManager rm = Manager();
  auto held = ConfigMap("held", json::object());
  held.GetMetadata().finalizers = {"example.com/hold"};
  ASSERT_TRUE(real_->Create(ctx_, held));
  ASSERT_TRUE(real_->Delete(ctx_, held));

  auto r = rm.Delete(ctx_, ConfigMap("held", json::object()), nullptr, "Background");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->action, "configured");
  EXPECT_EQ(client_->deletes, 0);
}

TEST_F(ResourceManagerTest, DeleteReChecksAfterTheDelay) {
  ResourceManager rm = Manager(50ms);
  ASSERT_TRUE(rm.Apply(ctx_, ConfigMap("quick", json::object()), nullptr));
  auto quick = rm.Delete(ctx_, ConfigMap("quick", json::object()), nullptr, "Background");
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_EQ(quick->action, "deleted");

  // Held by a finalizer, as foreground deletion holds an owner until its
  // dependants are gone.
  auto lingering = ConfigMap("lingering", json::object());
  lingering.GetMetadata().finalizers = {"example.com/hold"};
  ASSERT_TRUE(real_->Create(ctx_, lingering));
  auto slow = rm.Delete(ctx_, ConfigMap("lingering", json::object()), nullptr, "Foreground");
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->action, "configured");
  EXPECT_EQ(client_->deletes, 2);
}

// Reads as a cache that has not seen any object yet.
class BlindReads final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Get(const Context&, const runtime::ObjectKey& key, kube::Object&, const runtime::GetOptions&) override {
    return Err(NewNotFound("configmaps", key.name));
  }
};

// Reads every object as `seen` (a cache that has not seen its deletion).
class StaleReads final : public runtimetest::ForwardingClient {
 public:
  StaleReads(runtime::Client& inner, kube::Unstructured seen) : Forwarding(inner), seen_(std::move(seen)) {}
  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object& obj, const runtime::GetOptions&) override {
    auto tree = seen_.ToValue();
    if (!tree) return Err(tree.error());
    return obj.FromValue(*tree);
  }

 private:
  kube::Unstructured seen_;
};

// An object that went between a cache's read and the delete counts as
// deleted, not as a failed delete.
TEST_F(ResourceManagerTest, DeleteOfAnObjectGoneSinceTheReadIsDone) {
  ResourceManager rm = Manager();
  kube::Unstructured cm = ConfigMap("brief", json::object());
  ASSERT_TRUE(rm.Apply(ctx_, cm, nullptr));
  kube::Unstructured seen(cm.GroupVersionKind());
  ASSERT_TRUE(real_->Get(ctx_, {"a", "brief"}, seen));
  ASSERT_TRUE(real_->Delete(ctx_, seen));
  StaleReads stale(*client_, seen);
  auto r = New(stale, std::string(kFieldManager), 0ns).Delete(ctx_, cm, nullptr, "Background");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->action, "deleted");
}

// An object the client's cache has not seen yet is still found through the
// live reader, and deleted for its owner; without one it counts as gone.
TEST_F(ResourceManagerTest, DeleteConfirmsNotFoundWithTheLiveReader) {
  MVInstance owner = Owner("db", "uid-a");
  ASSERT_TRUE(Manager().Apply(ctx_, OwnedBy(ConfigMap("fresh", json::object()), owner), &owner));
  BlindReads blind(*client_);
  ResourceManager rm = New(blind, std::string(kFieldManager), 0ns);
  auto unseen = rm.Delete(ctx_, ConfigMap("fresh", json::object()), &owner, "Background");
  ASSERT_TRUE(unseen) << unseen.error().Message();
  EXPECT_EQ(unseen->action, "deleted");
  EXPECT_EQ(client_->deletes, 0);

  rm.SetLiveReader(*real_);
  auto found = rm.Delete(ctx_, ConfigMap("fresh", json::object()), &owner, "Background");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->action, "configured");
  EXPECT_EQ(client_->deletes, 1);
}

// An object handed over to the owner a moment ago (its controller reference
// set by another writer) is applied although the cache still shows it
// before the hand-over; what the API server shows as another's stays refused.
TEST_F(ResourceManagerTest, ApplyConfirmsAnotherOwnerWithTheLiveReader) {
  MVInstance engine = Owner("engine", "uid-e");
  MVInstance owner = Owner("db", "uid-a");
  ASSERT_TRUE(Manager().Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "engine"}}), engine), &engine));
  kube::Unstructured before(ConfigMap("main", json::object()).GroupVersionKind());
  ASSERT_TRUE(real_->Get(ctx_, {"a", "main"}, before));
  ASSERT_TRUE(Manager().Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "engine"}}), owner), nullptr));

  StaleReads stale(*client_, before);
  ResourceManager rm = New(stale, std::string(kFieldManager), 0ns);
  EXPECT_FALSE(rm.Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "db"}}), owner), &owner)) << "no live reader to ask";

  rm.SetLiveReader(*real_);
  auto applied = rm.Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "db"}}), owner), &owner);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Stored("configmaps", "main")->at("data").at("k"), "db");

  MVInstance other = Owner("other", "uid-o");
  auto refused = rm.Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "other"}}), other), &other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ConfigMap/a/main is already associated with a different object");
  EXPECT_EQ(Stored("configmaps", "main")->at("data").at("k"), "db");
}

// Forwards every call and counts the reads.
class CountingReads final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    ++gets;
    return Forwarding::Get(ctx, key, obj, opts);
  }
  int gets = 0;
};

// A cache that does not show yet what this manager applied a moment ago, for
// another owner of the name (a namesake's pass just before): the create
// meets it, it is read through the live reader and refused, nothing written.
// A name this manager never wrote is created on the cache's word: a new
// object costs no read of the API server.
TEST_F(ResourceManagerTest, ApplyConfirmsTheAbsenceOfWhatItAppliedBefore) {
  MVInstance first = Owner("db", "uid-a");
  MVInstance second = Owner("db", "uid-b");
  BlindReads blind(*client_);
  CountingReads live(*real_);
  ResourceManager rm = New(blind, std::string(kFieldManager), 0ns);
  rm.SetLiveReader(live);
  auto created = rm.Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "first"}}), first), &first);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->action, "created");
  EXPECT_EQ(live.gets, 0) << "a new name was read live";

  auto refused = rm.Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "second"}}), second), &second);
  ASSERT_FALSE(refused) << "applied over another owner's object";
  EXPECT_TRUE(IsAlreadyAssociated(refused.error())) << refused.error().Message();
  EXPECT_EQ(Stored("configmaps", "main")->at("data").at("k"), "first");
  EXPECT_EQ(live.gets, 1);

  // Its own owner's next apply goes on from what the API server holds.
  auto again = rm.Apply(ctx_, OwnedBy(ConfigMap("main", {{"k", "first"}}), first), &first);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->action, "unchanged");
}

// An object another writer made a moment ago, which the cache has not seen
// and this manager never wrote, is never taken: the create meets it, and
// only what the API server shows as the owner's own is applied. With no
// live reader the client's own read judges it.
TEST_F(ResourceManagerTest, ApplyTakesNothingTheCacheHasNotSeen) {
  MVInstance owner = Owner("db", "uid-a");
  MVInstance other = Owner("db", "uid-o");
  struct Case {
    const char* name;
    kube::Unstructured theirs;  // stored first, by another writer
    bool live_reader;
    const char* action;  // "refused" (AlreadyAssociated), "failed" (another error to retry)
    const char* k;       // data.k stored afterwards
  };
  const Case cases[] = {
      {"nobody's", ConfigMap("m1", {{"k", "theirs"}}), true, "refused", "theirs"},
      {"another owner's", OwnedBy(ConfigMap("m2", {{"k", "theirs"}}), other), true, "refused", "theirs"},
      {"another owner's, no live reader", OwnedBy(ConfigMap("m3", {{"k", "theirs"}}), other), false, "failed", "theirs"},
      {"the owner's own", OwnedBy(ConfigMap("m4", {{"k", "theirs"}}), owner), true, "configured", "ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured theirs = c.theirs;
    ASSERT_TRUE(real_->Create(ctx_, theirs, {.field_manager = "someone-else"}));
    BlindReads blind(*client_);
    CountingReads live(*real_);
    ResourceManager rm = New(blind, std::string(kFieldManager), 0ns);
    if (c.live_reader) rm.SetLiveReader(live);
    const int applies = client_->applies;
    auto r = rm.Apply(ctx_, OwnedBy(ConfigMap(theirs.GetName(), {{"k", "ours"}}), owner), &owner);
    const std::string action = c.action;
    if (action == "refused" || action == "failed") {
      ASSERT_FALSE(r) << "applied over an object the cache had not seen";
      EXPECT_EQ(IsAlreadyAssociated(r.error()), action == "refused") << r.error().Message();
      EXPECT_TRUE(action == "refused" || errors::IsRetriableError(r.error())) << r.error().Message();
      EXPECT_EQ(client_->applies, applies + 1) << "more than the create, which the server refused";
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->action, c.action);
    }
    EXPECT_EQ(live.gets, c.live_reader ? 1 : 0);
    json stored = *Stored("configmaps", theirs.GetName());
    EXPECT_EQ(stored.at("data").at("k"), c.k);
    EXPECT_EQ(eventhandler::IsControlledBy(*kube::Unstructured::FromTree(stored), owner), action == "configured");
  }
}

// The owner's object went, and another owner made one of its name at once,
// while the client (a cache) still shows the owner's old copy: no apply or
// delete of the owner's reaches the other's object, with or without a live
// reader (without one, the uid the write names is refused by the server).
// With a live reader the apply is refused as another's and the delete is
// "unchanged"; a delete re-checked after its delay does not take the other's
// object for the owner's lingering.
TEST_F(ResourceManagerTest, NothingReachesAnObjectMadeUnderTheNameSinceTheRead) {
  MVInstance owner = Owner("p1", "uid-p1");
  MVInstance other = Owner("b1", "uid-b1");
  struct Case {
    const char* name;
    bool live_reader;
    std::chrono::nanoseconds delay;
    const char* op;      // "apply", "delete"
    const char* result;  // action, or "refused" (AlreadyAssociated), "failed"
  };
  const Case cases[] = {
      {"prune, live reader", true, 0ns, "delete", "unchanged"},
      {"prune, no live reader", false, 0ns, "delete", "deleted"},
      {"deletion re-checked, no live reader", false, 20ms, "delete", "deleted"},
      {"apply, live reader", true, 0ns, "apply", "refused"},
      {"apply, no live reader", false, 0ns, "apply", "failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "shared-" + std::to_string(n++);
    ASSERT_TRUE(Manager().Apply(ctx_, OwnedBy(ConfigMap(name, {{"k", "p1"}}), owner), &owner));
    kube::Unstructured seen(ConfigMap(name, {}).GroupVersionKind());
    ASSERT_TRUE(real_->Get(ctx_, {"a", name}, seen));
    ASSERT_TRUE(real_->Delete(ctx_, seen));
    ASSERT_TRUE(Manager().Apply(ctx_, OwnedBy(ConfigMap(name, {{"k", "b1"}}), other), &other));
    const std::string theirs = Stored("configmaps", name)->at("metadata").at("uid");

    StaleReads stale(*client_, seen);
    ResourceManager rm = New(stale, std::string(kFieldManager), c.delay);
    if (c.live_reader) rm.SetLiveReader(*real_);
    const std::string op = c.op;
    auto r = op == "apply" ? rm.Apply(ctx_, OwnedBy(ConfigMap(name, {{"k", "p1 again"}}), owner), &owner)
                           : rm.Delete(ctx_, ConfigMap(name, json::object()), &owner, "Background");
    const std::string result = c.result;
    if (result == "refused" || result == "failed") {
      ASSERT_FALSE(r) << "written over another owner's object";
      EXPECT_EQ(IsAlreadyAssociated(r.error()), result == "refused") << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->action, result);
    }
    std::optional<json> stored = Stored("configmaps", name);
    ASSERT_TRUE(stored) << "another owner's object deleted";
    EXPECT_EQ(stored->at("metadata").at("uid"), theirs);
    EXPECT_EQ(stored->at("data").at("k"), "b1");
  }
}

TEST_F(ResourceManagerTest, DeleteObjectOfTypedObjects) {
  ResourceManager rm = Manager(50ms);
  MVInstance owner = Owner("db", "uid-a");
  ASSERT_TRUE(rm.Apply(ctx_, OwnedBy(ConfigMap("typed", {{"k", "v"}}), owner), &owner));

  kube::builtin::ConfigMap typed;
  typed.metadata.namespace_ = "a";
  typed.metadata.name = "typed";
  MVInstance other = Owner("other", "uid-x");
  auto foreign = rm.DeleteObject(ctx_, typed, &other, "Background");
  ASSERT_TRUE(foreign) << foreign.error().Message();
  EXPECT_EQ(foreign->action, "unchanged");
  auto owned = rm.DeleteObject(ctx_, typed, &owner, "Background");
  ASSERT_TRUE(owned) << owned.error().Message();
  // Typed metadata left empty: the entry has no kind.
  EXPECT_EQ(owned->subject, "/a/typed");
  EXPECT_EQ(owned->action, "deleted");
  EXPECT_FALSE(Stored("configmaps", "typed"));

  typed.type_meta.api_version = "v1";
  typed.type_meta.kind = "ConfigMap";
  auto absent = rm.DeleteObject(ctx_, typed, nullptr, "Background");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->subject, "ConfigMap/a/typed");
  EXPECT_EQ(absent->action, "deleted");
}

TEST(ChangeSetEntry, SubjectLeavesOutAnEmptyNamespace) {
  auto role = kube::Unstructured::FromTree(
      {{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRole"}, {"metadata", {{"name", "r"}}}});
  ASSERT_TRUE(role);
  auto entry = ResourceManager::ChangeSetEntry(*role, kActionCreated);
  EXPECT_EQ(entry, (resourcemanager::ChangeSetEntry{.object_metadata = {"", "r", {"rbac.authorization.k8s.io", "ClusterRole"}},
                                                    .group_version = "rbac.authorization.k8s.io/v1",
                                                    .subject = "ClusterRole/r",
                                                    .action = "created"}));
  MVInstance inst;  // a fixed kind names itself without type metadata
  inst.metadata.namespace_ = "ns";
  inst.metadata.name = "db";
  EXPECT_EQ(ResourceManager::ChangeSetEntryObject(inst, kActionDeleted).subject, "MVInstance/ns/db");
}

}  // namespace
}  // namespace mv::controllers::resourcemanager
