#include "apiserver/server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "engines/test_ca.h"
#include "proc/raw_connection.h"

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* kCRD = R"({"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
           "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
           "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
                         "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { server_->Stop(); }

  void Start(ServerOptions opts) {
    if (server_) server_->Stop();
    opts.bookmark_interval = 100ms;
    server_ = std::make_unique<Server>(opts);
    auto r = server_->Start();
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_GT(server_->port(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(10, 0);
  }

  struct Reply {
    int status = 0;
    json body;
    std::string content_type;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& type = "application/json", httplib::Headers headers = {}) {
    httplib::Result r = method == "GET"      ? client_->Get(path.c_str(), headers)
                        : method == "POST"   ? client_->Post(path.c_str(), headers, body, type.c_str())
                        : method == "PUT"    ? client_->Put(path.c_str(), headers, body, type.c_str())
                        : method == "PATCH"  ? client_->Patch(path.c_str(), headers, body, type.c_str())
                                             : client_->Delete(path.c_str(), headers, body, type.c_str());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::parse(r->body, nullptr, false);
    out.content_type = r->get_header_value("Content-Type");
    return out;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Collects the lines of a watch stream on its own thread.
class StreamReader {
 public:
  StreamReader(int port, std::string path) {
    thread_ = std::thread([this, port, path] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(10, 0);
      auto r = c.Get(path.c_str(), [&](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        buf_.append(data, n);
        for (size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1)) {
          lines_.push_back(json::parse(buf_.substr(0, nl), nullptr, false));
        }
        cv_.notify_all();
        return true;
      });
      std::lock_guard lock(mu_);
      status_ = r ? r->status : -1;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() { thread_.join(); }
  // Waits until `pred(lines)` holds or the stream ends; bounded.
  bool WaitFor(const std::function<bool(const std::vector<json>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(lines_) || done_; }) && pred(lines_);
  }
  bool WaitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_; });
  }
  std::vector<json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<json> lines_;
  int status_ = 0;
  bool done_ = false;
  std::thread thread_;
};

bool HasType(const std::vector<json>& lines, const std::string& type) {
  for (const auto& l : lines) {
    if (l.is_object() && l.value("type", "") == type) return true;
  }
  return false;
}

TEST_F(ServerTest, DiscoveryFollowsDefinitions) {
  auto api = Call("GET", "/api");
  EXPECT_EQ(api.body["versions"], json::array({"v1"}));
  auto core = Call("GET", "/api/v1");
  ASSERT_EQ(core.status, 200);
  bool pods = false, pod_status = false;
  for (const auto& r : core.body["resources"]) {
    pods = pods || (r["name"] == "pods" && r["namespaced"] == true && r["kind"] == "Pod");
    pod_status = pod_status || r["name"] == "pods/status";
  }
  EXPECT_TRUE(pods && pod_status);
  auto aggregated = Call("GET", "/apis", "", "",
                         {{"Accept", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json"}});
  EXPECT_EQ(aggregated.body["kind"], "APIGroupDiscoveryList");
  EXPECT_NE(aggregated.content_type.find("as=APIGroupDiscoveryList"), std::string::npos);
  EXPECT_EQ(Call("GET", "/apis/example.com/v1").status, 404);
  EXPECT_EQ(Call("GET", "/version").body["major"], "1");

  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kCRD).status, 201);
  auto group = Call("GET", "/apis/example.com");
  EXPECT_EQ(group.body["preferredVersion"]["groupVersion"], "example.com/v1");
  auto list = Call("GET", "/apis/example.com/v1");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["resources"][0]["name"], "widgets");
  EXPECT_EQ(list.body["resources"][1]["name"], "widgets/status");
  auto openapi = Call("GET", "/openapi/v3");
  ASSERT_TRUE(openapi.body["paths"].contains("apis/example.com/v1"));
  auto doc = Call("GET", openapi.body["paths"]["apis/example.com/v1"]["serverRelativeURL"].get<std::string>());
  const json& post = doc.body["paths"]["/apis/example.com/v1/namespaces/{namespace}/widgets"]["post"];
  EXPECT_EQ(post["x-kubernetes-group-version-kind"]["kind"], "Widget");
  // v2, in JSON when asked for it (kubectl asks for protobuf: kubectl_test).
  auto v2 = Call("GET", "/openapi/v2", "", "", {{"Accept", "application/json"}});
  ASSERT_EQ(v2.status, 200);
  const json& widget = v2.body["definitions"]["com.example.v1.Widget"];
  EXPECT_EQ(widget["x-kubernetes-group-version-kind"][0]["kind"], "Widget");
  // It keeps unknown fields, which a v2 schema cannot say: one with no
  // type and no properties takes any (a v2 client refuses unnamed fields).
  EXPECT_FALSE(widget.contains("type") || widget.contains("properties")) << widget.dump();
  const json& patch = v2.body["paths"]["/apis/example.com/v1/namespaces/{namespace}/widgets/{name}"]["patch"];
  EXPECT_NE(patch["parameters"].dump().find("\"fieldValidation\""), std::string::npos) << patch.dump();
  EXPECT_EQ(Call("GET", "/openapi/v2", "", "", {{"Accept", "text/html"}}).status, 406);

  ASSERT_EQ(Call("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com").status, 200);
  ASSERT_TRUE(server_->WaitForCollectorIdleForTest(5s));
  EXPECT_EQ(Call("GET", "/apis/example.com/v1").status, 404);
}

