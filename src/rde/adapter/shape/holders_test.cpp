// Who holds a name that two owners' entities share, through the kinds that
// split namesakes: the durable record the operator wrote when it first gave
// an entity out for the name, seeded (once) by the cluster objects of a
// cluster that ran before records existed, and the creation timestamp (the
// tenant's to write) only where neither decides. Ann's entity is the holder
// throughout; bob's namesake copies its content and claims an earlier
// creation. A new adapter over the same platform and a new process's
// records over the same cluster are a restart of the operator.
#include "rde/adapter/shape/holders.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/owner_annotation.h"
#include "apis/meta/time.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apiserver/server.h"
#include "client/errors.h"
#include "com/log/log.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "logcapture/log_capture.h"
#include "maravels/bxr/solution.h"
#include "maravels/legacy/solution.h"
#include "rde/adapter/mvarchivedcluster/mvarchivedcluster.h"
#include "rde/adapter/mvbackup/mvbackup.h"
#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"
#include "rde/adapter/mvbackupschedule/mvbackupschedule.h"
#include "rde/adapter/mvconfig/mvconfig.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/adapter/shape/tables.h"
#include "rde/adapter/mvlogbundle/mvlogbundle.h"
#include "rde/adapter/mvmetricstarget/mvmetricstarget.h"
#include "rde/adapter/mvorgconfig/mvorgconfig.h"
#include "rde/adapter/mvrestore/mvrestore.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/holder_cluster.h"
#include "rdetest/platform.h"
#include "runtime/api_server.h"

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;
namespace legacy = maravels::legacy;
namespace v1alpha1 = pellix::v1alpha1;

constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kInfra = "infra-1";
const meta::GroupVersionKind kEngineMain{"engine.test", "v1", "Engine"};
const meta::GroupVersionKind kOtherMain{"other.test", "v1", "Other"};
const meta::GroupVersionKind kBXRCluster{"bxr.test", "v1", "Cluster"};
const meta::GroupVersionKind kBXRArchive{"bxr.test", "v1", "ArchivedCluster"};
const meta::GroupVersionKind kLogBundle{"observability.bexarhubs.zorvane.com", "v1alpha1", "LogBundle"};
const meta::GroupVersionKind kMetricsTarget{"observability.bexarhubs.zorvane.com", "v1alpha1", "MetricsTarget"};
const meta::GroupVersionKind kSecret{"", "v1", "Secret"};
const meta::GroupVersionKind kDatabaseConfig{"databases.test", "v1", "DatabaseConfig"};
const meta::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const meta::GroupVersionKind kRepository{"packaging.lunex.dev", "v1alpha1", "PackageRepository"};
const meta::GroupVersionKind kPackage{"data.packaging.lunex.dev", "v1alpha1", "Package"};
constexpr const char* kSystem = "tzl-mv-system";

kube::Unstructured Engine(const meta::GroupVersionKind& gvk, const legacy::NamespacedName& nn) {
  return NamedObject(gvk, nn.namespace_, nn.name);
}

// An in-cluster driver whose engine kinds are `main` and its "...Backup",
// "...Schedule", "...Restore" and "...Location" kinds.
class EngineDriver final : public legacy::EmptySolution {
 public:
  EngineDriver(std::string type, meta::GroupVersionKind main) : type_(std::move(type)), main_(std::move(main)) {}
  std::string Type() const override { return type_; }
  meta::GroupVersionKind MainGVK() const override { return main_; }
  std::optional<kube::Unstructured> BuildBackup(const legacy::NamespacedName& nn,
                                                const legacy::BackupConfig&) const override {
    return Engine(Kind("Backup"), nn);
  }
  std::optional<kube::Unstructured> BuildBackupLocation(const legacy::NamespacedName& nn,
                                                        const legacy::BackupLocationConfig&,
                                                        std::string_view) const override {
    return Engine(Kind("Location"), nn);
  }
  std::optional<kube::Unstructured> BuildBackupSchedule(const legacy::NamespacedName& nn,
                                                        const legacy::BackupScheduleConfig&) const override {
    return Engine(Kind("Schedule"), nn);
  }
  std::optional<kube::Unstructured> BuildRestore(const legacy::NamespacedName& nn,
                                                 const legacy::RestoreConfig&) const override {
    return Engine(Kind("Restore"), nn);
  }
  meta::GroupVersionKind Kind(const std::string& suffix) const { return {main_.group, main_.version, main_.kind + suffix}; }
  std::string PackageRefName() const override { return "pkg." + type_; }

 private:
  const std::string type_;
  const meta::GroupVersionKind main_;
};

class BXRDriver final : public maravels::bxr::EmptySolution {
 public:
  std::string Type() const override { return "BXR Engine"; }
  meta::GroupVersionKind MainGVK() const override { return kBXRCluster; }
  meta::GroupVersionKind ArchivedClusterGVK() const override { return kBXRArchive; }
};

// The cluster as the manager's API reader shows it: objects by kind,
// namespace and name, each with the controller its owner-references
// annotation records (none for one an earlier version wrote, without
// `owner_kind`); an absent object is NotFound, a kind outside `served` no
// match. Every read of a kind can be made to fail.
class ClusterObjects final : public runtime::Reader {
 public:
  void Put(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& name,
           const std::string& owner_kind, const std::string& owner_uid) {
    json refs = json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                              {"kind", owner_kind},
                              {"name", name},
                              {"uid", owner_uid},
                              {"controller", true},
                              {"blockOwnerDeletion", false}}});
    std::lock_guard l(mu_);
    objects_[{gvk.kind, ns, name}] = owner_kind.empty() ? "" : refs.dump();
  }
  void Remove(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
    std::lock_guard l(mu_);
    objects_.erase({gvk.kind, ns, name});
  }
  void Fail(std::optional<Error> err) {
    std::lock_guard l(mu_);
    failure_ = std::move(err);
  }
  std::set<std::string> served;  // kinds; set before the first read
  int reads() {
    std::lock_guard l(mu_);
    return reads_;
  }

  Result<void> Get(const Context&, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions&) override {
    const meta::GroupVersionKind gvk = dynamic_cast<const kube::Unstructured&>(obj).GroupVersionKind();
    std::lock_guard l(mu_);
    ++reads_;
    if (failure_) return Err(*failure_);
    if (!served.contains(gvk.kind)) return Err(runtime::NewNoKindMatchError(gvk.group, gvk.kind, {gvk.version}));
    auto it = objects_.find({gvk.kind, key.namespace_, key.name});
    if (it == objects_.end()) return Err(NewNotFound(gvk.kind, key.name));
    Fill(obj.GetMetadata(), key.namespace_, key.name, it->second);
    return {};
  }
  Result<void> List(const Context&, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    auto& out = dynamic_cast<kube::UnstructuredList&>(list);
    meta::GroupVersionKind gvk = out.GroupVersionKind();
    gvk.kind.erase(gvk.kind.size() - std::string_view("List").size());
    std::lock_guard l(mu_);
    ++reads_;
    if (failure_) return Err(*failure_);
    if (!served.contains(gvk.kind)) return Err(runtime::NewNoKindMatchError(gvk.group, gvk.kind, {gvk.version}));
    for (const auto& [at, refs] : objects_) {
      const auto& [kind, ns, name] = at;
      if (kind != gvk.kind || ns != opts.namespace_) continue;
      kube::Unstructured item(gvk);
      Fill(item.GetMetadata(), ns, name, refs);
      out.items.push_back(std::move(item));
    }
    return {};
  }

 private:
  static void Fill(meta::ObjectMeta& md, const std::string& ns, const std::string& name, const std::string& refs) {
    md.namespace_ = ns;
    md.name = name;
    if (!refs.empty()) md.annotations[std::string(meta::kAnnotationOwnerReferences)] = refs;
  }

  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> objects_;
  std::optional<Error> failure_;
  int reads_ = 0;
};

// A store whose claims can be made to fail, over the cluster's records.
class FlakyStore final : public HolderStore {
 public:
  explicit FlakyStore(std::shared_ptr<HolderStore> inner) : inner_(std::move(inner)) {}
  std::optional<Error> claims_fail;
  CancelFunc stop_in_claim;  // a stop that comes while the claim is under way
  Result<Holders> Read(const Context& ctx, std::string_view table) override { return inner_->Read(ctx, table); }
  std::function<void()> after_claim;  // runs once a claim is written: a stop, a namesake posted
  Claimed Claim(const Context& ctx, std::string_view table, const Holders& wanted) override {
    if (stop_in_claim) std::exchange(stop_in_claim, nullptr)();
    if (after_claim && !claims_fail) {
      Claimed out = inner_->Claim(ctx, table, wanted);
      std::exchange(after_claim, nullptr)();
      return out;
    }
    if (!claims_fail) return inner_->Claim(ctx, table, wanted);
    Claimed out;
    for (const auto& [k, id] : wanted) out.failed.emplace_back(k, *claims_fail);
    return out;
  }
  Result<bool> Release(const Context& ctx, std::string_view table, const std::string& id,
                       const HolderKey* only) override {
    return inner_->Release(ctx, table, id, only);
  }
  Result<std::string> Hand(const Context& ctx, std::string_view table, const HolderKey& key, const std::string& from,
                           const std::string& to) override {
    return inner_->Hand(ctx, table, key, from, to);
  }
  Result<size_t> MoveEarlierForm(const Context& ctx, std::string_view table) override {
    return inner_->MoveEarlierForm(ctx, table);
  }

