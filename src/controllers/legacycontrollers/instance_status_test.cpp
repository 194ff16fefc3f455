// Instance status discovery against the in-memory API server through the real
// client, with a scripted driver.
#include "controllers/legacycontrollers/instance_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/defaults.h"
#include "apiserver/server.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/legacycontrollers/instance_status_steps.h"
#include "runtime/reconcile.h"
#include "engines/catalog.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "runtime/apicache/api_server_cache.h"
#include "runtime/delegating_client.h"

namespace mv::controllers::legacycontrollers {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVInstance;
using testing::apiserver::GroupVersionResource;

// The namespace of the instance and its main resource. Put also falls back to it for an object
// that names no namespace, so objects for the Grafana steps have to set kGrafanaNS themselves.
constexpr const char* kNS = "shop";
constexpr const char* kGrafanaNS = "monitoring";

const GroupVersionResource kServices{"", "v1", "services"};
const GroupVersionResource kEndpoints{"", "v1", "endpoints"};
const GroupVersionResource kSecrets{"", "v1", "secrets"};
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kIngresses{"networking.k8s.io", "v1", "ingresses"};
const GroupVersionResource kCertificates{"cert-manager.io", "v1", "certificates"};
const GroupVersionResource kHTTPProxies{"projectcontour.io", "v1", "httpproxies"};
const GroupVersionResource kDefinitions{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};

// Answers each operation with what the test scripted; EmptySolution's answer otherwise.
class ScriptedDriver final : public maravels::legacy::EmptySolution {
 public:
  std::optional<maravels::core::EngineVersion> engine_version;
  std::optional<maravels::core::Transport> transport;
  // Both pairs match entries of MySQLPorts by name and number. The plain pair is expected when the
  // instance has no certificate, the secure one when it has, so the port in the status shows which
  // was chosen.
  std::pair<std::string, int32_t> app_protocol{"mysql", 3306};
  std::pair<std::string, int32_t> app_protocol_secure{"mysqlx-tls", 33060};
  std::vector<std::string> external_domains;
  ManagementEndpoint management;
  std::vector<maravels::core::GrafanaDashboard> dashboards;
  std::optional<maravels::legacy::License> license;
  // Set: that operation fails with this text.
  std::optional<std::string> fail_engine_version, fail_transport, fail_external_domains, fail_management,
      fail_dashboards, fail_license;

  // Checked first in EngineVersion, so it wins over both a scripted failure and a scripted
  // version.
  bool engine_version_pending = false;
  // What the last status pass handed over as the instance's recorded version.
  mutable std::optional<maravels::core::EngineVersion> recorded;

