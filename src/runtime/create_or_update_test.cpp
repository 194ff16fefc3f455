/*
 * Drives CreateOrUpdate through a real client against a test API server, so the outcomes rest on
 * stored state. The first test takes one ConfigMap key through create, no change and update, then
 * through two mutate failures; its steps must stay in order, because each finds what the earlier
 * ones stored. The second test puts a client whose Get reports NotFound in front of the real one,
 * which forces the create to collide with an existing object.
 */
#include "runtime/create_or_update.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/test_support.h"
#include "runtimetest/forwarding_client.h"
#include "apiserver/server.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"

namespace mv::runtime {
namespace {


TEST(CreateOrUpdate, CreatedUpdatedUnchanged) {
  testing::apiserver::Server server;
  ASSERT_TRUE(server.Start().has_value());
  kube::Scheme scheme;
  auto client = kube::client::Client::New({.host = server.url()}, {.scheme = &scheme});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const Context ctx;

  // Captured by reference in `apply`, so assigning a new value changes what the next call writes.
  std::string mode = "fast";
  auto apply = [&](kube::Unstructured& cm) {
    return CreateOrUpdate(ctx, **client, cm, [&]() -> Result<void> {
      cm.MutableContent()["data"]["mode"] = mode;
      return {};
    });
  };
  // Each object starts with only its namespace and name; whatever else it holds after a call came
  // from the server or from mutate.
  auto fresh = [] {
    kube::Unstructured cm(kConfigMap);
    cm.GetMetadata().namespace_ = "default";
    cm.GetMetadata().name = "settings";
    return cm;
  };

  auto cm = fresh();
  auto op = apply(cm);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  EXPECT_EQ(OperationResultName(*op), "created");
  // The test never sets a uid, so a filled one shows that the create wrote the server's answer
  // back into `cm`.
  EXPECT_FALSE(cm.GetMetadata().uid.empty());

  // Get loads the stored object, mutate sets "fast" over "fast", and the comparison with the clone
  // finds no difference, so no Update is sent.
  auto again = fresh();
  op = apply(again);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(OperationResultName(*op), "unchanged");
  const std::string version = again.GetMetadata().resource_version;

  mode = "safe";
  auto changed = fresh();
  op = apply(changed);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(OperationResultName(*op), "updated");
  EXPECT_NE(changed.GetMetadata().resource_version, version);
  kube::Unstructured stored(kConfigMap);
  ASSERT_TRUE((*client)->Get(ctx, {"default", "settings"}, stored));
  EXPECT_EQ(stored.Content()["data"]["mode"], "safe");

  // The key is taken before mutate runs, so the new name no longer matches it and the call fails
  // before any write.
  auto renamed = fresh();
  op = CreateOrUpdate(ctx, **client, renamed, [&]() -> Result<void> {
    renamed.GetMetadata().name = "other";
    return {};
  });
  EXPECT_FALSE(op.has_value()) << "mutate may not rename";
  auto failing = fresh();
  op = CreateOrUpdate(ctx, **client, failing, []() -> Result<void> { return Err("cannot render"); });
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().Message(), "cannot render");
  client->reset();  // closes its connections before the server stops
  server.Stop();
}

// A read behind the server (a cache that has not seen the object yet): the
// create meets the object and says so as the conflict it is, retried as
// one, not as an error of its own.
class BehindReads final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  // Leaves the object untouched, as a failed read must, so mutate works on what the caller built.
  Result<void> Get(const Context&, const ObjectKey& key, kube::Object&, const GetOptions&) override {
    return Err(NewNotFound("configmaps", key.name));
  }
};

TEST(CreateOrUpdate, ACreateThatMeetsTheObjectMadeSinceTheReadIsAConflict) {
  testing::apiserver::Server server;
  ASSERT_TRUE(server.Start().has_value());
  kube::Scheme scheme;
  auto client = kube::client::Client::New({.host = server.url()}, {.scheme = &scheme});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const Context ctx;
  kube::Unstructured made(kConfigMap);
  made.GetMetadata().namespace_ = "default";
  made.GetMetadata().name = "settings";
  ASSERT_TRUE((*client)->Create(ctx, made));

  // Only Get is overridden; Create is forwarded to the real client and meets `made` under the same
  // key.
  BehindReads behind(**client);
  kube::Unstructured cm(kConfigMap);
  cm.GetMetadata().namespace_ = "default";
  cm.GetMetadata().name = "settings";
  auto op = CreateOrUpdate(ctx, behind, cm, [&]() -> Result<void> {
    cm.MutableContent()["data"]["mode"] = "fast";
    return {};
  });
  ASSERT_FALSE(op.has_value());
  // The server's AlreadyExists is replaced, not wrapped, so a caller that retries on conflict
  // handles this case too.
  EXPECT_TRUE(IsConflict(op.error())) << op.error().Message();
  EXPECT_FALSE(IsAlreadyExists(op.error())) << op.error().Message();
  client->reset();
  server.Stop();
}

}  // namespace
}  // namespace mv::runtime