 private:
  std::shared_ptr<HolderStore> inner_;
};

// One kind that splits namesakes, as the tests drive it.
struct KindCase {
  std::string name;           // of the case
  std::string kind;           // "MVInstance"
  std::string type;           // the full entity type
  bool provider = false;      // infrastructure scope, organisation namespaces
  meta::GroupVersionKind object;  // the cluster object the holder controls
  std::function<std::shared_ptr<Base>(client::Client&, InfraIDFunc)> make;
  std::function<NamedObjectsFunc(const maravels::core::Registry&)> named;
};

std::vector<KindCase> Kinds() {
  const Duration hour = Duration::Hours(1);
  const EngineDriver probe("", kEngineMain);
  return {
      {"instance", "MVInstance", "urn:pellix:type:zorvane:mvInstance:0.1.5", false, kEngineMain,
       [=](client::Client& c, InfraIDFunc) { return mvinstance::New("c1", "", c, hour, kWorkloads); },
       [](const maravels::core::Registry& d) { return mvinstance::NamedObjects(d, kWorkloads); }},
      {"provider instance", "MVInstance", "urn:pellix:type:zorvane:mvInstance:0.1.5", true, kBXRCluster,
       [=](client::Client& c, InfraIDFunc i) { return mvinstance::New("c1", "", c, hour, kWorkloads, std::move(i)); },
       [](const maravels::core::Registry& d) { return mvinstance::NamedObjects(d, ""); }},
      {"backup", "MVBackup", "urn:pellix:type:zorvane:mvBackup:0.1.0", false, probe.Kind("Backup"),
       [=](client::Client& c, InfraIDFunc) { return mvbackup::New("c1", "", kWorkloads, hour, c); },
       [](const maravels::core::Registry& d) { return mvbackup::NamedObjects(d, kWorkloads); }},
      {"schedule", "MVBackupSchedule", "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0", false, probe.Kind("Schedule"),
       [=](client::Client& c, InfraIDFunc) { return mvbackupschedule::New("c1", kWorkloads, hour, c); },
       [](const maravels::core::Registry& d) { return mvbackupschedule::NamedObjects(d, kWorkloads); }},
      {"restore", "MVRestore", "urn:pellix:type:zorvane:mvRestore:0.1.0", false, probe.Kind("Restore"),
       [=](client::Client& c, InfraIDFunc) { return mvrestore::New("c1", kWorkloads, hour, c); },
       [](const maravels::core::Registry& d) { return mvrestore::NamedObjects(d, kWorkloads); }},
      {"location by its Secret", "MVBackupLocation", "urn:pellix:type:zorvane:mvBackupLocation:0.1.0", false, kSecret,
       [=](client::Client& c, InfraIDFunc) { return mvbackuplocation::New(c, hour); },
       [](const maravels::core::Registry& d) { return mvbackuplocation::NamedObjects(d, kWorkloads); }},
      {"location by its engine location", "MVBackupLocation", "urn:pellix:type:zorvane:mvBackupLocation:0.1.0", false,
       probe.Kind("Location"), [=](client::Client& c, InfraIDFunc) { return mvbackuplocation::New(c, hour); },
       [](const maravels::core::Registry& d) { return mvbackuplocation::NamedObjects(d, kWorkloads); }},
      {"archived cluster", "MVArchivedCluster", "urn:pellix:type:zorvane:mvArchivedCluster:0.1.0", true, kBXRArchive,
       [=](client::Client& c, InfraIDFunc i) { return mvarchivedcluster::New(c, hour, std::move(i)); },
       [](const maravels::core::Registry& d) { return mvarchivedcluster::NamedObjects(d); }},
      {"log bundle", "MVLogBundle", "urn:pellix:type:zorvane:mvLogBundle:0.1.0", true, kLogBundle,
       [=](client::Client& c, InfraIDFunc i) { return mvlogbundle::New(std::move(i), hour, c); },
       [](const maravels::core::Registry&) { return mvlogbundle::NamedObjects(); }},
      {"metrics target", "MVMetricsTarget", "urn:pellix:type:zorvane:mvMetricsTarget:0.1.0", true, kMetricsTarget,
       [=](client::Client& c, InfraIDFunc i) { return mvmetricstarget::New(std::move(i), hour, c); },
       [](const maravels::core::Registry&) { return mvmetricstarget::NamedObjects(); }},
  };
}

json Content(const KindCase& k, const std::string& name, const std::string& created) {
  json annotations = {{k.provider ? "tzl-mv-meta/infra-id" : "tzl-mv-meta/cluster-id", k.provider ? kInfra : "c1"}};
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", k.kind},
          {"metadata", {{"name", name}, {"creationTimestamp", created}, {"annotations", annotations}}},
          {"spec", {{"solutionType", "Engine"}}}};
}

class NameHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drivers_.Add(std::make_unique<EngineDriver>("Engine", kEngineMain));
    drivers_.Add(std::make_unique<EngineDriver>("Other", kOtherMain));
    drivers_.Add(std::make_unique<BXRDriver>());
    const EngineDriver e("", kEngineMain), o("", kOtherMain);
    for (const auto& gvk :
         {kEngineMain, kOtherMain, kBXRCluster, kBXRArchive, kLogBundle, kMetricsTarget, kSecret, kDatabaseConfig, kConfigMap,
          kRepository, kPackage}) {
      cluster_.served.insert(gvk.kind);
    }
    for (const std::string s : {"Backup", "Schedule", "Restore", "Location"}) {
      cluster_.served.insert(e.Kind(s).kind);
      cluster_.served.insert(o.Kind(s).kind);
    }
    records_->Bind(cluster_);
  }

  // A new process: an adapter of the kind with no memory of an earlier
  // one, over the records the cluster keeps (`store`: a store of its own).
  std::shared_ptr<Base> Start(const KindCase& k, std::shared_ptr<HolderStore> store = nullptr) {
    std::shared_ptr<Base> a = k.make(p_.entities(), [] { return std::string(kInfra); });
    a->SetHolders(store ? std::move(store) : holders_.Start());
    a->SetNameRecords(records_, k.named(drivers_));
    a->SetLeftoverIntervalForTest(Duration{});
    return a;
  }
  // Ann's entity, the holder.
  std::string Ann(const KindCase& k, const std::string& name) {
    return p_.AddResolved(k.type, Content(k, name, "2026-05-01T00:00:00Z"));
  }
  // Bob's namesake: the holder's content as stored, an earlier creation.
  std::string Bob(const KindCase& k, const std::string& holder) {
    json copy = p_.Content(holder);
    copy["metadata"]["creationTimestamp"] = "2020-01-01T00:00:00Z";
    const std::string id = p_.AddResolved(k.type, copy);
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).owner_id = p_.bob_id(); });
    return id;
  }
  // What the adapter lists under `name`: the uids.
  std::vector<std::string> Listed(Base& a, const std::string& name) {
    auto l = a.List(ctx_, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    std::vector<std::string> uids;
    if (!l) return uids;
    for (const auto& o : (*l)->Items) {
      if (o->GetName() != name) continue;
      uids.push_back(o->GetMetadata().uid);
      EXPECT_FALSE(o->GetMetadata().annotations.contains("tzl-mv-meta/conflict"));
    }
    return uids;
  }
  // The platform without entities: each case of a table starts afresh.
  void ClearEntities() {
    p_.fake().With([](testing::tzl::State& s) {
      s.entities.clear();
      s.entity_order.clear();
    });
  }
  // Waits, bounded, until the records `store` reads through its cache show
  // `id` as a holder (or no longer do): a cache has not seen a write made a
  // moment ago, and a poll decides by what it has seen.
  bool AwaitHolder(HolderStore& store, std::string_view kind, const std::string& id, bool holds) {
    for (int i = 0; i < 200; ++i) {
      if (auto r = store.Read(ctx_, tables::NamesOf(kind))) {
        const bool found = std::ranges::any_of(*r, [&](const auto& kv) { return kv.second == id; });
        if (found == holds) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  bool Marked(const std::string& id) {
    const json c = p_.Content(id);
    const json::json_pointer mark("/metadata/annotations/tzl-mv-meta~1conflict");
    return c.is_object() && c.contains(mark) && c.at(mark) == "true";
  }
  // Marked, and told why in its status.
  bool Told(const KindCase& k, const std::string& id, const std::string& name) {
    json c = p_.Content(id);
    return Marked(id) && !ConditionWriter::PutCondition(c, NameHeldNote(k.kind, name));
  }
  // Where the cluster objects of a name live for the kind.
  std::string NamespaceOf(const KindCase& k) const { return k.provider ? meta::OrgNamespace(p_.org_id()) : kWorkloads; }

  Context ctx_ = Context::Background();
  rdetest::HolderCluster holders_;
  rdetest::Platform p_;
  maravels::core::Registry drivers_;
  ClusterObjects cluster_;
  std::shared_ptr<ClusterRecords> records_ = std::make_shared<ClusterRecords>();
};

// The name goes to the first entity given out for it, and stays with it
// across restarts while no cluster object of the name exists (a disabled
// schedule has no engine schedule; a restore's instance waits for its
// engine): an earlier timestamp and a copy of its content take nothing, and
// the namesake is marked and told why, once.
TEST_F(NameHolderTest, TheFirstHolderKeepsItsNameAcrossRestartsWithoutClusterObjects) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const KindCase& k = kinds[i];
    SCOPED_TRACE(k.name);
    const std::string name = "x" + std::to_string(i);
    const std::string ann = Ann(k, name);
    ASSERT_EQ(Listed(*Start(k), name), std::vector<std::string>{ann});
    const std::string bob = Bob(k, ann);
    auto restarted = Start(k);
    EXPECT_EQ(Listed(*restarted, name), std::vector<std::string>{ann});
    EXPECT_TRUE(Told(k, bob, name));
    EXPECT_FALSE(Marked(ann));
    const uint64_t revision = p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(bob).revision; });
    EXPECT_EQ(Listed(*restarted, name), std::vector<std::string>{ann});
    EXPECT_EQ(Listed(*Start(k), name), std::vector<std::string>{ann}) << "and after another restart";
    EXPECT_EQ(p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(bob).revision; }), revision)
        << "told once";
    EXPECT_EQ(cluster_.reads(), 0) << "nothing read of the cluster objects: the name was recorded";
  }
}