  Result<std::optional<maravels::core::EngineVersion>> EngineVersionOfInstance(
      const Context& ctx, const kube::Unstructured& current,
      const std::optional<maravels::core::EngineVersion>& recorded_version) const override {
    // The member is mutable because this override is const. The call then goes on to
    // EngineVersion, so pending, failure and value are scripted in one place for both entry
    // points.
    recorded = recorded_version;
    return EngineVersion(ctx, current);
  }
  Result<std::optional<maravels::core::EngineVersion>> EngineVersion(const Context&,
                                                                     const kube::Unstructured&) const override {
    if (engine_version_pending) return Err(maravels::legacy::NewVersionPending("not known yet"));
    if (fail_engine_version) return Err(*fail_engine_version);
    return engine_version;
  }
  Result<std::optional<maravels::core::Transport>> Transport(const Context&, const kube::Unstructured&) const override {
    // With neither a failure nor a transport scripted, the answer is an empty optional. That is
    // what sends the transport step on to the Services.
    if (fail_transport) return Err(*fail_transport);
    return transport;
  }
  std::pair<std::string, int32_t> AppProtocol() const override { return app_protocol; }
  std::pair<std::string, int32_t> AppProtocolSecure() const override { return app_protocol_secure; }
  Result<std::vector<std::string>> ExternalDomains(const kube::Unstructured&) const override {
    if (fail_external_domains) return Err(*fail_external_domains);
    return external_domains;
  }
  Result<ManagementEndpoint> Management(const Context&, const kube::Unstructured&) const override {
    if (fail_management) return Err(*fail_management);
    return management;
  }
  Result<std::vector<maravels::core::GrafanaDashboard>> GrafanaDashboards(const kube::Unstructured&) const override {
    if (fail_dashboards) return Err(*fail_dashboards);
    return dashboards;
  }
  Result<std::optional<maravels::legacy::License>> License(const kube::Unstructured&) const override {
    if (fail_license) return Err(*fail_license);
    return license;
  }
};

// PEM text of one block of the given type holding `payload`.
std::string PEM(const std::string& type, const std::string& payload) {
  // The payload is plain text and not a real certificate. That is enough here because the tests
  // compare bundles as bytes and the expected result depends on the block type and order, not on
  // what a block holds.
  return "-----BEGIN " + type + "-----\n" + testing::apiserver::Base64Encode(payload) + "\n-----END " + type +
         "-----\n";
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class InstanceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both registrations come before the client is made, since the client gets a pointer to this
    // scheme. The scheme is a member of the fixture and so outlives the client.
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(pellix::v1alpha1::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    // Unthrottled: the tests send bursts.
    auto c = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    for (const char* ns : {kNS, kGrafanaNS}) {
      ASSERT_TRUE(server_.store().Create({"", "v1", "namespaces"}, "",
                                         {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
    }
    // Certificates are served in each test of this fixture. The HTTPProxy kind is left out on
    // purpose, as one test needs a cluster without it; the other Grafana tests call ServeKind
    // themselves.
    ServeKind({"cert-manager.io", "v1", "Certificate"});

    instance_.metadata.namespace_ = kNS;
    instance_.metadata.name = "db";
    // This uid differs from the "main-uid" of the main resource below. The two ways to own a
    // Service, by annotation and by ownerReferences, can thus be told apart.
    instance_.metadata.uid = "instance-uid";
    auto current = kube::Unstructured::FromTree(
        {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
         {"kind", "MySQL"},
         {"metadata", {{"name", "db"}, {"namespace", kNS}, {"uid", "main-uid"}}}});
    ASSERT_TRUE(current);
    current_ = std::move(*current);
  }
  void TearDown() override {
    // The thread exists only when a test asked for IndexedClient, and stop_cache_ is set just
    // before it starts. It has to be joined before cache_ is reset, because it runs cache_->Start.
    // After that the clients go before the server they talk to.
    if (cache_runner_.joinable()) {
      stop_cache_();
      cache_runner_.join();
    }
    indexed_.reset();
    cache_.reset();
    client_.reset();
    server_.Stop();
  }

  // A client that reads through a running cache of the server with the
  // Services indexed by their controllers, as the operator's manager reads.
  runtime::Client& IndexedClient() {
    // Built on the first call and shared after that. Tests store their objects before that call,
    // so that the first sync already brings them in.
    if (indexed_) return *indexed_;
    auto cache = runtime::apicache::ApiServerCache::New(*client_, {.scheme = &scheme_});
    EXPECT_TRUE(cache) << cache.error().Message();
    cache_ = std::move(*cache);
    // The index is registered before the thread starts the cache, so it covers the objects of the
    // first sync.
    EXPECT_TRUE(IndexServicesByController(ctx_, *cache_));
    // The delegating client takes ownership of its writer, so it gets a client of its own. client_
    // stays with the fixture for the cache and for direct calls.
    auto writer = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    EXPECT_TRUE(writer) << writer.error().Message();
    indexed_ = runtime::NewDelegatingClient(*cache_, std::move(*writer));
    Context run;
    std::tie(run, stop_cache_) = WithCancel(Context::Background());
    // The lambda holds its own copy of the context, as the local one ends with this function. The
    // cache is reached through this, which is why TearDown joins the thread first.
    cache_runner_ = std::thread([this, run] { (void)cache_->Start(run); });
    // Reads before the start find nothing; after it they wait for the sync.
    for (int i = 0; i < 2000 && !cache_->StartedForTest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above is bounded: 2000 rounds of 5 ms make about ten seconds. A cache that does not
    // start therefore shows up here as a failed expectation instead of a test that hangs.
    EXPECT_TRUE(cache_->StartedForTest());
    EXPECT_TRUE(cache_->WaitForCacheSync(ctx_));
    return *indexed_;
  }

  // Helpers for the case tables.
 public:
  // Makes the server serve a custom kind by storing its definition. An ASSERT in a void helper
  // such as this ends the helper only; the calling test is marked as failed but runs on.
  void ServeKind(const testing::engines::EngineKind& kind) {
    ASSERT_TRUE(server_.store().Create(kDefinitions, "", testing::engines::CustomResourceDefinitionFor(kind)));
  }

  // Stores `obj`, then its status (which a create leaves out).
  void Put(const GroupVersionResource& gvr, json obj) {
    // obj is a copy, so filling in the namespace does not change the caller's object. The default
    // is written back into the metadata, which keeps it in step with the namespace passed to the
    // store.
    const std::string ns = obj["metadata"].value("namespace", std::string(kNS));
    obj["metadata"]["namespace"] = ns;
    auto created = server_.store().Create(gvr, ns, obj);
    ASSERT_TRUE(created) << created.error().Message();
    if (obj.contains("status")) {
      // The second write starts from the object the store returned and not from obj, so it carries
      // what the server filled in, such as the resource version. Only the status is then replaced.
      json with_status = *created;
      with_status["status"] = obj["status"];
      auto updated = server_.store().Update(gvr, ns, obj["metadata"]["name"], with_status, {.subresource = "status"});
      ASSERT_TRUE(updated) << updated.error().Message();
    }
  }

  // The metadata of an object the operator made for the instance.
  json OwnedMeta(const std::string& name, json labels = json::object()) {
    // The ConfigMap is just a carrier: SetControllerReference needs an object to write the owner
    // annotation on, and only its metadata is returned. Callers put that metadata on a Service, an
    // Ingress or a Certificate.
    auto u = kube::Unstructured::FromTree({{"apiVersion", "v1"},
                                           {"kind", "ConfigMap"},
                                           {"metadata", {{"name", name}, {"namespace", kNS}, {"labels", labels}}}});
    EXPECT_TRUE(u);
    EXPECT_TRUE(eventhandler::SetControllerReference(instance_, *u, scheme_));
    auto tree = u->ToValue();
    EXPECT_TRUE(tree);
    return (*tree)["metadata"];
  }

  // Runs the whole collection with the direct client, not the cached one. Results land in
  // instance_.status, so a test sets the earlier status before the call and reads it afterwards.
  Result<CollectedStatus> Collect() {
    return CollectInstanceStatus(ctx_, *client_, driver_, kGrafanaNS, instance_, current_);
  }

  // Looks in kNS only. A failed read of any kind gives nullopt, so callers that go on to use the
  // object either assert on it first or call value(), which throws when it is empty.
  std::optional<json> Stored(const GroupVersionResource& gvr, const std::string& name) {
    auto obj = server_.store().Get(gvr, kNS, name);
    if (!obj) return std::nullopt;
    return *obj;
  }

  // The fixture's state, used by the tests and the case tables.
  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<runtime::apicache::ApiServerCache> cache_;
  // Reads go through cache_, so this has to be released before the cache is; TearDown keeps that
  // order.
  std::unique_ptr<runtime::Client> indexed_;
  CancelFunc stop_cache_;
  std::thread cache_runner_;
  Context ctx_;
  ScriptedDriver driver_;
  MVInstance instance_;
  kube::Unstructured current_;
};

// --- Transport ----------------------------------------------------------------

json ClusterIPService(json meta, const std::string& ip, json ports) {
  // The base of the Service builders: callers change the type or pass "None" as the address to get
  // the other forms. Whether the Service is owned depends on the metadata alone.
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", std::move(meta)},
          {"spec", {{"type", "ClusterIP"}, {"clusterIP", ip}, {"ports", std::move(ports)}}}};
}

// The metrics port comes first, so a step that took the first port instead of matching the
// protocol would report 9104 and break the expected 3306.
json MySQLPorts() {
  return json::array({{{"name", "metrics"}, {"port", 9104}, {"protocol", "TCP"}},
                      {{"name", "mysql"}, {"port", 3306}, {"protocol", "TCP"}},
                      {{"name", "mysqlx-tls"}, {"port", 33060}, {"protocol", "TCP"}}});
}

struct TransportCase {
  std::string name;  // a test name
  // Each object is made by a function and not stored as JSON, because the table is built when the
  // tests are registered, before a fixture exists, while OwnedMeta needs the fixture's instance
  // and scheme.
  std::vector<std::pair<GroupVersionResource, std::function<json(InstanceStatusTest&)>>> objects;
  // The expected status after the step, checked for failing cases too. Those expect
  // kEarlierTransport, so a partial write before the error would be noticed.
  std::optional<pellix::v1alpha1::TransportStatus> want;
  std::string want_error;  // "": success; else the start of the message
  bool want_wait = false;  // the error is a wait, retried without an error line
};

// Put into the status before each case. Its values occur in no Service of the table, so finding
// them afterwards proves that the step left the status alone.
const pellix::v1alpha1::TransportStatus kEarlierTransport{.ip = "10.9.9.9", .hostname = "earlier", .port = 1};

std::function<json(InstanceStatusTest&)> OwnedClusterIP(const std::string& name, const std::string& ip) {
  // Captured by value, since the returned function runs long after the strings passed in here are
  // gone.
  return [=](InstanceStatusTest& t) { return ClusterIPService(t.OwnedMeta(name), ip, MySQLPorts()); };
}

std::function<json(InstanceStatusTest&)> OwnedLoadBalancer(const std::string& name, json ingress) {
  return [=](InstanceStatusTest& t) {
    json svc = ClusterIPService(t.OwnedMeta(name), "10.0.0.50", MySQLPorts());
    svc["spec"]["type"] = "LoadBalancer";
    // Put stores this status in a separate write. An empty ingress array stands for a load
    // balancer that has no address yet.
    svc["status"] = {{"loadBalancer", {{"ingress", ingress}}}};
    return svc;
  };
}

std::function<json(InstanceStatusTest&)> OwnedHeadless(const std::string& name) {
  // A cluster address of "None" marks a headless Service, so there is no single address to report
  // and the host names have to come from the Endpoints.
  return [=](InstanceStatusTest& t) { return ClusterIPService(t.OwnedMeta(name), "None", MySQLPorts()); };
}

std::vector<TransportCase> TransportCases() {
  using pellix::v1alpha1::TransportStatus;
  return {
      {"NoServicesLeaveTransport", {}, kEarlierTransport, ""},
      {"OwnedServicesInNameOrder",
       {{kServices, OwnedClusterIP("b", "10.0.0.2")},
        {kServices, OwnedClusterIP("a", "10.0.0.1")},
        {kServices,
         [](InstanceStatusTest&) { return ClusterIPService({{"name", "aa-foreign"}}, "10.0.0.3", MySQLPorts()); }},
        {kServices,
         [](InstanceStatusTest&) {
           // Made by the engine operator for the main resource; its port matches by appProtocol.
           json meta = {{"name", "c"},
                        {"ownerReferences",
                         {{{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                           {"kind", "MySQL"},
                           {"name", "db"},
                           {"uid", "main-uid"},
                           {"controller", true}}}}};
           // The port is named "client", which matches neither protocol of the driver, so the
           // Service counts only through the appProtocol "mysql".
           return ClusterIPService(
               meta, "10.0.0.4", {{{"name", "client"}, {"port", 6446}, {"appProtocol", "mysql"}, {"protocol", "TCP"}}});
         }},
        {kServices,
         [](InstanceStatusTest&) {
           // A controller reference is present and the ports would match, but the uid is that of
           // neither the instance nor the main resource.
           json meta = {{"name", "d-other-owner"},
                        {"ownerReferences",
                         {{{"apiVersion", "v1"}, {"kind", "X"}, {"name", "x"}, {"uid", "other"}, {"controller", true}}}}};
           return ClusterIPService(meta, "10.0.0.5", MySQLPorts());
         }},
        {kServices,
         [](InstanceStatusTest& t) {
           return ClusterIPService(t.OwnedMeta("e-no-port"), "10.0.0.6", {{{"name", "http"}, {"port", 80}}});
         }}},
       TransportStatus{.ip = "10.0.0.1,10.0.0.2,10.0.0.4",
                       .hostname = "a.shop,b.shop,c.shop",
                       .protocol = "TCP",
                       .app_protocol = "mysql",
                       .port = 3306},
       ""},
      {"NoWantedPortLeavesTransport",
       {{kServices,
         [](InstanceStatusTest& t) {
           // The only Service of the case has no matching port. Nothing is found, and the earlier
           // transport stays instead of being cleared.
           return ClusterIPService(t.OwnedMeta("web"), "10.0.0.7", {{{"name", "http"}, {"port", 80}}});
         }}},
       kEarlierTransport, ""},
      {"LoadBalancerWithoutAddressFails",
       {{kServices, OwnedClusterIP("a", "10.0.0.1")}, {kServices, OwnedLoadBalancer("lb", json::array())}},
       kEarlierTransport, "unable to get the external ip or host of the Service at the moment"},
      {"LoadBalancerReplacesClusterEndpoints",
       {{kServices, OwnedClusterIP("a", "10.0.0.1")},
        {kServices, OwnedLoadBalancer("lb", {{{"ip", "203.0.113.7"}, {"hostname", "db.example.com"}}})},
        {kServices, OwnedLoadBalancer("lc", {{{"hostname", "db2.example.com"}}})}},
       TransportStatus{.ip = "203.0.113.7",
                       .hostname = "db.example.com,db2.example.com",
                       .protocol = "TCP",
                       .app_protocol = "mysql",
                       .port = 3306},
       ""},
      {"HeadlessGivesOneHostPerReadyAddress",
       {{kServices, OwnedHeadless("db-headless")},
        {kEndpoints,
         [](InstanceStatusTest&) {
           // The Endpoints object shares the name of the headless Service, which is how the two
           // are linked. Host names take the form host.service.namespace, for example
           // "db-0.db-headless.shop". The address under notReadyAddresses, "db-3", is left out,
           // and the status has no ip at all.
           return json{{"apiVersion", "v1"},
                       {"kind", "Endpoints"},
                       {"metadata", {{"name", "db-headless"}}},
                       {"subsets",
                        {{{"addresses",
                           {{{"ip", "10.1.0.1"}, {"hostname", "db-0"}},
                            {{"ip", "10.1.0.2"}, {"hostname", "db-1"}},
                            {{"ip", "10.1.0.3"}, {"hostname", "db-2"}}}},
                          {"notReadyAddresses", {{{"ip", "10.1.0.4"}, {"hostname", "db-3"}}}}}}}};
         }}},
       TransportStatus{.hostname = "db-0.db-headless.shop,db-1.db-headless.shop,db-2.db-headless.shop",
                       .protocol = "TCP",
                       .app_protocol = "mysql",
                       .port = 3306},
       ""},
      {"HeadlessWithoutEndpointsFails",
       {{kServices, OwnedHeadless("db-headless")}},
       kEarlierTransport, "failed to get endpoints for service db-headless: ", /*want_wait=*/true},
  };
}

class TransportTest : public InstanceStatusTest, public ::testing::WithParamInterface<TransportCase> {
 protected:
  // Stores the case's objects and runs the step through the client `reader`
  // gives once they are stored (a cache started after them has them synced).
  void Check(const std::function<runtime::Client&()>& reader, ServiceLookup lookup) {
    const TransportCase& c = GetParam();
    // Set before the step runs, so that untouched, replaced and cleared can be told apart.
    instance_.status.transport = kEarlierTransport;
    for (const auto& [gvr, make] : c.objects) Put(gvr, make(*this));
    // reader() is called here, after the loop above has stored the objects, and not by the caller
    // of Check. For the indexed client this call is what starts the cache.
    auto r = DiscoverTransport(ctx_, reader(), driver_, instance_, current_, lookup);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, since some errors go on with text from the
      // client or the server that the table does not spell out.
      EXPECT_EQ(r.error().Message().substr(0, c.want_error.size()), c.want_error) << r.error().Message();
      EXPECT_EQ(runtime::IsWaitError(r.error()), c.want_wait);
    }
    // Outside the branches on purpose: a failed step has to leave the status as the case says,
    // just like a successful one.
    EXPECT_EQ(instance_.status.transport, c.want);
  }
};

TEST_P(TransportTest, FromServices) {
  // The return type is written out because a plain lambda would deduce a value and not a
  // reference, and because client_ is of a derived type.
  Check([this]() -> runtime::Client& { return *client_; }, ServiceLookup::kNamespace);
}

// The owner index gives the transport step the same answer as a read of the
// whole namespace, in every case.
TEST_P(TransportTest, FromServicesThroughTheOwnerIndex) {
  Check([this]() -> runtime::Client& { return IndexedClient(); }, ServiceLookup::kOwnerIndex);
}

// Each of the seven cases runs under both tests above, which makes fourteen. The case name becomes
// part of the test name, so it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TransportTest, ::testing::ValuesIn(TransportCases()),
                         [](const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; });

// The index names a Service under its controllers only: the instance (owner
// annotation) and the main resource (its own ownerReferences), namespace by
// namespace; a Service of another instance, an unowned one and a
// non-controller reference are not found.
TEST_F(InstanceStatusTest, OwnerIndexFindsOnlyOwnedServices) {
  MVInstance other;
  other.metadata.namespace_ = kNS;
  other.metadata.name = "other";
  other.metadata.uid = "other-uid";
  auto owned_by = [&](const MVInstance& owner, const std::string& name, const std::string& ns) {
    auto u = kube::Unstructured::FromTree(
        {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", name}, {"namespace", ns}}}});
    EXPECT_TRUE(u);
    // The owner is copied into the namespace of the Service before the reference is set, so that
    // "same-uid-elsewhere" is a valid owned object of its own namespace with the same owner uid.
    MVInstance in_ns = owner;
    in_ns.metadata.namespace_ = ns;
    EXPECT_TRUE(eventhandler::SetControllerReference(in_ns, *u, scheme_));
    return ClusterIPService((*u->ToValue())["metadata"], "10.0.0.1", MySQLPorts());
  };
  // Builds a Service as an engine operator would, with a native owner reference and no annotation.
  // The uid and the controller flag vary, so a match by uid alone can be told from a match by
  // controller.
  auto native = [&](const std::string& name, const std::string& uid, bool controller) {
    return ClusterIPService({{"name", name},
                             {"ownerReferences",
                              {{{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                                {"kind", "MySQL"},
                                {"name", "db"},
                                {"uid", uid},
                                {"controller", controller}}}}},
                            "10.0.0.2", MySQLPorts());
  };
  // SetUp makes only the two fixed namespaces. This third one holds a Service with the same owner
  // uid, to show that a lookup stays within its namespace.
  ASSERT_TRUE(server_.store().Create({"", "v1", "namespaces"}, "",
                                     {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "elsewhere"}}}}));
  Put(kServices, owned_by(instance_, "ours", kNS));
  Put(kServices, native("engine-made", "main-uid", true));
  Put(kServices, native("referenced", "main-uid", false));
  Put(kServices, owned_by(other, "theirs", kNS));
  Put(kServices, ClusterIPService({{"name", "loose"}}, "10.0.0.3", MySQLPorts()));
  Put(kServices, owned_by(instance_, "same-uid-elsewhere", "elsewhere"));

  // Asked for after the six Services are stored, so the first sync of the cache already holds
  // them.
  runtime::Client& client = IndexedClient();
  auto names = [&](const std::string& ns, const std::string& uid) {
    kube::UnstructuredList list(meta::GroupVersionKind{"", "v1", "ServiceList"});
    // The selector names the index field. The names are sorted below because the test is about
    // which Services are found, not about their order.
    auto r = client.List(ctx_, list, {.namespace_ = ns, .fields = {{std::string(kServiceControllerUIDField), uid}}});
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    for (const auto& item : list.items) out.push_back(item.GetName());
    std::sort(out.begin(), out.end());
    return out;
  };
  // "referenced" carries main-uid but is no controller reference, and "loose" has no owner, so
  // neither shows up in these lists.
  EXPECT_EQ(names(kNS, "instance-uid"), std::vector<std::string>{"ours"});
  EXPECT_EQ(names(kNS, "main-uid"), std::vector<std::string>{"engine-made"});
  EXPECT_EQ(names(kNS, "other-uid"), std::vector<std::string>{"theirs"});
  // The same uid gives another answer here than in kNS, so the namespace is part of the lookup.
  EXPECT_EQ(names("elsewhere", "instance-uid"), std::vector<std::string>{"same-uid-elsewhere"});

  ASSERT_TRUE(DiscoverTransport(ctx_, client, driver_, instance_, current_, ServiceLookup::kOwnerIndex));
  ASSERT_TRUE(instance_.status.transport);
  // The step merges the lookups for both owners: "engine-made" is found under the main resource
  // and "ours" under the instance. The result is in name order across the two, not one owner after
  // the other.
  EXPECT_EQ(instance_.status.transport->hostname, std::string("engine-made.") + kNS + ",ours." + kNS);
}

TEST_F(InstanceStatusTest, DriverTransportSuppressesDiscovery) {
  // The values differ from what a Service in these tests would give, so each field of the expected
  // status can only have come from the driver.
  driver_.transport = maravels::core::Transport{.ip = "192.0.2.1",
                                                .hostname = "db.tenant.example",
                                                .app_protocol = "mysql",
                                                .protocol = "TCP",
                                                .port = 3306,
                                                .ca_bundle = Bytes("pem")};
  // A Service that would fail discovery, and domains that would replace the host name.
  Put(kServices, OwnedLoadBalancer("lb", json::array())(*this));
  // Set together with the load balancer above: if the step still read the Services it would fail,
  // and if it still applied the domains the host name would change. The plain success below rules
  // out both.
  driver_.external_domains = {"ignored.example"};
  ASSERT_TRUE(DiscoverTransport(ctx_, *client_, driver_, instance_, current_));
  EXPECT_EQ(instance_.status.transport, (pellix::v1alpha1::TransportStatus{.ip = "192.0.2.1",
                                                                           .hostname = "db.tenant.example",
                                                                           .protocol = "TCP",
                                                                           .app_protocol = "mysql",
                                                                           .port = 3306,
                                                                           .ca_bundle = Bytes("pem")}));

  // The failure is checked before the scripted transport in the driver, so the transport set above
  // does not need to be cleared for this second run.
  driver_.fail_transport = "driver down";
  auto r = DiscoverTransport(ctx_, *client_, driver_, instance_, current_);
  ASSERT_FALSE(r);
  // The step adds its own prefix to the driver's text. The collection puts another one in front,
  // as the table of the collection test shows.
  EXPECT_EQ(r.error().Message(), "failed to get solution transport: driver down");
}

TEST_F(InstanceStatusTest, ExternalDomainsReplaceHostNames) {
  Put(kServices, OwnedClusterIP("a", "10.0.0.1")(*this));
  driver_.external_domains = {"db.example.com", "db.example.org"};
  ASSERT_TRUE(DiscoverTransport(ctx_, *client_, driver_, instance_, current_));
  ASSERT_TRUE(instance_.status.transport);
  // The domains replace the list of host names as a whole, so "a.shop" is gone. The address is not
  // touched and still comes from the Service.
  EXPECT_EQ(instance_.status.transport->hostname, "db.example.com,db.example.org");
  EXPECT_EQ(instance_.status.transport->ip, "10.0.0.1");

  // The discovered transport is already in place when the domains cannot be read.
  instance_.status.transport.reset();
  driver_.fail_external_domains = "no domains";
  auto r = DiscoverTransport(ctx_, *client_, driver_, instance_, current_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to retrieve external connectivity domains: no domains");
  // The transport was reset before this run, so what is found here was written by the failing run
  // itself. The domains are read only after that write.
  ASSERT_TRUE(instance_.status.transport);
  EXPECT_EQ(instance_.status.transport->hostname, "a.shop");
}

TEST_F(InstanceStatusTest, CertificateSelectsSecurePortAddsAddressesOnceAndGivesChain) {
  const std::string leaf = PEM("CERTIFICATE", "leaf");
  // The three payloads differ, so the expected bundle shows which blocks were kept and in which
  // order.
  const std::string intermediate = PEM("CERTIFICATE", "intermediate");
  const std::string root = PEM("CERTIFICATE", "root");
  // Each certificate gets the created-by label and starts with the address 10.0.0.2. The cases
  // differ only in owner, DNS names and Secret, which are the things the search has to tell apart.
  auto certificate = [&](const std::string& name, json meta, json dns_names, const std::string& secret) {
    meta["name"] = name;
    meta["labels"] = {{"app.kubernetes.io/created-by", "tzl-mv"}};
    return json{{"apiVersion", "cert-manager.io/v1"},
                {"kind", "Certificate"},
                {"metadata", meta},
                {"spec", {{"dnsNames", dns_names}, {"secretName", secret}, {"ipAddresses", {"10.0.0.2"}}}}};
  };
  // Taken from a throwaway object just to get the owner annotation. The builder then sets the name
  // and the labels on its copy.
  json owned = OwnedMeta("x");
  owned.erase("name");
  // Listed first but foreign, or naming another host: not the instance's.
  Put(kCertificates, certificate("a-foreign", {}, {"db.shop.svc"}, "foreign-tls"));
  Put(kCertificates, certificate("b-other-name", owned, {"cache.shop.svc"}, "other-tls"));
  // The second DNS name is the one that matches, in its longest form; "x.example" does not have
  // to. The two certificates before it come first by name, so taking the first of the list would
  // pick the wrong Secret.
  Put(kCertificates, certificate("c-db", owned, {"x.example", "db.shop.svc.cluster.local"}, "db-tls"));
  // The serving chain holds two blocks and the CA one. Joined they read leaf, intermediate, root,
  // and dropping the first block leaves the expected bundle.
  Put(kSecrets, {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "db-tls"}}},
                 {"data",
                  {{"tls.crt", testing::apiserver::Base64Encode(leaf + intermediate)},
                   {"ca.crt", testing::apiserver::Base64Encode(root)}}}});
  Put(kServices, OwnedClusterIP("a", "10.0.0.1")(*this));
  Put(kServices, OwnedClusterIP("b", "10.0.0.2")(*this));

  ASSERT_TRUE(DiscoverTransport(ctx_, *client_, driver_, instance_, current_));
  // With a certificate at hand the secure protocol is chosen: "mysqlx-tls" on 33060, though the
  // same Services also offer 3306. The addresses and host names are those of the Services, as
  // without a certificate.
  EXPECT_EQ(instance_.status.transport, (pellix::v1alpha1::TransportStatus{.ip = "10.0.0.1,10.0.0.2",
                                                                           .hostname = "a.shop,b.shop",
                                                                           .protocol = "TCP",
                                                                           .app_protocol = "mysqlx-tls",
                                                                           .port = 33060,
                                                                           .ca_bundle = Bytes(intermediate + root)}));
  auto stored = Stored(kCertificates, "c-db");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"]["ipAddresses"], json({"10.0.0.2", "10.0.0.1"}));
  // The certificate for another host is owned and labelled as well, so this shows that only the
  // matching one is updated.
  EXPECT_EQ(Stored(kCertificates, "b-other-name").value()["spec"]["ipAddresses"], json({"10.0.0.2"}));

  // Nothing new to add: the certificate is not written again.
  const json version = (*stored)["metadata"]["resourceVersion"];
  ASSERT_TRUE(DiscoverTransport(ctx_, *client_, driver_, instance_, current_));
  EXPECT_EQ(Stored(kCertificates, "c-db").value()["metadata"]["resourceVersion"], version);

  // A missing Secret fails the step after the update, which stays.
  Put(kServices, OwnedClusterIP("c", "10.0.0.3")(*this));
  ASSERT_TRUE(server_.store().Delete(kSecrets, kNS, "db-tls"));
  instance_.status.transport.reset();
  auto r = DiscoverTransport(ctx_, *client_, driver_, instance_, current_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();
  // The status was reset before the run, so an empty one shows that the step stopped before its
  // write, although the certificate had been updated by then.
  EXPECT_FALSE(instance_.status.transport);
  EXPECT_EQ(Stored(kCertificates, "c-db").value()["spec"]["ipAddresses"], json({"10.0.0.2", "10.0.0.1", "10.0.0.3"}));
}

// --- Management -----------------------------------------------------------------

// An Ingress with one rule per host and TLS entries {hosts..., secret}.
std::function<json(InstanceStatusTest&)> Ingress(const std::string& name, bool owned, const std::string& component,
                                                 std::vector<std::string> hosts, json tls = json::array()) {
  return [=](InstanceStatusTest& t) {
    // The created-by label is set on foreign Ingresses too. They pass the label filter of the list
    // call, and only the ownership check can keep them out.
    json labels = {{"app.kubernetes.io/created-by", "tzl-mv"}};
    if (!component.empty()) labels["app.kubernetes.io/component"] = component;
    json meta = owned ? t.OwnedMeta(name, labels) : json{{"name", name}, {"labels", labels}};
    json rules = json::array();
    for (const std::string& h : hosts) rules.push_back({{"host", h}});
    json spec = {{"tls", tls}};
    // Without hosts the rules member is left out altogether rather than stored as an empty array.
    // JSONArray reads both the same way.
    if (!hosts.empty()) spec["rules"] = rules;
    return json{{"apiVersion", "networking.k8s.io/v1"}, {"kind", "Ingress"}, {"metadata", meta}, {"spec", spec}};
  };
}

std::function<json(InstanceStatusTest&)> TLSSecret(const std::string& name, const std::string& chain) {
  return [=](InstanceStatusTest&) {
    // The leaf in front is what the bundle drops, so a test can expect exactly the chain it passed
    // in. An empty chain gives an empty bundle.
    return json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}}},
                {"data", {{"tls.crt", testing::apiserver::Base64Encode(PEM("CERTIFICATE", "leaf") + chain)}}}};
  };
}

