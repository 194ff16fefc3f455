// Who holds a name that two owners' entities share, through the kinds that
// split namesakes: the entity the operator's cluster objects of the name
// record as their controller, else the one this adapter gave out, and the
// creation timestamp (the tenant's to write) only where neither decides.
// Ann's entity is the holder throughout; bob's namesake copies its content
// and claims an earlier creation. A new adapter over the same platform and
// cluster is a restart of the operator.
#include "rde/adapter/shape/holders.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/owner_annotation.h"
#include "apiserver/server.h"
#include "client/errors.h"
#include "com/log/log.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "logcapture/log_capture.h"
#include "maravels/bxr/solution.h"
#include "maravels/legacy/solution.h"
#include "rde/adapter/mvarchivedcluster/mvarchivedcluster.h"
#include "rde/adapter/mvbackup/mvbackup.h"
#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"
#include "rde/adapter/mvbackupschedule/mvbackupschedule.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/adapter/mvlogbundle/mvlogbundle.h"
#include "rde/adapter/mvmetricstarget/mvmetricstarget.h"
#include "rde/adapter/mvrestore/mvrestore.h"
#include "rdetest/platform.h"
#include "runtime/api_server.h"

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;
namespace legacy = maravels::legacy;

constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kInfra = "infra-1";
const meta::GroupVersionKind kEngineMain{"engine.test", "v1", "Engine"};
const meta::GroupVersionKind kOtherMain{"other.test", "v1", "Other"};
const meta::GroupVersionKind kBXRCluster{"bxr.test", "v1", "Cluster"};
const meta::GroupVersionKind kBXRArchive{"bxr.test", "v1", "ArchivedCluster"};
const meta::GroupVersionKind kLogBundle{"observability.bexarhubs.zorvane.com", "v1alpha1", "LogBundle"};
const meta::GroupVersionKind kMetricsTarget{"observability.bexarhubs.zorvane.com", "v1alpha1", "MetricsTarget"};
const meta::GroupVersionKind kSecret{"", "v1", "Secret"};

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
// annotation records; an absent object is NotFound, a kind outside
// `served` no match. Every read of a kind can be made to fail.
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
    objects_[{gvk.kind, ns, name}] = refs.dump();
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

  Result<void> Get(const Context&, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions&) override {
    const meta::GroupVersionKind gvk = dynamic_cast<const kube::Unstructured&>(obj).GroupVersionKind();
    std::lock_guard l(mu_);
    if (failure_) return Err(*failure_);
    if (!served.contains(gvk.kind)) return Err(runtime::NewNoKindMatchError(gvk.group, gvk.kind, {gvk.version}));
    auto it = objects_.find({gvk.kind, key.namespace_, key.name});
    if (it == objects_.end()) return Err(NewNotFound(gvk.kind, key.name));
    auto& md = obj.GetMetadata();
    md.namespace_ = key.namespace_;
    md.name = key.name;
    md.annotations[std::string(meta::kAnnotationOwnerReferences)] = it->second;
    return {};
  }
  Result<void> List(const Context&, kube::ObjectList&, const runtime::ListOptions&) override {
    return Err("not used");
  }

 private:
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> objects_;
  std::optional<Error> failure_;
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
    for (const auto& gvk : {kEngineMain, kOtherMain, kBXRCluster, kBXRArchive, kLogBundle, kMetricsTarget, kSecret}) {
      cluster_.served.insert(gvk.kind);
    }
    for (const std::string s : {"Backup", "Schedule", "Restore", "Location"}) {
      cluster_.served.insert(e.Kind(s).kind);
      cluster_.served.insert(o.Kind(s).kind);
    }
    records_->Bind(cluster_);
  }

  // A new adapter of the kind: no memory of what an earlier one gave out.
  std::shared_ptr<Base> Start(const KindCase& k) {
    std::shared_ptr<Base> a = k.make(p_.entities(), [] { return std::string(kInfra); });
    a->SetNameRecords(records_, k.named(drivers_));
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
  bool Marked(const std::string& id) {
    const json c = p_.Content(id);
    return c.is_object() && c["metadata"]["annotations"].value("tzl-mv-meta/conflict", "") == "true";
  }
  // Where the cluster objects of a name live for the kind.
  std::string NamespaceOf(const KindCase& k) const { return k.provider ? meta::OrgNamespace(p_.org_id()) : kWorkloads; }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
  maravels::core::Registry drivers_;
  ClusterObjects cluster_;
  std::shared_ptr<ClusterRecords> records_ = std::make_shared<ClusterRecords>();
};

// Across a restart (a new adapter), the cluster objects decide: an earlier
// timestamp and a copy of the holder's content take nothing, and the
// conflict mark goes to the namesake.
TEST_F(NameHolderTest, TheEntityTheClusterObjectsRecordHoldsItsName) {
  const std::vector<KindCase> kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const KindCase& k = kinds[i];
    SCOPED_TRACE(k.name);
    const std::string name = "x" + std::to_string(i);
    const std::string ann = Ann(k, name);
    const std::string bob = Bob(k, ann);
    cluster_.Put(k.object, NamespaceOf(k), name, k.kind, ann);
    auto a = Start(k);
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_TRUE(Marked(bob));
    EXPECT_FALSE(Marked(ann));
    EXPECT_EQ(Listed(*Start(k), name), std::vector<std::string>{ann}) << "the next start too";
  }
}