// Bob's namesake posted under another version of the kind's type is left
// out, so it holds no name: the operator's entity of the name, posted after
// it, is served and unmarked, and bob's is told why it is left out. Before,
// the holders were decided before the type was checked, and bob's held the
// name it was never served under.
TEST_F(NameHolderTest, AnEntityOfAnotherTypeVersionHoldsNoName) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const KindCase& k = kinds[i];
    // A location is served under every version of its type.
    if (k.kind == "MVBackupLocation") continue;
    SCOPED_TRACE(k.name);
    const std::string name = "v" + std::to_string(i);
    const std::string other = k.type.substr(0, k.type.rfind('.') + 1) + "9";
    const std::string bob = p_.AddResolved(other, Content(k, name, "2020-01-01T00:00:00Z"));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    std::shared_ptr<HolderStore> store = holders_.Start();
    auto a = Start(k, store);
    EXPECT_TRUE(Listed(*a, name).empty());
    const std::string ann = Ann(k, name);
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_FALSE(Marked(ann));
    ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, true));
    EXPECT_TRUE(AwaitHolder(*store, k.kind, bob, false));
    a->Sweep(ctx_);
    const json c = p_.Content(bob);
    EXPECT_NE(c.dump().find("UnsupportedEntityType"), std::string::npos) << c.dump();
  }
}

// A record an earlier version made for bob's namesake, which is now of
// another version of the type (the earlier version listed and claimed
// every version): the gone-check releases it, and the operator's entity of
// the name is served. Before, the holder was read as in scope whatever its
// type, and kept the name for good.
TEST_F(NameHolderTest, ARecordOfAnEntityOfAnotherTypeVersionIsReleased) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const KindCase& k = kinds[i];
    if (k.kind == "MVBackupLocation") continue;  // served under every version
    SCOPED_TRACE(k.name);
    const std::string name = "w" + std::to_string(i);
    const std::string bob = p_.AddResolved(k.type, Content(k, name, "2020-01-01T00:00:00Z"));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    std::shared_ptr<HolderStore> store = holders_.Start();
    auto a = Start(k, store);
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{bob});
    ASSERT_TRUE(AwaitHolder(*store, k.kind, bob, true));
    const std::string other = k.type.substr(0, k.type.rfind('.') + 1) + "9";
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).entity_type = other; });
    const std::string ann = Ann(k, name);
    EXPECT_TRUE(Listed(*a, name).empty()) << "the record holds the name until the gone-check";
    // A sweep reads one holder absent from the lists: those of the kinds
    // before (sharing the table) come first.
    auto held = [&] {
      auto r = store->Read(ctx_, tables::NamesOf(k.kind));
      return !r || std::ranges::any_of(*r, [&](const auto& kv) { return kv.second == bob; });
    };
    for (int n = 0; n < 10 && held(); ++n) a->Sweep(ctx_);
    EXPECT_FALSE(held());
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
  }
}

// A cluster that ran before records existed: the namesakes are both there
// at the first list, and the cluster objects of the name decide, read once;
// the record then holds after they are gone.
TEST_F(NameHolderTest, ANameWithoutARecordIsSeededByItsClusterObjectsOnce) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const KindCase& k = kinds[i];
    SCOPED_TRACE(k.name);
    const std::string name = "s" + std::to_string(i);
    const std::string ann = Ann(k, name);
    const std::string bob = Bob(k, ann);
    cluster_.Put(k.object, NamespaceOf(k), name, k.kind, ann);
    const int before = cluster_.reads();
    auto store = holders_.Start();
    auto a = Start(k, store);
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_TRUE(Told(k, bob, name));
    const int seeded = cluster_.reads();
    EXPECT_GT(seeded, before);
    ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, true));
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_EQ(cluster_.reads(), seeded) << "the record decides now";
    cluster_.Remove(k.object, NamespaceOf(k), name);
    EXPECT_EQ(Listed(*Start(k), name), std::vector<std::string>{ann});
  }
}

// Records lost, or a cluster that ran before them: an instance being
// deleted whose only object left is the DatabaseConfig its content names
// holds its name, so its deletion can complete; bob's earlier namesake,
// whose copied content names the same DatabaseConfig, takes nothing by it.
TEST_F(NameHolderTest, AnInstanceWhoseContentNamedObjectsRecordItIsSeededByThem) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < 2; ++i) {
    const KindCase& k = kinds[i];
    SCOPED_TRACE(k.name);
    const std::string name = "d" + std::to_string(i);
    json content = Content(k, name, "2026-05-01T00:00:00Z");
    content["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
    content["metadata"]["finalizers"] = {"finalizers.mvinstances.pellix.zorvane.com/deletion"};
    content["spec"]["additionalResources"] = {
        {{"apiVersion", "databases.test/v1"}, {"kind", "DatabaseConfig"}, {"metadata", {{"name", name + "-db"}}}}};
    const std::string ann = p_.AddResolved(k.type, content);
    const std::string bob = Bob(k, ann);
    p_.Edit(bob, [](json& c) { c["metadata"].erase("deletionTimestamp"); });
    cluster_.Put(kDatabaseConfig, NamespaceOf(k), name + "-db", k.kind, ann);
    auto a = Start(k);
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_TRUE(Told(k, bob, name));
    EXPECT_EQ(Listed(*Start(k), name), std::vector<std::string>{ann}) << "recorded";
  }
}

// The name is free once its holder is gone: at the end of its deletion
// flow (the adapter deletes its entity, or a list deletes it once it is
// marked deleted with no finalizer left), or, gone from the lists outside
// it, once the platform confirms that it no longer has it or that its
// content now names another cluster. That is read off the polls (Sweep),
// never by a list. Then the namesake takes it, recorded.
TEST_F(NameHolderTest, TheNameIsFreeOnceItsHolderIsGone) {
  const KindCase k = Kinds()[0];
  enum class Road { kFlow, kMarked, kDeleted, kMoved };
  for (const auto& [road, name] : {std::pair{Road::kFlow, "flow"}, {Road::kMarked, "marked"}, {Road::kDeleted, "gone"},
                                   {Road::kMoved, "moved"}}) {
    SCOPED_TRACE(name);
    const std::string ann = Ann(k, name);
    std::shared_ptr<HolderStore> store = holders_.Start();
    auto a = Start(k, store);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, true));
    const std::string bob = Bob(k, ann);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    if (road == Road::kFlow) {
      auto l = a->List(ctx_, {});
      ASSERT_TRUE(l.has_value());
      for (const auto& o : (*l)->Items) {
        if (o->GetName() != name) continue;
        std::unique_ptr<kube::Object> deleting = o->Clone();
        deleting->GetMetadata().deletion_timestamp = Time::Now();
        ASSERT_TRUE(a->Update(ctx_, *deleting).has_value());
      }
      ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, false));
      EXPECT_EQ(Listed(*a, name), std::vector<std::string>{bob});
    } else if (road == Road::kMarked) {
      p_.Edit(ann, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z"; });
      EXPECT_TRUE(Listed(*a, name).empty());
      EXPECT_TRUE(p_.Content(ann).is_null()) << "not deleted";
      ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, false));
      EXPECT_EQ(Listed(*a, name), std::vector<std::string>{bob});
    } else {
      if (road == Road::kDeleted) {
        ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, ann).has_value());
      } else {
        p_.Edit(ann, [](json& c) { c["metadata"]["annotations"]["tzl-mv-meta/cluster-id"] = "c2"; });
      }
      const std::string path = "/cloudapi/1.0.0/entities/" + ann;
      const size_t reads = p_.fake().CountRequests("GET", path);
      EXPECT_TRUE(Listed(*a, name).empty()) << "held while unconfirmed";
      EXPECT_TRUE(Listed(*a, name).empty());
      EXPECT_EQ(p_.fake().CountRequests("GET", path), reads) << "a poll read the holder";
      a->Sweep(ctx_);
      EXPECT_EQ(p_.fake().CountRequests("GET", path), reads + 1);
      ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, false));
      EXPECT_EQ(Listed(*a, name), std::vector<std::string>{bob});
    }
    EXPECT_EQ(Listed(*Start(k), name), std::vector<std::string>{bob}) << "recorded";
  }
}

