// Held-back updates of the instance against the in-memory API server: what
// a reader of the cluster sees, in which order.
#include "controllers/legacycontrollers/instance_writes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "client/errors.h"
#include "engines/catalog.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "runtimetest/forwarding_client.h"

namespace mv::controllers::legacycontrollers {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVInstance;

// Names the resource for reading the server's store directly, past the client under test.
const testing::apiserver::GroupVersionResource kInstances{"pellix.zorvane.com", "v1alpha1", "mvinstances"};

// Forwards to the real client and records each write that reaches it.
class RecordingClient final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    Record("create", obj, opts.dry_run);
    return Forwarding::Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    // Recorded before forwarding, so an update the server refuses is listed too; the conflict test
    // counts on that.
    Record("update", obj, opts.dry_run);
    return Forwarding::Update(ctx, obj, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    Record("delete", obj, opts.dry_run);
    return Forwarding::Delete(ctx, obj, opts);
  }
  std::vector<std::string> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  // Builds entries such as "create (dry-run) ConfigMap/probe", with "?" for a kind the client
  // cannot resolve.
  void Record(const std::string& verb, const kube::Object& obj, bool dry_run) {
    auto gvk = inner().GroupVersionKindFor(obj);
    std::lock_guard l(mu_);
    writes_.push_back(verb + (dry_run ? " (dry-run) " : " ") + (gvk ? gvk->kind : "?") + "/" + obj.GetName());
  }
  std::mutex mu_;
  std::vector<std::string> writes_;
};

class InstanceWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both groups of types are registered before the client is built, as it keeps a pointer to
    // this scheme. The scheme is declared ahead of the client and so outlives it.
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(pellix::v1alpha1::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    // The kind stores its status with the ordinary update, as the operator's definition does.
    ASSERT_TRUE(server_.store().Create(
        {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "",
        testing::engines::CustomResourceDefinitionFor(
            {.group = "pellix.zorvane.com", .version = "v1alpha1", .kind = "MVInstance", .status = false})));
    auto c = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    real_ = std::move(*c);
    recording_.emplace(*real_);
    // The namespace has to exist before the instance is created in it.
    ASSERT_TRUE(server_.store().Create({"", "v1", "namespaces"}, "",
                                       {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "a"}}}}));
    instance_.metadata.namespace_ = "a";
    instance_.metadata.name = "db";
    instance_.spec.solution_type = "Fake";
    // Goes through the real client rather than the recorder, so the write lists in the tests start
    // empty.
    ASSERT_TRUE(real_->Create(ctx_, instance_));
  }
  void TearDown() override {
    // Taken down in reverse order of setup: the recorder borrows the client, and the client talks
    // to the server.
    recording_.reset();
    real_.reset();
    server_.Stop();
  }

  // Dereferences the lookup unchecked, so it may only be called while the instance is in the
  // store.
  json Stored() { return *server_.store().Get(kInstances, "a", "db"); }
  kube::builtin::ConfigMap ConfigMap(const std::string& name) {
    kube::builtin::ConfigMap cm;
    cm.metadata.namespace_ = "a";
    cm.metadata.name = name;
    return cm;
  }

  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> real_;
  std::optional<RecordingClient> recording_;
  Context ctx_;
  MVInstance instance_;
};

