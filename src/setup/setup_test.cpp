#include "setup/setup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "engines/test_ca.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"
#include "setup/fingerprint.h"
#include "tzlclient/error.h"

namespace mv::setup {
namespace {

using nlohmann::json;
using testing::tzl::APIEndpoint;
using testing::tzl::State;
using namespace std::chrono_literals;
namespace engines = testing::engines;

// An HTTPS server on 127.0.0.1 with a certificate of its own.
class TLSServer {
 public:
  // The callback captures its own copy of the certificate, so the argument need not outlive the
  // constructor.
  explicit TLSServer(const engines::IssuedCertificate& cert)
      : srv_([cert](SSL_CTX& ctx) {
          return engines::UseServingCertificate(ctx, cert.certificate_pem, cert.private_key_pem);
        }) {
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Binding comes before the thread starts, so the port is already known when the constructor
    // returns, and the system picks a free one.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server is running, so a test can connect at once and
    // the destructor does not call stop before listening has begun.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TLSServer() {
    // Stopping makes the listening call return; without it the join would wait for ever, and
    // destroying a thread not yet joined would end the process.
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer srv_;
  std::thread thread_;
  int port_ = 0;
};

// The cluster (the in-memory API server serving HTTPS with a certificate of
// the test CA), a stranger presenting another certificate of that CA, and
// the platform with the operator's tenant session.
class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns this raw pointer from here until TearDownTestSuite deletes it.
    ca_ = engines::TestCA::New("setup test CA")->release();
    ca_file_ = ::testing::TempDir() + "setup-test-ca.pem";
    // The temporary stream is closed at the end of the statement, so the bundle is fully written
    // before a test reads it.
    std::ofstream(ca_file_) << ca_->ca_pem();
  }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    auto serving = ca_->Issue({.common_name = "kube-apiserver", .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(serving.has_value());
    testing::apiserver::ServerOptions opts;
    opts.tls = testing::apiserver::TLSServing{serving->certificate_pem, serving->private_key_pem};
    cluster_ = std::make_unique<testing::apiserver::Server>(opts);
    ASSERT_TRUE(cluster_->Start().has_value());
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_).has_value());
    auto c = kube::client::Client::New({.host = cluster_->url()}, {.scheme = &scheme_});
    ASSERT_TRUE(c.has_value());
    reader_ = std::move(*c);
    // Same authority and same address as the cluster's certificate, so the stranger passes
    // verification and differs in its fingerprint alone.
    stranger_ = std::make_unique<TLSServer>(*ca_->Issue({.common_name = "stranger", .ip_addresses = {"127.0.0.1"}}));
  }

  // Stores a cluster entity with these endpoints and manifests directly in the fake's state and
  // returns its id.
  std::string AddCluster(const std::vector<APIEndpoint>& endpoints, const std::vector<std::string>& yaml_set = {}) {
    return p_.fake().With([&](State& s) { return s.AddCAPTZLCluster("tkg-1", endpoints, yaml_set, p_.org_id()); });
  }
  // The functions under test read just cluster_id, so the other settings keep their defaults.
  pellix::v1alpha1::OperatorConfig Config(std::string cluster_id) {
    pellix::v1alpha1::OperatorConfig c;
    c.cluster_id = std::move(cluster_id);
    return c;
  }
  Result<void> RunPreflight(const std::string& cluster_id) {
    // The test bundle replaces the default service account file.
    return Preflight(ctx_, *reader_, Config(cluster_id), p_.entities(), {.ca_file = ca_file_, .dial_timeout = 5s});
  }

  static inline engines::TestCA* ca_ = nullptr;
  static inline std::string ca_file_;
  Context ctx_ = Context::Background();
  rdetest::Platform p_;
  std::unique_ptr<testing::apiserver::Server> cluster_;
  // Declared before reader_, which is given its address, so it is destroyed after it.
  kube::Scheme scheme_;
  std::unique_ptr<runtime::Client> reader_;
  std::unique_ptr<TLSServer> stranger_;
};