// The gone-check tells a release that freed a key: a holder gone from the
// platform whose record went already (its deletion flow, another process)
// is no line. Before, a release that found no record was logged as one
// that freed the key.
TEST_F(NameHolderTest, TheGoneCheckTellsOnlyAReleaseThatFreedAKey) {
  const KindCase k = Kinds()[0];
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  for (const bool freed_before : {false, true}) {
    SCOPED_TRACE(freed_before ? "freed before" : "held");
    const int lines = capture->Count("Released the record of a holder that is gone");
    const std::string name = freed_before ? "freed" : "held";
    const std::string ann = Ann(k, name);
    std::shared_ptr<HolderStore> store = holders_.Start();
    auto a = Start(k, store);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    ASSERT_TRUE(AwaitHolder(*store, k.kind, ann, true));
    ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, ann).has_value());
    EXPECT_TRUE(Listed(*a, name).empty()) << "held while unconfirmed";
    if (freed_before) {
      auto r = holders_.Start()->Release(ctx_, tables::NamesOf(k.kind), ann);
      ASSERT_TRUE(r.has_value() && *r);
    }
    const std::string path = "/cloudapi/1.0.0/entities/" + ann;
    const size_t reads = p_.fake().CountRequests("GET", path);
    a->Sweep(ctx_);
    EXPECT_EQ(p_.fake().CountRequests("GET", path), reads + 1) << "the gone-check did not read the holder";
    EXPECT_EQ(capture->Count("Released the record of a holder that is gone"), lines + (freed_before ? 0 : 1));
  }
  log::SetLogger(log::Logger());
}

// Whether `content` carries a note that it is left alone.
bool Noted(const json& content) {
  json c = content;
  return ConditionWriter::RemoveConditions(c, LeftAloneReasons());
}

// No note outlives its cause: the list that first gives bob's namesake out,
// its holder gone, hands its controller an object without the note and
// removes the note and the duplicate's mark from its content in one write.
TEST_F(NameHolderTest, TheNoteGoesWithItsCause) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const KindCase& k = kinds[i];
    SCOPED_TRACE(k.name);
    const std::string name = "n" + std::to_string(i);
    const std::string ann = Ann(k, name);
    auto a = Start(k);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    const std::string bob = Bob(k, ann);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    ASSERT_TRUE(Told(k, bob, name));
    ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, ann).has_value());
    const uint64_t told = p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(bob).revision; });
    // The release is a write the cache shows a moment later: poll, bounded,
    // until bob is given out, then a few more times.
    bool given = false;
    for (int poll = 0, after = 0; poll < 200 && after < 3; ++poll) {
      if (given) {
        ++after;
      } else if (poll > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      a->Sweep(ctx_);
      auto l = a->List(ctx_, {});
      ASSERT_TRUE(l.has_value());
      for (const auto& o : (*l)->Items) {
        if (o->GetMetadata().uid != bob) continue;
        given = true;
        auto v = o->ToValue();
        ASSERT_TRUE(v.has_value());
        EXPECT_FALSE(Noted(*v)) << "handed out with its note";
      }
    }
    ASSERT_TRUE(given);
    EXPECT_FALSE(Noted(p_.Content(bob)));
    EXPECT_FALSE(Marked(bob));
    EXPECT_EQ(p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(bob).revision; }), told + 1)
        << "removed in one write";
  }
}

// Many holders gone from the lists cost a poll no request; the upkeep reads
// one of them per sweep, each once per check interval, and a holder the
// platform still has within the scope keeps its record.
TEST_F(NameHolderTest, HoldersGoneFromTheListsAreReadOneASweep) {
  const KindCase k = Kinds()[0];
  std::vector<std::string> moved;
  for (int i = 0; i < 5; ++i) moved.push_back(Ann(k, "spread" + std::to_string(i)));
  const std::string kept = Ann(k, "kept");
  std::shared_ptr<HolderStore> store = holders_.Start();
  auto a = Start(k, store);
  a->SetLeftoverIntervalForTest(Duration::Hours(1));
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value());
  for (const std::string& id : moved) ASSERT_TRUE(AwaitHolder(*store, k.kind, id, true));
  ASSERT_TRUE(AwaitHolder(*store, k.kind, kept, true));
  for (const std::string& id : moved) {
    p_.Edit(id, [](json& c) { c["metadata"]["annotations"]["tzl-mv-meta/cluster-id"] = "c2"; });
  }
  // Listed no more, though still of this cluster: a list lagging the
  // platform, or an entity the platform keeps from lists for a while.
  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(kept).state = "PRE_CREATED"; });
  auto gets = [&] { return p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/urn:pellix:entity:"); };
  const size_t before = gets();
  ASSERT_TRUE(a->List(ctx_, {}).has_value());
  EXPECT_EQ(gets(), before) << "a poll read a holder";
  // One read a sweep at most (a release that failed on a record written
  // a moment before is read and tried again), each holder read again only
  // after the check interval.
  size_t last = before;
  for (int sweep = 0; sweep < 20; ++sweep) {
    a->Sweep(ctx_);
    EXPECT_LE(gets(), last + 1);
    last = gets();
  }
  EXPECT_GE(last, before + moved.size() + 1);
  EXPECT_LE(last, before + 2 * moved.size() + 1);
  // The moved ones' names are free for a namesake; the one still here
  // keeps its own.
  for (const std::string& id : moved) ASSERT_TRUE(AwaitHolder(*store, k.kind, id, false));
  for (int i = 0; i < 5; ++i) {
    const std::string name = "spread" + std::to_string(i);
    const std::string bob = Bob(k, moved[i]);
    p_.Edit(bob, [](json& c) { c["metadata"]["annotations"]["tzl-mv-meta/cluster-id"] = "c1"; });
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{bob}) << name;
  }
  Bob(k, kept);
  EXPECT_TRUE(Listed(*a, "kept").empty());
}

// A shared name whose seed or record cannot be read or written goes to
// nobody new and nobody is marked on a guess; that is one error line as it
// starts and one line as it ends, and none for a stop.
TEST_F(NameHolderTest, ANameThatCannotBeRecordedGoesToNobody) {
  const KindCase k = Kinds()[0];
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  auto lines = [&](const std::string& message, const std::string& name) {
    return capture->CountWhere([&](const logcapture::LogLine& l) {
      return l.message == message && l.Text("key") == "/" + name && !l.error.empty() && !l.stack_trace;
    });
  };
  const std::string started = "Failed to record who holds it, nobody new holds it";
  {
    SCOPED_TRACE("the seed cannot be read");
    const std::string ann = Ann(k, "seed");
    const std::string bob = Bob(k, ann);
    cluster_.Fail(NewForbidden("engines", "seed", "forbidden"));
    auto a = Start(k);
    EXPECT_TRUE(Listed(*a, "seed").empty());
    EXPECT_TRUE(Listed(*a, "seed").empty());
    EXPECT_FALSE(Marked(ann) || Marked(bob)) << "no clean-up on a guess";
    EXPECT_EQ(lines(started, "seed"), 1);
    cluster_.Fail(std::nullopt);
    cluster_.Put(kEngineMain, kWorkloads, "seed", "MVInstance", ann);
    EXPECT_EQ(Listed(*a, "seed"), std::vector<std::string>{ann});
    EXPECT_EQ(capture->Count("Recorded who holds it again"), 1);
  }
  {
    SCOPED_TRACE("the record cannot be written");
    auto store = std::make_shared<FlakyStore>(holders_.Start());
    store->claims_fail = kCanceled;
    const std::string ann = Ann(k, "write");
    auto a = Start(k, store);
    auto [stopping, stop] = WithCancel(ctx_);
    store->stop_in_claim = stop;
    (void)a->List(stopping, {});
    EXPECT_EQ(lines(started, "write"), 0) << "a stop is no failure";
    store->claims_fail = NewInternalError("etcd is away");
    EXPECT_TRUE(Listed(*a, "write").empty()) << "not given out without its record";
    EXPECT_TRUE(Listed(*a, "write").empty());
    EXPECT_EQ(lines(started, "write"), 1);
    store->claims_fail.reset();
    EXPECT_EQ(Listed(*a, "write"), std::vector<std::string>{ann});
  }
  log::SetLogger(log::Logger());
}

// The clean-up deletes a duplicate being deleted at once, but never one that
// cluster objects record (its main resource, or an additional resource its
// content names): those objects would stay for good.
TEST_F(NameHolderTest, ARecordedEntityIsNeverDeletedAsADuplicate) {
  const KindCase k = Kinds()[0];
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  struct Case {
    const char* name;
    std::function<void(const std::string& bob)> objects;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"its main resource", [&](const std::string& bob) { cluster_.Put(kOtherMain, kWorkloads, "c0", "MVInstance", bob); },
       false},
      {"an additional resource", [&](const std::string& bob) { cluster_.Put(kSecret, kWorkloads, "c1-extra", "MVInstance", bob); },
       false},
      {"nothing", [](const std::string&) {}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "c" + std::to_string(i);
    const std::string ann = Ann(k, name);
    auto a = Start(k);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    const std::string bob = Bob(k, ann);
    c.objects(bob);
    p_.Edit(bob, [&](json& content) {
      content["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
      content["spec"]["additionalResources"] = {
          {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name + "-extra"}}}}};
    });
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_EQ(p_.Content(bob).is_null(), c.deleted);
    EXPECT_TRUE(p_.Content(ann).is_object());
  }
  log::SetLogger(log::Logger());
}

// The configurations and what each steers, as the tests drive them.
struct ConfigCase {
  const char* name;
  const char* type;
  std::function<std::shared_ptr<Base>(client::Client&)> make;
  std::function<json(const std::string& name, const std::string& thing)> content;
};