struct ManagementCase {
  std::string name;
  std::vector<std::pair<GroupVersionResource, std::function<json(InstanceStatusTest&)>>> objects;
  // What the driver reports as its console. Left empty it has no url, and the step then looks to
  // the Ingresses.
  maravels::legacy::Solution::ManagementEndpoint driver;
  pellix::v1alpha1::ManagementStatus want;
  std::vector<pellix::v1alpha1::ManagementStatus> want_additional;
};

std::vector<ManagementCase> ManagementCases() {
  using pellix::v1alpha1::ManagementStatus;
  const std::string chain = PEM("CERTIFICATE", "ca");
  // In the TLS case the first rule of "b-console" is console.example, which only the second TLS
  // entry lists, so "console-tls" is read and "other-tls" need not exist. Metrics is listed before
  // Backup but sorted after it, and "d-plain" has no component and appears nowhere. In the last
  // case "a-metrics" is kept, while "c-console" comes after the Ingress without rules and is lost.
  return {
      {"NothingOwnedResets", {{kIngresses, Ingress("console", false, "Management", {"console.example"})}}, {}, {}, {}},
      {"ComponentsSortedAndManagementOverTLS",
       {{kIngresses, Ingress("a-metrics", true, "Metrics", {"metrics.example"})},
        {kIngresses, Ingress("b-console", true, "Management", {"console.example", "other.example"},
                             {{{"hosts", {"other.example"}}, {"secretName", "other-tls"}},
                              {{"hosts", {"console.example"}}, {"secretName", "console-tls"}}})},
        {kIngresses, Ingress("c-backup", true, "Backup", {"backup.example"})},
        {kIngresses, Ingress("d-plain", true, "", {"plain.example"})},
        {kSecrets, TLSSecret("console-tls", chain)}},
       {},
       ManagementStatus{.url = "https://console.example", .ca_bundle = Bytes(chain)},
       {ManagementStatus{.url = "http://backup.example", .component = "Backup"},
        ManagementStatus{.url = "http://metrics.example", .component = "Metrics"}}},
      {"DriverConsoleWinsAndManagementIngressIsAdditional",
       {{kIngresses, Ingress("console", true, "Management", {"console.example"})}},
       {.url = "https://driver.example/ui", .ca_bundle = Bytes("driver-ca")},
       ManagementStatus{.url = "https://driver.example/ui", .ca_bundle = Bytes("driver-ca")},
       {ManagementStatus{.url = "http://console.example", .component = "Management"}}},
      {"OnlyIngressWithoutComponentIsManagement",
       {{kIngresses, Ingress("ui", true, "", {"ui.example"})},
        {kIngresses, Ingress("zz-foreign", false, "", {"foreign.example"})}},
       {},
       ManagementStatus{.url = "http://ui.example"},
       {}},
      {"TwoIngressesWithoutComponentGiveNothing",
       {{kIngresses, Ingress("ui", true, "", {"ui.example"})}, {kIngresses, Ingress("ui2", true, "", {"ui2.example"})}},
       {},
       {},
       {}},
      {"IngressWithoutRulesHidesLaterOnes",
       {{kIngresses, Ingress("a-metrics", true, "Metrics", {"metrics.example"})},
        {kIngresses, Ingress("b-empty", true, "Management", {})},
        {kIngresses, Ingress("c-console", true, "Management", {"console.example"})}},
       {},
       {},
       {ManagementStatus{.url = "http://metrics.example", .component = "Metrics"}}},
  };
}