TEST_F(SetupTest, FingerprintsNameTheLeafTheServerPresents) {
  auto service = KubernetesServiceFingerprints(ctx_, *reader_, ca_file_, 5s);
  ASSERT_TRUE(service.has_value()) << service.error().Message();
  ASSERT_EQ(service->size(), 1u);
  auto direct = ServerFingerprint("127.0.0.1", cluster_->tls_port(), ca_file_, 5s);
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  // Both ways of reaching the API server, through its Endpoints object and directly, must see the
  // same leaf.
  EXPECT_EQ(*service->begin(), *direct);
  // 32 pairs of digits and 31 colons make 95 characters.
  EXPECT_EQ(direct->size(), 32u * 3 - 1);
  auto other = ServerFingerprint("127.0.0.1", stranger_->port(), ca_file_, 5s);
  ASSERT_TRUE(other.has_value());
  // Shows that the fingerprint tells apart two servers whose chains and addresses both verify.
  EXPECT_NE(*other, *direct);

  auto foreign = engines::TestCA::New("another CA");
  const std::string foreign_file = ::testing::TempDir() + "setup-foreign-ca.pem";
  std::ofstream(foreign_file) << (*foreign)->ca_pem();
  EXPECT_FALSE(ServerFingerprint("127.0.0.1", cluster_->tls_port(), foreign_file, 5s).has_value())
      << "a chain of another authority is refused";
  // The name leads to a DNS name check, which an address in the certificate cannot satisfy even
  // though both lead to the same machine.
  EXPECT_FALSE(ServerFingerprint("localhost", cluster_->tls_port(), ca_file_, 5s).has_value())
      << "a name the certificate does not carry is refused";
  EXPECT_FALSE(ServerFingerprint("127.0.0.1", cluster_->port(), ca_file_, 5s).has_value()) << "no TLS there";
}

