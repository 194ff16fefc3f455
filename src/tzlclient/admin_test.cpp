// The administrative operations against the fake platform: for every
// operation the exact requests (method, path, query, headers, body) and the
// decoded reply, each on a freshly seeded platform; then the roads with
// several requests, the upload's credentials and the OAuth form.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/http/url.h"
#include "tzlclient/session.h"
#include "tzlclient/test_support.h"

namespace mv::tzlclient {
namespace {

using Json = nlohmann::json;
using testing::tzl::Fault;
using testing::tzl::FakeServer;
using testing::tzl::MediaRecord;
using testing::tzl::RecordedRequest;
using testing::tzl::ErrorReply;
using testing::tzl::Reply;
using testing::tzl::State;

// The tables below pass these constants to the session's methods but spell the same URNs out in
// the expected paths and bodies, so kShop in a call answers to "/apps/urn:pellix:app:shop" in its
// request. A changed id has to be changed in both places.
constexpr const char* kShop = "urn:pellix:app:shop";
constexpr const char* kIdle = "urn:pellix:app:idle";
constexpr const char* kCluster = "urn:pellix:kubernetesCluster:k1";
constexpr const char* kIface = "urn:pellix:interface:zorvane:mvObject:0.1.1";
constexpr const char* kLegacyIface = "urn:pellix:interface:zorvane:legacy:1.0.0";
constexpr const char* kView = "urn:pellix:right:view";
constexpr const char* kManage = "urn:pellix:right:manage";
constexpr const char* kAdminRole = "urn:pellix:globalRole:admin";
constexpr const char* kSome = "urn:pellix:rightsBundle:some";
constexpr const char* kAll = "urn:pellix:rightsBundle:all";
constexpr const char* kNone = "urn:pellix:rightsBundle:none";
constexpr const char* kOperator = "urn:pellix:role:operator";
constexpr const char* kGrafana = "urn:pellix:oidcRelyingParty:grafana";
constexpr const char* kDash = "urn:pellix:uiPlugin:dash";
// The grant type of RFC 7523, in plain text. Seed and the register replies use it in this form;
// the token request's body holds it percent-encoded, and the tests write that encoded form out by
// hand rather than derive it from this constant.
constexpr const char* kJWT = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// The seed every case starts from. Ids of users and organisations come from
// the state's counter, the same on every fresh platform.
struct Ids {
  // The first four are ids; system_token is a refresh token. World logs in with it, and Seed uses
  // it as a key into the state's refresh tokens.
  std::string system, acme, ann, admin, system_token;
};

// Fills the state that the tables' expected texts describe. Several records are there for
// contrast: a filter has to leave one out, or an operation has to take another branch because of
// one. Adding or changing a record can therefore change the expected reply of a listing that does
// not name it.
Ids Seed(State& s) {
  Ids ids;
  // Read before anything is added: a fresh State already holds the System organisation as its
  // first entry. CreateUser's expected reply names this id together with "System".
  ids.system = s.orgs.front().id;
  ids.acme = s.AddOrg("acme");
  ids.ann = s.AddUser("acme", "ann", "ann-pass", "ann@acme.example");
  ids.admin = s.AddUser("System", "admin", "admin-pass");
  ids.system_token = s.AddRefreshToken("System", "admin");
  // References as the platform nests them in other records, id and name alone. The records below
  // share them, so an owner or organisation looks the same wherever it turns up.
  const Json acme = {{"id", ids.acme}, {"name", "acme"}};
  const Json ann = {{"id", ids.ann}, {"name", "ann"}};
  auto& a = s.admin;

  // In nlohmann's brace syntax a list made up wholly of string-keyed pairs becomes an object, and
  // another list becomes an array. So "kubernetes" is an object here, while {kIface} further down
  // is an array of one string. The expected GetApp text has no "paused" key although the record
  // holds one with false.
  a.apps.Add({{"id", kShop},
              {"name", "shop"},
              {"owner", ann},
              {"org", acme},
              {"appTemplateId", "urn:pellix:appTemplate:shop-1"},
              {"kubernetes",
               {{"cluster", {{"id", kCluster}, {"name", "k1"}}},
                {"namespace", {{"id", "urn:pellix:namespace:shop"}, {"name", "shop"}}},
                {"deploymentState", "DEPLOYED"},
                {"paused", false},
                {"latestRevision", 3},
                {"lastSubmission", {{"revision", 3}, {"state", "SUCCEEDED"}}}}},
              {"packageInfo", {{"type", "HELM"}, {"version", "1.2.0"}, {"customValuesChecksum", "c0ffee"}}},
              {"creationDate", "2024-03-05T14:07:09.250Z"},
              {"status", "RUNNING"}});
  // ListApps asks for status==RUNNING and expects shop alone, so this app needs another status. It
  // is also the one that the unforced DeleteApp removes.
  a.apps.Add({{"id", kIdle}, {"name", "idle"}, {"org", acme}, {"status", "STOPPED"}});
  // Returned as raw YAML, so the trailing newline counts: the GetAppCustomValues case compares the
  // text byte for byte.
  a.app_custom_values[kShop] = "replicas: 2\n";

  a.interfaces.Add(
      {{"vendor", "zorvane"}, {"id", kIface}, {"name", "mvObject"}, {"nss", "mvObject"}, {"version", "0.1.1"}});
  // A second interface that the seeded entity type does not list. The delete case takes this one,
  // and the listing with name==mvObject has to leave it out.
  a.interfaces.Add(
      {{"vendor", "zorvane"}, {"id", kLegacyIface}, {"name", "legacy"}, {"nss", "legacy"}, {"version", "1.0.0"}});
  // The outermost braces make the list, the next pair the one behaviour in it.
  // GetInterfaceBehaviors expects a list with exactly this record.
  a.interface_behaviors[kIface] = {{{"id", "urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1"},
                                    {"name", "getFullEntity"},
                                    {"execution", {{"type", "noop"}, {"id", "full"}}}}};
  a.entity_types.Add({{"vendor", "zorvane"},
                      {"id", kType},
                      {"name", "mvInstance"},
                      {"nss", "mvInstance"},
                      {"schema", {{"type", "object"}}},
                      {"version", "0.1.5"},
                      {"externalId", "ext-1"},
                      {"interfaces", {kIface}},
                      {"readonly", false},
                      {"hooks", {{"PostCreate", "urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1"}}}});
  // The index from an interface to its types is kept apart from the "interfaces" list in the
  // type's own record, so both are seeded here and have to agree.
  s.interfaces[kIface] = {kType};

  a.events.Add({{"eventId", "ev-1"}, {"eventType", "com/pellix/entity/create"}, {"eventStatus", "SUCCESS"},
                {"timestamp", "2024-03-05T14:07:09.250Z"}, {"user", ann}});
  // The one event with eventStatus FAILURE, which the ListEvents case filters for. It has no
  // timestamp and no user, and the expected reply has neither key, so unset fields must not come
  // back as empty values.
  a.events.Add({{"eventId", "ev-2"}, {"eventType", "com/pellix/entity/delete"}, {"eventStatus", "FAILURE"},
                {"operatingOrg", acme}, {"additionalProperties", {{"entity.name", "db1"}}}});
  a.cluster_namespaces[kCluster] = {{{"id", "urn:pellix:namespace:shop"},
                                     {"name", "shop"},
                                     {"cluster", {{"id", kCluster}, {"name", "k1"}}},
                                     {"org", acme}}};
  a.namespace_grants[kCluster] = {{{"id", "urn:pellix:accessControl:ns-1"},
                                   {"grantType", "MembershipAccessControlGrant"},
                                   {"objectId", "urn:pellix:namespace:shop"},
                                   {"accessLevelId", "urn:pellix:accessLevel:ReadOnly"},
                                   {"memberId", ids.acme}}};
  a.user_groups[ids.ann] = {{{"id", "urn:pellix:group:dbas"}, {"name", "dbas"}}};

  const Json view = {{"id", kView}, {"name", "View apps"}};
  const Json manage = {{"id", kManage}, {"name", "Manage apps"}};
  // The full record of a right. Roles and bundles refer to it through the short form in view, so
  // listing the rights of a role expects id and name alone, without category or rightType.
  a.rights.Add({{"id", kView}, {"name", "View apps"}, {"bundleKey", "RIGHT_VIEW"}, {"category", "Apps"},
                {"serviceNamespace", "pellix"}, {"rightType", "VIEW"}});
  // The one right with rightType MODIFY, which ListRights filters for. Its impliedRights holds a
  // nested reference, so that reply also covers a record within a record.
  a.rights.Add({{"id", kManage}, {"name", "Manage apps"}, {"rightType", "MODIFY"}, {"impliedRights", {view}}});
  a.global_roles.Add({{"id", kAdminRole}, {"name", "Tenant Admin"}, {"publishAll", false}, {"readOnly", false}});
  // rights_of is one map for global roles, rights bundles and roles, and tenants_of serves both
  // global roles and bundles. The full URN is the key, which keeps an admin role apart from a
  // bundle or role of the same short name.
  a.rights_of[kAdminRole] = {view};
  a.tenants_of[kAdminRole] = {acme};
  // The three bundles lead RepublishRightsBundleToTenants down its three roads: this one has a
  // tenant list to publish again, kAll has publishAll set and goes to publishAll without reading
  // tenants, and kNone has neither, so nothing is published. Giving kNone a tenant would add a PUT
  // to its expected requests.
  a.rights_bundles.Add({{"bundleKey", "SOME"}, {"id", kSome}, {"name", "Some"}, {"publishAll", false}});
  a.rights_bundles.Add({{"id", kAll}, {"name", "All"}, {"publishAll", true}});
  a.rights_bundles.Add({{"id", kNone}, {"name", "None"}, {"publishAll", false}});
  a.rights_of[kSome] = {view, manage};
  a.tenants_of[kSome] = {acme};
  a.roles.Add({{"id", kOperator}, {"name", "Operator"}, {"description", "runs apps"}});
  a.rights_of[kOperator] = {view};

  // The content's ten bytes are the "size":10 in GetMedia's expected reply. The download is
  // already enabled, so fetching this file takes two requests; m-new below is not enabled and
  // takes five.
  a.media["m-ready"] = MediaRecord{.name = "ready", .content = "0123456789", .download_enabled = true};
  a.media["m-new"] = MediaRecord{.name = "new", .content = "abc"};
  // Two records, so that both Query cases can fail: the filter name==vdc-2 has to drop the first,
  // and a page size of 1 has to leave out the second.
  a.query_records["adminOrgVdc"] = {{{"name", "vdc-1"}, {"org", "acme"}}, {{"name", "vdc-2"}, {"org", "acme"}}};

  a.relying_parties.Add({{"id", kGrafana}, {"clientName", "grafana"}, {"clientId", "rp-grafana"},
                         {"redirectUris", {"https://grafana.example/login"}}, {"scope", {"openid"}}});
  a.ui_plugins.Add({{"pluginName", "dashboards"}, {"vendor", "zorvane"}, {"version", "1.0.0"}, {"license", "MIT"},
                    {"provider_scoped", true}, {"enabled", true}, {"id", kDash}, {"plugin_status", "ready"},
                    {"resourcePath", "/plugins/dash/"}});
  // The client that the GetOAuthToken cases name. It belongs to the System organisation, as does
  // the user whose session asks for the token.
  a.oauth_clients["client-sys"] = {
      {"client_name", "ops"}, {"client_id", "client-sys"}, {"grant_types", {kJWT}}, {"org", ids.system}};
  a.api_tokens["urn:pellix:token:old"] = "refresh-old";
  // The API token's refresh token gets the same entry as the session's own, so it is a working
  // token of the same user until RevokeOAuthToken deletes it.
  s.refresh_tokens["refresh-old"] = s.refresh_tokens[ids.system_token];
  return ids;
}

// A seeded platform with a client and a provider session.
struct World {
  // Members are destroyed in reverse order: first the session, then the client, and the server
  // last. Moving fake below them would stop the platform while they still exist.
  FakeServer fake;
  Ids ids;
  std::unique_ptr<Client> client;
  std::unique_ptr<Session> session;
  Context ctx = Context::Background();