// What a load program reads to count a client's requests: every request by
// its method, failed ones too, and not the reads of the metrics.
TEST_F(ServerTest, MetricsCountRequestsByMethod) {
  auto count = [&](const std::string& method) -> long {
    httplib::Result r = client_->Get("/metrics");
    if (!r || r->status != 200) return -1;
    const std::string key = "apiserver_request_total{method=\"" + method + "\"} ";
    const size_t at = r->body.find(key);
    return at == std::string::npos ? -1 : std::atol(r->body.c_str() + at + key.size());
  };
  const long gets = count("GET"), posts = count("POST"), deletes = count("DELETE");
  ASSERT_GE(gets, 0);
  EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps/missing").status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/namespaces/default/configmaps",
                 R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})").status,
            201);
  EXPECT_EQ(count("GET"), gets + 2);
  EXPECT_EQ(count("POST"), posts + 1);
  EXPECT_EQ(count("DELETE"), deletes);
}

TEST_F(ServerTest, BadInputGetsStatusReplies) {
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  struct Case {
    const char* what;
    std::string method, path, body, type;
    int code;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", "POST", cms, "{\"metadata\":", "application/json", 400},
      {"malformed YAML", "POST", cms, "metadata: [unclosed", "application/yaml", 400},
      {"wrong kind", "POST", cms, R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"x"}})", "application/json", 400},
      {"wrong apiVersion", "POST", cms, R"({"apiVersion":"v2","kind":"ConfigMap","metadata":{"name":"x"}})",
       "application/json", 400},
      {"invalid name", "POST", cms, R"({"metadata":{"name":"UPPER"}})", "application/json", 422},
      {"too deep", "POST", cms, std::string(5000, '[') + std::string(5000, ']'), "application/json", 400},
      {"protobuf", "POST", cms, "\x0a\x01", "application/vnd.kubernetes.protobuf", 400},
      {"cbor", "POST", cms, "\xa0", "application/cbor", 415},
      {"bad dryRun", "POST", cms + "?dryRun=Some", R"({"metadata":{"name":"x"}})", "application/json", 400},
      {"bad fieldValidation", "POST", cms + "?fieldValidation=Loud", R"({"metadata":{"name":"x"}})",
       "application/json", 400},
      {"unknown patch type", "PATCH", cms + "/x", "{}", "text/plain", 415},
      {"apply without manager", "PATCH", cms + "/x", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})",
       "application/apply-patch+yaml", 400},
      {"unknown resource", "GET", "/api/v1/widgets", "", "", 404},
      {"cluster resource under a namespace", "GET", "/api/v1/namespaces/default/namespaces/x", "", "", 404},
      {"missing object", "GET", cms + "/nope", "", "", 404},
      {"bad label selector", "GET", cms + "?labelSelector=a%20in%20(", "", "", 400},
      {"oversized body", "POST", cms, std::string(4 * 1024 * 1024, ' '), "application/json", 413},
      {"list version not a number", "GET", cms + "?resourceVersion=abc", "", "", 400},
      {"negative limit", "GET", cms + "?limit=-1", "", "", 400},
      {"data not a map", "POST", cms, R"({"metadata":{"name":"x"},"data":"str"})", "application/json", 400},
      {"data value not a string", "POST", cms, R"({"metadata":{"name":"x"},"data":{"a":1}})", "application/json", 400},
      {"binaryData not base64", "POST", cms, R"({"metadata":{"name":"x"},"binaryData":{"a":"!"}})",
       "application/json", 400},
      {"stringData a list", "POST", "/api/v1/namespaces/default/secrets",
       R"({"metadata":{"name":"x"},"stringData":["a"]})", "application/json", 400},
      {"key in data and binaryData", "POST", cms, R"({"metadata":{"name":"x"},"data":{"a":"1"},"binaryData":{"a":"MQ=="}})",
       "application/json", 422},
      {"repeated key, strict", "POST", cms + "?fieldValidation=Strict",
       R"({"metadata":{"name":"x","name":"y"},"data":{"a":"1"}})", "application/json", 400},
      {"finalize with another kind", "PUT", "/api/v1/namespaces/default/finalize",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"default"}})", "application/json", 400},
      {"finalize of another name", "PUT", "/api/v1/namespaces/default/finalize",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"kube-system"},"spec":{"finalizers":[]}})",
       "application/json", 400},
      {"URI too long", "GET", cms + "/" + std::string(10000, 'a'), "", "", 414},
      {"annotations over 256 KiB", "POST", cms,
       R"({"metadata":{"name":"x","annotations":{"a":")" + std::string(256 * 1024, 'v') + R"("}}})", "application/json",
       422},
      {"name a number", "POST", cms, R"({"metadata":{"name":7}})", "application/json", 400},
      {"resourceVersion a number", "POST", cms, R"({"metadata":{"name":"x","resourceVersion":5}})", "application/json",
       400},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.code) << c.what;
    EXPECT_EQ(r.body.value("kind", ""), "Status") << c.what;
    EXPECT_EQ(r.body.value("code", 0), c.code) << c.what;
  }
  EXPECT_EQ(Call("GET", cms + "/" + std::string(10000, 'a')).body["reason"], "RequestURITooLong");
  EXPECT_EQ(Call("GET", "/version").status, 200) << "the server survives every case";
  // An update whose resourceVersion is no text is refused, not taken as
  // unconditional.
  ASSERT_EQ(Call("POST", cms, R"({"metadata":{"name":"versioned"},"data":{"n":"1"}})").status, 201);
  auto stale = Call("PUT", cms + "/versioned", R"({"metadata":{"name":"versioned","resourceVersion":1},"data":{"n":"2"}})");
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body.value("message", ""),
            "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal number into Go struct "
            "field ObjectMeta.metadata.resourceVersion of type string");
  EXPECT_EQ(Call("GET", cms + "/versioned").body["data"]["n"], "1");
  auto long_annotations = Call("POST", cms,
                               R"({"metadata":{"name":"noted","annotations":{"a":")" + std::string(128 * 1024, 'v') +
                                   R"(","b":")" + std::string(128 * 1024, 'v') + R"("}}})");
  EXPECT_EQ(long_annotations.body["details"]["causes"][0]["field"], "metadata.annotations");
  EXPECT_EQ(long_annotations.body["details"]["causes"][0]["message"], "Too long: may not be more than 262144 bytes");
  // Data beyond 1 MiB, as stored (a Secret's decoded), is refused on the data field.
  const std::string secrets = "/api/v1/namespaces/default/secrets";
  for (const auto& [path, body, limit] : std::vector<std::tuple<std::string, std::string, bool>>{
           {cms, R"({"metadata":{"name":"big"},"data":{"k":")" + std::string(1024 * 1024, 'v') + R"("}})", true},
           {cms, R"({"metadata":{"name":"full"},"data":{"k":")" + std::string(1024 * 1024 - 1, 'v') + R"("}})", false},
           {secrets, R"({"metadata":{"name":"big"},"data":{"k":")" + std::string(1024 * 1024 / 3 * 4 + 4, 'A') + R"("}})",
            true},
           {secrets, R"({"metadata":{"name":"full"},"data":{"k":")" + std::string(1024 * 1024 / 3 * 4, 'A') + R"("}})",
            false},
       }) {
    SCOPED_TRACE(path + " " + (limit ? "over" : "at") + " the limit");
    auto r = Call("POST", path, body);
    if (!limit) {
      EXPECT_EQ(r.status, 201) << r.body.dump().substr(0, 300);
      continue;
    }
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body.value("reason", ""), "Invalid");
    EXPECT_EQ(r.body["details"]["causes"][0],
              json({{"reason", "FieldValueTooLong"}, {"message", "Too long: must have at most 1048576 bytes"}, {"field", "data"}}));
  }
  auto yaml = Call("POST", cms, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: from-yaml\ndata:\n  n: \"1\"\n",
                   "application/yaml");
  EXPECT_EQ(yaml.status, 201);
  EXPECT_EQ(yaml.body["data"]["n"], "1");
}