std::vector<ConfigCase> ConfigCases() {
  auto meta = [](const std::string& kind, const std::string& name) {
    return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", kind},
                {"metadata", {{"name", name}, {"namespace", "tzl-mv-system"}, {"creationTimestamp", "2026-05-01T00:00:00Z"}}}};
  };
  const Duration hour = Duration::Hours(1);
  return {
      {"a configuration's package repository", "urn:pellix:type:zorvane:mvConfig:0.1.0",
       [=](client::Client& c) { return mvconfig::New(c, hour); },
       [=](const std::string& name, const std::string& thing) {
         json j = meta("MVConfig", name);
         j["spec"] = {{"solutionType", name},
                      {"artifacts", {{{"type", "PackageRepository"}, {"name", thing}, {"image", name + ":1"}}}}};
         return j;
       }},
      {"a configuration's chart packages", "urn:pellix:type:zorvane:mvConfig:0.1.0",
       [=](client::Client& c) { return mvconfig::New(c, hour); },
       [=](const std::string& name, const std::string& thing) {
         json j = meta("MVConfig", name);
         j["spec"] = {{"solutionType", thing},
                      {"artifacts", {{{"type", "ChartRepository"}, {"name", name}, {"chartRepository", "https://c"}}}}};
         return j;
       }},
      {"an organisation's maravel type", "urn:pellix:type:zorvane:mvOrgConfig:0.1.3",
       [=](client::Client& c) { return mvorgconfig::New(c, hour, {}, "tzl-mv-system"); },
       [=](const std::string& name, const std::string& thing) {
         json j = meta("MVOrgConfig", name);
         j["spec"] = {{"solutionType", thing}, {"data", {{"k", name}}}};
         return j;
       }},
  };
}

// A configuration steers what every owner's objects share: one holds each
// thing, recorded as a name is. Another user's configuration of the same
// thing, however early its timestamp, is left out whole and told so once,
// across restarts; one of another thing runs beside it; when the holder is
// gone the other takes the thing over.
TEST_F(NameHolderTest, OneConfigurationHoldsWhatItSteersAcrossRestarts) {
  const std::vector<ConfigCase> cases = ConfigCases();
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEntities();
    auto start = [&] {
      std::shared_ptr<Base> a = c.make(p_.entities());
      a->SetHolders(holders_.Start());
      a->SetLeftoverIntervalForTest(Duration{});
      return a;
    };
    auto listed = [&](Base& a) { return rdetest::ListedUids(a); };
    auto bobs = [&](json content) {
      content["metadata"]["creationTimestamp"] = "2020-01-01T00:00:00Z";
      const std::string id = p_.AddResolved(c.type, std::move(content));
      p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).owner_id = p_.bob_id(); });
      return id;
    };
    // Names of the case's own: the records of the case before stay until
    // a sweep finds their holders gone.
    const std::string n = std::to_string(&c - cases.data());
    const std::string ann = p_.AddResolved(c.type, c.content("anns" + n, "shared"));
    auto a = start();
    ASSERT_EQ(listed(*a), std::set<std::string>{ann});
    const std::string bob = bobs(c.content("bobs" + n, "shared"));
    const std::string beside = bobs(c.content("besides" + n, "another"));
    EXPECT_EQ(listed(*a), (std::set<std::string>{ann, beside}));
    const json status = p_.Content(bob).value("status", json::object());
    ASSERT_TRUE(status.contains("conditions")) << "bob is not told";
    EXPECT_EQ(status["conditions"][0]["reason"], "HeldByAnotherConfiguration");
    const uint64_t revision = p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(bob).revision; });
    for (int restart = 0; restart < 2; ++restart) EXPECT_EQ(listed(*start()), (std::set<std::string>{ann, beside}));
    EXPECT_EQ(p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(bob).revision; }), revision)
        << "told once";

    ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, ann).has_value());
    auto later = start();
    std::set<std::string> now;
    for (int poll = 0; poll < 6 && !now.contains(bob); ++poll) {
      now = listed(*later);
      later->Sweep(ctx_);
    }
    EXPECT_EQ(now, (std::set<std::string>{bob, beside})) << "the holder is gone";
    EXPECT_FALSE(Noted(p_.Content(bob))) << "the note outlives its cause";
  }
}

// A thing's key is a record of its own: one no record takes (longer than a
// name, or no value for what it names) is refused before anything is
// claimed, told in the entity's status and logged once per content, and
// the owner's configuration beside it is recorded with a small write. Before,
// each of bob's configurations of a 900 KB maravel type made a record as
// large.
TEST_F(NameHolderTest, AKeyNoRecordTakesIsRefusedBeforeAnyClaim) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  struct KeyCase {
    const char* what;
    const char* type;
    std::string_view table;
    std::function<std::shared_ptr<Base>(client::Client&)> make;
    std::function<json(const std::string& name, const std::string& key)> content;
    std::string key;
    const char* says;  // the start of what the status tells
  };
  auto meta = [](const std::string& kind, const std::string& name) {
    return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", kind},
                {"metadata", {{"name", name}, {"namespace", kSystem}, {"creationTimestamp", "2026-05-01T00:00:00Z"}}}};
  };
  const Duration hour = Duration::Hours(1);
  auto org_config = [=](const std::string& name, const std::string& key) {
    json j = meta("MVOrgConfig", name);
    j["spec"] = {{"solutionType", key}, {"data", {{"k", name}}}};
    return j;
  };
  auto charts = [=](const std::string& name, const std::string& key) {
    json j = meta("MVConfig", name);
    j["spec"] = {{"solutionType", key},
                 {"artifacts", {{{"type", "ChartRepository"}, {"name", name}, {"chartRepository", "https://c"}}}}};
    return j;
  };
  auto repository = [=](const std::string& name, const std::string& key) {
    json j = meta("MVConfig", name);
    j["spec"] = {{"solutionType", name}, {"artifacts", {{{"type", "PackageRepository"}, {"name", key}, {"image", "i:1"}}}}};
    return j;
  };
  auto orgs = [=](client::Client& c) -> std::shared_ptr<Base> { return mvorgconfig::New(c, hour, {}, kSystem); };
  auto configs = [=](client::Client& c) -> std::shared_ptr<Base> { return mvconfig::New(c, hour); };
  const char* org_type = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
  const char* config_type = "urn:pellix:type:zorvane:mvConfig:0.1.0";
  const std::vector<KeyCase> cases = {
      {"a 900 KB maravel type", org_type, tables::kMVOrgConfigTypes, orgs, org_config, std::string(900 * 1024, 'M'),
       "the maravel type"},
      {"a maravel type of 64 characters", org_type, tables::kMVOrgConfigTypes, orgs, org_config, std::string(64, 'M'),
       "the maravel type"},
      {"a maravel type with a line break", org_type, tables::kMVOrgConfigTypes, orgs, org_config, "MySQL\nPostgres",
       "the maravel type"},
      {"a 900 KB chart type", config_type, tables::kMVConfigArtifacts, configs, charts, std::string(900 * 1024, 'C'),
       "the maravel type"},
      {"a 900 KB repository name", config_type, tables::kMVConfigArtifacts, configs, repository,
       std::string(900 * 1024, 'r'), "the name"},
      {"a repository name no object takes", config_type, tables::kMVConfigArtifacts, configs, repository,
       "Orders_Repository", "the name"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    p_.fake().With([](testing::tzl::State& s) {
      s.entities.clear();
      s.entity_order.clear();
    });
    const std::string n = std::to_string(&c - cases.data());
    const std::string bob = p_.AddResolved(c.type, c.content("bobs" + n, c.key));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    const std::string ann = p_.AddResolved(c.type, c.content("anns" + n, "good-" + n));
    std::shared_ptr<Base> a = c.make(p_.entities());
    a->SetHolders(holders_.Start());
    a->SetLeftoverIntervalForTest(Duration{});
    const int64_t written = holders_.bytes_written();
    for (int list = 0; list < 2; ++list) {
      auto l = a->List(ctx_, {});
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      std::set<std::string> uids;
      for (const auto& o : (*l)->Items) uids.insert(o->GetMetadata().uid);
      EXPECT_TRUE(uids.contains(ann));
      EXPECT_FALSE(uids.contains(bob));
    }
    EXPECT_LT(holders_.bytes_written() - written, 4096) << "the owner's claim is small, bob's none";
    auto read = holders_.Start()->Read(ctx_, c.table);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(std::ranges::any_of(*read, [&](const auto& r) { return r.second == ann; }));
    EXPECT_FALSE(std::ranges::any_of(*read, [&](const auto& r) { return r.second == bob || r.first.name == c.key; }));
    json told;
    for (int sweep = 0; sweep < 5 && told.is_null(); ++sweep) {
      a->Sweep(ctx_);
      const json content = p_.Content(bob);
      if (content.contains("status")) told = content["status"]["conditions"][0];
    }
    ASSERT_TRUE(told.is_object()) << "bob is not told";
    EXPECT_EQ(told.value("reason", ""), "InvalidContent");
    EXPECT_TRUE(told.value("message", "").starts_with(c.says)) << told.dump();
    EXPECT_LT(told.value("message", "").size(), 400u) << "the message shows the key's start only";
  }
  EXPECT_EQ(capture->CountWhere([](const logcapture::LogLine& l) {
              return l.message == "Entity of an invalid key left out" && !l.stack_trace;
            }),
            static_cast<int>(cases.size()))
      << "one line per content, over two lists";
  log::SetLogger(log::Logger());
}