  // Logs in with the seeded refresh token. A constructor cannot use gtest's ASSERT macros, so a
  // failure is recorded with ADD_FAILURE and session stays null. For this reason the tests follow
  // the construction with ASSERT_TRUE(w.session) before they use it. The default timeout is an
  // empty Duration.
  explicit World(Duration timeout = {}) {
    ids = fake.With([](State& s) { return Seed(s); });
    auto c = New(Config{.URL = fake.URL(), .Timeout = timeout});
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return;
    }
    client = std::move(*c);
    auto s = client->LoginOAuth(ctx, ids.system_token, "system");
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    session = std::move(*s);
    // Drops the login's own requests, so that Requests() starts with the first request of the
    // operation under test and the counts in the tables hold.
    fake.ClearRequests();
  }
  // The session's access token without its type.
  std::string Token() const { return session->AuthToken().substr(std::string("Bearer ").size()); }
  // Host and port without the scheme, the form in which a Host header carries them.
  std::string Host() const { return fake.URL().substr(std::string("http://").size()); }
};

// An operation's result as a text to compare: the JSON form of a record or
// list, the bytes of a raw reply, "" for none.
template <class T>
Result<std::string> Text(Result<T> r) {
  if (!r) return Err(r.error());
  // A raw reply has to stay as it is. Marshalled, the YAML "replicas: 2\n" would gain quotes and
  // an escaped newline and no longer match the expected text.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return mv::json::Marshal(*r);
  }
}
// Overload resolution prefers this plain function to the template for Result<void>, which has no
// value to marshal. A successful operation without a result becomes "", and ExpectSame compares
// that as text.
Result<std::string> Text(Result<void> r) {
  if (!r) return Err(r.error());
  return std::string();
}

// A scratch directory of the test, removed with it.
struct ScratchDir {
  std::filesystem::path path;
  // The name is made of the running test's name and the process id, so parallel processes do not
  // meet. Two scratch directories alive in the same test share one path, and the first to be
  // destroyed removes it for both.
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = std::filesystem::temp_directory_path() /
           ("tzlclient-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor. A leftover directory does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// DownloadMediaFile into a scratch file: the file's bytes, or the error
// after checking that neither the file nor its partial copy was left.
Result<std::string> Downloaded(World& w, const std::string& id) {
  ScratchDir dir;
  const std::filesystem::path file = dir.path / "media.bin";
  auto r = w.session->DownloadMediaFile(w.ctx, id, file.string());
  // Checked for success and failure alike: after a good download the partial copy must have become
  // the final file, and after a failed one it must have been removed.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));
  if (!r) {
    EXPECT_FALSE(std::filesystem::exists(file)) << "a failed download leaves no file";
    return Err(r.error());
  }
  std::ifstream in(file, std::ios::binary);
  // The bytes are read into the result before the locals are destroyed, so the scratch directory
  // can go away on return. Binary mode keeps them unchanged.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One request as the platform must see it.
struct Sent {
  // The tables fill these members by position, so their order is part of each entry: {"PUT", path,
  // {}, body} leaves the query empty to reach the body, and the override headers come last. A new
  // member belongs at the end.
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded; empty: no query at all
  std::string body;                          // "": none; JSON compared as JSON, else as text
  // Over the defaults: the session's Accept, Authorization and User-Agent,
  // Content-Type "application/json" with a body, no tenant context and no
  // If-Match. nullopt: the header must be absent.
  std::map<std::string, std::optional<std::string>> headers;
};

struct Case {
  std::string name;
  // Runs the operation on a seeded World and turns its result into text, mostly through Text. It
  // runs after the function that built the table has returned, so it must hold its own copies of
  // that function's locals.
  std::function<Result<std::string>(World&)> run;
  std::vector<Sent> sent;
  std::string reply;  // JSON compared as JSON, else as text; "" for no result
};

// Both media types carry the API version. Operations that ask for another format, such as custom
// values as YAML or a media file as binary, override this whole value in their Sent.
constexpr std::string_view kDefaultAccept = "application/*+json;version=37.2,application/json;version=37.2";

// "{token}", "{host}", "{base}", the seed's ids ("{system}", "{acme}",
// "{ann}", "{admin}") and "{uuidN}" (the N-th id the platform hands out
// during the case) filled in.
std::string Fill(std::string text, const World& w, const std::vector<std::string>& uuids) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
      text.replace(pos, from.size(), to);
    }
  };
  replace("{token}", w.Token());
  replace("{system}", w.ids.system);
  replace("{acme}", w.ids.acme);
  replace("{ann}", w.ids.ann);
  replace("{admin}", w.ids.admin);
  replace("{base}", w.fake.URL());
  replace("{host}", w.Host());
  // The placeholders count from one and the vector from zero, so {uuid1} is uuids[0]. A number
  // beyond the vector's size stays in the text unfilled and shows up as a mismatch.
  for (size_t i = 0; i < uuids.size(); ++i) replace("{uuid" + std::to_string(i + 1) + "}", uuids[i]);
  return text;
}

// Splits at '&' and then at the first '=', so a filter keeps its own equals signs:
// "filter=name%3D%3DmvObject&page=1" gives filter "name==mvObject" and page "1". A pair without
// '=' gets an empty value, a part with a broken escape becomes "?", and of repeated keys the last
// one wins.
std::map<std::string, std::string> DecodedQuery(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  std::string_view q = r.query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    out[com::http::QueryUnescape(pair.substr(0, eq)).value_or("?")] =
        com::http::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1)).value_or("?");
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

void ExpectSame(const std::string& want, const std::string& got, const std::string& what) {
  // Parsing without exceptions yields a discarded value when the expected text is not JSON, and
  // the comparison falls back to plain text. JSON ignores key order and spacing. The media content
  // "0123456789" is compared as text, because JSON allows no digits after a leading zero; a text
  // such as "123" would count as a JSON number.
  const Json w = Json::parse(want, nullptr, false);
  if (!want.empty() && !w.is_discarded()) {
    const Json g = Json::parse(got, nullptr, false);
    EXPECT_EQ(g, w) << what;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

// Runs every case on a fresh platform and checks its requests, its reply
// and that no trace line shows a token.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    ASSERT_TRUE(w.session);
    // The ids this case will be handed, read ahead on a copy of the state.
    const std::vector<std::string> uuids = w.fake.With([](State& s) {
      State ahead = s;
      return std::vector<std::string>{ahead.NewUUID(), ahead.NewUUID(), ahead.NewUUID()};
    });
    // Starts after World's login, so the trace lines checked below belong to the operation alone.
    ScopedCapture capture;
    auto got = tc.run(w);
    ASSERT_TRUE(got) << got.error().Message();
    ExpectSame(Fill(tc.reply, w, uuids), *got, "reply");

    const auto requests = w.fake.Requests();
    // An assertion, because the loop uses the same index for both lists. It also catches requests
    // that the table does not list.
    ASSERT_EQ(requests.size(), tc.sent.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      const Sent& want = tc.sent[i];
      const RecordedRequest& r = requests[i];
      const std::string at = "request " + std::to_string(i + 1);
      EXPECT_EQ(r.method, want.method) << at;
      EXPECT_EQ(r.path, Fill(want.path, w, uuids)) << at;
      std::map<std::string, std::string> query;
      for (const auto& [k, v] : want.query) query[k] = Fill(v, w, uuids);
      EXPECT_EQ(DecodedQuery(r), query) << at;
      ExpectSame(Fill(want.body, w, uuids), r.body, at + " body");

      // The defaults come first and the case's own headers are laid over them, so an entry names
      // just what differs. Content-Type is expected exactly when the case has a body.
      std::map<std::string, std::optional<std::string>> headers = {
          {"Accept", std::string(kDefaultAccept)},
          {"Authorization", w.session->AuthToken()},
          {"User-Agent", "tzl-go-client"},
          {"Content-Type", want.body.empty() ? std::nullopt : std::optional<std::string>("application/json")},
          {"X-ZORVANE-PELLIX-TENANT-CONTEXT", std::nullopt},
          {"If-Match", std::nullopt}};
      for (const auto& [k, v] : want.headers) headers[k] = v ? std::optional(Fill(*v, w, uuids)) : std::nullopt;
      // A header that must be absent is compared with an empty string, so one sent with an empty
      // value would pass as absent too.
      for (const auto& [k, v] : headers) EXPECT_EQ(r.Header(k), v.value_or("")) << at << " header " << k;
    }

    // Trace lines carry masked headers only: no access or refresh token,
    // neither the session's nor one the platform issued.
    const auto lines = capture.sink().Lines();
    // One request line for each request. This also shows that the capture received something,
    // without which the search for tokens below would pass on an empty list.
    EXPECT_EQ(capture.sink().Find("==> HTTP").size(), requests.size());
    for (const auto& line : lines) {
      for (const auto& [key, raw] : line.pairs) {
        const std::string value = logcapture::LogLine::TextOf(raw);
        EXPECT_EQ(value.find(w.Token()), std::string::npos) << line.message << " " << key;
        // The platform's issued tokens start with "access-" and "refresh-", as the expected
        // replies of the OAuth cases show. Searching for the prefixes finds a leaked token without
        // knowing its id.
        EXPECT_EQ(value.find("access-"), std::string::npos) << line.message << " " << key;
        EXPECT_EQ(value.find("refresh-"), std::string::npos) << line.message << " " << key;
      }
    }
  }
}