// A repeated key is what fieldValidation says: refused when strict, a warning
// by default, silently the last value when ignored.
TEST_F(ServerTest, RepeatedKeysFollowFieldValidation) {
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  const std::string body = R"({"metadata":{"name":"dup"},"data":{"a":"1","a":"2"}})";
  httplib::Result warn = client_->Post(cms.c_str(), body, "application/json");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->status, 201);
  EXPECT_EQ(warn->get_header_value("Warning"), "299 - \"duplicate field \\\"data.a\\\"\"");
  auto ignored = Call("POST", cms + "?fieldValidation=Ignore", R"({"metadata":{"name":"dup2"},"data":{"a":"1","a":"2"}})");
  EXPECT_EQ(ignored.status, 201);
  EXPECT_EQ(ignored.body["data"]["a"], "2");
  auto strict = Call("POST", cms + "?fieldValidation=Strict",
                     R"({"metadata":{"name":"dup3","labels":{"x":"1"}},"items":[{"k":1,"k":2}],"data":{"a":"1","a":"2"}})");
  EXPECT_EQ(strict.status, 400);
  EXPECT_EQ(strict.body["message"],
            "strict decoding error: duplicate field \"items[0].k\", duplicate field \"data.a\"");
}

using proc::RawConnection;

std::string Chunked(size_t total) {
  std::string out;
  const std::string chunk(64 * 1024, ' ');
  char head[32];
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    std::snprintf(head, sizeof head, "%zx\r\n", chunk.size());
    out += head + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerTest, BodyLimitsHoldWithoutALengthToo) {
  ServerOptions opts;
  opts.max_body_bytes = 256 * 1024;
  Start(opts);
  const std::string head = "POST /api/v1/namespaces/default/configmaps HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/json\r\n";
  {
    // Chunked, past the limit: refused while it arrives, nothing stored.
    RawConnection c(server_->port());
    ASSERT_TRUE(c.connected());
    c.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(1024 * 1024));
    std::string reply = c.ReadUntilClosed();
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("RequestEntityTooLarge"), std::string::npos);
  }
  {
    // Far past it (what once grew the server by gigabytes): cut off.
    RawConnection c(server_->port());
    ASSERT_TRUE(c.connected());
    c.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string piece = Chunked(2 * 1024 * 1024);
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) refused = !c.Send(piece.substr(0, piece.size() - 5));
    EXPECT_TRUE(refused || c.ClosedWithin(10s));
  }
  {
    // A write with neither a length nor chunks has no body, answered at once.
    RawConnection c(server_->port());
    ASSERT_TRUE(c.connected());
    c.Send(head + "Connection: close\r\n\r\n");
    std::string reply = c.ReadUntilClosed(5s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_NE(reply.find("the request body is empty"), std::string::npos);
  }
  auto list = server_->store().List({"", "v1", "configmaps"}, "default");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->items.empty());
  // A chunked body within the limit is read as any other.
  RawConnection ok(server_->port());
  const std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"chunked"}})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", cm.size());
  ok.Send(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + "\r\n" + cm + "\r\n0\r\n\r\n");
  EXPECT_EQ(ok.ReadUntilClosed().rfind("HTTP/1.1 201", 0), 0u);
}

