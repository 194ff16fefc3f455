// The fake's own rules, seen over plain HTTP (the client's tests cover the
// surface the client uses).
#include "tzl/fake_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "com/base64.h"
#include "com/http/client.h"
#include "proc/process.h"

namespace mv::testing::tzl {
namespace {

using namespace std::chrono_literals;

// Drives an in-process FakeServer through real HTTP requests and checks statuses, headers and JSON
// bodies. Fixture tests arrange users, organisations, entities and grants directly in the server's
// State through fake_.With, which skips the HTTP rules under test, then act through Send and
// compare the reply or the state left behind. Who is asking is shared fixture state: Send reads
// token_ and tenant_ at each call, so a test changes caller by assigning them first. Faults are
// set either in C++ with InjectFault or over the /fake/faults routes. The last test needs no
// server and checks the filter and type matching functions alone.
class FakeServerTest : public ::testing::Test {
 protected:
  // Leaves each test with a working client and a token for ann, an ordinary member of acme. If the
  // client can't be made, the fatal assertion keeps the test body from running, so http_ is not
  // used while null.
  void SetUp() override {
    auto c = com::http::Client::New({});
    ASSERT_TRUE(c);
    http_ = std::move(*c);
    token_ = fake_.With([](State& s) {
      s.AddUser("acme", "ann", "pw");
      return s.IssueAccessToken("acme", "ann");
    });
  }

  // Sends one request as the current token_ and tenant_. An empty version, body, if_match or
  // tenant_ leaves its header out altogether, and auth = false drops the token, so a test can tell
  // a missing header from a wrong one.
  com::http::Response Send(std::string method, std::string path, std::string body = "",
                           std::string version = "37.2", bool auth = true, std::string if_match = "") {
    com::http::Request req{.method = std::move(method), .url = fake_.URL() + path, .body = std::move(body)};
    if (!version.empty()) req.headers.Set("Accept", "application/json;version=" + version);
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    if (!if_match.empty()) req.headers.Set("If-Match", if_match);
    if (!tenant_.empty()) req.headers.Set("X-ZORVANE-PELLIX-TENANT-CONTEXT", tenant_);
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = http_->Do(Context::Background(), req);
    // This has to be the non-fatal form: ASSERT_TRUE returns without a value, which does not
    // compile in a function returning a Response. After a transport failure the caller therefore
    // goes on with a default Response.
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(com::http::Response{});
  }