// A paged listing's first request.
Sent ListGet(std::string path, std::map<std::string, std::string> query = {}) {
  // The seeded lists fit into one page of 64, so this is also a listing's last request.
  // GetInterfaceBehaviors and its like send no filter key at all, while operations such as
  // ListGlobalRoleTenants send it with an empty value for an empty filter map. Their cases pass
  // {{"filter", ""}} to tell the two apart.
  query["page"] = "1";
  query["pageSize"] = "64";
  return Sent{.method = "GET", .path = std::move(path), .query = std::move(query)};
}

// The versioned root of the administrative paths. Media and queries live under /api, the token
// endpoints under /oauth and the plugins under /cloudapi/extensions, so their cases write the
// paths out.
const std::string kAPI = "/cloudapi/1.0.0";

std::vector<Case> ApplicationsDefinitionsAuditAndUsersCases() {
  // Expected for GetApp and, wrapped in brackets, for ListApps. It is the seeded record after
  // decoding and marshalling again, so it shows which fields survive that round trip.
  const std::string shop_app =
      R"({"id":"urn:pellix:app:shop","name":"shop","owner":{"id":"{ann}","name":"ann"},)"
      R"("org":{"id":"{acme}","name":"acme"},"appTemplateId":"urn:pellix:appTemplate:shop-1",)"
      R"("kubernetes":{"cluster":{"id":"urn:pellix:kubernetesCluster:k1","name":"k1"},)"
      R"("namespace":{"id":"urn:pellix:namespace:shop","name":"shop"},"deploymentState":"DEPLOYED",)"
      R"("latestRevision":3,"lastSubmission":{"revision":3,"state":"SUCCEEDED"}},)"
      R"("packageInfo":{"type":"HELM","version":"1.2.0","customValuesChecksum":"c0ffee"},)"
      R"("creationDate":"2024-03-05T14:07:09.250Z","status":"RUNNING"})";
  const std::string iface =
      R"({"vendor":"zorvane","id":"urn:pellix:interface:zorvane:mvObject:0.1.1","name":"mvObject",)"
      R"("nss":"mvObject","version":"0.1.1"})";
  const std::string type =
      R"({"vendor":"zorvane","id":"urn:pellix:type:zorvane:mvInstance:0.1.5","name":"mvInstance",)"
      R"("nss":"mvInstance","schema":{"type":"object"},"version":"0.1.5","externalId":"ext-1",)"
      R"("interfaces":["urn:pellix:interface:zorvane:mvObject:0.1.1"],)"
      R"("hooks":{"PostCreate":"urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1"}})";
  return {
      {"GetApp", [](World& w) { return Text(w.session->GetApp(w.ctx, kShop)); },
       {{"GET", kAPI + "/apps/urn:pellix:app:shop"}}, (shop_app)},
      {"ListApps", [](World& w) { return Text(w.session->ListApps(w.ctx, {{"status", "RUNNING"}})); },
       {ListGet(kAPI + "/apps", {{"filter", "status==RUNNING"}})}, ("[" + shop_app + "]")},
      {"UpdateApp",
       [](World& w) {
         // Fields left unset must not be sent, hence the short expected body. The reply keeps the
         // owner, organisation and Kubernetes part of the seeded app but takes packageInfo as a
         // whole: the version is 1.3.0 and the old customValuesChecksum is gone. The platform adds
         // the update's date and its user, the session's admin.
         App app{.ID = kShop, .Name = "shop-2", .PackageInfo = PackageInfo{.Type = "HELM", .Version = "1.3.0"}};
         return Text(w.session->UpdateApp(w.ctx, app));
       },
       {{"PUT", kAPI + "/apps/urn:pellix:app:shop", {},
         R"({"id":"urn:pellix:app:shop","name":"shop-2","packageInfo":{"type":"HELM","version":"1.3.0"}})"}},
       (R"({"id":"urn:pellix:app:shop","name":"shop-2","owner":{"id":"{ann}","name":"ann"},)"
              R"("org":{"id":"{acme}","name":"acme"},"appTemplateId":"urn:pellix:appTemplate:shop-1",)"
              R"("kubernetes":{"cluster":{"id":"urn:pellix:kubernetesCluster:k1","name":"k1"},)"
              R"("namespace":{"id":"urn:pellix:namespace:shop","name":"shop"},"deploymentState":"DEPLOYED",)"
              R"("latestRevision":3,"lastSubmission":{"revision":3,"state":"SUCCEEDED"}},)"
              R"("packageInfo":{"type":"HELM","version":"1.3.0"},"creationDate":"2024-03-05T14:07:09.250Z",)"
              R"("lastUpdateDate":"2025-01-02T03:04:05.678Z","lastUpdatedBy":{"id":"{admin}","name":"admin"},)"
              R"("status":"RUNNING"})")},
      {"DeleteApp", [](World& w) { return Text(w.session->DeleteApp(w.ctx, kIdle, false)); },
       {{"DELETE", kAPI + "/apps/urn:pellix:app:idle"}}, ""},
      {"DeleteApp forced", [](World& w) { return Text(w.session->DeleteApp(w.ctx, kShop, true)); },
       {{"DELETE", kAPI + "/apps/urn:pellix:app:shop", {{"force", "true"}}}}, ""},
      {"GetAppCustomValues", [](World& w) { return Text(w.session->GetAppCustomValues(w.ctx, kShop)); },
       {{"GET", kAPI + "/apps/urn:pellix:app:shop/customValues", {}, "", {{"Accept", "text/yaml;version=37.2"}}}},
       "replicas: 2\n"},

      {"CreateDefinedEntityInterface",
       [](World& w) {
         // ID is left empty and must be missing from the body. The operation returns no record, so
         // the expected reply is "".
         DefinedEntityInterface i{.Vendor = "zorvane", .Name = "mvBackup", .Nss = "mvBackup", .Version = "1.0.0"};
         return Text(w.session->CreateDefinedEntityInterface(w.ctx, i));
       },
       {{"POST", kAPI + "/interfaces", {}, R"({"vendor":"zorvane","name":"mvBackup","nss":"mvBackup","version":"1.0.0"})"}},
       ""},
      {"GetDefinedEntityInterfaces", [](World& w) { return Text(w.session->GetDefinedEntityInterfaces(w.ctx, kIface)); },
       {{"GET", kAPI + "/interfaces/urn:pellix:interface:zorvane:mvObject:0.1.1"}}, iface},
      {"ListDefinedEntityInterfaces",
       [](World& w) { return Text(w.session->ListDefinedEntityInterfaces(w.ctx, {{"name", "mvObject"}})); },
       {ListGet(kAPI + "/interfaces", {{"filter", "name==mvObject"}})}, "[" + iface + "]"},
      {"UpdateDefinedEntityInterface",
       [](World& w) {
         DefinedEntityInterface i{.Vendor = "zorvane", .ID = kIface, .Name = "objects", .Nss = "mvObject",
                                  .Version = "0.1.1"};
         return Text(w.session->UpdateDefinedEntityInterface(w.ctx, kIface, i));
       },
       {{"PUT", kAPI + "/interfaces/urn:pellix:interface:zorvane:mvObject:0.1.1", {},
         R"({"vendor":"zorvane","id":"urn:pellix:interface:zorvane:mvObject:0.1.1","name":"objects","nss":"mvObject","version":"0.1.1"})"}},
       R"({"vendor":"zorvane","id":"urn:pellix:interface:zorvane:mvObject:0.1.1","name":"objects","nss":"mvObject","version":"0.1.1"})"},
      {"DeleteDefinedEntityInterface",
       [](World& w) { return Text(w.session->DeleteDefinedEntityInterface(w.ctx, kLegacyIface)); },
       {{"DELETE", kAPI + "/interfaces/urn:pellix:interface:zorvane:legacy:1.0.0"}}, ""},
      {"CreateDefinedEntityType",
       [](World& w) {
         // Covers a free-form JSON member next to plain ones: the schema has to arrive as a nested
         // object, not as a quoted string.
         DefinedEntityType t{.Vendor = "zorvane", .Name = "mvBackup", .Nss = "mvBackup",
                             .Schema = JSONObject(Json{{"type", "object"}}), .Version = "1.0.0",
                             .Interfaces = {kIface}};
         return Text(w.session->CreateDefinedEntityType(w.ctx, t));
       },
       {{"POST", kAPI + "/entityTypes", {},
         R"({"vendor":"zorvane","name":"mvBackup","nss":"mvBackup","schema":{"type":"object"},"version":"1.0.0",)"
         R"("interfaces":["urn:pellix:interface:zorvane:mvObject:0.1.1"]})"}},
       ""},
      {"GetDefinedEntityType", [](World& w) { return Text(w.session->GetDefinedEntityType(w.ctx, kType)); },
       {{"GET", kAPI + "/entityTypes/urn:pellix:type:zorvane:mvInstance:0.1.5"}}, type},
      {"ListDefinedEntityTypes",
       [](World& w) { return Text(w.session->ListDefinedEntityTypes(w.ctx, {{"nss", "mvInstance"}})); },
       {ListGet(kAPI + "/entityTypes", {{"filter", "nss==mvInstance"}})}, "[" + type + "]"},
      {"UpdateDefinedEntityType",
       [](World& w) {
         // Unlike UpdateApp, the reply here has just what was sent: the seeded schema, interfaces,
         // hooks and externalId are gone. A caller that wants to keep them has to send them again.
         DefinedEntityType t{.Vendor = "zorvane", .ID = kType, .Name = "mvInstance", .Description = "instances",
                             .Nss = "mvInstance", .Version = "0.1.5"};
         return Text(w.session->UpdateDefinedEntityType(w.ctx, kType, t));
       },
       {{"PUT", kAPI + "/entityTypes/urn:pellix:type:zorvane:mvInstance:0.1.5", {},
         R"({"vendor":"zorvane","id":"urn:pellix:type:zorvane:mvInstance:0.1.5","name":"mvInstance",)"
         R"("description":"instances","nss":"mvInstance","version":"0.1.5"})"}},
       R"({"vendor":"zorvane","id":"urn:pellix:type:zorvane:mvInstance:0.1.5","name":"mvInstance",)"
       R"("description":"instances","nss":"mvInstance","version":"0.1.5"})"},
      {"DeleteDefinedEntityType", [](World& w) { return Text(w.session->DeleteDefinedEntityType(w.ctx, kType)); },
       {{"DELETE", kAPI + "/entityTypes/urn:pellix:type:zorvane:mvInstance:0.1.5"}}, ""},
      {"GetInterfaceBehaviors", [](World& w) { return Text(w.session->GetInterfaceBehaviors(w.ctx, kIface)); },
       {ListGet(kAPI + "/interfaces/urn:pellix:interface:zorvane:mvObject:0.1.1/behaviors")},
       R"([{"id":"urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1","name":"getFullEntity",)"
       R"("execution":{"type":"noop","id":"full"}}])"},
      {"SetInterfaceBehavior",
       [](World& w) {
         // The list travels wrapped in {"values": [...]}, and the reply comes back with the
         // wrapper still on. The platform derives the id from the behaviour's name and the
         // interface: "backup" on zorvane:mvObject:0.1.1 gives
         // "urn:pellix:behavior-interface:backup:zorvane:mvObject:0.1.1".
         std::vector<Behavior> b = {{.Name = "backup", .Execution = {.Type = "Activity", .ID = "backup-1"}}};
         return Text(w.session->SetInterfaceBehavior(w.ctx, kIface, b));
       },
       {{"PUT", kAPI + "/interfaces/urn:pellix:interface:zorvane:mvObject:0.1.1/behaviors", {},
         R"({"values":[{"name":"backup","execution":{"type":"Activity","id":"backup-1"}}]})"}},
       R"({"values":[{"id":"urn:pellix:behavior-interface:backup:zorvane:mvObject:0.1.1","name":"backup",)"
       R"("execution":{"type":"Activity","id":"backup-1"}}]})"},
      {"SetEntityTypeBehaviorACL",
       [](World& w) {
         // Filled by position, the behaviour's id first and the access level second. The two are
         // both strings, so the compiler would not notice them swapped; the expected body does.
         std::vector<BehaviorAccessGrant> acl = {{"urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1",
                                                  std::string(kAccessLevelFullControl)}};
         return Text(w.session->SetEntityTypeBehaviorACL(w.ctx, kType, acl));
       },
       {{"PUT", kAPI + "/entityTypes/urn:pellix:type:zorvane:mvInstance:0.1.5/behaviorAccessControls", {},
         R"({"values":[{"behaviorId":"urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1",)"
         R"("accessLevelId":"urn:pellix:accessLevel:FullControl"}]})"}},
       R"({"values":[{"behaviorId":"urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1",)"
       R"("accessLevelId":"urn:pellix:accessLevel:FullControl"}]})"},

      {"ListEvents with a text filter",
       [](World& w) { return Text(w.session->ListEvents(w.ctx, Filters("eventStatus==FAILURE"))); },
       {ListGet(kAPI + "/auditTrail", {{"filter", "eventStatus==FAILURE"}})},
       (R"([{"eventId":"ev-2","operatingOrg":{"id":"{acme}","name":"acme"},)"
              R"("eventType":"com/pellix/entity/delete","eventStatus":"FAILURE",)"
              R"("additionalProperties":{"entity.name":"db1"}}])")},
      {"ListKubernetesNamespaces", [](World& w) { return Text(w.session->ListKubernetesNamespaces(w.ctx, kCluster)); },
       {ListGet(kAPI + "/kubernetesClusters/urn:pellix:kubernetesCluster:k1/namespaces")},
       (R"([{"id":"urn:pellix:namespace:shop","name":"shop",)"
              R"("cluster":{"id":"urn:pellix:kubernetesCluster:k1","name":"k1"},"org":{"id":"{acme}","name":"acme"}}])")},
      {"ListAllNamespaceAccessControlGrants",
       [](World& w) { return Text(w.session->ListAllNamespaceAccessControlGrants(w.ctx, kCluster)); },
       {ListGet(kAPI + "/kubernetesClusters/urn:pellix:kubernetesCluster:k1/namespaceAccessControls")},
       (R"([{"id":"urn:pellix:accessControl:ns-1","grantType":"MembershipAccessControlGrant",)"
              R"("objectId":"urn:pellix:namespace:shop","accessLevelId":"urn:pellix:accessLevel:ReadOnly",)"
              R"("memberId":"{acme}"}])")},
      {"CreateUser",
       [](World& w) {
         // The password is part of the request and must not be in the reply. The platform adds the
         // id, the LOCAL provider type and the organisation of the session that created the user,
         // here System.
         tzlclient::User u{.Username = "bob", .Password = "pw-1", .Enabled = true, .Email = "bob@example.com"};
         return Text(w.session->CreateUser(w.ctx, u));
       },
       {{"POST", kAPI + "/users", {}, R"({"username":"bob","password":"pw-1","enabled":true,"email":"bob@example.com"})"}},
       (R"({"id":"urn:pellix:user:{uuid1}","username":"bob","enabled":true,"providerType":"LOCAL",)"
              R"("orgEntityRef":{"id":"{system}","name":"System"},"email":"bob@example.com"})")},
      {"DeleteUser", [](World& w) { return Text(w.session->DeleteUser(w.ctx, w.ids.ann)); },
       {{"DELETE", kAPI + "/users/{ann}"}}, ""},
      {"ListUserGroups", [](World& w) { return Text(w.session->ListUserGroups(w.ctx, w.ids.ann)); },
       {ListGet(kAPI + "/users/{ann}/groups")}, R"([{"id":"urn:pellix:group:dbas","name":"dbas"}])"},
  };
}