// A connection counts from when its worker runs, not from its accept, so
// each holder proves it is counted by a first request answered, then keeps
// its slot with the start of a second one: the header time is far beyond
// the test's length, however slow the machine.
TEST_F(ServerTest, TooManyConnectionsAreRefused) {
  ServerOptions opts;
  opts.header_timeout = 120s;
  opts.max_connections = 3;
  Start(opts);
  RawConnection holders[3] = {RawConnection(server_->port()), RawConnection(server_->port()),
                              RawConnection(server_->port())};
  for (auto& held : holders) {
    ASSERT_TRUE(held.connected());
    // Up to the last slot, every connection is served.
    held.Send("GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(held.ReadUntil("\r\n\r\n", 30s).rfind("HTTP/1.1 200", 0), 0u);
    held.Send("GET /ver");
  }
  // One more is told so and closed.
  RawConnection over(server_->port());
  std::string reply = over.ReadUntilClosed(30s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 429", 0), 0u) << reply;
  EXPECT_NE(reply.find("TooManyRequests"), std::string::npos);
}

TEST_F(ServerTest, SlowClientsAreCutOffAfterTheHeaderTime) {
  ServerOptions opts;
  opts.header_timeout = 1s;
  opts.max_connections = 3;
  Start(opts);
  // Two clients trickle their headers, a byte at a time.
  RawConnection slow1(server_->port()), slow2(server_->port());
  ASSERT_TRUE(slow1.connected() && slow2.connected());
  slow1.Send("GET /ver");
  slow2.Send("GET /ver");
  bool cut = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!cut && std::chrono::steady_clock::now() < until) {
    cut = !slow1.Send("s") || slow1.ClosedWithin(100ms);
  }
  EXPECT_TRUE(cut) << "a client that never finishes its headers is closed after the header time";
  EXPECT_TRUE(slow2.ClosedWithin(30s));
  // Their slots are free again.
  EXPECT_EQ(Call("GET", "/version").status, 200);
}

TEST_F(ServerTest, ServerSideApplyOverHTTP) {
  const std::string path = "/api/v1/namespaces/default/services/web";
  const std::string svc =
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","labels":{"a":"1"}},"spec":{"ports":[{"port":80}]}})";
  auto dry = Call("PATCH", path + "?fieldManager=ops&dryRun=All", svc, "application/apply-patch+yaml");
  EXPECT_EQ(dry.status, 201);
  EXPECT_EQ(Call("GET", path).status, 404) << "dry run stores nothing";

  auto created = Call("PATCH", path + "?fieldManager=ops", svc, "application/apply-patch+yaml");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string ip = created.body["spec"]["clusterIP"];
  auto again = Call("PATCH", path + "?fieldManager=ops", svc, "application/apply-patch+yaml");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["metadata"]["resourceVersion"], created.body["metadata"]["resourceVersion"])
      << "an unchanged apply writes nothing";

  const std::string other = R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","labels":{"a":"2"}}})";
  auto conflict = Call("PATCH", path + "?fieldManager=other", other, "application/apply-patch+yaml");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body["details"]["causes"][0]["reason"], "FieldManagerConflict");
  auto forced = Call("PATCH", path + "?fieldManager=other&force=true", other, "application/apply-patch+yaml");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(forced.body["metadata"]["labels"]["a"], "2");

  const std::string moved = R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web"},"spec":{"clusterIP":"10.1.2.3"}})";
  auto immutable = Call("PATCH", path + "?fieldManager=other&force=true", moved, "application/apply-patch+yaml");
  EXPECT_EQ(immutable.status, 422);
  EXPECT_NE(immutable.body.value("message", "").find("field is immutable"), std::string::npos);
  EXPECT_EQ(Call("GET", path).body["spec"]["clusterIP"], ip);

  auto smp = Call("PATCH", path, R"({"spec":{"ports":[{"port":80,"name":"http"}]}})",
                  "application/strategic-merge-patch+json");
  ASSERT_EQ(smp.status, 200);
  EXPECT_EQ(smp.body["spec"]["ports"].size(), 1u);
  EXPECT_EQ(smp.body["spec"]["ports"][0]["name"], "http");
}