// Before the holder's cluster objects exist, what the adapter gave out
// keeps its name; once they exist they decide across a restart; once the
// holder and its objects are gone, the namesake takes the name.
TEST_F(NameHolderTest, AGivenOutEntityKeepsItsNameWhileItExists) {
  const KindCase k = Kinds()[0];
  const std::string ann = Ann(k, "db");
  auto a = Start(k);
  ASSERT_EQ(Listed(*a, "db"), std::vector<std::string>{ann});
  const std::string bob = Bob(k, ann);
  EXPECT_EQ(Listed(*a, "db"), std::vector<std::string>{ann});
  EXPECT_TRUE(Marked(bob));
  EXPECT_FALSE(Marked(ann));

  cluster_.Put(kEngineMain, kWorkloads, "db", "MVInstance", ann);
  EXPECT_EQ(Listed(*Start(k), "db"), std::vector<std::string>{ann});

  ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, ann).has_value());
  cluster_.Remove(kEngineMain, kWorkloads, "db");
  EXPECT_EQ(Listed(*a, "db"), std::vector<std::string>{bob});
}

// A read of the cluster objects that is refused or fails says nothing of
// who holds the name: the entity given out keeps it and nobody is marked;
// after a restart nobody gets it until the objects can be read. The outage
// is one error line as it starts and one line as it ends.
TEST_F(NameHolderTest, AFailedReadOfTheClusterObjectsGivesTheNameToNobodyNew) {
  const std::vector<std::pair<std::string, Error>> failures = {
      {"refused", NewForbidden("engines", "db", "forbidden")},
      {"failing", NewInternalError("etcd is away")},
  };
  const KindCase k = Kinds()[0];
  for (const auto& [what, err] : failures) {
    SCOPED_TRACE(what);
    auto capture = std::make_shared<logcapture::LogCapture>();
    log::SetLogger(log::Logger(capture));
    const std::string name = "db-" + what;
    const std::string ann = Ann(k, name);
    auto a = Start(k);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    const std::string bob = Bob(k, ann);
    cluster_.Fail(err);
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    EXPECT_FALSE(Marked(bob)) << "no clean-up on a guess";

    auto restarted = Start(k);
    EXPECT_TRUE(Listed(*restarted, name).empty());
    EXPECT_FALSE(Marked(ann));
    // Per process: the first failure is the error line, the next ones say
    // it goes on.
    const std::string started = "Failed to read the cluster objects of a shared name, its holder stays as it is";
    auto lines = [&](const std::string& message, bool first) {
      return capture->CountWhere([&](const logcapture::LogLine& l) {
        return l.message == message && l.Text("key") == "/" + name && (!first || (!l.error.empty() && !l.stack_trace));
      });
    };
    EXPECT_EQ(lines(started, true), 2);
    EXPECT_EQ(lines(started, false), 3);

    cluster_.Fail(std::nullopt);
    cluster_.Put(kEngineMain, kWorkloads, name, "MVInstance", ann);
    EXPECT_EQ(Listed(*restarted, name), std::vector<std::string>{ann});
    EXPECT_TRUE(Marked(bob));
    EXPECT_EQ(lines("Read the cluster objects of a shared name again", false), 1);
    log::SetLogger(log::Logger());
  }
}

// The clean-up deletes a duplicate being deleted at once, but never one that
// cluster objects record: those objects would stay for good. Its deletion
// runs as any other's, through its controller, and the name is the
// others' again once it is gone.
TEST_F(NameHolderTest, ARecordedEntityIsNeverDeletedAsADuplicate) {
  struct Case {
    const char* name;
    bool ann_deleting;
  };
  const KindCase k = Kinds()[0];
  for (const Case& c : {Case{"the namesake is deleted", false}, Case{"both are deleted", true}}) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<logcapture::LogCapture>();
    log::SetLogger(log::Logger(capture));
    const std::string name = std::string("db-") + (c.ann_deleting ? "both" : "one");
    const std::string ann = Ann(k, name);
    auto a = Start(k);
    ASSERT_EQ(Listed(*a, name), std::vector<std::string>{ann});
    const std::string bob = Bob(k, ann);
    // Both made objects of the name before names had holders: ann's engine
    // of one type, bob's of another.
    cluster_.Put(kEngineMain, kWorkloads, name, "MVInstance", ann);
    cluster_.Put(kOtherMain, kWorkloads, name, "MVInstance", bob);
    auto deleting = [&](const std::string& id) {
      p_.Edit(id, [](json& content) {
        content["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
        content["metadata"]["finalizers"] = {"finalizers.mvinstances.pellix.zorvane.com/deletion"};
      });
    };
    deleting(bob);
    if (c.ann_deleting) deleting(ann);
    // One being deleted goes first; of two, the one given out.
    const std::vector<std::string> first = Listed(*a, name);
    EXPECT_EQ(first, std::vector<std::string>{c.ann_deleting ? ann : bob});
    ASSERT_EQ(first.size(), 1u);
    Listed(*a, name);
    EXPECT_TRUE(p_.Content(ann).is_object());
    EXPECT_TRUE(p_.Content(bob).is_object());
    EXPECT_EQ(capture->Count("Deleting dup entity"), 0);
    EXPECT_FALSE(Marked(ann) || Marked(bob)) << "neither is a namesake's copy";

    // Its controller removed its objects and then the entity.
    const std::string done = first[0], other = done == ann ? bob : ann;
    cluster_.Remove(done == ann ? kEngineMain : kOtherMain, kWorkloads, name);
    ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, done).has_value());
    EXPECT_EQ(Listed(*a, name), std::vector<std::string>{other});
    log::SetLogger(log::Logger());
  }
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
  server.Stop();
}

}  // namespace
}  // namespace mv::rde::adapter::shape