std::vector<Case> RolesRightsAndPublicationCases() {
  // The short references as JSON text, matching the seed's view and manage. They are joined into
  // expected replies and bodies, so a renamed right has to be renamed here as well.
  const std::string view = R"({"id":"urn:pellix:right:view","name":"View apps"})";
  const std::string manage = R"({"id":"urn:pellix:right:manage","name":"Manage apps"})";
  const std::string acme = R"({"id":"{acme}","name":"acme"})";
  // The lambdas below capture this by value. They run after this function has returned, when a
  // captured reference would dangle.
  const std::vector<Reference> both = {{kView, "View apps"}, {kManage, "Manage apps"}};
  const std::string both_body = R"({"values":[)" + view + "," + manage + "]}";

  return {
      {"CreateGlobalRole",
       [](World& w) { return Text(w.session->CreateGlobalRole(w.ctx, {.Description = "reads", .Name = "Auditor"})); },
       {{"POST", kAPI + "/globalRoles", {}, R"({"description":"reads","name":"Auditor"})"}},
       R"({"description":"reads","id":"urn:pellix:globalRole:{uuid1}","name":"Auditor"})"},
      {"GetGlobalRole", [](World& w) { return Text(w.session->GetGlobalRole(w.ctx, kAdminRole)); },
       {{"GET", kAPI + "/globalRoles/urn:pellix:globalRole:admin"}},
       R"({"id":"urn:pellix:globalRole:admin","name":"Tenant Admin"})"},
      {"ListGlobalRoles", [](World& w) { return Text(w.session->ListGlobalRoles(w.ctx, {{"name", "Tenant Admin"}})); },
       {ListGet(kAPI + "/globalRoles", {{"filter", "name==Tenant Admin"}})},
       R"([{"id":"urn:pellix:globalRole:admin","name":"Tenant Admin"}])"},
      {"UpdateGlobalRole",
       [](World& w) {
         // Global roles take their id both in the path and in the body. The rights bundle's update
         // further down leaves it out of the body, and the reply still carries it.
         return Text(w.session->UpdateGlobalRole(w.ctx, kAdminRole, {.ID = kAdminRole, .Name = "Tenant Admins"}));
       },
       {{"PUT", kAPI + "/globalRoles/urn:pellix:globalRole:admin", {},
         R"({"id":"urn:pellix:globalRole:admin","name":"Tenant Admins"})"}},
       R"({"id":"urn:pellix:globalRole:admin","name":"Tenant Admins"})"},
      {"DeleteGlobalRole", [](World& w) { return Text(w.session->DeleteGlobalRole(w.ctx, kAdminRole)); },
       {{"DELETE", kAPI + "/globalRoles/urn:pellix:globalRole:admin"}}, ""},
      {"ListGlobalRoleRights adds the role's context to the caller's filter",
       [](World& w) -> Result<std::string> {
         FilterMap filters = {{"name", "View apps"}};
         auto rights = Text(w.session->ListGlobalRoleRights(w.ctx, kAdminRole, &filters));
         // The filter map is an in-out argument: the call adds the role's id under "_context" to
         // the caller's own map. The check comes before the result is returned, so it also holds
         // in the run where the request is refused. A mismatch is returned as an error, which
         // fails the case.
         if (filters != FilterMap{{"_context", kAdminRole}, {"name", "View apps"}}) {
           return Err("the caller's filter map lacks the role's context");
         }
         return rights;
       },
       {ListGet(kAPI + "/rights", {{"filter", "_context==urn:pellix:globalRole:admin;name==View apps"}})},
       "[" + view + "]"},
      {"ListGlobalRoleRights without filters",
       [](World& w) { return Text(w.session->ListGlobalRoleRights(w.ctx, kAdminRole, nullptr)); },
       {ListGet(kAPI + "/rights", {{"filter", "_context==urn:pellix:globalRole:admin"}})}, "[" + view + "]"},
      {"UpdateGlobalRoleRights",
       [both](World& w) { return Text(w.session->UpdateGlobalRoleRights(w.ctx, kAdminRole, both)); },
       {{"PUT", kAPI + "/globalRoles/urn:pellix:globalRole:admin/rights", {}, both_body}}, ""},
      {"PublishGlobalRoleToAllTenants",
       [](World& w) { return Text(w.session->PublishGlobalRoleToAllTenants(w.ctx, kAdminRole)); },
       {{"POST", kAPI + "/globalRoles/urn:pellix:globalRole:admin/tenants/publishAll"}}, ""},
      {"PublishGlobalRoleToTenants",
       [](World& w) {
         // The tenant's id is known once the World exists, so it is read at run time; the expected
         // body names the same id as {acme}.
         return Text(w.session->PublishGlobalRoleToTenants(w.ctx, kAdminRole, {{w.ids.acme, "acme"}}));
       },
       {{"PUT", kAPI + "/globalRoles/urn:pellix:globalRole:admin/tenants", {}, R"({"values":[)" + acme + "]}"}}, ""},
      {"ListGlobalRoleTenants", [](World& w) { return Text(w.session->ListGlobalRoleTenants(w.ctx, kAdminRole, {})); },
       {ListGet(kAPI + "/globalRoles/urn:pellix:globalRole:admin/tenants", {{"filter", ""}})}, "[" + acme + "]"},
      {"UnPublishAllGlobalRoleTenants",
       [](World& w) { return Text(w.session->UnPublishAllGlobalRoleTenants(w.ctx, kAdminRole)); },
       {{"POST", kAPI + "/globalRoles/urn:pellix:globalRole:admin/tenants/unpublishAll"}}, ""},

      {"ListRights", [](World& w) { return Text(w.session->ListRights(w.ctx, {{"rightType", "MODIFY"}})); },
       {ListGet(kAPI + "/rights", {{"filter", "rightType==MODIFY"}})},
       R"([{"id":"urn:pellix:right:manage","name":"Manage apps","rightType":"MODIFY","impliedRights":[)" + view +
           "]}]"},
      {"CreateRightsBundle",
       [](World& w) { return Text(w.session->CreateRightsBundle(w.ctx, {.BundleKey = "BACKUP", .Name = "Backup"})); },
       {{"POST", kAPI + "/rightsBundles", {}, R"({"bundleKey":"BACKUP","name":"Backup"})"}},
       R"({"bundleKey":"BACKUP","id":"urn:pellix:rightsBundle:{uuid1}","name":"Backup"})"},
      {"GetRightsBundle", [](World& w) { return Text(w.session->GetRightsBundle(w.ctx, kSome)); },
       {{"GET", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some"}},
       R"({"bundleKey":"SOME","id":"urn:pellix:rightsBundle:some","name":"Some"})"},
      {"ListRightsBundles", [](World& w) { return Text(w.session->ListRightsBundles(w.ctx, {{"publishAll", "true"}})); },
       {ListGet(kAPI + "/rightsBundles", {{"filter", "publishAll==true"}})},
       R"([{"id":"urn:pellix:rightsBundle:all","name":"All","publishAll":true}])"},
      {"UpdateRightsBundle",
       [](World& w) { return Text(w.session->UpdateRightsBundle(w.ctx, kSome, {.BundleKey = "SOME", .Name = "Some+"})); },
       {{"PUT", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some", {}, R"({"bundleKey":"SOME","name":"Some+"})"}},
       R"({"bundleKey":"SOME","id":"urn:pellix:rightsBundle:some","name":"Some+"})"},
      {"DeleteRightsBundle", [](World& w) { return Text(w.session->DeleteRightsBundle(w.ctx, kNone)); },
       {{"DELETE", kAPI + "/rightsBundles/urn:pellix:rightsBundle:none"}}, ""},
      {"ListRightsBundleRights", [](World& w) { return Text(w.session->ListRightsBundleRights(w.ctx, kSome, {})); },
       {ListGet(kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/rights", {{"filter", ""}})},
       "[" + view + "," + manage + "]"},
      {"UpdateRightsBundleRights",
       [both](World& w) { return Text(w.session->UpdateRightsBundleRights(w.ctx, kSome, both)); },
       {{"PUT", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/rights", {}, both_body}}, ""},
      {"PublishRightsBundleToAllTenants",
       [](World& w) { return Text(w.session->PublishRightsBundleToAllTenants(w.ctx, kSome)); },
       {{"POST", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/tenants/publishAll"}}, ""},
      {"UnpublishAllRightsBundleTenants",
       [](World& w) { return Text(w.session->UnpublishAllRightsBundleTenants(w.ctx, kSome)); },
       {{"POST", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/tenants/unpublishAll"}}, ""},
      {"ListRightsBundleTenants", [](World& w) { return Text(w.session->ListRightsBundleTenants(w.ctx, kSome, {})); },
       {ListGet(kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/tenants", {{"filter", ""}})}, "[" + acme + "]"},
      {"PublishRightsBundleToTenants",
       [](World& w) { return Text(w.session->PublishRightsBundleToTenants(w.ctx, kNone, {{w.ids.acme, "acme"}})); },
       {{"PUT", kAPI + "/rightsBundles/urn:pellix:rightsBundle:none/tenants", {}, R"({"values":[)" + acme + "]}"}}, ""},
      {"RepublishRightsBundleToTenants to its tenants",
       [](World& w) { return Text(w.session->RepublishRightsBundleToTenants(w.ctx, kSome)); },
       {{"GET", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some"},
        ListGet(kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/tenants", {{"filter", ""}}),
        {"PUT", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/tenants", {}, R"({"values":[)" + acme + "]}"}},
       ""},
      {"RepublishRightsBundleToTenants to all",
       [](World& w) { return Text(w.session->RepublishRightsBundleToTenants(w.ctx, kAll)); },
       {{"GET", kAPI + "/rightsBundles/urn:pellix:rightsBundle:all"},
        {"POST", kAPI + "/rightsBundles/urn:pellix:rightsBundle:all/tenants/publishAll"}},
       ""},
      {"RepublishRightsBundleToTenants without tenants",
       [](World& w) { return Text(w.session->RepublishRightsBundleToTenants(w.ctx, kNone)); },
       {{"GET", kAPI + "/rightsBundles/urn:pellix:rightsBundle:none"},
        ListGet(kAPI + "/rightsBundles/urn:pellix:rightsBundle:none/tenants", {{"filter", ""}})},
       ""},

      {"ListRoles", [](World& w) { return Text(w.session->ListRoles(w.ctx, {{"name", "Operator"}})); },
       {ListGet(kAPI + "/roles", {{"filter", "name==Operator"}})},
       R"([{"description":"runs apps","id":"urn:pellix:role:operator","name":"Operator"}])"},
      {"CreateRole", [](World& w) { return Text(w.session->CreateRole(w.ctx, {.Name = "Viewer"})); },
       {{"POST", kAPI + "/roles", {}, R"({"name":"Viewer"})"}}, R"({"id":"urn:pellix:role:{uuid1}","name":"Viewer"})"},
      {"UpdateRoleRights", [both](World& w) { return Text(w.session->UpdateRoleRights(w.ctx, kOperator, both)); },
       {{"PUT", kAPI + "/roles/urn:pellix:role:operator/rights", {}, both_body}}, ""},
      {"ListRoleRights", [](World& w) { return Text(w.session->ListRoleRights(w.ctx, kOperator, {})); },
       {ListGet(kAPI + "/roles/urn:pellix:role:operator/rights", {{"filter", ""}})}, "[" + view + "]"},
  };
}

std::vector<Case> MediaAndQueriesCases() {
  // The download link says https while the platform's own address is plain http. DownloadMediaFile
  // still fetches the file from the fake, as its recorded request shows, so the link's scheme does
  // not decide where the client connects.
  const std::string ready =
      R"({"id":"urn:pellix:media:m-ready","href":"{base}/api/media/m-ready","name":"ready",)"
      R"("link":[{"href":"{base}/api/org","rel":"up"}],"files":{"file":[{"name":"disk.img",)"
      R"("link":[{"href":"https://{host}/transfer/m-ready/disk.img","rel":"download:default"}],"size":10}]}})";
  // Used twice in the case that enables the download. The first reply shows no file to fetch, then
  // come the POST and a look at the task it started, {uuid1}. The media has to be read again
  // because the transfer link is known just after the enabling.
  const Sent media_new = {"GET", "/api/media/m-new"};
  const Sent binary = {"GET", "/transfer/m-new/disk.img", {}, "", {{"Accept", "application/binary;version=37.2"}}};

  return {
      {"GetMedia by URN", [](World& w) { return Text(w.session->GetMedia(w.ctx, "urn:pellix:media:m-ready")); },
       {{"GET", "/api/media/m-ready"}}, ready},
      {"EnableMediaDownload", [](World& w) { return Text(w.session->EnableMediaDownload(w.ctx, "m-new")); },
       {{"POST", "/api/media/m-new/action/enableDownload"}},
       R"({"id":"urn:pellix:task:{uuid1}","owner":{"id":"urn:pellix:media:m-new","name":"new"},"status":"queued"})"},
      {"DownloadMediaFile of listed files",
       [](World& w) { return Downloaded(w, "urn:pellix:media:m-ready"); },
       {{"GET", "/api/media/m-ready"},
        {"GET", "/transfer/m-ready/disk.img", {}, "", {{"Accept", "application/binary;version=37.2"}}}},
       "0123456789"},
      {"DownloadMediaFile enabling the download first",
       [](World& w) { return Downloaded(w, "m-new"); },
       {media_new, {"POST", "/api/media/m-new/action/enableDownload"}, {"GET", "/api/task/{uuid1}"}, media_new,
        binary},
       "abc"},
      {"Query",
       [](World& w) -> Result<std::string> {
         // Query writes the records through the pointer and returns no more than success or
         // failure, so the lambda marshals the vector itself. Without a page size of the caller's
         // own the request asks for 128 records, twice the 64 of the other listings.
         std::vector<JSONObject> records;
         if (auto r = w.session->Query(w.ctx, {{"type", "adminOrgVdc"}, {"filter", "name==vdc-2"}}, &records); !r) {
           return Err(r.error());
         }
         return mv::json::Marshal(records);
       },
       {{"GET", "/api/query", {{"type", "adminOrgVdc"}, {"filter", "name==vdc-2"}, {"page", "1"}, {"pageSize", "128"}}}},
       R"([{"name":"vdc-2","org":"acme"}])"},
      {"Query with its own page size reads one page",
       [](World& w) -> Result<std::string> {
         // A caller's own pageSize switches paging off: with 1 the reply is vdc-1 alone and no
         // second request follows, although vdc-2 matches as well.
         std::vector<JSONObject> records;
         if (auto r = w.session->Query(w.ctx, {{"type", "adminOrgVdc"}, {"pageSize", "1"}}, &records); !r) {
           return Err(r.error());
         }
         return mv::json::Marshal(records);
       },
       {{"GET", "/api/query", {{"type", "adminOrgVdc"}, {"page", "1"}, {"pageSize", "1"}}}},
       R"([{"name":"vdc-1","org":"acme"}])"},
  };
}

std::vector<Case> OAuthAndOpenIDConnectCases() {
  // Laid over the defaults for the token requests, which are form posts and carry no User-Agent.
  const std::map<std::string, std::optional<std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", std::nullopt}};
  // The access token is issued before the refresh token, so it takes the first id and the refresh
  // token the second.
  const std::string issued =
      R"({"access_token":"access-{uuid1}","token_type":"Bearer","expires_in":3600,"refresh_token":"refresh-{uuid2}"})";
  // {token} is filled in without escaping, which works because the platform's own tokens hold no
  // reserved characters. FormValuesAreEscaped covers tokens that do. The cases spell the
  // organisation "system" and "SYSTEM" to show that case does not matter in choosing the provider
  // path over a tenant's.
  const std::string form_body =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&client_id=client-sys&assertion={token}";

  return {
      {"RegisterOAuthClient for System",
       [](World& w) { return Text(w.session->RegisterOAuthClient(w.ctx, "System", "grafana")); },
       {{"POST", "/oauth/provider/register", {}, R"({"client_name":"grafana"})"}},
       R"({"client_name":"grafana","client_id":"client-{uuid1}","grant_types":[")" + std::string(kJWT) +
           R"(","refresh_token"]})"},
      {"RegisterOAuthClient for SYSTEM",
       [](World& w) { return Text(w.session->RegisterOAuthClient(w.ctx, "SYSTEM", "grafana")); },
       {{"POST", "/oauth/provider/register", {}, R"({"client_name":"grafana"})"}},
       R"({"client_name":"grafana","client_id":"client-{uuid1}","grant_types":[")" + std::string(kJWT) +
           R"(","refresh_token"]})"},
      {"RegisterOAuthClient for a tenant",
       [](World& w) { return Text(w.session->RegisterOAuthClient(w.ctx, "acme", "ci")); },
       {{"POST", "/oauth/tenant/acme/register", {}, R"({"client_name":"ci"})"}},
       R"({"client_name":"ci","client_id":"client-{uuid1}","grant_types":[")" + std::string(kJWT) +
           R"(","refresh_token"]})"},
      {"GetOAuthToken", [](World& w) { return Text(w.session->GetOAuthToken(w.ctx, "system", "client-sys")); },
       {{"POST", "/oauth/provider/token", {}, form_body, form}}, issued},
      {"GetOAuthToken for SYSTEM",
       [](World& w) { return Text(w.session->GetOAuthToken(w.ctx, "SYSTEM", "client-sys")); },
       {{"POST", "/oauth/provider/token", {}, form_body, form}}, issued},
      {"RevokeOAuthToken", [](World& w) { return Text(w.session->RevokeOAuthToken(w.ctx, "urn:pellix:token:old")); },
       {{"DELETE", kAPI + "/tokens/urn:pellix:token:old"}}, ""},
      {"ListOIDCRelyingParty", [](World& w) { return Text(w.session->ListOIDCRelyingParty(w.ctx, {})); },
       {ListGet(kAPI + "/openIdProvider/relyingParties", {{"filter", ""}})},
       R"([{"id":"urn:pellix:oidcRelyingParty:grafana","clientName":"grafana","clientId":"rp-grafana",)"
       R"("redirectUris":["https://grafana.example/login"],"scope":["openid"]}])"},
      {"CreateOIDCRelyingParty",
       [](World& w) {
         // No client id is sent. The platform assigns the id, the client id and the client secret,
         // and derives the three from one fresh id, which is why {uuid1} stands in all of them.
         OIDCRelyingParty rp{.ClientName = "ci", .RedirectURIs = {"https://ci.example/cb"}, .Scope = {"openid"}};
         return Text(w.session->CreateOIDCRelyingParty(w.ctx, rp));
       },
       {{"POST", kAPI + "/openIdProvider/relyingParties", {},
         R"({"clientName":"ci","redirectUris":["https://ci.example/cb"],"scope":["openid"]})"}},
       R"({"id":"urn:pellix:oidcRelyingParty:{uuid1}","clientName":"ci","clientId":"rp-{uuid1}",)"
       R"("clientSecret":"secret-{uuid1}","redirectUris":["https://ci.example/cb"],"scope":["openid"]})"},
      {"DeleteOIDCRelyingParty", [](World& w) { return Text(w.session->DeleteOIDCRelyingParty(w.ctx, kGrafana)); },
       {{"DELETE", kAPI + "/openIdProvider/relyingParties/urn:pellix:oidcRelyingParty:grafana"}}, ""},
      {"GetOpenIDConfiguration", [](World& w) { return Text(w.session->GetOpenIDConfiguration(w.ctx)); },
       {{"GET", "/oidc/.well-known/openid-configuration"}},
       R"({"issuer":"{base}/oidc","authorization_endpoint":"{base}/oidc/oauth2/authorize",)"
       R"("token_endpoint":"{base}/oidc/oauth2/token","jwks_uri":"{base}/oidc/jwks",)"
       R"("grant_types_supported":["authorization_code","refresh_token"]})"},
  };
}

std::vector<Case> UIPluginsCases() {
  const std::string dash =
      R"({"pluginName":"dashboards","vendor":"zorvane","version":"1.0.0","license":"MIT","provider_scoped":true,)"
      R"("enabled":true,"id":"urn:pellix:uiPlugin:dash","plugin_status":"ready","resourcePath":"/plugins/dash/"})";
  const std::string plugin = "/cloudapi/extensions/ui/urn:pellix:uiPlugin:dash";
  // The announced size is the length of the upload "PK\x03\x04", four bytes. The platform answers
  // a shorter upload with an error, so the two have to be changed together.
  const Sent announce = {"POST", plugin + "/plugin", {}, R"({"fileName":"dash.zip","size":4})"};

  return {
      {"GetUIPlugin", [](World& w) { return Text(w.session->GetUIPlugin(w.ctx, kDash)); }, {{"GET", plugin}}, dash},
      {"CreateUIPlugin",
       [](World& w) {
         // A new plugin starts as "unavailable". Announcing a file moves it to "uploading" and a
         // complete upload to "ready", as the upload tests below check.
         UIPluginMetadata m{.PluginName = "backups", .Vendor = "zorvane", .Version = "0.1.0", .ProviderScoped = true};
         return Text(w.session->CreateUIPlugin(w.ctx, m));
       },
       {{"POST", "/cloudapi/extensions/ui", {},
         R"({"pluginName":"backups","vendor":"zorvane","version":"0.1.0","provider_scoped":true})"}},
       R"({"pluginName":"backups","vendor":"zorvane","version":"0.1.0","provider_scoped":true,)"
       R"("id":"urn:pellix:uiPlugin:{uuid1}","plugin_status":"unavailable"})"},
      {"ListUIPlugins without filters sends no query",
       [](World& w) { return Text(w.session->ListUIPlugins(w.ctx, {})); }, {{"GET", "/cloudapi/extensions/ui"}},
       "[" + dash + "]"},
      {"ListUIPlugins", [](World& w) { return Text(w.session->ListUIPlugins(w.ctx, {{"vendor", "zorvane"}})); },
       {{"GET", "/cloudapi/extensions/ui", {{"filter", "vendor==zorvane"}}}}, "[" + dash + "]"},
      {"UpdateUIPlugin",
       [](World& w) {
         UIPluginMetadata m{.PluginName = "dashboards", .Vendor = "zorvane", .Description = "boards", .Version = "1.0.1"};
         return Text(w.session->UpdateUIPlugin(w.ctx, kDash, m));
       },
       {{"PUT", plugin, {},
         R"({"pluginName":"dashboards","vendor":"zorvane","description":"boards","version":"1.0.1"})"}},
       ""},
      {"DeleteUIPlugin", [](World& w) { return Text(w.session->DeleteUIPlugin(w.ctx, kDash)); },
       {{"DELETE", plugin}}, ""},
      {"PublishUIPluginToAllTenants",
       [](World& w) { return Text(w.session->PublishUIPluginToAllTenants(w.ctx, kDash)); },
       {{"POST", plugin + "/tenants/publishAll"}}, ""},
      {"UnpublishUIPluginFromAllTenants",
       [](World& w) { return Text(w.session->UnpublishUIPluginFromAllTenants(w.ctx, kDash)); },
       {{"POST", plugin + "/tenants/unpublishAll"}}, ""},
      {"EnableUIPluginUpload",
       [](World& w) { return Text(w.session->EnableUIPluginUpload(w.ctx, kDash, {"dash.zip", 4})); }, {announce},
       "http://{host}/transfer/{uuid1}/dash.zip"},
      {"UploadUIPluginZipFile to the platform's own host",
       [](World& w) -> Result<std::string> {
         // Two steps: the announcement returns the transfer address, and the PUT goes there. The
         // address holds a fresh id, so it has to be taken from the first reply and cannot be
         // written into the case.
         auto url = w.session->EnableUIPluginUpload(w.ctx, kDash, {"dash.zip", 4});
         if (!url) return Err(url.error());
         return Text(w.session->UploadUIPluginZipFile(w.ctx, *url, "PK\x03\x04"));
       },
       {announce,
        {"PUT", "/transfer/{uuid1}/dash.zip", {}, "PK\x03\x04",
         // None of the session's headers but the token; Accept is the HTTP library's own.
         {{"Content-Type", "application/*+json"}, {"Accept", "*/*"}, {"User-Agent", std::nullopt}}}},
       ""},
  };
}

// The tables are used twice, here for requests and replies and in EveryOperationReportsARefusal
// for errors. A case added to a table gets both checks; a new table has to be named in both
// places.
TEST(AdminOperationsTest, ApplicationsDefinitionsAuditAndUsers) { RunCases(ApplicationsDefinitionsAuditAndUsersCases()); }
TEST(AdminOperationsTest, RolesRightsAndPublication) { RunCases(RolesRightsAndPublicationCases()); }
TEST(AdminOperationsTest, MediaAndQueries) { RunCases(MediaAndQueriesCases()); }
TEST(AdminOperationsTest, OAuthAndOpenIDConnect) { RunCases(OAuthAndOpenIDConnectCases()); }
TEST(AdminOperationsTest, UIPlugins) { RunCases(UIPluginsCases()); }

// Every operation reports a refused first request as the platform's error
// record, and stops there.
TEST(AdminOperationsTest, EveryOperationReportsARefusal) {
  for (const auto& table : {ApplicationsDefinitionsAuditAndUsersCases(), RolesRightsAndPublicationCases(), MediaAndQueriesCases(), OAuthAndOpenIDConnectCases(), UIPluginsCases()}) {
    for (const Case& tc : table) {
      SCOPED_TRACE(tc.name);
      World w;
      ASSERT_TRUE(w.session);
      // Its path is filled without ids from the platform, so the first request of a case must not
      // contain {uuidN}. The first requests in the tables hold seeded ids at most.
      const Sent& first = tc.sent.front();
      w.fake.InjectFault(Fault::ServerError(503).On(first.method, Fill(first.path, w, {})).Times(-1));
      auto got = tc.run(w);
      ASSERT_FALSE(got);
      const Error* record = AsPlatformError(got.error());
      // Null means that the error did not come from the platform, for instance one made by the
      // client itself. The assertion keeps the next check from reading through it.
      ASSERT_NE(record, nullptr) << got.error().Message();
      EXPECT_EQ(record->MajorErrorCode, 503);
      // One request shows two things: the client does not retry a 503 on its own, and operations
      // with several steps, such as the media download, do not go on to the second.
      EXPECT_EQ(w.fake.Requests().size(), 1u);
    }
  }
}


TEST(UploadAddressFromLinkTest, Cases) {
  struct Case {
    std::string link;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(<https://t.example/transfer/1/a.zip>;rel="upload:default";type="application/octet-stream")",
       "https://t.example/transfer/1/a.zip"},
      {"https://t.example/transfer/1/a.zip", "https://t.example/transfer/1/a.zip"},
      {"https://t.example/x>;rel=a", "https://t.example/x"},
      {"", std::nullopt},
      {"<>", std::nullopt},
      {"<https://t.example/x", std::nullopt},
      {">junk<https://t.example/x>", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(UploadAddressFromLink(tc.link), tc.want) << tc.link;
}

// The session's token goes with an upload only to the session's own scheme,
// host and port, however the address spells them.
TEST(UIPluginUploadTest, CredentialsGoOnlyToTheSessionsOrigin) {
  struct Case {
    std::string name;
    // A host set here makes the platform announce its transfer address there. The third case uses
    // "localhost" with the platform's own port: the upload still reaches the fake, but the host's
    // text differs from the session's, so the token must stay behind.
    std::function<std::string(const World&)> transfer_host;  // "" the platform's own
    std::function<std::string(std::string)> respell;         // of the announced address
    bool token;
  };
  const std::vector<Case> cases = {
      {"own host", [](const World&) { return std::string(); }, [](std::string u) { return u; }, true},
      {"own origin in capitals", [](const World&) { return std::string(); },
       [](std::string u) { return "HTTP://" + u.substr(std::string("http://").size()); }, true},
      {"another host", [](const World& w) { return "localhost:" + w.Host().substr(w.Host().find(':') + 1); },
       [](std::string u) { return u; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    ASSERT_TRUE(w.session);
    const std::string host = tc.transfer_host(w);
    w.fake.With([&](State& s) { s.admin.transfer_host = host; });
    auto url = w.session->EnableUIPluginUpload(w.ctx, kDash, {"dash.zip", 4});
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->starts_with("http://" + (host.empty() ? w.Host() : host) + "/transfer/"), true) << *url;

    auto up = w.session->UploadUIPluginZipFile(w.ctx, tc.respell(*url), "PK\x03\x04");
    ASSERT_TRUE(up) << up.error().Message();
    // Copied, not referenced: the list that Requests() returns is a temporary.
    const RecordedRequest put = w.fake.Requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.Header("Host"), host.empty() ? w.Host() : host);
    EXPECT_EQ(put.Header("Authorization"), tc.token ? w.session->AuthToken() : "");
    // The upload has to succeed in all three cases, with or without the token. Otherwise a missing
    // Authorization header could simply mean that the upload did not work.
    EXPECT_EQ(w.fake.With([](State& s) { return s.admin.ui_plugins.Find(kDash)->value("plugin_status", ""); }),
              "ready");
  }
}

// A refused announcement or upload is the platform's error, not a success.
TEST(UIPluginUploadTest, RefusalsAreErrors) {
  World w;
  ASSERT_TRUE(w.session);
  const std::string announce = "/cloudapi/extensions/ui/urn:pellix:uiPlugin:dash/plugin";

  Reply refused = ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no uploads today");
  // The refusal carries a Link header that looks usable. A client that read the header before the
  // status would return this address and report success.
  refused.headers.emplace_back("Link", "<" + w.fake.URL() + "/transfer/x/dash.zip>");
  w.fake.InjectFault(Fault{.method = "POST", .path_prefix = announce, .reply = refused});
  auto r = w.session->EnableUIPluginUpload(w.ctx, kDash, {"dash.zip", 4});
  ASSERT_FALSE(r);
  ASSERT_NE(AsPlatformError(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(AsPlatformError(r.error())->MajorErrorCode, 403);

  // The opposite case: a success status without a Link header. There is no error record to pass
  // on, so the client has to make its own message.
  w.fake.InjectFault(Fault{.method = "POST", .path_prefix = announce, .reply = Reply{204, "", "", {}}});
  r = w.session->EnableUIPluginUpload(w.ctx, kDash, {"dash.zip", 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to get zip transfer link from response header");

  // Both injected replies are used up by now, so this announcement reaches the platform itself and
  // yields a real transfer address for the cases below.
  auto url = w.session->EnableUIPluginUpload(w.ctx, kDash, {"dash.zip", 4});
  ASSERT_TRUE(url) << url.error().Message();
  struct Case {
    std::string name, url, bytes;
    int major;
  };
  const std::vector<Case> cases = {
      {"a byte short", *url, "PK\x03", 400},
      {"an unknown transfer", w.fake.URL() + "/transfer/none/dash.zip", "PK\x03\x04", 404},
  };
  for (const auto& tc : cases) {
    auto up = w.session->UploadUIPluginZipFile(w.ctx, tc.url, tc.bytes);
    ASSERT_FALSE(up) << tc.name;
    const Error* record = AsPlatformError(up.error());
    ASSERT_NE(record, nullptr) << tc.name << ": " << up.error().Message();
    EXPECT_EQ(record->MajorErrorCode, tc.major) << tc.name;
  }
  // A failed upload leaves the plugin in the state that the announcement gave it, not "ready" and
  // not back at its earlier state.
  EXPECT_EQ(w.fake.With([](State& s) { return s.admin.ui_plugins.Find(kDash)->value("plugin_status", ""); }),
            "uploading");
}

// Client ids and tokens may hold the form's own separators.
TEST(OAuthTokenTest, FormValuesAreEscaped) {
  World w;
  ASSERT_TRUE(w.session);
  // Holds the characters that would change the form's meaning if sent raw: '&' ends a value, '='
  // parts name from value, and '+' reads as a space.
  const std::string token = "tok+en&a=b/=";
  const std::string client_id = "ops&co=1+2";
  w.fake.With([&](State& s) {
    // Registers the made-up token with the entry of an existing one, so the platform takes it for
    // the seeded admin's. This needs at least one access token in the state, which World's login
    // has provided.
    s.access_tokens[token] = s.access_tokens.begin()->second;
    s.admin.oauth_clients[client_id] = {{"client_name", "ops"}, {"client_id", client_id}, {"org", w.ids.system}};
  });
  // Builds a session on the given access token instead of logging in, the one way here to have a
  // token of the test's own choosing.
  auto sess = w.client->Current(w.ctx, token);
  ASSERT_TRUE(sess) << sess.error().Message();
  ScopedCapture capture;
  auto issued = (*sess)->GetOAuthToken(w.ctx, "system", client_id);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->TokenType, "Bearer");
  EXPECT_FALSE(issued->RefreshToken.empty());
  const RecordedRequest post = w.fake.Requests().back();
  // Each reserved character is percent-encoded: "ops&co=1+2" becomes "ops%26co%3D1%2B2" and
  // "tok+en&a=b/=" becomes "tok%2Ben%26a%3Db%2F%3D". The platform also issued a token above, so it
  // decoded both back to the registered values.
  EXPECT_EQ(post.body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&client_id=ops%26co%3D1%2B2"
                       "&assertion=tok%2Ben%26a%3Db%2F%3D");
  EXPECT_EQ(post.query, "");
  // Neither the caller's token nor the newly issued one may show in the trace. The first is
  // searched for by "tok+en", its unescaped start.
  for (const auto& line : capture.sink().Lines()) {
    for (const auto& [key, raw] : line.pairs) {
      const std::string value = logcapture::LogLine::TextOf(raw);
      EXPECT_EQ(value.find("tok+en"), std::string::npos) << line.message;
      EXPECT_EQ(value.find(issued->AccessToken), std::string::npos) << line.message;
    }
  }
}

TEST(MediaDownloadTest, Outcomes) {
  const Json no_files = {{"id", "urn:pellix:media:m"}, {"files", {{"file", Json::array()}}}};
  // The file is listed, but its one link has the relation "alternate" and not the
  // "download:default" that a transfer link carries, so there is an entry without an address to
  // fetch.
  const Json no_link = {{"id", "urn:pellix:media:m"},
                        {"files", {{"file", {{{"name", "disk.img"}, {"size", 3},
                                               {"link", {{{"rel", "alternate"}, {"href", "https://x/y"}}}}}}}}}};
  struct Case {
    std::string name;
    MediaRecord media;
    // When set, this replaces the platform's answer to the request for the media. It describes
    // states that a MediaRecord here does not produce, such as an empty file list.
    std::optional<Json> listed;  // the media as the platform answers instead
    std::string want;            // the bytes, or the error's text (its start)
    bool ok;
  };
  // In the first case the link names files.elsewhere.example, yet the bytes arrive: the client
  // takes the link's path and asks its own host. In the second the listed size is 4 while the
  // content has 3 bytes, which gives "expect 4, actual 3". In the third the enabling task ends in
  // "error", and its record becomes part of the message.
  const std::vector<Case> cases = {
      {"a link to another host is fetched from the session's host",
       {.content = "abc", .download_enabled = true, .download_host = "files.elsewhere.example"}, std::nullopt, "abc",
       true},
      {"a size one byte off", {.content = "abc", .download_enabled = true, .listed_size = 4}, std::nullopt,
       "unexpected size of media file, expect 4, actual 3", false},
      {"a failed enabling task",
       {.content = "abc", .enable_task_statuses = {"error"},
        .enable_task_error = testing::tzl::ErrorRecord(500, "INTERNAL", "disk lost")},
       std::nullopt, "enable media download task failed: [500 INTERNAL] disk lost", false},
      {"no file listed", {.content = "abc"}, no_files, "no transfer file found for media m", false},
      {"no download link", {.content = "abc"}, no_link, "invalid transfer URL: ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    ASSERT_TRUE(w.session);
    w.fake.With([&](State& s) { s.admin.media["m"] = tc.media; });
    if (tc.listed) {
      w.fake.InjectFault(Fault{.method = "GET", .path_prefix = "/api/media/m", .reply = Reply::JSON(200, *tc.listed)});
    }
    auto got = Downloaded(w, "m");
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
      const RecordedRequest download = w.fake.Requests().back();
      EXPECT_EQ(download.path, "/transfer/m/disk.img");
      // Checked beside the path, because a request to the link's own host would not have reached
      // the fake at all.
      EXPECT_EQ(download.Header("Host"), w.Host());
    } else {
      ASSERT_FALSE(got);
      // The start is enough: "invalid transfer URL: " may be followed by more text, which the test
      // leaves open.
      EXPECT_TRUE(got.error().Message().starts_with(tc.want)) << got.error().Message();
    }
  }
}

// A file above the 64 MiB that one reply may hold is streamed to its
// destination; the listed size bounds what is taken, and a platform that
// sends more than it listed is refused without a file.
TEST(MediaDownloadTest, AFileAboveTheReplyLimitIsStreamedToItsDestination) {
  // 64 MiB are 67108864 bytes, so the file has 67121209. The extra 12345 put it above the limit
  // and also make the last read below a short one.
  constexpr uint64_t kSize = (64u << 20) + 12345;
  World w;
  ASSERT_TRUE(w.session);
  // With generated_size the platform computes the bytes from their offset, so the test can compare
  // them through GeneratedMediaByte without a second copy of the file.
  w.fake.With([&](State& s) { s.admin.media["big"] = {.generated_size = kSize, .download_enabled = true}; });
  ScratchDir dir;
  const std::filesystem::path file = dir.path / "big.img";
  auto r = w.session->DownloadMediaFile(w.ctx, "big", file.string());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(std::filesystem::file_size(file), kSize);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1u << 20);
  uint64_t offset = 0;
  uint64_t wrong = 0;
  // A short read sets the stream's fail state but still delivers bytes, so gcount() has to be
  // looked at as well. Here 64 reads fill the buffer, the next brings the remaining 12345 bytes,
  // and the one after it brings none and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
      // Mismatches are counted and checked once at the end; an EXPECT for each of the 67 million
      // bytes would be slow and could flood the output.
      if (buf[i] != testing::tzl::GeneratedMediaByte(offset)) ++wrong;
    }
  }
  EXPECT_EQ(offset, kSize);
  EXPECT_EQ(wrong, 0u);

  // The platform now lists one byte less than it sends. The client stops once the listed size is
  // exceeded, so it cannot tell the real size, and the message says "more than" instead of a
  // number.
  w.fake.With([&](State& s) { s.admin.media["big"].listed_size = static_cast<int64_t>(kSize - 1); });
  // Downloaded makes its scratch directory under the same name as dir above and removes it on
  // return, big.img included. The checks of the first download therefore have to come before this
  // call.
  auto over = Downloaded(w, "big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "unexpected size of media file, expect " + std::to_string(kSize - 1) +
                                        ", actual more than " + std::to_string(kSize - 1));
}

// The exchange's time limit grows with the file: a transfer that takes
// longer than the client's limit of one second still ends well when the
// size allows for it.
TEST(MediaDownloadTest, TheTimeLimitFitsTheSize) {
  World w(Duration::Seconds(1));
  ASSERT_TRUE(w.session);
  w.fake.With([&](State& s) { s.admin.media["m"] = {.generated_size = 4u << 20, .download_enabled = true}; });
  // The delay of 1.5 seconds is above the client's limit of one second and applies to the file's
  // path alone. The request for the media itself stays under the plain limit, so success shows
  // that the transfer got a longer one for its 4 MiB.
  w.fake.InjectFault(Fault::Slow(std::chrono::milliseconds(1500)).On("GET", "/transfer/m/"));
  auto got = Downloaded(w, "m");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 4u << 20);
}

TEST(AdminRoadsTest, RepublishStopsAtTheFirstError) {
  World w;
  ASSERT_TRUE(w.session);
  // The bundle itself is still read; the fault hits the second request, the list of its tenants.
  w.fake.InjectFault(Fault::ServerError(503).On("GET", kAPI + "/rightsBundles/urn:pellix:rightsBundle:some/tenants"));
  auto r = w.session->RepublishRightsBundleToTenants(w.ctx, kSome);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsPlatformError(r.error())->MajorErrorCode, 503);
  // An empty path counts PUTs to whatever address. Going on after the error would have published
  // the bundle to an empty or partial tenant list.
  EXPECT_EQ(w.fake.CountRequests("PUT", ""), 0u);
}

TEST(AdminRoadsTest, QueryNeedsAList) {
  World w;
  ASSERT_TRUE(w.session);
  // The record type has to be named, since it cannot be deduced from nullptr. The missing list is
  // reported as an error with a fixed text instead of being written through.
  auto r = w.session->Query<JSONObject>(w.ctx, {{"type", "adminOrgVdc"}}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kNotSliceError);
}

}  // namespace
}  // namespace mv::tzlclient