// What each write records of its manager's fields: a POST and a PUT an
// "Update", an apply an "Apply", one entry per manager and operation. A later
// apply of the same manager owns only what it applied: a field it stops
// applying goes when only its Apply held it, and stays when its Update
// entry (the POST) holds it too.
TEST_F(ServerTest, ManagedFieldsOfPostPutAndApply) {
  const std::string base = "/api/v1/namespaces/default/configmaps";
  auto entries = [&](const std::string& name) {
    std::vector<std::string> out;
    const json stored = Call("GET", base + "/" + name).body;
    for (const json& e : stored["metadata"]["managedFields"]) {
      out.push_back(e.value("manager", "") + "/" + e.value("operation", "") + " " + e["fieldsV1"].dump());
    }
    return out;
  };
  auto apply = [&](const std::string& name, const std::string& data) {
    return Call("PATCH", base + "/" + name + "?fieldManager=op&force=true",
                R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name + R"("},"data":)" + data + "}",
                "application/apply-patch+yaml");
  };

  ASSERT_EQ(Call("POST", base + "?fieldManager=op", R"({"metadata":{"name":"posted"},"data":{"a":"1","b":"2"}})").status,
            201);
  EXPECT_EQ(entries("posted"), (std::vector<std::string>{R"(op/Update {"f:data":{".":{},"f:a":{},"f:b":{}}})"}));
  ASSERT_EQ(apply("posted", R"({"a":"1"})").status, 200);
  EXPECT_EQ(entries("posted"), (std::vector<std::string>{R"(op/Update {"f:data":{".":{},"f:a":{},"f:b":{}}})",
                                                         R"(op/Apply {"f:data":{"f:a":{}}})"}));
  EXPECT_EQ(Call("GET", base + "/posted").body["data"], json::parse(R"({"a":"1","b":"2"})"))
      << "a field its Update entry holds is not the apply's to remove";

  ASSERT_EQ(apply("applied", R"({"a":"1","b":"2"})").status, 201);
  ASSERT_EQ(apply("applied", R"({"a":"1"})").status, 200);
  EXPECT_EQ(Call("GET", base + "/applied").body["data"], json::parse(R"({"a":"1"})"));
  EXPECT_EQ(entries("applied"), (std::vector<std::string>{R"(op/Apply {"f:data":{"f:a":{}}})"}));

  json stored = Call("GET", base + "/applied").body;
  stored["data"]["c"] = "3";
  ASSERT_EQ(Call("PUT", base + "/applied?fieldManager=editor", stored.dump()).status, 200);
  EXPECT_EQ(entries("applied"), (std::vector<std::string>{R"(op/Apply {"f:data":{"f:a":{}}})",
                                                          R"(editor/Update {"f:data":{"f:c":{}}})"}));
}