TEST_F(SetupTest, PreflightPassesWhenSomeEndpointIsTheClusterItself) {
  const int unreachable = cluster_->port();  // plain HTTP: no handshake
  struct Case {
    std::string name;
    std::vector<APIEndpoint> endpoints;
    std::string error;  // "" when it passes
  };
  // The cluster's own endpoint is placed first, after one that fails and after one that answers
  // with another fingerprint, to show that neither kind of miss ends the search. The last two
  // cases separate a list without a match from an empty list.
  const std::vector<Case> cases = {
      {"first", {{"127.0.0.1", cluster_->tls_port()}, {"127.0.0.1", unreachable}}, ""},
      {"after an unreachable one", {{"127.0.0.1", unreachable}, {"127.0.0.1", cluster_->tls_port()}}, ""},
      {"after another cluster", {{"127.0.0.1", stranger_->port()}, {"127.0.0.1", cluster_->tls_port()}}, ""},
      {"none", {{"127.0.0.1", stranger_->port()}, {"127.0.0.1", unreachable}},
       "no matched API endpoint found for the cluster"},
      {"no endpoints", {}, "couldn't find apiEndpoints status in CAPTZLCluster, found true, error: <nil>, apiEndpoints 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an entity of its own, so no endpoints carry over from the one before.
    auto r = RunPreflight(AddCluster(c.endpoints));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // An entry without a numeric port is passed over.
  const std::string id = AddCluster({});
  // The first entry has its port as the text "6443" and must be skipped; the second is the cluster
  // itself and lets the check pass.
  p_.Edit(id, [&](json& content) {
    content["status"]["captzl"]["clusterApiStatus"]["apiEndpoints"] =
        json::array({{{"host", "127.0.0.1"}, {"port", "6443"}}, {{"host", "127.0.0.1"}, {"port", cluster_->tls_port()}}});
  });
  EXPECT_TRUE(RunPreflight(id).has_value());

  // Forgets the requests made so far, so the empty list below speaks for the next call alone.
  p_.fake().ClearRequests();
  EXPECT_TRUE(RunPreflight("0b4a1f6e-namespace-uid").has_value());
  EXPECT_TRUE(p_.fake().Requests().empty()) << "a plain cluster id is not checked";
}

TEST_F(SetupTest, CleanUpDropsOnlyTheLabelledManifests) {
  // The label's value is empty on purpose: the presence of the key is what counts.
  const std::string mine = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: creds\n  labels:\n    tzl-mv/installation-manifest: \"\"\n";
  const std::string theirs = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cni\n";
  // An unclosed list that the YAML parser rejects; it has to survive the clean-up.
  const std::string malformed = "kind: [unclosed";
  // The fourth manifest is written as JSON, which the YAML parser reads as well, so its label is
  // found too. Labelled and other entries alternate to show that the order of the rest is kept.
  const std::string id = AddCluster({}, {theirs, mine, malformed, "{\"kind\":\"Namespace\",\"metadata\":{\"labels\":{\"tzl-mv/installation-manifest\":\"x\"}}}"});
  ASSERT_TRUE(ConfigCAPTZLCluster(ctx_, Config(id), p_.entities()).has_value());
  // Four entries go in, the second and fourth are dropped, and the first and third remain with
  // their text unchanged.
  EXPECT_EQ(p_.Content(id)["spec"]["yamlSet"], json::array({theirs, malformed}));
  // The last request is the update, and the header shows that it was made conditional on the state
  // read before.
  EXPECT_FALSE(p_.fake().Requests().back().Header("If-Match").empty());

  p_.fake().ClearRequests();
  // A second run finds no labelled manifest, so the kept list is as long as before and the write
  // is left out.
  ASSERT_TRUE(ConfigCAPTZLCluster(ctx_, Config(id), p_.entities()).has_value());
  EXPECT_EQ(p_.fake().CountRequests("PUT", "/cloudapi/1.0.0/entities/"), 0u) << "nothing left to drop";

  p_.fake().ClearRequests();
  ASSERT_TRUE(ConfigCAPTZLCluster(ctx_, Config("plain-id"), p_.entities()).has_value());
  EXPECT_TRUE(p_.fake().Requests().empty());
}

// The cluster provider rewrites its entity too: a write that meets a newer
// state (412) reads again, ten times at most.
TEST_F(SetupTest, CleanUpRetriesAChangedEntity) {
  const std::string mine = "metadata: {labels: {tzl-mv/installation-manifest: x}}";
  // The two sides of the limit: with 9 refusals the tenth write goes through, with 10 the tries
  // are used up.
  for (const int refusals : {9, 10}) {
    SCOPED_TRACE(refusals);
    const std::string id = AddCluster({}, {mine});
    p_.fake().InjectFault(testing::tzl::Fault{.reply = testing::tzl::ErrorReply(412, "PRECONDITION_FAILED", "changed")}
                              .On("PUT", "/cloudapi/1.0.0/entities/" + id)
                              .Times(refusals));
    // A pause of one millisecond replaces the default of seconds to keep the test short.
    auto r = ConfigCAPTZLCluster(ctx_, Config(id), p_.entities(), Duration::Milliseconds(1));
    // Ten reads in both cases, because each try reads the entity again before writing.
    EXPECT_EQ(p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/" + id), 10u);
    if (refusals < 10) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      // The one manifest was labelled, so an empty list is left after the successful write.
      EXPECT_TRUE(p_.Content(id)["spec"]["yamlSet"].empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "failed to update CAPTZLCluster, max 10 times retried");
    }
    // Faults and counts must not leak into the next round, which expects exactly ten reads of its
    // own.
    p_.fake().ClearFaults();
    p_.fake().ClearRequests();
  }
  const std::string id = AddCluster({}, {mine});
  // An error other than 412 must not be retried, which the single PUT counted below confirms.
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(500).On("PUT", "/cloudapi/1.0.0/entities/" + id));
  EXPECT_FALSE(ConfigCAPTZLCluster(ctx_, Config(id), p_.entities(), Duration::Milliseconds(1)).has_value());
  EXPECT_EQ(p_.fake().CountRequests("PUT", "/cloudapi/1.0.0/entities/" + id), 1u) << "other failures end it";
}

TEST_F(SetupTest, RegistrationCreatesOnceThenAsksForARestart) {
  auto r = SyncMVCluster(ctx_, "c1", "cluster-one", p_.entities(), p_.org_id());
  // Creating the entity ends in an error by design, as the process has to start again with it in
  // place.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("restart to ensure created MVCluster entity: cluster-one (urn:pellix:entity:zorvane:mvCluster:"))
      << r.error().Message();
  std::string id;
  size_t grants = 0;
  p_.fake().With([&](State& s) {
    // The newest entity is last in the order, which is how its generated id is learned.
    id = s.entity_order.back();
    grants = s.entities.at(id).grants.size();
    // Creation alone is not enough: the entity must have been resolved in the same call.
    EXPECT_EQ(s.entities.at(id).state, "RESOLVED");
    EXPECT_EQ(s.entities.at(id).name, "cluster-one");
    EXPECT_EQ(s.entities.at(id).entity_type, "urn:pellix:type:zorvane:mvCluster:0.1.2");
  });
  // The tenant organisation was given, so the first call must have shared the entity once.
  EXPECT_EQ(grants, 1u);
  const json content = p_.Content(id);
  EXPECT_EQ(content["apiVersion"], "pellix.zorvane.com/v1alpha1");
  EXPECT_EQ(content["kind"], "MVCluster");
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], "c1");
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-name"], "cluster-one");
  // Registration writes the identity of the cluster and leaves these sections out.
  EXPECT_FALSE(content.contains("spec"));
  EXPECT_FALSE(content.contains("status"));

  p_.fake().ClearRequests();
  // The entity is found this time, so the call succeeds and asks for no restart.
  ASSERT_TRUE(SyncMVCluster(ctx_, "c1", "cluster-one", p_.entities(), p_.org_id()).has_value());
  // Two requests mean that nothing was resolved, created or shared again.
  EXPECT_EQ(p_.fake().Requests().size(), 2u) << "the list and the grant read";
  p_.fake().ClearRequests();
  ASSERT_TRUE(SyncMVCluster(ctx_, "c1", "cluster-one", p_.entities(), "").has_value());
  EXPECT_EQ(p_.fake().Requests().size(), 1u) << "without a tenant organisation only the list";

  // Takes the grant away behind the function's back, so the next call has to notice and make it
  // again.
  p_.fake().With([&](State& s) { s.entities.at(id).grants.clear(); });
  ASSERT_TRUE(SyncMVCluster(ctx_, "c1", "cluster-one", p_.entities(), p_.org_id()).has_value());
  EXPECT_EQ(p_.fake().With([&](State& s) { return s.entities.at(id).grants.size(); }), 1u) << "a lost grant is made";
}