  // Declared before http_, so it is destroyed after it: the client goes away while its server
  // still exists.
  FakeServer fake_;
  std::unique_ptr<com::http::Client> http_;
  std::string token_;
  std::string tenant_;  // the tenant context requests carry; "" for none
};

// Each request breaks one rule at a time, so the status names the rule: a good token with version
// 30.0 gives 406, a good version with no token gives 401. /api/versions answers without either,
// and an unknown path asked correctly gives 404.
TEST_F(FakeServerTest, ChecksVersionAndToken) {
  EXPECT_EQ(Send("GET", "/cloudapi/1.0.0/orgs").status, 200);
  auto old = Send("GET", "/cloudapi/1.0.0/orgs", "", "30.0");
  EXPECT_EQ(old.status, 406);
  EXPECT_NE(nlohmann::json::parse(old.body)["message"].get<std::string>().find("Invalid API version"),
            std::string::npos);
  EXPECT_EQ(Send("GET", "/cloudapi/1.0.0/orgs", "", "37.2", false).status, 401);
  EXPECT_EQ(Send("GET", "/api/versions", "", "", false).status, 200);
  auto missing = Send("GET", "/cloudapi/1.0.0/nothing");
  EXPECT_EQ(missing.status, 404);
  // Even an unknown path gets the JSON error record, whose majorErrorCode repeats the HTTP status.
  EXPECT_EQ(nlohmann::json::parse(missing.body)["majorErrorCode"], 404);
}

// A basic login needs the user's own password; a user made without one
// (the operator's, whose token is its only credential) has no basic login.
TEST_F(FakeServerTest, BasicLoginsNeedTheUsersPassword) {
  // Stores op with an empty password. The case that matters below is op@acme with "": the offered
  // and stored passwords are equal, yet the login must fail, so comparing the two strings is not
  // enough.
  fake_.With([](State& s) { s.AddUser("acme", "op", ""); });
  struct Case {
    const char* who;
    const char* password;
    int status;
  } cases[] = {{"ann@acme", "pw", 200}, {"ann@acme", "wrong", 401}, {"ann@acme", "", 401},
               {"op@acme", "", 401},   {"nobody@acme", "pw", 401}};
  for (const Case& c : cases) {
    // Built by hand because Send can only offer a bearer token. The Basic credentials are the
    // Base64 form of user@org:password, for example "ann@acme:pw".
    com::http::Request req{.method = "POST", .url = fake_.URL() + "/cloudapi/1.0.0/sessions"};
    req.headers.Set("Accept", "application/json;version=37.2");
    req.headers.Set("Authorization", "Basic " + com::Base64Encode(std::string(c.who) + ":" + c.password));
    auto r = http_->Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.who << " with \"" << c.password << "\"";
  }
}

// Follows one entity's version through its writes: it starts at 1, a PUT with If-Match "9" is
// refused and leaves it at 1, a PUT with "1" succeeds and makes it 2, and repeating "1" is then
// refused as stale.
TEST_F(FakeServerTest, ETagsAndPreconditions) {
  const std::string id =
      fake_.With([](State& s) { return s.AddEntity("urn:pellix:type:v:n:1.0.0", "e", {{"a", 1}}, s.orgs[1].id); });
  auto got = Send("GET", "/cloudapi/1.0.0/entities/" + id);
  ASSERT_EQ(got.status, 200);
  const std::string etag = got.headers.Value("ETag");
  // The double quotes belong to the ETag's value, so they must be kept when it is sent back as
  // If-Match.
  EXPECT_EQ(etag, "\"1\"");
  const std::string body = R"({"name":"e","entity":{"a":2}})";
  EXPECT_EQ(Send("PUT", "/cloudapi/1.0.0/entities/" + id, body, "37.2", true, "\"9\"").status, 412);
  auto put = Send("PUT", "/cloudapi/1.0.0/entities/" + id, body, "37.2", true, etag);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.headers.Value("ETag"), "\"2\"");
  EXPECT_EQ(Send("PUT", "/cloudapi/1.0.0/entities/" + id, body, "37.2", true, etag).status, 412);
  // The body is valid JSON but an array where an object is needed. No If-Match is sent, so the 400
  // comes from the body and not from a stale version.
  EXPECT_EQ(Send("PUT", "/cloudapi/1.0.0/entities/" + id, "[1]").status, 400) << "malformed bodies are refused";
}

// An entity can be handed to a user the platform has; one it no longer has
// is refused as forbidden, and the owner stays.
TEST_F(FakeServerTest, OwnerChangesNeedAnExistingUser) {
  std::string id, bob;
  fake_.With([&](State& s) {
    // AddUser returns the new user's id, the same value that an entity keeps in owner_id and that
    // a PUT names under owner.id.
    bob = s.AddUser("acme", "bob", "unused");
    id = s.AddEntity("urn:pellix:type:v:n:1.0.0", "e", {{"a", 1}}, s.FindOrgByName("acme")->id);
  });
  const std::string path = "/cloudapi/1.0.0/entities/" + id;
  auto gone = Send("PUT", path, R"({"name":"e","entity":{"a":2},"owner":{"id":"urn:pellix:user:gone"}})");
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(nlohmann::json::parse(gone.body)["minorErrorCode"], "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  // The first raw string ends just after the opening quote of the id and the second begins with
  // its closing quote, so bob's id lands between them as a JSON string.
  EXPECT_EQ(Send("PUT", path, R"({"name":"e","entity":{"a":2},"owner":{"id":")" + bob + R"("}})").status, 200);
  EXPECT_EQ(fake_.With([&](State& s) { return s.entities.at(id).owner_id; }), bob);
}

// A provider creating in a tenant's context creates the tenant's entity; a
// read-only grant lets its member read, not change.
TEST_F(FakeServerTest, TenantContextCreationAndReadOnlyGrants) {
  std::string acme, globex;
  // From here requests go out as a user of System, the provider, instead of ann. The ids are
  // captured by reference because the later steps need them outside the lambda.
  token_ = fake_.With([&](State& s) {
    acme = s.FindOrgByName("acme")->id;
    globex = s.AddOrg("globex");
    s.AddUser("System", "admin", "pw");
    return s.IssueAccessToken("System", "admin");
  });
  // Adds the tenant header to the following requests. The created entity must then belong to acme,
  // although its sender is a member of System.
  tenant_ = acme;
  ASSERT_EQ(Send("POST", "/cloudapi/1.0.0/entityTypes/urn:pellix:type:v:n:1.0.0", R"({"name":"mine","entity":{}})")
                .status,
            202);
  // entity_order keeps ids in the order of creation, so its last element is the entity the POST
  // just made.
  EXPECT_EQ(fake_.With([](State& s) { return s.entities.at(s.entity_order.back()).org_id; }), acme);

  // Cleared before the token changes back to ann's, so her requests carry no tenant context and
  // her access to the globex entity rests on the grant alone.
  tenant_.clear();
  token_ = fake_.With([&](State& s) {
    const std::string id = s.AddEntity("urn:pellix:type:v:n:1.0.0", "theirs", {{"a", 1}}, globex);
    // The grant's member is an organisation's id, acme's, and not a user's: ann gets her read
    // access as a member of it.
    s.entities.at(id).grants.push_back({"g1", "MembershipAccessControlGrant", "urn:pellix:accessLevel:ReadOnly", acme});
    return s.IssueAccessToken("acme", "ann");
  });
  const std::string id = fake_.With([](State& s) { return s.entity_order.back(); });
  const std::string path = "/cloudapi/1.0.0/entities/" + id;
  EXPECT_EQ(Send("GET", path).status, 200);
  EXPECT_EQ(Send("PUT", path, R"({"name":"theirs","entity":{"a":2}})").status, 403);
  // The refused DELETE must leave the entity in place, since the PUT at the end of the test writes
  // to it.
  EXPECT_EQ(Send("DELETE", path).status, 403);
  EXPECT_EQ(Send("POST", path + "/accessControls",
                 R"({"grantType":"MembershipAccessControlGrant","accessLevelId":"urn:pellix:accessLevel:ReadOnly","memberId":"x"})")
                .status,
            403);
  // Adds a second grant, to the user herself this time, and keeps acme's read-only one. The PUT
  // that was refused above now succeeds, so the stronger grant counts and the weaker one doesn't
  // limit it.
  fake_.With([&](State& s) {
    s.entities.at(id).grants.push_back({"g2", "MembershipAccessControlGrant", "urn:pellix:accessLevel:FullControl",
                                        s.users.front().id});
  });
  EXPECT_EQ(Send("PUT", path, R"({"name":"theirs","entity":{"a":2}})").status, 200) << "full control writes";
}

// Who may change an entity of ann's: she may; bob, another member of her
// organisation, may read it but change it only through a grant above
// read-only (to him or to the organisation); the operator's user by the
// right of its role over the operator's types only; the provider always.
// A refusal is the platform's error record and changes nothing.
TEST_F(FakeServerTest, MembersChangeOnlyTheirOwnOrGrantedEntities) {
  static constexpr const char* kOperatorsType = "urn:pellix:type:zorvane:mvBackupLocation:0.1.0";
  static constexpr const char* kOtherType = "urn:pellix:type:v:n:1.0.0";
  std::string acme, ann;
  fake_.With([&](State& s) {
    s.AddUser("acme", "bob", "pw");
    // op gets an empty password, as its requests need only the token issued in the loop below. The
    // rights given here are what set it apart from bob, who is also a plain member of acme.
    s.GiveOperatorRights(s.AddUser("acme", "op", ""));
    s.AddUser("System", "admin", "pw");
    // globex exists only to be the member of the "kept" grant, which therefore gives nothing to
    // the senders, who belong to acme or System.
    s.AddOrg("globex");
    acme = s.FindOrgByName("acme")->id;
    ann = s.users.front().id;
  });
  // One sender and the grant he holds, if any. Fields a case leaves out take the defaults: the
  // operator's type, no grant, and a grant to the user rather than to his organisation.
  struct Case {
    std::string what;
    std::string org, user;  // who sends
    std::string type = kOperatorsType;
    std::string grant_level;  // a grant to the sender ("" for none)
    bool to_org = false;      // the grant's member is his organisation
    bool allowed;
  };
  const std::vector<Case> cases = {
      {.what = "the owner", .org = "acme", .user = "ann", .allowed = true},
      {.what = "another member", .org = "acme", .user = "bob", .allowed = false},
      {.what = "a read-only grantee",
       .org = "acme",
       .user = "bob",
       .grant_level = "urn:pellix:accessLevel:ReadOnly",
       .allowed = false},
      {.what = "a full-control grantee",
       .org = "acme",
       .user = "bob",
       .grant_level = "urn:pellix:accessLevel:FullControl",
       .allowed = true},
      {.what = "a member of a read-write grantee organisation",
       .org = "acme",
       .user = "bob",
       .grant_level = "urn:pellix:accessLevel:ReadWrite",
       .to_org = true,
       .allowed = true},
      {.what = "the operator's user", .org = "acme", .user = "op", .allowed = true},
      {.what = "the operator's user, another type", .org = "acme", .user = "op", .type = kOtherType, .allowed = false},
      {.what = "the provider", .org = "System", .user = "admin", .allowed = true},
  };
  // One way of changing an entity, with the status it gives when allowed. The lambdas call Send on
  // the fixture, so each goes out with the token_ in force when it is called, not when the table
  // is built.
  struct Op {
    std::string what;
    std::function<com::http::Response(const std::string& id)> send;
    int done;
  };
  const std::string entities = "/cloudapi/1.0.0/entities/";
  const std::vector<Op> ops = {
      {"PUT", [&](const std::string& id) { return Send("PUT", entities + id, R"({"name":"e","entity":{"v":2}})"); }, 200},
      {"resolve", [&](const std::string& id) { return Send("POST", entities + id + "/resolve"); }, 200},
      {"grant",
       [&](const std::string& id) {
         return Send("POST", entities + id + "/accessControls",
                     R"({"grantType":"MembershipAccessControlGrant","accessLevelId":"urn:pellix:accessLevel:ReadOnly","memberId":"x"})");
       },
       201},
      {"ungrant", [&](const std::string& id) { return Send("DELETE", entities + id + "/accessControls/kept"); }, 204},
      {"full form",
       [&](const std::string& id) {
         // Invoking the full form alters nothing, yet it stands among the changes: a member who
         // may only read, or who has a read-only grant, is refused it with 403 as well.
         return Send("POST", entities + id + "/behaviors/" + kFullEntityBehavior + "/invocations");
       },
       202},
      {"DELETE", [&](const std::string& id) { return Send("DELETE", entities + id); }, 204},
  };
  for (const Case& c : cases) {
    token_ = fake_.With([&](State& s) { return s.IssueAccessToken(c.org, c.user); });
    for (const Op& op : ops) {
      SCOPED_TRACE(c.what + ": " + op.what);
      // A fresh entity for every pair of case and operation, because an allowed DELETE, PUT or
      // grant would otherwise spoil the next round. It gets ann as owner and the "kept" grant that
      // the "ungrant" operation removes.
      const std::string id = fake_.With([&](State& s) {
        const std::string id = s.AddEntity(c.type, "e", {{"v", 1}}, acme);
        EntityRecord& e = s.entities.at(id);
        e.owner_id = ann;
        e.grants.push_back({"kept", "MembershipAccessControlGrant", "urn:pellix:accessLevel:ReadOnly",
                            s.FindOrgByName("globex")->id});
        if (!c.grant_level.empty()) {
          // Starts from the organisation and is replaced by the user's own id unless to_org is
          // set. For bob with full control the member is bob's id; for the read-write case it
          // stays acme. Matching by username alone works because no two users of this test share a
          // name.
          std::string member = acme;
          for (const auto& u : s.users) {
            if (!c.to_org && u.username == c.user) member = u.id;
          }
          e.grants.push_back({"theirs", "MembershipAccessControlGrant", c.grant_level, member});
        }
        return id;
      });
      // Taken before the operation, so a refused request can be shown to have left the entity's
      // JSON exactly as it was.
      const auto before = fake_.With([&](State& s) { return s.EntityJSON(s.entities.at(id)); });
      // Asked in every round, also for senders about to be refused: being able to read is what
      // separates the 403 below from an entity the sender can't see.
      EXPECT_EQ(Send("GET", entities + id).status, 200) << "every member reads it";
      const auto r = op.send(id);
      if (c.allowed) {
        EXPECT_EQ(r.status, op.done) << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 403) << r.body;
      const auto error = nlohmann::json::parse(r.body);
      EXPECT_EQ(error["majorErrorCode"], 403);
      EXPECT_EQ(error["minorErrorCode"], "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
      // If a refused request had removed the entity, this gives a null JSON value, which differs
      // from the snapshot and so fails the comparison.
      EXPECT_EQ(fake_.With([&](State& s) {
                  auto it = s.entities.find(id);
                  return it == s.entities.end() ? nlohmann::json() : s.EntityJSON(it->second);
                }),
                before)
          << "a refusal changes nothing";
      // Counts the grants in the state itself, since "grant" would add one and "ungrant" remove
      // one. Only "kept" is there without a grant level, so 1; with one there is "theirs" too, so
      // 2.
      EXPECT_EQ(fake_.With([&](State& s) { return s.entities.at(id).grants.size(); }), c.grant_level.empty() ? 1u : 2u);
    }
  }
}

// Every list and plain read masks the secure fields of each of the
// operator's secure kinds, in a platform no test has set up; the
// full-entity behavior, invoked by the owner, returns them in clear.
TEST_F(FakeServerTest, ReadsMaskTheSecureFieldsOfTheOperatorsKinds) {
  struct Case {
    std::string type;  // name part
    nlohmann::json spec;
    // JSON pointers, resolved from the entity's content, so each starts at /spec.
    std::vector<std::string> secure;  // paths under the content
    std::string plain;                // a path that stays in clear
  };
  // The private maps of the first two kinds are masked whole: the pointer names the object, and
  // the read must give the string "******" in its place, hiding the key names too. In the other
  // two only single fields are masked, so accessKeyID stays readable beside secretAccessKey.
  const std::vector<Case> cases = {
      {"mvProvisioning",
       {{"solutionType", "MySQL"}, {"values", {{"a", "1"}}}, {"privateSecureValues", {{"licenseKey", "lic"}}}},
       {"/spec/privateSecureValues"},
       "/spec/values/a"},
      {"mvOrgConfig",
       {{"solutionType", "MongoDB"}, {"data", {{"url", "u"}}}, {"privateSecureData", {{"OpsManager_PrivateKey", "k"}}}},
       {"/spec/privateSecureData"},
       "/spec/data/url"},
      {"mvBackupLocation",
       {{"storage", {{"s3", {{"bucket", "b"}, {"accessKeyID", "AKID"}, {"secretAccessKey", "s3cret"}}}}}},
       {"/spec/storage/s3/secretAccessKey"},
       "/spec/storage/s3/accessKeyID"},
      {"mvMetricsTarget",
       {{"endpoint", "https://m.test"},
        {"credentials", {{"username", "writer"}, {"password", "pw"}}},
        {"tls", {{"clientCertificate", {{"certificate", "Y2VydA=="}, {"privateKey", "key"}}}}}},
       {"/spec/credentials/password", "/spec/tls/clientCertificate/privateKey"},
       "/spec/credentials/username"},
  };
  // Keeps ann's token, because token_ is reassigned in the loop. She creates the entities over
  // HTTP and is the owner that the full form is asked for by; bob is a fellow member who can only
  // read.
  const std::string owner = token_;
  const std::string bob = fake_.With([](State& s) {
    s.AddUser("acme", "bob", "pw");
    return s.IssueAccessToken("acme", "bob");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const nlohmann::json content = {{"metadata", {{"name", "x"}}}, {"spec", c.spec}};
    token_ = owner;
    const std::string type = "urn:pellix:type:zorvane:" + c.type + ":0.1.0";
    auto created = Send("POST", "/cloudapi/1.0.0/entityTypes/" + type + "?resolveEntity=true",
                        nlohmann::json{{"name", "x"}, {"entity", content}}.dump());
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string id = fake_.With([](State& s) { return s.entity_order.back(); });
    // Checks a returned content against the case. The at() calls throw on a missing path, so a
    // secure field that was dropped instead of masked fails the test as well.
    const auto masked = [&](const nlohmann::json& read) {
      for (const auto& path : c.secure) EXPECT_EQ(read.at(nlohmann::json::json_pointer(path)), "******") << path;
      EXPECT_EQ(read.at(nlohmann::json::json_pointer(c.plain)), content.at(nlohmann::json::json_pointer(c.plain)));
    };
    for (const std::string& who : {owner, bob}) {
      token_ = who;
      // Asks for version 0.1 and finds the entity of type 0.1.0. Each case has its own kind, so
      // exactly one value is listed even though earlier cases' entities are still stored.
      const auto list =
          nlohmann::json::parse(Send("GET", "/cloudapi/1.0.0/entities/types/zorvane/" + c.type + "/0.1").body);
      ASSERT_EQ(list["values"].size(), 1u) << list.dump();
      masked(list["values"][0]["entity"]);
      masked(nlohmann::json::parse(Send("GET", "/cloudapi/1.0.0/entities/" + id).body)["entity"]);
    }
    // The loop above ended with bob's token; the write and the full form need the owner's.
    token_ = owner;
    // The reply to a write is masked too, although the request itself carried the values in clear.
    // Those clear values are also what the full form must give back below.
    masked(nlohmann::json::parse(Send("PUT", "/cloudapi/1.0.0/entities/" + id,
                                      nlohmann::json{{"name", "x"}, {"entity", content}}.dump())
                                     .body)["entity"]);
    const auto started = Send("POST", "/cloudapi/1.0.0/entities/" + id + "/behaviors/" + kFullEntityBehavior +
                                          "/invocations");
    ASSERT_EQ(started.status, 202);
    const std::string location = started.headers.Value("Location");
    // Send puts the server's URL in front of its path, so only the part of Location from
    // /api/task/ on is used.
    const auto task = nlohmann::json::parse(Send("GET", location.substr(location.find("/api/task/"))).body);
    // resultContent is a string that itself holds JSON, so it is parsed a second time before its
    // entity is compared with what was sent.
    EXPECT_EQ(nlohmann::json::parse(task["result"]["resultContent"].get<std::string>())["entity"], content)
        << "the full form is in clear";
  }
}

// Works on seven organisations: the five added here, acme and System. The page size asked for, 64,
// is cut to the server's maximum of 2, which makes four pages; page 3 holds the fifth and sixth
// records, while resultTotal still counts all seven.
TEST_F(FakeServerTest, PagesAndFilters) {
  fake_.With([](State& s) {
    s.max_page_size = 2;
    for (int i = 0; i < 5; ++i) s.AddOrg("org" + std::to_string(i));
  });
  // acme's user sees only acme; the provider sees all.
  const std::string admin = fake_.With([](State& s) {
    s.AddUser("System", "admin", "pw");
    return s.IssueAccessToken("System", "admin");
  });
  token_ = admin;
  auto page = nlohmann::json::parse(Send("GET", "/cloudapi/1.0.0/orgs?pageSize=64&page=3").body);
  EXPECT_EQ(page["pageSize"], 2);
  EXPECT_EQ(page["resultTotal"], 7);
  EXPECT_EQ(page["pageCount"], 4);
  EXPECT_EQ(page["values"].size(), 2u);
  // Decoded, the filter is name==org1,name==org3. The comma means "or", so both organisations
  // match.
  auto filtered = nlohmann::json::parse(Send("GET", "/cloudapi/1.0.0/orgs?filter=name%3D%3Dorg1%2Cname%3D%3Dorg3").body);
  EXPECT_EQ(filtered["resultTotal"], 2);
  EXPECT_EQ(Send("GET", "/cloudapi/1.0.0/orgs?filter=nonsense").status, 400);
}

// Order matters here. The counted fault must be used up before the plain 200, and after the tokens
// expire the test takes no new one, so the later requests go to /api/versions, which needs none.
TEST_F(FakeServerTest, FaultsAndExtensions) {
  // Answers the first two matching requests with 502 and then ends by itself, so the third is
  // served normally.
  fake_.InjectFault(Fault::NonJSON(502).On("GET", "/cloudapi/1.0.0/orgs").Times(2));
  EXPECT_EQ(Send("GET", "/cloudapi/1.0.0/orgs").status, 502);
  auto html = Send("GET", "/cloudapi/1.0.0/orgs");
  EXPECT_EQ(html.headers.Value("Content-Type"), "text/html");
  EXPECT_EQ(Send("GET", "/cloudapi/1.0.0/orgs").status, 200);

  fake_.InjectFault(Fault::ExpireTokens());
  EXPECT_EQ(Send("GET", "/cloudapi/1.0.0/orgs").status, 401);

  fake_.InjectFault(Fault::Slow(150ms).On("GET", "/api/versions"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("GET", "/api/versions", "", "", false).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // The test's own handler takes the place of the built-in route of the same method and path. The
  // request below carries neither token nor version and still reaches it.
  fake_.Handle("GET", "/api/versions", [](Call&) { return Reply::JSON(200, {{"mine", true}}); }, false);
  EXPECT_EQ(nlohmann::json::parse(Send("GET", "/api/versions", "", "", false).body)["mine"], true);
  // Counts both the delayed request and the one answered by the test's handler; the requests to
  // other paths are left out.
  EXPECT_EQ(fake_.CountRequests("GET", "/api/versions"), 2u);
}

// The fault routes: grant reads of one named entity refused, and the next
// create of a type run at once but answered late.
TEST_F(FakeServerTest, FaultRoutes) {
  const std::string org = fake_.With([](State& s) { return s.orgs[1].id; });
  const std::string db1 = fake_.With([&](State& s) {
    return s.AddEntity("urn:pellix:type:zorvane:mvInstance:0.1.5", "db1", {{"metadata", {{"name", "db1"}}}}, org);
  });
  const std::string grants = "/cloudapi/1.0.0/entities/" + db1 + "/accessControls";
  EXPECT_EQ(Send("GET", grants).status, 200);
  // The fault routes are called with no version and no token. They name a kind as MVInstance,
  // where the entity's type URN has mvInstance.
  EXPECT_EQ(Send("POST", "/fake/faults/forbid-grant-reads", R"({"kind": "MVInstance", "name": "db1"})", "", false).status,
            200);
  EXPECT_EQ(Send("GET", grants).status, 403);
  EXPECT_EQ(Send("POST", "/fake/faults/forbid-grant-reads", R"({"kind": "MVInstance", "name": "none"})", "", false).status,
            404);
  EXPECT_EQ(Send("POST", "/fake/faults/forbid-grant-reads", R"({"kind": "MVInstance"})", "", false).status, 400);

  EXPECT_EQ(Send("POST", "/fake/faults/slow-create", R"({"kind": "MVArchivedCluster", "seconds": 0.2})", "", false).status,
            200);
  const std::string create = "/cloudapi/1.0.0/entityTypes/urn:pellix:type:zorvane:mvArchivedCluster:0.1.0";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("POST", create, R"({"name": "a1", "entity": {}})").status, 202);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  const auto fast = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("POST", create, R"({"name": "a2", "entity": {}})").status, 202);
  EXPECT_LT(std::chrono::steady_clock::now() - fast, 200ms) << "only the next create is slow";
  // The three are db1, a1 and a2.
  EXPECT_EQ(fake_.With([](State& s) { return s.entities.size(); }), 3u) << "the slow create was run all the same";

  // Held: the create runs only after the delay, so one sent meanwhile is
  // stored first.
  EXPECT_EQ(Send("POST", "/fake/faults/slow-create", R"({"kind": "MVArchivedCluster", "seconds": 1, "hold": "x"})", "",
                 false).status,
            400);
  ASSERT_EQ(Send("POST", "/fake/faults/slow-create", R"({"kind": "MVArchivedCluster", "seconds": 1, "hold": "request"})",
                 "", false).status,
            200);
  // Read before the thread starts, so that a rise in the count shows the held create has reached
  // the server. Without that wait, "meanwhile" could arrive first and take the one-time delay
  // itself.
  const size_t creates = fake_.CountRequests("POST", create);
  std::thread held([&] { EXPECT_EQ(Send("POST", create, R"({"name": "held", "entity": {}})").status, 202); });
  ASSERT_TRUE(proc::Eventually([&] { return fake_.CountRequests("POST", create) > creates; }));
  EXPECT_EQ(Send("POST", create, R"({"name": "meanwhile", "entity": {}})").status, 202);
  // The held create is stored only when its delay is over, so the names must not be read before
  // its reply is in.
  held.join();
  const auto names = fake_.With([](State& s) {
    std::vector<std::string> out;
    for (const auto& id : s.entity_order) out.push_back(s.entities.at(id).name);
    return out;
  });
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"meanwhile", "held"}));

  // A slow list is run at once and answered late: it holds the state of its
  // start, not what was stored meanwhile; until its delay is set to 0.
  ASSERT_EQ(Send("POST", "/fake/faults/slow-list", R"({"kind": "MVInstance", "seconds": 0.5})", "", false).status, 200);
  const std::string list = "/cloudapi/1.0.0/entities/types/zorvane/mvInstance/0.1";
  const size_t lists = fake_.CountRequests("GET", list);
  // Taken before the thread starts, so the measured time covers the whole delay.
  const auto slow_start = std::chrono::steady_clock::now();
  std::thread slow([&] {
    const auto reply = Send("GET", list);
    // Only db1 existed when the list was run. The other stored entities are of mvArchivedCluster
    // and don't count here.
    EXPECT_EQ(nlohmann::json::parse(reply.body)["values"].size(), 1u) << reply.body;
    EXPECT_GE(std::chrono::steady_clock::now() - slow_start, 500ms);
  });
  ASSERT_TRUE(proc::Eventually([&] { return fake_.CountRequests("GET", list) > lists; }));
  // Stored once the list request has been counted but while its answer is held back, so db2 must
  // be missing from that answer and present in the next.
  fake_.With([&](State& s) {
    s.AddEntity("urn:pellix:type:zorvane:mvInstance:0.1.5", "db2", {{"metadata", {{"name", "db2"}}}}, org);
  });
  slow.join();
  // Unlike slow-create, which ends after one create, this delay stays until it is set to 0.
  ASSERT_EQ(Send("POST", "/fake/faults/slow-list", R"({"kind": "MVInstance", "seconds": 0})", "", false).status, 200);
  const auto quick = std::chrono::steady_clock::now();
  EXPECT_EQ(nlohmann::json::parse(Send("GET", list).body)["values"].size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - quick, 500ms);
}

// The fault routes of slow full forms and hand-overs: full-entity tasks
// that end only at a later read, and refused owner changes (another write of
// the entity is not refused).
TEST_F(FakeServerTest, FullFormAndOwnerChangeFaultRoutes) {
  const auto [org, bob] = fake_.With([](State& s) { return std::pair{s.orgs[1].id, s.AddUser("acme", "bob", "pw")}; });
  const std::string id = fake_.With([&](State& s) {
    return s.AddEntity("urn:pellix:type:zorvane:mvBackupLocation:0.1.0", "s3", {{"metadata", {{"name", "s3"}}}}, org);
  });
  const std::string invoke = "/cloudapi/1.0.0/entities/" + id + "/behaviors/" + kFullEntityBehavior + "/invocations";
  // Starts a new full-entity task on each call and reads its status three times, so the result
  // shows at which read it ended. With reads 3 it gives running, running, success; with 2,
  // running, success, success.
  auto task_statuses = [&] {
    const auto started = Send("POST", invoke);
    EXPECT_EQ(started.status, 202);
    const std::string location = started.headers.Value("Location");
    const std::string path = location.substr(location.find("/api/task/"));
    std::vector<std::string> out;
    for (int read = 0; read < 3; ++read) out.push_back(nlohmann::json::parse(Send("GET", path).body)["status"]);
    return out;
  };
  EXPECT_EQ(task_statuses(), (std::vector<std::string>{"success", "success", "success"}));
  EXPECT_EQ(Send("POST", "/fake/faults/slow-full-form", R"({"kind": "MVBackupLocation", "reads": 3})", "", false).status,
            200);
  EXPECT_EQ(task_statuses(), (std::vector<std::string>{"running", "running", "success"}));
  EXPECT_EQ(Send("POST", "/fake/faults/slow-full-form", R"({"kind": "MVBackupLocation", "reads": 0})", "", false).status,
            400);
  // One entity named: its own setting, over the kind's.
  EXPECT_EQ(Send("POST", "/fake/faults/slow-full-form", R"({"kind": "MVBackupLocation", "name": "s3", "reads": 2})", "",
                 false)
                .status,
            200);
  EXPECT_EQ(task_statuses(), (std::vector<std::string>{"running", "success", "success"}));
  EXPECT_EQ(Send("POST", "/fake/faults/slow-full-form", R"({"kind": "MVBackupLocation", "name": "none", "reads": 2})",
                 "", false)
                .status,
            404);

  EXPECT_EQ(Send("POST", "/fake/faults/refuse-owner-change", R"({"kind": "MVBackupLocation", "times": 1})", "", false)
                .status,
            200);
  const std::string entity = "/cloudapi/1.0.0/entities/" + id;
  const std::string to_bob = nlohmann::json{{"name", "s3"}, {"entity", {{"v", 1}}}, {"owner", {{"id", bob}}}}.dump();
  // A write without an owner is served and doesn't use up the single refusal, which still meets
  // the hand-over that follows.
  EXPECT_EQ(Send("PUT", entity, R"({"name": "s3", "entity": {"v": 1}})").status, 200) << "no owner change";
  EXPECT_EQ(Send("PUT", entity, to_bob).status, 503);
  EXPECT_NE(fake_.With([&](State& s) { return s.entities.at(id).owner_id; }), bob);
  EXPECT_EQ(Send("PUT", entity, to_bob).status, 200) << "only the next one";
  EXPECT_EQ(fake_.With([&](State& s) { return s.entities.at(id).owner_id; }), bob);
}

// Each refusal route and its end, on one of two namesakes (by id) or on
// both (by kind and name): the refused read answers 403, the namesake's
// and the ended one's are served.
TEST_F(FakeServerTest, RefusalsOfNamedEntitiesEndWhenAllowed) {
  const std::string org = fake_.With([](State& s) { return s.orgs[1].id; });
  // Two entities alike in type and name, told apart only by id. a is stored before b, which is
  // also the order in which the replies below list them.
  const auto [a, b] = fake_.With([&](State& s) {
    auto add = [&] {
      return s.AddEntity("urn:pellix:type:zorvane:mvBackupLocation:0.1.0", "loc", {{"metadata", {{"name", "loc"}}}},
                         org);
    };
    const std::string first = add();
    return std::pair{first, add()};
  });
  const std::string entities = "/cloudapi/1.0.0/entities/";
  struct Case {
    std::string what;
    std::function<int(const std::string& id)> read;  // the status of the read it refuses
  };
  const std::vector<Case> cases = {
      {"grant-reads", [&](const std::string& id) { return Send("GET", entities + id + "/accessControls").status; }},
      {"full-form",
       [&](const std::string& id) {
         return Send("POST", entities + id + "/behaviors/" + kFullEntityBehavior + "/invocations").status;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The status of an unrefused read, taken as the measure for the rest of the case because it
    // differs: 200 for the grants, 202 for starting a full form.
    const int served = c.read(a);
    ASSERT_NE(served, 403);
    // Posts to a route such as /fake/faults/forbid-grant-reads. It gives the parsed reply on 200
    // and otherwise the bare status as a JSON number, so one comparison covers both outcomes.
    auto fault = [&](const std::string& verb, const nlohmann::json& body) {
      auto r = Send("POST", "/fake/faults/" + verb + "-" + c.what, body.dump(), "", false);
      return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json(r.status);
    };
    EXPECT_EQ(fault("forbid", {{"id", a}}), nlohmann::json({{"forbidden", nlohmann::json::array({a})}}));
    EXPECT_EQ(c.read(a), 403);
    EXPECT_EQ(c.read(b), served) << "the namesake is served";
    const nlohmann::json both = {{"kind", "MVBackupLocation"}, {"name", "loc"}};
    // Only a is refused at this point, yet the reply names b as well: it lists the entities
    // matched, not just those whose refusal ended.
    EXPECT_EQ(fault("allow", both), nlohmann::json({{"allowed", nlohmann::json::array({a, b})}}));
    EXPECT_EQ(c.read(a), served);
    EXPECT_EQ(fault("forbid", both), nlohmann::json({{"forbidden", nlohmann::json::array({a, b})}}));
    EXPECT_EQ(c.read(b), 403);
    EXPECT_EQ(fault("allow", {{"id", b}}), nlohmann::json({{"allowed", nlohmann::json::array({b})}}));
    EXPECT_EQ(c.read(b), served);
    EXPECT_EQ(c.read(a), 403) << "still refused: only b's refusal ended";
    EXPECT_EQ(fault("allow", {{"id", "urn:pellix:entity:zorvane:mvBackupLocation:none"}}), nlohmann::json(404));
    EXPECT_EQ(fault("allow", {{"kind", "MVBackupLocation"}, {"name", "none"}}), nlohmann::json(404));
    EXPECT_EQ(fault("forbid", {{"kind", "MVBackupLocation"}}), nlohmann::json(400));
    // b's refusal has ended already, so ending a's leaves none behind from this case.
    fault("allow", {{"id", a}});
  }
}

// An unset optional stands for a filter that can't be parsed, which is kept apart from false, a
// valid filter that doesn't match. In the grammar a comma means "or", a semicolon "and", and a dot
// steps into a nested object. "!=*" holds for a field that is missing or null, the number 3
// matches the text 3, and an empty filter matches everything.
TEST(FilterTest, Grammar) {
  const nlohmann::json rec = {{"name", "a"}, {"org", {{"id", "o1"}}}, {"n", 3}, {"gone", nullptr}};
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"", true},
      {"name==a", true},
      {"name==b", false},
      {"name==b,name==a", true},
      {"name==a;org.id==o1", true},
      {"name==a;org.id==o2", false},
      {"n==3", true},
      {"owner!=*", true},
      {"gone!=*", true},
      {"name!=*", false},
      {"name", std::nullopt},
      {"==a", std::nullopt},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(MatchFilter(filter, rec), want) << filter;
  EXPECT_TRUE(TypeMatches("urn:pellix:type:v:n:0.1.5", "urn:pellix:type:v:n:0.1"));
  EXPECT_TRUE(TypeMatches("urn:pellix:type:v:n:0.1.5", "urn:pellix:type:v:n:0.1.5"));
  // A shorter version matches by whole components, not by characters: 0.1 covers 0.1.5 but not
  // 0.10.5, though that text also begins with "0.1".
  EXPECT_FALSE(TypeMatches("urn:pellix:type:v:n:0.10.5", "urn:pellix:type:v:n:0.1"));
  EXPECT_FALSE(TypeMatches("urn:pellix:type:v:m:0.1.5", "urn:pellix:type:v:n:0.1"));
}

}  // namespace
}  // namespace mv::testing::tzl