class ManagementTest : public InstanceStatusTest, public ::testing::WithParamInterface<ManagementCase> {};

TEST_P(ManagementTest, FromDriverAndIngresses) {
  const ManagementCase& c = GetParam();
  // Both parts start with values that no case expects, so a case that finds nothing also proves
  // that old links are removed and not kept.
  instance_.status.management = pellix::v1alpha1::ManagementStatus{.url = "http://earlier", .component = "x"};
  instance_.status.additional_managements = {{.url = "http://earlier-too"}};
  for (const auto& [gvr, make] : c.objects) Put(gvr, make(*this));
  driver_.management = c.driver;
  auto r = DiscoverManagement(ctx_, *client_, driver_, instance_, current_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(instance_.status.management, c.want);
  EXPECT_EQ(instance_.status.additional_managements, c.want_additional);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManagementTest, ::testing::ValuesIn(ManagementCases()),
                         [](const ::testing::TestParamInfo<ManagementCase>& info) { return info.param.name; });

TEST_F(InstanceStatusTest, ManagementFailuresLeaveItAsItWas) {
  const pellix::v1alpha1::ManagementStatus earlier{.url = "http://earlier"};
  instance_.status.management = earlier;
  // The TLS entry lists the host, so the link needs the Secret, and that is not stored yet. The
  // driver has no failure scripted at this point, so the error can only come from the Ingress
  // part.
  Put(kIngresses, Ingress("console", true, "Management", {"console.example"},
                          {{{"hosts", {"console.example"}}, {"secretName", "missing-tls"}}})(*this));
  auto r = DiscoverManagement(ctx_, *client_, driver_, instance_, current_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();
  EXPECT_EQ(instance_.status.management, earlier);

  // With the Secret in place the Ingresses give a usable link, and the run gets as far as the
  // driver. The step asks the driver only after the links are read, so without this line the first
  // error would come again.
  Put(kSecrets, TLSSecret("missing-tls", "")(*this));
  driver_.fail_management = "console unknown";
  r = DiscoverManagement(ctx_, *client_, driver_, instance_, current_);
  ASSERT_FALSE(r);
  // The step passes the driver's text on without a prefix of its own. The collection adds "failed
  // to discover management: ".
  EXPECT_EQ(r.error().Message(), "console unknown");
  EXPECT_EQ(instance_.status.management, earlier);
}

// --- Dashboards -----------------------------------------------------------------

json HTTPProxy(const std::string& name, json spec) {
  return {{"apiVersion", "projectcontour.io/v1"},
          {"kind", "HTTPProxy"},
          {"metadata", {{"name", name}, {"namespace", kGrafanaNS}}},
          {"spec", std::move(spec)}};
}

// Carries the created-by label but no owner: the dashboard step links these by name to the
// driver's dashboards, so the name is what matters. The content is left out because no test reads
// it.
json DashboardConfigMap(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", name}, {"namespace", kGrafanaNS}, {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}}}}};
}

maravels::core::GrafanaDashboard Dashboard(const std::string& name, const std::string& uid, const std::string& title) {
  // The label name ends up in the link as the query parameter "var-instance", with the name of the
  // instance as its value.
  return {.name = name, .uid = uid, .title = title, .instance_label_name = "instance"};
}

const pellix::v1alpha1::GrafanaStatus kEarlierGrafana{.dashboards = {{.url = "http://earlier"}}};

TEST_F(InstanceStatusTest, GrafanaUntouchedWithoutTheHTTPProxyKind) {
  instance_.status.grafana = kEarlierGrafana;
  // A dashboard is scripted so that the driver is not the reason why nothing happens. ServeKind is
  // not called, so the server does not know the HTTPProxy kind, and the step succeeds without a
  // write.
  driver_.dashboards = {Dashboard("mysql-overview", "u1", "Overview")};
  ASSERT_TRUE(DiscoverGrafana(ctx_, *client_, driver_, instance_, current_, kGrafanaNS));
  EXPECT_EQ(instance_.status.grafana, kEarlierGrafana);
}

TEST_F(InstanceStatusTest, GrafanaLinksPerDashboardConfigMap) {
  ServeKind({"projectcontour.io", "v1", "HTTPProxy"});
  const std::string chain = PEM("CERTIFICATE", "grafana-ca");
  // Items without a virtual host or not of the HTTPProxy form are passed over.
  Put(kHTTPProxies, HTTPProxy("a-delegate", {{"routes", {{{"conditions", {{{"prefix", "/x"}}}}}}}}));
  // The fqdn is a number and not a string, so the item gives no host. It has to be passed over
  // without an error, as it comes before the usable one.
  Put(kHTTPProxies, HTTPProxy("b-broken", {{"virtualhost", {{"fqdn", 7}}}}));
  // The first route has no conditions and is skipped, and the second gives the path "/grafana/".
  // The condition with only a header adds nothing, and "/later" comes too late to count.
  Put(kHTTPProxies, HTTPProxy("c-grafana", {{"virtualhost", {{"fqdn", "grafana.example"}, {"tls", {{"secretName", "grafana-tls"}}}}},
                                            {"routes",
                                             {{{"services", json::array()}},
                                              {{"conditions", {{{"prefix", "/grafana/"}}, {{"header", json::object()}}}}},
                                              {{"conditions", {{{"prefix", "/later"}}}}}}}}));
  // This proxy would do as well, but it comes after "c-grafana" and the first usable one wins, so
  // "later.example" must not appear.
  Put(kHTTPProxies, HTTPProxy("d-later", {{"virtualhost", {{"fqdn", "later.example"}}}}));
  Put(kSecrets, {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "grafana-tls"}, {"namespace", kGrafanaNS}}},
                 {"data", {{"tls.crt", testing::apiserver::Base64Encode(PEM("CERTIFICATE", "leaf") + chain)}}}});
  Put(kConfigMaps, DashboardConfigMap("mysql-queries"));
  Put(kConfigMaps, DashboardConfigMap("mysql-overview"));
  // A ConfigMap the driver has no dashboard for. It carries the label like the others but must
  // give no link.
  Put(kConfigMaps, DashboardConfigMap("postgres-overview"));
  // The opposite case: the driver knows "mysql-hidden", but its ConfigMap lacks the created-by
  // label and so is not found.
  json unlabelled = DashboardConfigMap("mysql-hidden");
  unlabelled["metadata"].erase("labels");
  Put(kConfigMaps, unlabelled);
  driver_.dashboards = {Dashboard("mysql-overview", "ov1", "MySQL Overview & Health"),
                        Dashboard("mysql-queries", "q/2", "Queries"),
                        Dashboard("mysql-hidden", "h3", "Hidden")};
  // The space checks the encoding of the query value, which turns it into "+".
  instance_.metadata.name = "db one";

  ASSERT_TRUE(DiscoverGrafana(ctx_, *client_, driver_, instance_, current_, kGrafanaNS));
  // The link joins host, route prefix, "d", uid and title slug. The "/" at the end of the prefix
  // is not doubled, the one inside the uid "q/2" stays as it is, and "MySQL Overview & Health"
  // becomes "mysql-overview-and-health". The scheme is https because the virtual host names a TLS
  // Secret.
  EXPECT_EQ(instance_.status.grafana,
            (pellix::v1alpha1::GrafanaStatus{
                .dashboards = {{.url = "https://grafana.example/grafana/d/ov1/mysql-overview-and-health?var-instance=db+one"},
                               {.url = "https://grafana.example/grafana/d/q/2/queries?var-instance=db+one"}},
                .ca_bundle = Bytes(chain)}));
}

