/*
 * Tests the routing with fake sides that fail each read or write with their own name and the
 * operation, so one string comparison shows both where a call went and what it became. The client
 * cases run through a table, and the cache test adds the running and syncing of both sides. The
 * last test leaves the fakes aside and drives the real adapter facade with a recording adapter, to
 * show which calls reach the adapter and which are refused.
 */
#include "delegating/delegating.h"

#include <gtest/gtest.h>

#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "client/rest_mapper.h"
#include "com/context.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "rde/adapter/adapter.h"

namespace mv::delegating {
namespace {

namespace v1alpha1 = pellix::v1alpha1;

// Each call fails with "<side>:<operation>", so a result names where it went.
class Side final : public runtime::Client, public runtime::SubResourceWriter, public runtime::Cache {
 public:
  explicit Side(std::string name) : name_(std::move(name)) {}
  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object&, const runtime::GetOptions&) override {
    return Err(name_ + ":Get");
  }
  Result<void> List(const Context&, kube::ObjectList&, const runtime::ListOptions&) override {
    return Err(name_ + ":List");
  }
  Result<void> Create(const Context&, kube::Object&, const runtime::CreateOptions&) override {
    return Err(name_ + ":Create");
  }
  Result<void> Update(const Context&, kube::Object&, const runtime::UpdateOptions&) override {
    // Status() hands back this same object, so the flag is what tells a status write from a
    // whole-object write.
    return Err(name_ + (in_status_ ? ":StatusUpdate" : ":Update"));
  }
  Result<void> Patch(const Context&, kube::Object&, const runtime::Patch&, const runtime::PatchOptions&) override {
    return Err(name_ + (in_status_ ? ":StatusPatch" : ":Patch"));
  }
  Result<void> Delete(const Context&, const kube::Object&, const runtime::DeleteOptions&) override {
    return Err(name_ + ":Delete");
  }
  Result<void> DeleteAllOf(const Context&, const kube::Object&, const runtime::DeleteAllOfOptions&) override {
    return Err(name_ + ":DeleteAllOf");
  }
  runtime::SubResourceWriter& Status() override {
    // Never cleared, so a later plain Update on the same Side would also report StatusUpdate. The
    // table test builds new sides for each case for this reason among others.
    in_status_ = true;
    return *this;
  }
  // Aborts because the routing client must answer scheme and mapper from its own borrowed
  // references; passing the question on to a side would end the test run at once.
  const kube::Scheme& scheme() const override { std::abort(); }
  runtime::RESTMapper& rest_mapper() override { std::abort(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& o) const override {
    return o.GroupVersionKind();
  }
  Result<bool> IsObjectNamespaced(const Context&, const kube::RuntimeObject&) override { return true; }
  Result<runtime::Informer*> GetInformer(const Context&, const kube::Object&) override {
    return Err(name_ + ":GetInformer");
  }
  Result<runtime::Informer*> GetInformerForKind(const Context&, const meta::GroupVersionKind&) override {
    return Err(name_ + ":GetInformerForKind");
  }
  Result<void> IndexField(const Context&, const kube::Object&, std::string, runtime::IndexerFunc) override {
    return Err(name_ + ":IndexField");
  }
  Result<void> Start(const Context& ctx) override {
    // With blocks_ set, this acts like a cache that runs until its context ends; without it, like
    // one that finishes at once with success.
    if (blocks_) ctx.Wait();
    return {};
  }
  bool WaitForCacheSync(const Context& ctx) override {
    if (synced_) return true;
    // An unsynced side holds the caller until the context ends and then reports failure, so a test
    // using it needs a context with an end.
    ctx.Wait();
    return false;
  }
  bool blocks_ = false;
  bool synced_ = true;

 private:
  std::string name_;
  bool in_status_ = false;  // a test sees one status call per Status()
};

// Fails every lookup, which is enough because the routing under test never needs a mapping; the
// client simply has to be given a mapper.
class NoMapper final : public runtime::RESTMapper {
 public:
  Result<Mapping> RESTMapping(const Context&, const meta::GroupKind&, const std::vector<std::string>&) override {
    return Err("no mapper");
  }
  Result<meta::GroupVersionKind> KindFor(const Context&, const meta::GroupVersionResource&) override {
    return Err("no mapper");
  }
  Result<meta::GroupVersionResource> ResourceFor(const Context&, const meta::GroupVersionResource&) override {
    return Err("no mapper");
  }
};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both registrations matter: Secret must be a known type for its cases to test a group that is
    // not intercepted, rather than the fallback for unknown types.
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_).has_value());
    ASSERT_TRUE(v1alpha1::AddToScheme(scheme_).has_value());
  }
  // Flattens a result to one string. A call that unexpectedly succeeds gives "ok", which matches
  // no side's name and so fails the comparison.
  std::string Where(const Result<void>& r) { return r ? "ok" : r.error().Message(); }

  kube::Scheme scheme_;
  NoMapper mapper_;
  Context ctx_ = Context::Background();
};

