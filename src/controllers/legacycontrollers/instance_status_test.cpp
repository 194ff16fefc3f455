// Instance status discovery against the in-memory API server through the real
// client, with a scripted driver.
#include "controllers/legacycontrollers/instance_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/defaults.h"
#include "apiserver/server.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/legacycontrollers/instance_status_steps.h"
#include "engines/catalog.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"

namespace mv::controllers::legacycontrollers {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVInstance;
using testing::apiserver::GroupVersionResource;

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

Error Boom(std::string text) { return Error::New(std::move(text)); }

// Answers each operation with what the test scripted; EmptySolution's answer otherwise.
class ScriptedDriver final : public maravels::legacy::EmptySolution {
 public:
  std::optional<maravels::core::EngineVersion> engine_version;
  std::optional<maravels::core::Transport> transport;
  std::pair<std::string, int32_t> app_protocol{"mysql", 3306};
  std::pair<std::string, int32_t> app_protocol_secure{"mysqlx-tls", 33060};
  std::vector<std::string> external_domains;
  ManagementEndpoint management;
  std::vector<maravels::core::GrafanaDashboard> dashboards;
  std::optional<maravels::legacy::License> license;
  // Set: that operation fails with this text.
  std::optional<std::string> fail_engine_version, fail_transport, fail_external_domains, fail_management,
      fail_dashboards, fail_license;

  Result<std::optional<maravels::core::EngineVersion>> EngineVersion(const Context&,
                                                                     const kube::Unstructured&) const override {
    if (fail_engine_version) return Err(*fail_engine_version);
    return engine_version;
  }
  Result<std::optional<maravels::core::Transport>> Transport(const Context&, const kube::Unstructured&) const override {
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
  return "-----BEGIN " + type + "-----\n" + testing::apiserver::Base64Encode(payload) + "\n-----END " + type +
         "-----\n";
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class InstanceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(pellix::v1alpha1::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    kube::client::RESTConfig cfg;
    cfg.host = server_.url();
    cfg.qps = -1;
    auto c = kube::client::Client::New(cfg, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    for (const char* ns : {kNS, kGrafanaNS}) {
      ASSERT_TRUE(server_.store().Create({"", "v1", "namespaces"}, "",
                                         {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
    }
    ServeKind({"cert-manager.io", "v1", "Certificate"});

    instance_.metadata.namespace_ = kNS;
    instance_.metadata.name = "db";
    instance_.metadata.uid = "instance-uid";
    auto current = kube::Unstructured::FromTree(
        {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
         {"kind", "MySQL"},
         {"metadata", {{"name", "db"}, {"namespace", kNS}, {"uid", "main-uid"}}}});
    ASSERT_TRUE(current);
    current_ = std::move(*current);
  }
  void TearDown() override {
    client_.reset();
    server_.Stop();
  }

  // Helpers for the case tables.
 public:
  void ServeKind(const testing::engines::EngineKind& kind) {
    ASSERT_TRUE(server_.store().Create(kDefinitions, "", testing::engines::CustomResourceDefinitionFor(kind)));
  }

  // Stores `obj`, then its status (which a create leaves out).
  void Put(const GroupVersionResource& gvr, json obj) {
    const std::string ns = obj["metadata"].value("namespace", std::string(kNS));
    obj["metadata"]["namespace"] = ns;
    auto created = server_.store().Create(gvr, ns, obj);
    ASSERT_TRUE(created) << created.error().Message();
    if (obj.contains("status")) {
      json with_status = *created;
      with_status["status"] = obj["status"];
      auto updated = server_.store().Update(gvr, ns, obj["metadata"]["name"], with_status, {.subresource = "status"});
      ASSERT_TRUE(updated) << updated.error().Message();
    }
  }

  // The metadata of an object the operator made for the instance.
  json OwnedMeta(const std::string& name, json labels = json::object()) {
    auto u = kube::Unstructured::FromTree({{"apiVersion", "v1"},
                                           {"kind", "ConfigMap"},
                                           {"metadata", {{"name", name}, {"namespace", kNS}, {"labels", labels}}}});
    EXPECT_TRUE(u);
    EXPECT_TRUE(eventhandler::SetControllerReference(instance_, *u, scheme_));
    auto tree = u->ToValue();
    EXPECT_TRUE(tree);
    return (*tree)["metadata"];
  }

  Result<void> Collect() {
    return CollectInstanceStatus(ctx_, *client_, driver_, kGrafanaNS, instance_, current_);
  }

  std::optional<json> Stored(const GroupVersionResource& gvr, const std::string& name) {
    auto obj = server_.store().Get(gvr, kNS, name);
    if (!obj) return std::nullopt;
    return *obj;
  }

  // The fixture's state, used by the tests and the case tables.
  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
  Context ctx_;
  ScriptedDriver driver_;
  MVInstance instance_;
  kube::Unstructured current_;
};

// --- Transport ----------------------------------------------------------------

json ClusterIPService(json meta, const std::string& ip, json ports) {
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", std::move(meta)},
          {"spec", {{"type", "ClusterIP"}, {"clusterIP", ip}, {"ports", std::move(ports)}}}};
}

json MySQLPorts() {
  return json::array({{{"name", "metrics"}, {"port", 9104}, {"protocol", "TCP"}},
                      {{"name", "mysql"}, {"port", 3306}, {"protocol", "TCP"}},
                      {{"name", "mysqlx-tls"}, {"port", 33060}, {"protocol", "TCP"}}});
}

struct TransportCase {
  std::string name;  // a test name
  std::vector<std::pair<GroupVersionResource, std::function<json(InstanceStatusTest&)>>> objects;
  std::optional<pellix::v1alpha1::TransportStatus> want;
  std::string want_error;  // "": success; else the start of the message
};

const pellix::v1alpha1::TransportStatus kEarlierTransport{.ip = "10.9.9.9", .hostname = "earlier", .port = 1};

std::function<json(InstanceStatusTest&)> OwnedClusterIP(const std::string& name, const std::string& ip) {
  return [=](InstanceStatusTest& t) { return ClusterIPService(t.OwnedMeta(name), ip, MySQLPorts()); };
}

std::function<json(InstanceStatusTest&)> OwnedLoadBalancer(const std::string& name, json ingress) {
  return [=](InstanceStatusTest& t) {
    json svc = ClusterIPService(t.OwnedMeta(name), "10.0.0.50", MySQLPorts());
    svc["spec"]["type"] = "LoadBalancer";
    svc["status"] = {{"loadBalancer", {{"ingress", ingress}}}};
    return svc;
  };
}

std::function<json(InstanceStatusTest&)> OwnedHeadless(const std::string& name) {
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
           return ClusterIPService(
               meta, "10.0.0.4", {{{"name", "client"}, {"port", 6446}, {"appProtocol", "mysql"}, {"protocol", "TCP"}}});
         }},
        {kServices,
         [](InstanceStatusTest&) {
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
       kEarlierTransport, "failed to get endpoints for service db-headless: "},
  };
}

class TransportTest : public InstanceStatusTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportTest, FromServices) {
  const TransportCase& c = GetParam();
  instance_.status.transport = kEarlierTransport;
  for (const auto& [gvr, make] : c.objects) Put(gvr, make(*this));
  auto r = DiscoverTransport(ctx_, *client_, driver_, instance_, current_);
  if (c.want_error.empty()) {
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.want_error.size()), c.want_error) << r.error().Message();
  }
  EXPECT_EQ(instance_.status.transport, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportTest, ::testing::ValuesIn(TransportCases()),
                         [](const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mv::controllers::legacycontrollers