TEST_F(InstanceStatusTest, GrafanaClearedWhenNothingLinks) {
  // The kind is served here, which makes the difference: a cluster that knows HTTPProxy but has
  // nothing to link clears the status, while one without the kind leaves it alone.
  ServeKind({"projectcontour.io", "v1", "HTTPProxy"});
  struct Case {
    std::string name;
    json proxy_spec;  // null: no proxy
    std::vector<maravels::core::GrafanaDashboard> dashboards;
  };
  // Each case takes away one thing a link needs: the proxy, its virtual host, the driver's
  // dashboards, or a ConfigMap that matches one of them.
  const std::vector<Case> cases = {
      {"no proxy", nullptr, {Dashboard("mysql-overview", "u", "T")}},
      {"no virtual host", {{"routes", json::array()}}, {Dashboard("mysql-overview", "u", "T")}},
      {"no dashboards of the driver", {{"virtualhost", {{"fqdn", "g.example"}}}}, {}},
      {"no ConfigMap of the dashboard", {{"virtualhost", {{"fqdn", "g.example"}}}}, {Dashboard("other", "u", "T")}},
  };
  Put(kConfigMaps, DashboardConfigMap("mysql-overview"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)server_.store().Delete(kHTTPProxies, kGrafanaNS, "p");
    // The proxy of the case before was deleted just above; that result is ignored because the
    // first round has nothing to delete. A null spec means that no proxy is stored.
    if (!c.proxy_spec.is_null()) Put(kHTTPProxies, HTTPProxy("p", c.proxy_spec));
    driver_.dashboards = c.dashboards;
    // Set again in each round, since the round before has cleared it and a step that did nothing
    // would otherwise pass.
    instance_.status.grafana = kEarlierGrafana;
    ASSERT_TRUE(DiscoverGrafana(ctx_, *client_, driver_, instance_, current_, kGrafanaNS));
    EXPECT_FALSE(instance_.status.grafana);
  }
}