// Each case names the intercepted groups, one client call and the expected answer. For example,
// Create of an MVInstance with the group listed gives "intercept:Create", and with an empty list
// "default:Create".
TEST_F(RoutingTest, ClientRoutesByTheRegisteredGroup) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    std::function<Result<void>(runtime::Client&)> call;
    std::string side;
  };
  v1alpha1::MVInstance inst;  // empty type metadata: routed by its type
  kube::builtin::Secret secret;
  // This group shares the ending zorvane.com with the intercepted one but is not equal to it, so
  // the engine_resource case would fail if groups were matched by suffix.
  kube::Unstructured mysql({"with.sql.morvik.zorvane.com", "v1", "MySQL"});
  kube::Unstructured own({"pellix.zorvane.com", "v1alpha1", "MVInstance"});
  v1alpha1::MVInstanceList list;
  // Listed twice on purpose of the check: a repeated group must be accepted and route as a single
  // one does.
  const std::vector<std::string> rde = {"pellix.zorvane.com", "pellix.zorvane.com"};
  const Context ctx = ctx_;
  const std::vector<Case> cases = {
      {"create_instance", rde, [&](runtime::Client& c) { return c.Create(ctx, inst); }, "intercept:Create"},
      {"in_cluster_mode", {}, [&](runtime::Client& c) { return c.Create(ctx, inst); }, "default:Create"},
      {"update", rde, [&](runtime::Client& c) { return c.Update(ctx, inst); }, "intercept:Update"},
      {"delete", rde, [&](runtime::Client& c) { return c.Delete(ctx, inst); }, "intercept:Delete"},
      {"list_by_list_type", rde, [&](runtime::Client& c) { return c.List(ctx, list); }, "intercept:List"},
      {"status_update", rde, [&](runtime::Client& c) { return c.Status().Update(ctx, inst); },
       "intercept:StatusUpdate"},
      {"secret_patch", rde, [&](runtime::Client& c) { return c.Patch(ctx, secret, runtime::Patch::Apply()); },
       "default:Patch"},
      {"secret_delete_all", rde, [&](runtime::Client& c) { return c.DeleteAllOf(ctx, secret); },
       "default:DeleteAllOf"},
      {"unstructured_of_the_group", rde, [&](runtime::Client& c) { return c.Get(ctx, {"ns", "x"}, own); },
       "intercept:Get"},
      {"engine_resource", rde, [&](runtime::Client& c) { return c.Get(ctx, {"ns", "x"}, mysql); }, "default:Get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New sides for each case, since NewClient takes ownership of them and a Side remembers that
    // Status() was called.
    auto client = NewClient(scheme_, mapper_, std::make_unique<Side>("default"), std::make_unique<Side>("intercept"),
                            c.groups);
    EXPECT_EQ(Where(c.call(*client)), c.side);
  }

  // A type the scheme does not know takes the default side.
  kube::Scheme bare;
  // The same object and the same groups as in create_instance, but with nothing registered:
  // groupFor gives an empty group, so the answer changes from intercept to default.
  auto client = NewClient(bare, mapper_, std::make_unique<Side>("default"), std::make_unique<Side>("intercept"), rde);
  EXPECT_EQ(Where(client->Create(ctx_, inst)), "default:Create");
}