TEST_F(SetupTest, RegistrationResolvesAPendingEntityAndRefusesTwo) {
  const json content = {{"kind", "MVCluster"}, {"metadata", {{"name", "n"}, {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}}};
  // Added straight to the state, so the entity has not been resolved when the function first meets
  // it.
  const std::string id = p_.fake().With([&](State& s) {
    return s.AddEntity("urn:pellix:type:zorvane:mvCluster:0.1.2", "n", content, p_.org_id());
  });
  // An existing entity is brought to its resolved state without a restart being asked for.
  ASSERT_TRUE(SyncMVCluster(ctx_, "c1", "n", p_.entities(), "").has_value());
  EXPECT_EQ(p_.fake().With([&](State& s) { return s.entities.at(id).state; }), "RESOLVED");

  // From here on resolving fails. The next call does not get that far, since the count of entities
  // is checked first.
  p_.fake().With([&](State& s) { s.resolver = [](const auto&) { return std::optional<std::string>("bad"); }; });
  // Carries the same annotation as the first one, so the listing returns both.
  p_.fake().With([&](State& s) { s.AddEntity("urn:pellix:type:zorvane:mvCluster:0.1.2", "n", content, p_.org_id()); });
  auto two = SyncMVCluster(ctx_, "c1", "n", p_.entities(), "");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "found more than one mvcluster entity");
  // Removes the resolved entity from both the map and the order, leaving just the pending one.
  p_.fake().With([&](State& s) {
    s.entities.erase(id);
    std::erase(s.entity_order, id);
  });
  // The remaining entity is pending, so this call tries to resolve it, meets the failing resolver
  // and reports the error state.
  auto bad = SyncMVCluster(ctx_, "c1", "n", p_.entities(), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "mvcluster entity resolved error");
}

}  // namespace
}  // namespace mv::setup