TEST_F(InstanceStatusTest, GrafanaTCPProxyKeepsTheBareHost) {
  ServeKind({"projectcontour.io", "v1", "HTTPProxy"});
  // The route has a prefix, but the tcpproxy member makes the step ignore it, so "/grafana" is
  // missing from the expected link. No TLS is set, which gives http and an empty bundle.
  Put(kHTTPProxies, HTTPProxy("p", {{"virtualhost", {{"fqdn", "g.example"}}},
                                    {"tcpproxy", {{"services", json::array()}}},
                                    {"routes", {{{"conditions", {{{"prefix", "/grafana"}}}}}}}}));
  Put(kConfigMaps, DashboardConfigMap("d"));
  // The title has no letter or digit, so its slug falls back to base64: the three bytes of "!!!"
  // become "ISEh".
  driver_.dashboards = {Dashboard("d", "u1", "!!!")};
  ASSERT_TRUE(DiscoverGrafana(ctx_, *client_, driver_, instance_, current_, kGrafanaNS));
  ASSERT_TRUE(instance_.status.grafana);
  EXPECT_EQ(instance_.status.grafana->dashboards,
            (std::vector<pellix::v1alpha1::GrafanaDashboard>{{.url = "http://g.example/d/u1/ISEh?var-instance=db"}}));
  EXPECT_TRUE(instance_.status.grafana->ca_bundle.empty());
}