TEST_F(RoutingTest, CacheRoutesReadsAndRunsBothSides) {
  auto cache = NewCache(scheme_, std::make_unique<Side>("default"), std::make_unique<Side>("intercept"),
                        {"pellix.zorvane.com"});
  v1alpha1::MVProvisioning prov;
  kube::builtin::Secret secret;
  EXPECT_EQ(Where(cache->Get(ctx_, {"ns", "p"}, prov)), "intercept:Get");
  EXPECT_EQ(Where(cache->Get(ctx_, {"ns", "s"}, secret)), "default:Get");
  // The kind is registered nowhere, so the call can reach the intercept side by the group in its
  // argument alone.
  auto inf = cache->GetInformerForKind(ctx_, {"pellix.zorvane.com", "v1alpha1", "NoSuchKind"});
  EXPECT_EQ(inf.error().Message(), "intercept:GetInformerForKind") << "no scheme lookup for a kind";
  EXPECT_EQ(Where(cache->IndexField(ctx_, secret, "f", {})), "default:IndexField");

  // Start: the intercept side returns at once, the default side holds the
  // cache until the context ends.
  auto d = std::make_unique<Side>("default");
  // Set before the side is moved into the cache, as the test has no access to it afterwards.
  d->blocks_ = true;
  auto running = NewCache(scheme_, std::move(d), std::make_unique<Side>("intercept"), {"pellix.zorvane.com"});
  auto [ctx, cancel] = WithCancel(ctx_);
  std::atomic<bool> returned{false};
  // Start blocks, so it needs a thread of its own. The thread keeps its own copy of the context
  // and shares the flag by reference, which holds because the thread is joined before the flag
  // goes out of scope.
  std::thread t([&, c = ctx] {
    (void)running->Start(c);
    returned = true;
  });
  // Used as a pause: the context is not cancelled yet, so this gives false after 100 ms. By then
  // the intercept side has had time to return, and the flag still being false shows that Start
  // waits for the other side.
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(100)));
  EXPECT_FALSE(returned.load());
  // Must come before the join: the default side returns when its context ends, and without the
  // cancel the join would hang. The join coming back is itself the proof that Start returned.
  cancel();
  t.join();

  auto i = std::make_unique<Side>("intercept");
  i->synced_ = false;
  auto unsynced = NewCache(scheme_, std::make_unique<Side>("default"), std::move(i), {"pellix.zorvane.com"});
  // The timeout is what ends this wait, because the unsynced side never reports success. One
  // synced side out of two must still give false.
  auto [wctx, wcancel] = WithTimeout(ctx_, std::chrono::milliseconds(200));
  EXPECT_FALSE(unsynced->WaitForCacheSync(wctx));
  wcancel();
  // Back to the first cache, whose two sides are both synced. It needs no timeout, as neither side
  // waits.
  EXPECT_TRUE(cache->WaitForCacheSync(ctx_));
}

// The facade writes through the kind's adapter and refuses reads.
TEST_F(RoutingTest, FacadeWritesThroughTheAdapterAndRefusesTheRest) {
  // Overrides just the two writes the test counts; other calls keep the base class's behaviour.
  class Recording final : public rde::adapter::UnimplementedClient {
   public:
    Result<void> Update(const Context&, kube::Object&) override {
      ++updates;
      return {};
    }
    Result<void> Delete(const Context&, const kube::Object&) override {
      ++deletes;
      return {};
    }
    int updates = 0, deletes = 0;
  };
  // Shared with the factory, so the test can read the counters after the facade has used the
  // adapter.
  auto adapter = std::make_shared<Recording>();
  auto factory = std::make_shared<rde::adapter::ClientFactoryFunc>(
      [adapter](const meta::GroupVersionKind& gvk) -> Result<std::shared_ptr<rde::adapter::Client>> {
        // One kind has an adapter and any other gets an error naming it, which the last
        // expectation looks for.
        if (gvk.kind == "MVInstance") return std::shared_ptr<rde::adapter::Client>(adapter);
        return Err("no adapter for " + gvk.kind);
      });
  auto facade = rde::adapter::NewClient(factory, scheme_, mapper_);
  v1alpha1::MVInstance inst;
  ASSERT_TRUE(facade->Status().Update(ctx_, inst).has_value());
  ASSERT_TRUE(facade->Delete(ctx_, inst, {.propagation_policy = "Foreground"}).has_value());
  EXPECT_EQ(adapter->updates, 1) << "a status update is the whole object's";
  EXPECT_EQ(adapter->deletes, 1);
  // One refused call from each family: a read, a status patch and a bulk delete. They are checked
  // by error identity rather than by text, and the adapter that exists for MVInstance makes no
  // difference.
  for (auto r : {facade->Get(ctx_, {"ns", "x"}, inst), facade->Status().Patch(ctx_, inst, runtime::Patch::Apply()),
                 facade->DeleteAllOf(ctx_, inst)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(rde::adapter::kNotSupported));
  }
  // A kind without an adapter, so the failure comes from the factory and not from the facade's own
  // refusal.
  v1alpha1::MVProvisioning prov;
  EXPECT_EQ(Where(facade->Create(ctx_, prov)), "no adapter for MVProvisioning") << "the factory's error, unchanged";
}

}  // namespace
}  // namespace mv::delegating