// The end of a configuration's deletion (its mark, with no finalizer left,
// deleted by a list) releases every record naming it, what it steered as
// well as its name: bob's configuration of the same thing takes it over at
// the next lists, with no look at the platform. Before, only the name went;
// the thing stayed held until a sweep read the holder gone.
TEST_F(NameHolderTest, AConfigurationsDeletionReleasesWhatItSteered) {
  const std::vector<ConfigCase> cases = ConfigCases();
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEntities();
    auto a = c.make(p_.entities());
    a->SetHolders(holders_.Start());
    auto listed = [&] { return rdetest::ListedUids(*a); };
    // The records naming `id`, of any table.
    auto naming = [&](const std::string& id) {
      kube::builtin::ConfigMapList list;
      EXPECT_TRUE(holders_.client().List(ctx_, list, {.namespace_ = holders_.ns()}).has_value());
      return std::ranges::count_if(list.items.value_or(std::vector<kube::builtin::ConfigMap>{}),
                                   [&](const auto& cm) { return cm.data.contains("holder") && cm.data.at("holder") == id; });
    };
    const std::string n = std::to_string(&c - cases.data());
    const std::string ann = p_.AddResolved(c.type, c.content("deleted" + n, "steered" + n));
    ASSERT_EQ(listed(), std::set<std::string>{ann});
    json bobs = c.content("waiting" + n, "steered" + n);
    const std::string bob = p_.AddResolved(c.type, bobs);
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    ASSERT_EQ(listed(), std::set<std::string>{ann});
    ASSERT_GE(naming(ann), 1);

    p_.Edit(ann, [](json& content) { content["metadata"]["deletionTimestamp"] = "2026-05-02T00:00:00Z"; });
    // Bob's may be served by this very list, once the release reaches the
    // records' cache before his entity is decided.
    EXPECT_FALSE(listed().contains(ann));
    EXPECT_FALSE(p_.Content(ann).is_object()) << "not deleted";
    EXPECT_EQ(naming(ann), 0) << "a record still names the deleted configuration";
    std::set<std::string> now;
    for (int poll = 0; poll < 20 && !now.contains(bob); ++poll) {
      now = listed();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(now, std::set<std::string>{bob});
  }
}

// Records lost, or a cluster that ran before them: the organisation's
// settings of a type go to the configuration that the objects its driver
// wrote record as their controller, whatever bob's earlier timestamp; only
// where no object records one does the earliest take them.
TEST_F(NameHolderTest, AConfigurationWithoutARecordIsSeededByWhatItSteers) {
  struct Case {
    const char* name;
    bool recorded;  // the steered object records ann's configuration
    bool anns;      // who holds the type then
    const char* type;
  };
  const Case cases[] = {{"the steered object records ann's", true, true, "Engine"},
                        {"no object records one", false, false, "Other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_.fake().With([](testing::tzl::State& s) {
      s.entities.clear();
      s.entity_order.clear();
    });
    auto org_config = [&](const std::string& name, const std::string& created) {
      return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                  {"kind", "MVOrgConfig"},
                  {"metadata", {{"name", name}, {"namespace", kWorkloads}, {"creationTimestamp", created}}},
                  {"spec", {{"solutionType", c.type}, {"data", {{"k", name}}}}}};
    };
    const char* type = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
    const std::string suffix = c.recorded ? "recorded" : "unrecorded";
    const std::string ann = p_.AddResolved(type, org_config("anns-" + suffix, "2026-05-01T00:00:00Z"));
    const std::string bob = p_.AddResolved(type, org_config("bobs-" + suffix, "2020-01-01T00:00:00Z"));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    if (c.recorded) cluster_.Put(kConfigMap, kWorkloads, "engine-settings", "MVOrgConfig", ann);
    else cluster_.Remove(kConfigMap, kWorkloads, "engine-settings");
    auto a = mvorgconfig::New(p_.entities(), Duration::Hours(1), {}, "tzl-mv-system");
    a->SetHolders(holders_.Start());
    a->SetTypeRecords(records_, [](const std::string&, const std::string&) {
      return std::vector{NamedObject(kConfigMap, kWorkloads, "engine-settings")};
    });
    auto l = a->List(ctx_, {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    std::set<std::string> uids;
    for (const auto& o : (*l)->Items) uids.insert(o->GetMetadata().uid);
    EXPECT_EQ(uids, std::set<std::string>{c.anns ? ann : bob});
    const json refused = p_.Content(c.anns ? bob : ann);
    EXPECT_EQ(refused.value("status", json::object()).value("conditions", json::array()).dump().find(
                  "HeldByAnotherConfiguration") != std::string::npos,
              true)
        << refused.dump();
  }
}

// Records lost, or a cluster that ran before them: a configuration's name
// and artifacts go to the configuration that the package repository or the
// type's packages the configuration controller wrote record as their
// controller, whatever bob's earlier timestamp or his copy of the name and
// the artifacts; objects an earlier version wrote (only the configuration's
// name on them) record none, and the earliest takes them.
TEST_F(NameHolderTest, AnMVConfigWithoutARecordIsSeededByWhatTheControllerWrote) {
  struct Case {
    const char* name;
    bool namesake;  // bob's configuration has ann's name
    bool charts;    // the artifact is the type's packages, else a repository
    bool recorded;  // the objects record ann's configuration
  };
  const Case cases[] = {
      {"bob's namesake wants the repository that records ann's", true, false, true},
      {"bob's other configuration wants the repository that records ann's", false, false, true},
      {"bob's other configuration wants the packages that record ann's", false, true, true},
      {"bob's namesake, over a repository an earlier version wrote", true, false, false},
      {"bob's other configuration, over packages an earlier version wrote", false, true, false},
  };
  const char* type = "urn:pellix:type:zorvane:mvConfig:0.1.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_.fake().With([](testing::tzl::State& s) {
      s.entities.clear();
      s.entity_order.clear();
    });
    // Names of the case's own: the records of the case before stay.
    const std::string n = std::to_string(&c - cases);
    const std::string repo = "repo-" + n;
    const std::string solution = c.charts ? (c.recorded ? "Engine" : "Other") : "Essentials";
    auto config = [&](const std::string& name, const std::string& created) {
      const json artifact = c.charts ? json{{"type", "ChartRepository"}, {"name", "charts"}, {"chartRepository", "https://c"}}
                                     : json{{"type", "PackageRepository"}, {"name", repo}, {"image", "r:1"}};
      return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                  {"kind", "MVConfig"},
                  {"metadata", {{"name", name}, {"namespace", kSystem}, {"creationTimestamp", created}}},
                  {"spec", {{"solutionType", solution}, {"artifacts", json::array({artifact})}}}};
    };
    const std::string ann = p_.AddResolved(type, config("config-" + n, "2026-05-01T00:00:00Z"));
    const std::string bob =
        p_.AddResolved(type, config(c.namesake ? "config-" + n : "bobs-" + n, "2020-01-01T00:00:00Z"));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    const std::string owner = c.recorded ? "MVConfig" : "";
    if (c.charts) {
      for (const std::string version : {"1.0.0", "1.1.0"}) {
        cluster_.Put(kPackage, kSystem, "pkg." + solution + "." + version, owner, ann);
      }
    } else {
      cluster_.Put(kRepository, kSystem, repo, owner, ann);
    }
    auto a = mvconfig::New(p_.entities(), Duration::Hours(1));
    a->SetHolders(holders_.Start());
    a->SetArtifactRecords(records_, mvconfig::ArtifactObjects(drivers_, kSystem));
    auto l = a->List(ctx_, {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    std::set<std::string> uids;
    for (const auto& o : (*l)->Items) uids.insert(o->GetMetadata().uid);
    const std::string& holder = c.recorded ? ann : bob;
    EXPECT_EQ(uids, std::set<std::string>{holder});
    const std::string& refused = c.recorded ? bob : ann;
    if (c.namesake) {
      EXPECT_TRUE(Marked(refused)) << p_.Content(refused).dump();
    } else {
      EXPECT_NE(p_.Content(refused).value("status", json::object()).dump().find("HeldByAnotherConfiguration"),
                std::string::npos)
          << p_.Content(refused).dump();
    }
    // The records now say what the seed decided: a restart without the
    // objects keeps it.
    if (c.charts) {
      for (const std::string version : {"1.0.0", "1.1.0"}) cluster_.Remove(kPackage, kSystem, "pkg." + solution + "." + version);
    } else {
      cluster_.Remove(kRepository, kSystem, repo);
    }
    auto again = mvconfig::New(p_.entities(), Duration::Hours(1));
    again->SetHolders(holders_.Start());
    again->SetArtifactRecords(records_, mvconfig::ArtifactObjects(drivers_, kSystem));
    auto l2 = again->List(ctx_, {});
    ASSERT_TRUE(l2.has_value()) << l2.error().Message();
    uids.clear();
    for (const auto& o : (*l2)->Items) uids.insert(o->GetMetadata().uid);
    EXPECT_EQ(uids, std::set<std::string>{holder}) << "after a restart";
  }
}