// A uid in a write names the object it is meant for: a PUT's is a
// precondition (409), a patch's or an apply's a field no write changes (422),
// a DELETE's preconditions.uid a precondition (409); nothing is written then.
// An apply that creates gets a uid of the server's.
TEST_F(ServerTest, AUidInAWriteNamesTheObject) {
  const std::string base = "/api/v1/namespaces/default/configmaps";
  auto created = Call("POST", base, R"({"metadata":{"name":"c"},"data":{"k":"v"}})");
  ASSERT_EQ(created.status, 201);
  const std::string uid = created.body["metadata"]["uid"];
  const std::string other = "0b6c1f6e-0000-4000-8000-000000000000";
  auto named = [&](const std::string& id, const std::string& value, const std::string& name = "c") {
    json body = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                 {"metadata", {{"name", name}, {"uid", id}}}, {"data", {{"k", value}}}};
    return body.dump();
  };
  struct Case {
    const char* name;
    std::string method, query, type, body;
    int status;
  };
  const Case cases[] = {
      {"put", "PUT", "", "application/json", named(other, "put"), 409},
      {"merge patch", "PATCH", "", "application/merge-patch+json", named(other, "merge"), 422},
      {"apply", "PATCH", "?fieldManager=op&force=true", "application/apply-patch+yaml", named(other, "apply"), 422},
      {"delete", "DELETE", "", "application/json", json{{"preconditions", {{"uid", other}}}}.dump(), 409},
      {"apply naming it", "PATCH", "?fieldManager=op&force=true", "application/apply-patch+yaml", named(uid, "ours"),
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, base + "/c" + c.query, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 422) EXPECT_EQ(r.body["details"]["causes"][0]["field"], "metadata.uid") << r.body.dump();
  }
  json stored = Call("GET", base + "/c").body;
  EXPECT_EQ(stored["metadata"]["uid"], uid);
  EXPECT_EQ(stored["data"]["k"], "ours");
  EXPECT_EQ(Call("DELETE", base + "/c", json{{"preconditions", {{"uid", uid}}}}.dump()).status, 200);

  auto made = Call("PATCH", base + "/fresh?fieldManager=op", named(other, "new", "fresh"),
                   "application/apply-patch+yaml");
  ASSERT_EQ(made.status, 201) << made.body.dump();
  EXPECT_NE(made.body["metadata"]["uid"], other);
}

TEST_F(ServerTest, StatusSubresourceOverHTTP) {
  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kCRD).status, 201);
  const std::string base = "/apis/example.com/v1/namespaces/default/widgets";
  ASSERT_EQ(Call("POST", base, R"({"metadata":{"name":"w"},"spec":{"n":1}})").status, 201);
  auto st = Call("PATCH", base + "/w/status", R"({"status":{"ready":true},"spec":{"n":2}})", "application/merge-patch+json");
  ASSERT_EQ(st.status, 200) << st.body.dump();
  EXPECT_EQ(st.body["status"]["ready"], true);
  EXPECT_EQ(st.body["spec"]["n"], 1);
  auto strategic = Call("PATCH", base + "/w", R"({"spec":{"n":3}})", "application/strategic-merge-patch+json");
  EXPECT_EQ(strategic.status, 415) << "custom resources take no strategic merge patch";
}