// Successive updates are one request, sent before the next other write with
// the instance as it stood at the last of them; a dry-run sends nothing.
TEST_F(InstanceWritesTest, HeldBackUpdatesGoOutAsOneBeforeTheNextWrite) {
  // Both objects write through the same recorder, so its list shows the held-back update and the
  // other writes in their true order.
  DeferredInstanceWrite writes(*recording_);
  OrderedWriteClient ordered(*recording_, writes);
  writes.Begin(instance_);

  instance_.metadata.finalizers.push_back("example.com/cleanup");
  writes.Defer("failed to add finalizer");
  instance_.metadata.annotations["example.com/redacted"] = "yes";
  writes.Defer("failed to redact MVInstance");
  // Set after the last Defer, so it is missing from the snapshot and must not show up in the store
  // until WriteNow sends the live instance.
  instance_.status.conditions.push_back({.type = "Ready", .status = "False", .reason = "Later"});

  kube::builtin::ConfigMap dry = ConfigMap("probe");
  ASSERT_TRUE(ordered.Create(ctx_, dry, {.dry_run = true}));
  // The probe arrives alone: a dry-run does not push out the update that is still waiting.
  EXPECT_EQ(recording_->Writes(), std::vector<std::string>{"create (dry-run) ConfigMap/probe"});

  kube::builtin::ConfigMap cm = ConfigMap("settings");
  ASSERT_TRUE(ordered.Create(ctx_, cm, {}));
  // Two Defer calls led to one update, and it precedes the ConfigMap that triggered it.
  EXPECT_EQ(recording_->Writes(), (std::vector<std::string>{"create (dry-run) ConfigMap/probe",
                                                            "update MVInstance/db", "create ConfigMap/settings"}));
  json stored = Stored();
  EXPECT_EQ(stored["metadata"]["finalizers"], json::array({"example.com/cleanup"}));
  EXPECT_EQ(stored["metadata"]["annotations"]["example.com/redacted"], "yes");
  EXPECT_FALSE(stored.contains("status") && stored["status"].contains("conditions"))
      << "the status set after the last hold-back waits for the pass's end";
  EXPECT_FALSE(writes.Pending());

  // The pass's end writes the instance as it stands, on the version just stored.
  writes.Defer("failed to remove secret");
  // The flush ended the first run, so this Defer starts a new one and its context replaces "failed
  // to add finalizer".
  EXPECT_EQ(writes.PendingContext(), "failed to remove secret");
  // Succeeds only because Flush copied the stored metadata into the instance. With the version
  // from before the flush, this update would conflict like the one in the next test.
  ASSERT_TRUE(writes.WriteNow(ctx_));
  EXPECT_EQ(Stored()["status"]["conditions"][0]["reason"], "Later");
  // Dry-run create, flushed update, ConfigMap create and this last update make four; the Defer
  // just before WriteNow adds no request of its own.
  EXPECT_EQ(recording_->Writes().size(), 4u);
}

// A held-back update that fails stops the pass's writes there, as the update
// itself would have: nothing after it reaches the cluster.
TEST_F(InstanceWritesTest, AFailedHeldBackUpdateStopsEveryLaterWrite) {
  DeferredInstanceWrite writes(*recording_);
  OrderedWriteClient ordered(*recording_, writes);
  writes.Begin(instance_);
  instance_.metadata.finalizers.push_back("example.com/cleanup");
  writes.Defer("failed to add finalizer");

  // Someone else writes the instance meanwhile: the held-back update conflicts.
  MVInstance theirs;
  // Uses the real client, so the competing update raises the stored version without appearing in
  // the recorded writes.
  ASSERT_TRUE(real_->Get(ctx_, {"a", "db"}, theirs));
  theirs.metadata.labels["theirs"] = "x";
  ASSERT_TRUE(real_->Update(ctx_, theirs));

  // The first create runs into the conflict while flushing; the second finds nothing held back and
  // gets the kept failure instead. Both must report the same error.
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    kube::builtin::ConfigMap cm = ConfigMap(name);
    auto r = ordered.Create(ctx_, cm, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("failed to add finalizer: ")) << r.error().Message();
    // The context is added around the original error, which stays recognisable as a conflict.
    EXPECT_TRUE(IsConflict(r.error()));
  }
  ASSERT_TRUE(writes.Failure());
  // One attempt is listed: the failed update is not sent again for the second create, and neither
  // ConfigMap reaches the recorder.
  EXPECT_EQ(recording_->Writes(), std::vector<std::string>{"update MVInstance/db"});
  EXPECT_FALSE(server_.store().Get({"", "v1", "configmaps"}, "a", "first"));
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