// The kind's cluster objects take their names from its entities: a name
// none of them can take (too long, or of other characters) is refused
// before anything is claimed, told in the entity's status and logged once
// per content; the owner's new names are claimed beside it. The operator's
// own create of such a name is Invalid, and claims nothing either. Before,
// bob's 950 KB name made its records' ConfigMap too large for any new name.
TEST_F(NameHolderTest, ANameNoClusterObjectCanTakeIsRefusedBeforeAnyClaim) {
  const KindCase k = Kinds()[0];
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  const std::vector<std::pair<const char*, std::string>> names = {
      {"950 KB", std::string(950 * 1024, 'x')},
      {"254 characters", std::string(254, 'a')},
      {"upper case", "Orders"},
      {"underscore", "orders_db"},
      {"a leading dash", "-orders"},
  };
  std::vector<std::string> bobs;
  for (const auto& [what, name] : names) {
    const std::string id = p_.AddResolved(k.type, Content(k, name, "2020-01-01T00:00:00Z"));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).owner_id = p_.bob_id(); });
    bobs.push_back(id);
  }
  const std::string ann = Ann(k, "t-victim-db");
  auto a = Start(k);
  EXPECT_EQ(Listed(*a, "t-victim-db"), std::vector<std::string>{ann});
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->Items.size(), 1u) << "only the owner's";
  // Told off the lists, by the upkeep.
  for (size_t sweep = 0; sweep < names.size(); ++sweep) a->Sweep(ctx_);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    const json told = p_.Content(bobs[i])["status"]["conditions"][0];
    EXPECT_EQ(told.value("type", ""), "ReconcileSucceeded");
    EXPECT_EQ(told.value("status", ""), "False");
    EXPECT_EQ(told.value("reason", ""), "InvalidContent");
    EXPECT_NE(told.value("message", "").find("is no name for cluster objects"), std::string::npos) << told.dump();
    EXPECT_LT(told.value("message", "").size(), 400u) << "the message shows the name's start only";
  }
  // What telling them wrote is the operator's, no new content.
  EXPECT_EQ(Listed(*a, "t-victim-db"), std::vector<std::string>{ann});
  EXPECT_EQ(capture->CountWhere([](const logcapture::LogLine& l) {
              return l.message == "Entity of an invalid name left out" && !l.stack_trace;
            }),
            static_cast<int>(names.size()))
      << "one line per content, over three lists";

  // The operator's create of such a name.
  v1alpha1::MVInstance obj;
  obj.metadata.name = "Orders_Copy";
  obj.metadata.namespace_ = kWorkloads;
  obj.spec.solution_type = "Engine";
  auto created = a->Create(ctx_, obj);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(IsInvalid(created.error())) << created.error().Message();
  auto read = holders_.Start()->Read(ctx_, tables::kMVInstance);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Holders{{{"", "t-victim-db"}, ann}})) << "nothing else claimed";
  log::SetLogger(log::Logger());
}

// One tenant's refused names hold up no other's new name: beside 1,000 of
// bob's entities of 10 KB names, the owner's new instance is served by the
// first poll, which sends no request for bob's. They are told off the polls,
// a few per sweep, once per content, and no line carries more than the
// start of a name. Before, each poll read and wrote every refused entity
// in turn, logging its whole name. (What stalled a poll is the count of
// refused entities, not their size; at 100 KB each, this test's own
// parsing of the pages takes minutes in a debug build.)
TEST_F(NameHolderTest, ManyRefusedNamesHoldNoPollUp) {
  const KindCase k = Kinds()[0];
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  constexpr int kRefused = 1000;
  for (int i = 0; i < kRefused; ++i) {
    const std::string id =
        p_.AddResolved(k.type, Content(k, std::string(10 * 1024, 'x') + std::to_string(i), "2020-01-01T00:00:00Z"));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).owner_id = p_.bob_id(); });
  }
  const std::string ann = Ann(k, "t-new-db");
  auto a = Start(k);
  // The requests of one entity's own (its reads and writes), not the lists'.
  auto requests = [&](std::string_view method) {
    size_t n = 0;
    for (const auto& r : p_.fake().Requests()) {
      n += r.method == method && r.path.starts_with("/cloudapi/1.0.0/entities/") &&
           !r.path.starts_with("/cloudapi/1.0.0/entities/types/");
    }
    return n;
  };
  p_.fake().ClearRequests();
  EXPECT_EQ(Listed(*a, "t-new-db"), std::vector<std::string>{ann}) << "served by the first poll";
  EXPECT_EQ(requests("GET"), 0u);
  EXPECT_EQ(requests("PUT"), 0u);

  // The upkeep tells them, a few per sweep; the next poll sends nothing.
  const int sweeps = 3;
  for (int sweep = 0; sweep < sweeps; ++sweep) a->Sweep(ctx_);
  const size_t told = requests("PUT");
  EXPECT_GT(told, 0u);
  EXPECT_LE(told, 4u * sweeps) << "bounded in rate";
  EXPECT_LE(requests("GET"), 4u * sweeps);
  EXPECT_EQ(Listed(*a, "t-new-db"), std::vector<std::string>{ann});
  EXPECT_EQ(requests("PUT"), told);
  for (const logcapture::LogLine& l : capture->Lines()) {
    EXPECT_LT(l.String().size(), 2048u) << l.String().substr(0, 300);
  }
  log::SetLogger(log::Logger());
}

// The operator's creates that a tenant's namesake may race: a restore's new
// instance and a schedule's backup.
struct CreateCase {
  std::string name;
  KindCase kind;
  std::string type_name;  // the entity type's name part, as the platform's faults name it
  std::function<std::unique_ptr<kube::Object>(const std::string& made_for, const std::string& name)> object;
};

std::vector<CreateCase> Creates() {
  const std::vector<KindCase> kinds = Kinds();
  return {
      {"restored instance", kinds[0], "mvInstance",
       [](const std::string& made_for, const std::string& name) {
         auto o = std::make_unique<v1alpha1::MVInstance>();
         o->metadata.name = name;
         o->metadata.namespace_ = kWorkloads;
         o->metadata.annotations[std::string(v1alpha1::kAnnotationRestoreID)] = made_for;
         o->spec.solution_type = "Engine";
         return o;
       }},
      {"scheduled backup", kinds[2], "mvBackup",
       [](const std::string& made_for, const std::string& name) {
         auto o = std::make_unique<v1alpha1::MVBackup>();
         o->metadata.name = name;
         o->metadata.namespace_ = kWorkloads;
         o->metadata.annotations[std::string(v1alpha1::kAnnotationEngineBackupUID)] = made_for;
         o->spec.solution_type = "Engine";
         return o;
       }},
  };
}

// Bob posts a namesake, dated earlier, while the platform holds the
// operator's create: the lists in that window find the name claimed by the
// create, tell bob's so, and the create's entity holds the name once made.
// Before, a list in the window gave the name to bob's, and the create then
// met "already exists".
TEST_F(NameHolderTest, ANamesakePostedInTheCreatesWindowNeverTakesItsName) {
  for (const CreateCase& c : Creates()) {
    SCOPED_TRACE(c.name);
    auto a = Start(c.kind);
    const std::string name = "window";
    p_.fake().With([&](testing::tzl::State& s) { s.held_creates[c.type_name] = std::chrono::milliseconds(1500); });
    auto obj = c.object("made-for-1", name);
    Result<void> created;
    std::thread create([&] { created = a->Create(ctx_, *obj); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    json bobs = Content(c.kind, name, "2020-01-01T00:00:00Z");
    const std::string bob = p_.AddResolved(c.kind.type, bobs);
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    EXPECT_TRUE(Listed(*a, name).empty()) << "listed in the window";
    EXPECT_TRUE(Told(c.kind, bob, name));
    create.join();
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{obj->GetMetadata().uid});
    EXPECT_EQ(Listed(*Start(c.kind), name), std::vector<std::string>{obj->GetMetadata().uid}) << "recorded";
  }
}

// Bob posts a namesake, dated earlier, right after the operator's create
// has claimed the name and before the platform's create looks for earlier
// tries: the create goes on and its entity holds the name, and bob's is
// marked and told. Before, the create met bob's among the namesakes,
// answered "already exists" and released its claim, and bob's took the
// name.
TEST_F(NameHolderTest, ANamesakePostedRightAfterTheClaimNeverRefusesTheCreate) {
  for (const CreateCase& c : Creates()) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FlakyStore>(holders_.Start());
    auto a = Start(c.kind, store);
    const std::string name = "after-claim";
    std::string bob;
    store->after_claim = [&] {
      bob = p_.AddResolved(c.kind.type, Content(c.kind, name, "2020-01-01T00:00:00Z"));
      p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
    };
    auto obj = c.object("made-for-after-claim", name);
    auto created = a->Create(ctx_, *obj);
    ASSERT_FALSE(bob.empty()) << "no claim";
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{obj->GetMetadata().uid});
    EXPECT_TRUE(Told(c.kind, bob, name));
    EXPECT_EQ(Listed(*Start(c.kind), name), std::vector<std::string>{obj->GetMetadata().uid}) << "recorded";
  }
}