TEST_F(ServerTest, WatchStreamsEventsAndBookmarks) {
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  StreamReader reader(server_->port(), cms + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=2&labelSelector=w%3D1");
  ASSERT_EQ(Call("POST", cms, R"({"metadata":{"name":"skip"}})").status, 201);
  ASSERT_EQ(Call("POST", cms, R"({"metadata":{"name":"seen","labels":{"w":"1"}}})").status, 201);
  ASSERT_TRUE(reader.WaitFor([](const std::vector<json>& l) { return HasType(l, "ADDED") && HasType(l, "BOOKMARK"); }));
  ASSERT_TRUE(reader.WaitDone()) << "timeoutSeconds ends the stream";
  for (const auto& l : reader.Lines()) {
    if (l["type"] == "ADDED") {
      EXPECT_EQ(l["object"]["metadata"]["name"], "seen");
    }
    if (l["type"] == "BOOKMARK") {
      EXPECT_EQ(l["object"]["kind"], "ConfigMap");
    }
  }

  StreamReader plain(server_->port(), cms + "?watch=true&timeoutSeconds=1");
  ASSERT_TRUE(plain.WaitDone());
  EXPECT_FALSE(HasType(plain.Lines(), "BOOKMARK")) << "bookmarks only when asked";
  EXPECT_TRUE(HasType(plain.Lines(), "ADDED")) << "a watch from now starts with the current objects";
}

TEST_F(ServerTest, WatchFromCompactedVersionGetsGone) {
  ServerOptions opts;
  opts.store.watch_history = 2;
  Start(opts);
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Call("POST", cms, R"({"metadata":{"name":"c)" + std::to_string(i) + R"("}})").status, 201);
  }
  StreamReader reader(server_->port(), cms + "?watch=true&resourceVersion=1");
  ASSERT_TRUE(reader.WaitDone());
  auto lines = reader.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["type"], "ERROR");
  EXPECT_EQ(lines[0]["object"]["code"], 410);
}

TEST_F(ServerTest, ManyClientsAndWatchersAtOnce) {
  constexpr int kWriters = 8, kPerWriter = 40;
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<StreamReader>(server_->port(), "/api/v1/configmaps?watch=true&timeoutSeconds=30"));
  }
  std::atomic<int> created{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      httplib::Client c("127.0.0.1", server_->port());
      for (int i = 0; i < kPerWriter; ++i) {
        json cm = {{"metadata", {{"name", "w" + std::to_string(w) + "-" + std::to_string(i)}}}};
        auto r = c.Post("/api/v1/namespaces/default/configmaps", cm.dump(), "application/json");
        if (r && r->status == 201) ++created;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(created.load(), kWriters * kPerWriter);
  for (auto& r : readers) {
    EXPECT_TRUE(r->WaitFor([](const std::vector<json>& l) {
      return std::count_if(l.begin(), l.end(), [](const json& e) { return e["type"] == "ADDED"; }) >= kWriters * kPerWriter;
    }));
  }
  // Stop ends the open watches and joins every thread.
  server_->Stop();
  for (auto& r : readers) EXPECT_TRUE(r->WaitDone());
}

// A list page at a version other than the storage one holds every item at
// that version, in the same order and with the same paging as at the
// storage version.
TEST_F(ServerTest, ListPagesAtEitherServedVersion) {
  json crd = json::parse(kCRD);
  json v2 = crd["spec"]["versions"][0];
  v2["name"] = "v2";
  v2["storage"] = false;
  crd["spec"]["versions"].push_back(v2);
  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd.dump()).status, 201);
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    json w = {{"apiVersion", "example.com/v1"},
              {"kind", "Widget"},
              {"metadata", {{"name", name}}},
              {"spec", {{"size", 1}}}};
    ASSERT_EQ(Call("POST", "/apis/example.com/v1/namespaces/default/widgets", w.dump()).status, 201);
  }
  // Pages of two, then the whole list, at each version.
  auto pages = [&](const std::string& version, int limit) {
    std::vector<json> out;
    std::string cont;
    do {
      std::string path = "/apis/example.com/" + version + "/namespaces/default/widgets?limit=" + std::to_string(limit);
      if (!cont.empty()) path += "&continue=" + cont;
      auto r = Call("GET", path);
      EXPECT_EQ(r.status, 200) << path;
      if (r.status != 200 || !r.body.is_object()) break;
      out.push_back(r.body);
      cont = r.body["metadata"].value("continue", "");
    } while (!cont.empty() && out.size() < 10);
    return out;
  };
  for (int limit : {2, 0}) {
    auto stored = pages("v1", limit);
    auto other = pages("v2", limit);
    ASSERT_EQ(stored.size(), limit == 2 ? 3u : 1u);
    ASSERT_EQ(other.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(other[i]["apiVersion"], "example.com/v2");
      EXPECT_EQ(other[i]["metadata"].value("remainingItemCount", -1),
                stored[i]["metadata"].value("remainingItemCount", -1));
      ASSERT_EQ(other[i]["items"].size(), stored[i]["items"].size());
      for (size_t j = 0; j < stored[i]["items"].size(); ++j) {
        json want = stored[i]["items"][j];
        want["apiVersion"] = "example.com/v2";
        EXPECT_EQ(other[i]["items"][j], want) << "page " << i << " item " << j;
      }
    }
  }
}