TEST_F(InstanceStatusTest, GrafanaFailuresLeaveItAsItWas) {
  ServeKind({"projectcontour.io", "v1", "HTTPProxy"});
  // Names a Secret that does not exist, so the step ends with a not-found error that reaches the
  // caller still recognisable as one.
  Put(kHTTPProxies, HTTPProxy("p", {{"virtualhost", {{"fqdn", "g.example"}, {"tls", {{"secretName", "absent"}}}}}}));
  instance_.status.grafana = kEarlierGrafana;
  auto r = DiscoverGrafana(ctx_, *client_, driver_, instance_, current_, kGrafanaNS);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();
  EXPECT_EQ(instance_.status.grafana, kEarlierGrafana);

  // The proxy is replaced by one without TLS, so the missing Secret no longer stops the step and
  // the driver's failure can show. No dashboard ConfigMap is stored, so the driver is asked even
  // when none could match.
  ASSERT_TRUE(server_.store().Delete(kHTTPProxies, kGrafanaNS, "p"));
  Put(kHTTPProxies, HTTPProxy("p", {{"virtualhost", {{"fqdn", "g.example"}}}}));
  driver_.fail_dashboards = "no template";
  r = DiscoverGrafana(ctx_, *client_, driver_, instance_, current_, kGrafanaNS);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no template");
  EXPECT_EQ(instance_.status.grafana, kEarlierGrafana);
}