// Two creates of one name for different objects (two restores into one
// instance name): the second finds the first's claim and is refused
// without reading the claim's holder, which names no entity, from the
// platform; once the first has made its entity, the second reads that
// one.
TEST_F(NameHolderTest, AClaimOfAnotherCreateIsRefusedWithoutARead) {
  Holdings names(std::string(tables::kMVInstance), p_.entities(), log::Log);
  auto store = holders_.Start();
  names.SetStore(store);
  const HolderKey key{"", "db"};
  auto first = names.ClaimForCreate(ctx_, key, "token-1");
  ASSERT_TRUE(first.has_value() && *first);
  const size_t reads = p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/");
  auto second = names.ClaimForCreate(ctx_, key, "token-2");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/"), reads) << "read the pending holder";

  client::DefinedEntity made;
  made.ID = p_.AddResolved(Kinds()[0].type, Content(Kinds()[0], "db", "2026-05-01T00:00:00Z"));
  auto bound = names.CreateEnded(ctx_, key, "token-1", &made, false);
  ASSERT_TRUE(bound.has_value() && *bound);
  ASSERT_TRUE(AwaitHolder(*store, "MVInstance", made.ID, true));
  second = names.ClaimForCreate(ctx_, key, "token-2");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/"), reads + 1) << "the holder is read";
}

// The claim stands for the create across a stop right after it (the retry,
// after a restart, takes it up) and across a lost reply (the first list
// binds it to the entity the create made); a claim that no create takes up goes after a check interval, and
// only then does bob's namesake take the name.
TEST_F(NameHolderTest, ACreatesClaimOutlivesARestartAndALostReplyAndThenEnds) {
  for (const CreateCase& c : Creates()) {
    const std::vector<std::pair<std::string, std::string>> roads = {
        {"a stop after the claim", "stopped"}, {"a lost reply", "lost"}, {"no retry", "unmade"}};
    for (const auto& [road, name] : roads) {
      SCOPED_TRACE(c.name + ", " + road);
      p_.fake().With([](testing::tzl::State& s) {
        s.entities.clear();
        s.entity_order.clear();
      });
      auto store = std::make_shared<FlakyStore>(holders_.Start());
      auto a = Start(c.kind, store);
      const std::string made_for = "made-for-" + road;
      auto obj = c.object(made_for, name);
      auto [stopping, stop] = WithCancel(ctx_);
      Context first = stopping;
      if (road == "a lost reply") {
        p_.fake().With([&](testing::tzl::State& s) { s.slow_creates[c.type_name] = std::chrono::milliseconds(1500); });
        first = WithTimeout(ctx_, std::chrono::milliseconds(500)).first;
      } else {
        store->after_claim = stop;
      }
      ASSERT_FALSE(a->Create(first, *obj).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the slow reply

      auto restarted = Start(c.kind);
      const std::string bob = p_.AddResolved(c.kind.type, Content(c.kind, name, "2020-01-01T00:00:00Z"));
      p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });
      // The lost reply's create made its entity; once the platform has
      // resolved it, the first list binds the claim to it.
      std::vector<std::string> made;
      p_.fake().With([&](testing::tzl::State& s) {
        for (auto& [id, e] : s.entities) {
          if (e.owner_id != p_.ann_id()) continue;
          made.push_back(id);
          e.state = "RESOLVED";
        }
      });
      EXPECT_EQ(made.size(), road == "a lost reply" ? 1u : 0u);
      EXPECT_EQ(Listed(*restarted, name), made);
      EXPECT_TRUE(Told(c.kind, bob, name));
      if (road == "no retry") {
        // Zero check interval: the second list without the create ends it.
        EXPECT_TRUE(Listed(*restarted, name).empty());
        std::vector<std::string> now;
        for (int poll = 0; poll < 3 && now.empty(); ++poll) now = Listed(*restarted, name);
        EXPECT_EQ(now, std::vector<std::string>{bob});
        continue;
      }
      if (!made.empty()) {
        // Bound and listed: the create's object is in the cache, its
        // retry is over.
        EXPECT_EQ(Listed(*Start(c.kind), name), made);
        EXPECT_TRUE(Marked(bob));
        continue;
      }
      auto retry = c.object(made_for, name);
      auto r = restarted->Create(ctx_, *retry);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Listed(*restarted, name), std::vector<std::string>{retry->GetMetadata().uid});
      EXPECT_TRUE(Marked(bob));
      const size_t ours = p_.fake().With([&](testing::tzl::State& s) {
        size_t n = 0;
        for (const auto& [id, e] : s.entities) n += e.owner_id == p_.ann_id();
        return n;
      });
      EXPECT_EQ(ours, 1u) << "one entity of the create";
    }
  }
}

// A table names records that outlive every release: the kinds' tables keep
// their names whatever the kind's logger is called.
TEST(HolderTables, EveryKindKeepsItsTable) {
  const std::vector<std::pair<std::string, std::string>> pinned = {
      {"MVInstance", "mvinstance"},
      {"MVProvisioning", "mvprovisioning"},
      {"MVConfig", "mvconfig"},
      {"MVCluster", "mvcluster"},
      {"MVOrgConfig", "mvorgconfig"},
      {"MVBackupLocation", "mvbackuplocation"},
      {"MVBackupSchedule", "mvbackupschedule"},
      {"MVBackup", "mvbackup"},
      {"MVRestore", "mvrestore"},
      {"MVArchivedCluster", "mvarchivedcluster"},
      {"MVInfrastructurePolicy", "mvinfrastructurepolicy"},
      {"MVStorageLocation", "mvstoragelocation"},
      {"MVLogBundle", "mvlogbundle"},
      {"MVMetricsTarget", "mvMetricsTarget"},
  };
  for (const auto& [kind, table] : pinned) EXPECT_EQ(tables::NamesOf(kind), table) << kind;
  EXPECT_EQ(tables::kMVConfigArtifacts, "mvconfig-artifacts");
  EXPECT_EQ(tables::kMVOrgConfigTypes, "mvorgconfig-types");
}

// A kind whose logger is renamed.
class RenamedBackups final : public WorkloadKind {
 public:
  explicit RenamedBackups(client::Client& rdecli)
      : WorkloadKind(Renamed(), rdecli, Duration::Hours(1), "c1", kWorkloads) {}

 private:
  static Kind Renamed() {
    Kind k = KindOf<v1alpha1::MVBackup>(v1alpha1::MVBackupGVK, "mvBackup", "0.1.0");
    k.logger = "backups";
    return k;
  }
};

TEST_F(NameHolderTest, ARenamedLoggerKeepsTheKindsRecords) {
  const KindCase k = Kinds()[2];
  const std::string ann = Ann(k, "nightly-1");
  ASSERT_EQ(Listed(*Start(k), "nightly-1"), std::vector<std::string>{ann});
  auto renamed = std::make_shared<RenamedBackups>(p_.entities());
  renamed->SetHolders(holders_.Start());
  renamed->SetLeftoverIntervalForTest(Duration{});
  const std::string bob = Bob(k, ann);
  EXPECT_EQ(Listed(*renamed, "nightly-1"), std::vector<std::string>{ann});
  EXPECT_TRUE(Told(k, bob, "nightly-1"));
}

// The records as the API server's reader gives them: absent objects and
// kinds the cluster does not serve record nothing; only a controller of the
// asked kind counts; nothing is read before the reader is bound.
TEST(ClusterRecords, ReadsTheControllerRecordsThroughTheAPIServer) {
  testing::apiserver::Server server;
  ASSERT_TRUE(server.Start().has_value());
  kube::Scheme scheme;
  ASSERT_TRUE(kube::builtin::AddToScheme(scheme).has_value());
  auto client = runtime::NewUncachedClient({.host = server.url()}, {.scheme = &scheme});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const Context ctx = Context::Background();
  kube::Unstructured ns(meta::GroupVersionKind{"", "v1", "Namespace"});
  ns.GetMetadata().name = "w";
  ASSERT_TRUE((*client)->Create(ctx, ns).has_value());
  auto secret = [&](const std::string& name, const std::string& kind, const std::string& uid) {
    kube::Unstructured s = NamedObject(kSecret, "w", name);
    s.GetMetadata().annotations[std::string(meta::kAnnotationOwnerReferences)] =
        json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"}, {"kind", kind}, {"name", name}, {"uid", uid},
                      {"controller", true}}})
            .dump();
    ASSERT_TRUE((*client)->Create(ctx, s).has_value());
  };
  secret("loc", "MVBackupLocation", "id-1");
  secret("other-kind", "MVInstance", "id-2");

  ClusterRecords records;
  const meta::GroupKind owner{"pellix.zorvane.com", "MVBackupLocation"};
  EXPECT_FALSE(records.Controllers(ctx, owner, {NamedObject(kSecret, "w", "loc")}).has_value()) << "not bound";
  records.Bind(**client);
  auto got = records.Controllers(ctx, owner,
                                 {NamedObject(kSecret, "w", "loc"), NamedObject(kSecret, "w", "other-kind"),
                                  NamedObject(kSecret, "w", "absent"), NamedObject(kEngineMain, "w", "loc")});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, std::set<std::string>{"id-1"});
  // The objects of a name's prefix (a type's packages, one per version):
  // those of another prefix record nothing for it.
  secret("pkg.a.1", "MVBackupLocation", "id-3");
  secret("pkg.a.2", "MVBackupLocation", "id-4");
  secret("pkg.ab.1", "MVBackupLocation", "id-5");
  got = records.Controllers(ctx, owner, {PrefixedObjects(kSecret, "w", "pkg.a."), PrefixedObjects(kEngineMain, "w", "loc")});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::set<std::string>{"id-3", "id-4"}));
  server.Stop();
}

}  // namespace
}  // namespace mv::rde::adapter::shape