// Replies are compressed with gzip only, and only when large; the body read
// back is the same either way.
TEST_F(ServerTest, LargeRepliesAreGzippedSmallOnesAreNot) {
  const std::string data(1024, 'x');
  for (int i = 0; i < 160; ++i) {
    json cm = {{"metadata", {{"name", "big-" + std::to_string(i)}}}, {"data", {{"k", data}}}};
    ASSERT_EQ(Call("POST", "/api/v1/namespaces/default/configmaps", cm.dump()).status, 201);
  }
  const std::string identity = client_->Get("/api/v1/namespaces/default/configmaps")->body;
  ASSERT_GT(identity.size(), 160u * 1024);
  struct Case {
    const char* path;
    const char* accept;
    const char* want;  // Content-Encoding
  };
  const Case cases[] = {
      {"/api/v1/namespaces/default/configmaps", "br, gzip, deflate", "gzip"},
      {"/api/v1/namespaces/default/configmaps", "gzip", "gzip"},
      {"/api/v1/namespaces/default/configmaps", "br", ""},
      {"/api/v1/namespaces/default/configmaps", "", ""},
      {"/api/v1/namespaces/default/configmaps/big-1", "br, gzip", ""},
      {"/api/v1/namespaces/default/configmaps?limit=2", "gzip", ""},
  };
  for (const auto& c : cases) {
    httplib::Client raw("127.0.0.1", server_->port());
    raw.set_decompress(false);
    httplib::Headers h;
    if (*c.accept) h.emplace("Accept-Encoding", c.accept);
    auto r = raw.Get(c.path, h);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.want) << c.path << " " << c.accept;
    // The library's own client decodes what it asked for.
    httplib::Client decoding("127.0.0.1", server_->port());
    auto d = decoding.Get(c.path, h);
    ASSERT_TRUE(d && d->status == 200) << c.path;
    if (std::string_view(c.path) == "/api/v1/namespaces/default/configmaps") {
      EXPECT_EQ(d->body, identity);
    }
  }
}

}  // namespace
}  // namespace mv::testing::apiserver

namespace mv::testing::apiserver {
namespace {

// With a certificate the same store is served over HTTPS too, and the
// cluster's API service names that port, as a real cluster's would.
TEST(ServerTLSTest, ServesHTTPSAndTheKubernetesEndpointsNameIt) {
  auto ca = engines::TestCA::New("apiserver test CA");
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto cert = (*ca)->Issue({.common_name = "kube-apiserver", .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  ServerOptions opts;
  opts.tls = TLSServing{cert->certificate_pem, cert->private_key_pem};
  Server server(opts);
  ASSERT_TRUE(server.Start().has_value());
  ASSERT_GT(server.tls_port(), 0);
  EXPECT_NE(server.tls_port(), server.port());

  const std::string ca_file = ::testing::TempDir() + "apiserver-ca.pem";
  {
    std::ofstream out(ca_file);
    out << cert->ca_pem;
  }
  httplib::SSLClient client("127.0.0.1", server.tls_port());
  client.set_ca_cert_path(ca_file);
  client.enable_server_certificate_verification(true);
  auto r = client.Get("/api/v1/namespaces/default/endpoints/kubernetes");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200);
  const json ep = json::parse(r->body);
  EXPECT_EQ(ep["subsets"][0]["ports"][0]["port"], server.tls_port());
  server.Stop();
}

}  // namespace
}  // namespace mv::testing::apiserver