// --- The whole collection ---------------------------------------------------------

TEST_F(InstanceStatusTest, CollectRunsEveryStepAndReportsTheLastFailure) {
  struct Case {
    std::string name;
    // A function and not a set of values, since the loop first gives the driver its defaults and a
    // case then changes only what should fail.
    std::function<void(ScriptedDriver&)> script;
    std::string want_error;  // "": none
  };
  // When several steps fail, the error of the last one is returned: management over transport and
  // engine version, and the licence over transport. The text shows how prefixes stack: one from
  // the collection, then for transport and licence one from the step, then the driver's own.
  const std::vector<Case> cases = {
      {"all succeed", [](ScriptedDriver&) {}, ""},
      {"engine version", [](ScriptedDriver& d) { d.fail_engine_version = "v?"; },
       "failed to discover engine version: v?"},
      {"a later step replaces an earlier one",
       [](ScriptedDriver& d) {
         d.fail_engine_version = "v?";
         d.fail_transport = "t?";
         d.fail_management = "m?";
       },
       "failed to discover management: m?"},
      {"transport", [](ScriptedDriver& d) { d.fail_transport = "t?"; },
       "failed to discover transport: failed to get solution transport: t?"},
      {"licence wins",
       [](ScriptedDriver& d) {
         d.fail_transport = "t?";
         d.fail_license = "l?";
       },
       "failed to discover license status: failed to retrieve license: l?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh driver in each round, so that a failure scripted by the case before does not carry
    // over.
    driver_ = ScriptedDriver();
    driver_.engine_version = maravels::core::EngineVersion{.version = "8.0.36", .image = "mysql:8.0.36"};
    driver_.license = maravels::legacy::License{.configured = true};
    c.script(driver_);
    // Cleared as well, so that a value found below was written in this round and is not left from
    // an earlier one.
    instance_.status = {};
    auto r = Collect();
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    // The steps that could ran whatever failed before them.
    if (!driver_.fail_engine_version) {
      EXPECT_EQ(instance_.status.engine_version,
                (pellix::v1alpha1::EngineVersion{.version = "8.0.36", .image = "mysql:8.0.36"}));
    }
    if (!driver_.fail_management) {
      // The driver gives no console and no Ingress is stored, so a step that ran writes an empty
      // value. The checks are skipped for steps that were told to fail.
      EXPECT_EQ(instance_.status.management, pellix::v1alpha1::ManagementStatus{});
    }
    if (!driver_.fail_license) {
      EXPECT_EQ(instance_.status.license, pellix::v1alpha1::License{.configured = true});
    }
  }
}

TEST_F(InstanceStatusTest, EngineVersionAndLicenceWithoutValues) {
  instance_.status.engine_version = pellix::v1alpha1::EngineVersion{.version = "8.0.1"};
  instance_.status.license = pellix::v1alpha1::License{.configured = true};
  // The driver is left at its defaults and reports neither a version nor a licence. The two are
  // treated differently: the version is kept, and the licence is cleared.
  ASSERT_TRUE(Collect());
  EXPECT_EQ(instance_.status.engine_version, pellix::v1alpha1::EngineVersion{.version = "8.0.1"})
      << "no version keeps the one reported";
  EXPECT_FALSE(instance_.status.license) << "no licence notion clears it";
}

// A pending version is no failure: the recorded one stays, the other steps
// run, and the pass is to be looked at again.
TEST_F(InstanceStatusTest, PendingEngineVersionKeepsTheRecordedOne) {
  // Both fields are filled, so the check on driver_.recorded shows that version and image are
  // handed over together.
  instance_.status.engine_version = pellix::v1alpha1::EngineVersion{.version = "3.12.1", .image = "old"};
  driver_.engine_version_pending = true;
  // A licence is scripted so that its arrival in the status proves that the steps after the
  // pending version still ran.
  driver_.license = maravels::legacy::License{.configured = true};
  auto r = Collect();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->version_pending);
  EXPECT_EQ(driver_.recorded, (maravels::core::EngineVersion{.version = "3.12.1", .image = "old"}))
      << "the driver is told what the instance recorded";
  EXPECT_EQ(instance_.status.engine_version, (pellix::v1alpha1::EngineVersion{.version = "3.12.1", .image = "old"}));
  EXPECT_EQ(instance_.status.license, pellix::v1alpha1::License{.configured = true});

  // The second pass uses the same instance, which still holds 3.12.1. Now that the driver knows
  // the version, it replaces the recorded one and the pending mark is gone.
  driver_.engine_version_pending = false;
  driver_.engine_version = maravels::core::EngineVersion{.version = "3.12.4", .image = "new"};
  r = Collect();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->version_pending);
  EXPECT_EQ(instance_.status.engine_version, (pellix::v1alpha1::EngineVersion{.version = "3.12.4", .image = "new"}));
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
