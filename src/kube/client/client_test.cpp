// The client against the in-memory API server, one server per test on a port
// of its own.
#include "kube/client/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "client/errors.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/unstructured.h"

namespace mv::kube::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::IsImmutableFieldError;
using runtime::IsNoMatchError;

using builtin::ConfigMap;
using builtin::ConfigMapList;

// Fills only what a test names. uid, resource version and type metadata stay empty, so the client
// has to supply apiVersion and kind, and an uid or version seen later came from a server reply.
ConfigMap NewConfigMap(const std::string& ns, const std::string& name, std::map<std::string, std::string> data = {},
                       std::map<std::string, std::string> labels = {}) {
  ConfigMap cm;
  cm.metadata.namespace_ = ns;
  cm.metadata.name = name;
  cm.metadata.labels = std::move(labels);
  cm.data = std::move(data);
  return cm;
}

// Builds an Unstructured from a literal tree. ASSERT macros need a void function, so a bad tree
// records a non-fatal failure here and yields an empty object, and the test runs on to its next
// check.
kube::Unstructured Object(const json& tree) {
  auto u = kube::Unstructured::FromTree(tree);
  EXPECT_TRUE(u) << u.error().Message();
  return u ? std::move(*u) : kube::Unstructured();
}

// The inner braces of pairs make a JSON object, and the brace pair around them makes "versions" an
// array holding that one object. The name has to be the plural plus the group, "widgets" and
// "example.com". The status subresource declared here is what gives Status() writes on a Widget
// somewhere to go.
const json kWidgetCRD = {
    {"apiVersion", "apiextensions.k8s.io/v1"},
    {"kind", "CustomResourceDefinition"},
    {"metadata", {{"name", "widgets.example.com"}}},
    {"spec",
     {{"group", "example.com"},
      {"scope", "Namespaced"},
      {"names", {{"plural", "widgets"}, {"singular", "widget"}, {"kind", "Widget"}, {"listKind", "WidgetList"}}},
      {"versions",
       {{{"name", "v1"},
         {"served", true},
         {"storage", true},
         {"subresources", {{"status", json::object()}}},
         {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};

// Each test gets its own scheme, server and client. The client keeps a reference to scheme_, so
// scheme_ is declared before client_ and outlives it; a type a test registers later is visible to
// the client already built.
class ClientTest : public ::testing::Test {
 protected:
  // The parameter lets a derived fixture tune the server, as WatchTest does; the default argument
  // serves the plain tests.
  explicit ClientTest(testing::apiserver::ServerOptions opts = {}) : server_(std::move(opts)) {}

  // The order matters: the builtin kinds are registered before typed objects are used, and the
  // server is started before its URL is read. A failed ASSERT here skips the test body but
  // TearDown still runs, so client_ may be null there, which reset() accepts.
  void SetUp() override {
    ASSERT_TRUE(builtin::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    RESTConfig cfg;
    cfg.host = server_.url();
    cfg.qps = -1;  // the tests send bursts
    auto c = Client::New(cfg, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    // The tests put their objects into these two namespaces. A Namespace is itself cluster-scoped,
    // so its metadata carries a name only.
    for (const char* ns : {"a", "b"}) {
      auto n = Object({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      ASSERT_TRUE(client_->Create(ctx_, n));
    }
  }
  void TearDown() override {
    client_.reset();  // closes its kept connections before the server stops
    server_.Stop();
  }

  // The object as stored, straight from the store.
  std::optional<json> Stored(const std::string& resource, const std::string& ns, const std::string& name,
                             const std::string& group = "", const std::string& version = "v1") {
    // The store is keyed by the plural resource ("configmaps"), not by the kind, and group "" is
    // the core group. Going around the client shows what the server holds, whatever the client
    // decoded from its reply. The result is a copy, so later writes do not change it.
    auto obj = server_.store().Get({group, version, resource}, ns, name);
    if (!obj) return std::nullopt;
    return *obj;
  }

  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<Client> client_;
  Context ctx_;
};

TEST_F(ClientTest, TypedObjectsRoundTrip) {
  ConfigMap cm = NewConfigMap("a", "app", {{"k", "v"}});
  ASSERT_TRUE(client_->Create(ctx_, cm));
  // The test never set these two: Create decodes the server's reply into cm, which is where they
  // come from.
  EXPECT_FALSE(cm.metadata.uid.empty());
  EXPECT_FALSE(cm.metadata.resource_version.empty());
  ASSERT_TRUE(Stored("configmaps", "a", "app"));

  ConfigMap got;
  got.data = {{"stale", "x"}};  // a reused object holds only the reply afterwards
  ASSERT_TRUE(client_->Get(ctx_, {"a", "app"}, got));
  EXPECT_EQ(got.metadata.uid, cm.metadata.uid);
  EXPECT_EQ(got.data, (std::map<std::string, std::string>{{"k", "v"}}));

  got.data["k"] = "v2";
  // Copied before the call, because Update overwrites got, version included, with the reply.
  const std::string old_rv = got.metadata.resource_version;
  ASSERT_TRUE(client_->Update(ctx_, got));
  EXPECT_NE(got.metadata.resource_version, old_rv);
  EXPECT_EQ(Stored("configmaps", "a", "app")->at("data").at("k"), "v2");

  // The first copy is stale now.
  cm.data["k"] = "lost";
  // cm still carries the resource version from its creation, while the update through got moved
  // the stored object on. The server compares the two and refuses the write, so the value "lost"
  // never replaces "v2".
  auto stale = client_->Update(ctx_, cm);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error()));

  ConfigMap dup = NewConfigMap("a", "app");
  auto exists = client_->Create(ctx_, dup);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsAlreadyExists(exists.error()));

  ASSERT_TRUE(client_->Delete(ctx_, got));
  // Named x/y on purpose, while the key asks for a/app: Get goes by the key, and the object passed
  // in is only the place for the reply.
  ConfigMap gone = NewConfigMap("x", "y", {{"keep", "me"}});
  auto missing = client_->Get(ctx_, {"a", "app"}, gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(gone.data.at("keep"), "me");  // untouched on an error
  // Delete takes the object as const, so got still names a/app and the same call can be repeated
  // against the now absent object.
  auto again = client_->Delete(ctx_, got);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotFound(again.error()));
}

// What a page-by-page reader of a listing sees.
struct Paged {
  std::vector<std::string> names;  // "ns/name", in order
  std::string resource_version;    // the first page's
  // Counts requests, including one that failed.
  int pages = 0;
  // Set when a page failed; names then holds the items of the pages before it and nothing of the
  // failed page.
  std::optional<Error> err;
};

// Reads the listing page by page into fresh lists like `prototype`, each
// page asked for with the token its predecessor told.
Paged ReadPages(Client& c, const kube::ObjectList& prototype, const runtime::ListOptions& opts) {
  Paged out;
  std::string token;
  do {
    // Cloning the prototype keeps the kind an UnstructuredList names for itself, and a new list
    // per page means that one page's items cannot be mistaken for another's.
    std::unique_ptr<kube::ObjectList> page = prototype.Clone();
    std::vector<std::string> told;
    auto r = c.ListPage(Context(), *page, opts, token, [&](const std::string& next) { told.push_back(next); });
    ++out.pages;
    if (!r) {
      out.err = r.error();
      return out;
    }
    // Comparing whole vectors checks the count and the value together. The last page must report
    // too, with an empty token, so what is expected there is one empty string and not an empty
    // vector.
    EXPECT_EQ(told, std::vector<std::string>{page->GetListMeta().continue_}) << "told once, the page's own token";
    EXPECT_FALSE(page->GetListMeta().remaining_item_count.has_value());
    if (out.pages == 1) out.resource_version = page->GetListMeta().resource_version;
    for (size_t i = 0; i < page->Len(); ++i) out.names.push_back(kube::NamespacedName(page->At(i)));
    // An empty token both starts a listing and marks its end, hence the do-while: the first
    // request has to go out before the token can be tested.
    token = page->GetListMeta().continue_;
  } while (!token.empty());
  return out;
}

TEST_F(ClientTest, ListsSelectAndFollowPages) {
  for (int i = 0; i < 7; ++i) {
    ConfigMap cm = NewConfigMap("a", "cm-" + std::to_string(i), {}, {{"tier", i % 2 == 0 ? "even" : "odd"}});
    ASSERT_TRUE(client_->Create(ctx_, cm));
  }
  ConfigMap other = NewConfigMap("b", "cm-0", {}, {{"tier", "even"}});
  ASSERT_TRUE(client_->Create(ctx_, other));

  struct Case {
    std::string name;
    runtime::ListOptions opts;
    size_t want;
  };
  // Namespace a holds cm-0 to cm-6: four even (0, 2, 4, 6) and three odd (1, 3, 5). Namespace b
  // adds one more even cm-0. So "tier in (odd)" finds 3, the name cm-0 is found twice, once per
  // namespace, and even within b is 1. The limits change the number of requests but not the
  // totals.
  const Case cases[] = {
      {"all namespaces", {}, 8},
      {"one namespace", {.namespace_ = "a"}, 7},
      {"labels", {.namespace_ = "a", .labels = {{"tier", "even"}}}, 4},
      {"label selector text", {.label_selector = "tier in (odd)"}, 3},
      {"fields", {.fields = {{"metadata.name", "cm-0"}}}, 2},
      {"labels and fields", {.labels = {{"tier", "even"}}, .fields = {{"metadata.namespace", "b"}}}, 1},
      {"pages of two", {.namespace_ = "a", .limit = 2}, 7},
      {"pages of one across namespaces", {.limit = 1}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMapList typed;
    // List follows the continue tokens itself, so the joined list has every match and no token
    // left, even with a limit of 1.
    ASSERT_TRUE(client_->List(ctx_, typed, c.opts));
    EXPECT_EQ(typed.Len(), c.want);
    EXPECT_TRUE(typed.metadata.continue_.empty());
    EXPECT_FALSE(typed.metadata.resource_version.empty());

    kube::UnstructuredList schemaless({"", "v1", "ConfigMapList"});
    ASSERT_TRUE(client_->List(ctx_, schemaless, c.opts));
    EXPECT_EQ(schemaless.Len(), c.want);
  }

  ConfigMapList paged;
  // Seven items at a limit of 3 arrive as pages of 3, 3 and 1.
  ASSERT_TRUE(client_->List(ctx_, paged, {.namespace_ = "a", .limit = 3}));
  std::set<std::string> names;
  for (const ConfigMap& cm : paged.Items()) names.insert(cm.metadata.name);
  EXPECT_EQ(names.size(), 7u);  // no page read twice, none missed

  ConfigMapList bad;
  // Pasted into a selector as it is, this value would give "tier=even,tier=odd": two valid
  // requirements that no object meets. The call must fail instead of returning an empty list that
  // looks like an answer.
  auto injected = client_->List(ctx_, bad, {.labels = {{"tier", "even,tier=odd"}}});
  EXPECT_FALSE(injected);
}

}  // namespace

// A typed kind of a definition that keeps whatever it is sent, so that the
// server stores what the typed records refuse.
struct WidgetSpec {
  // The strict part of the type: a string in this place makes decoding fail, while the definition
  // on the server accepts it.
  int32_t size = 0;
  bool operator==(const WidgetSpec&) const = default;
};
MV_JSON_DECLARE(WidgetSpec)
MV_JSON_DEFINE(WidgetSpec, ::mv::json::Field("size", &WidgetSpec::size))
class Widget : public kube::TypedObject<Widget> {
 public:
  // Can stay empty in a test's objects, since a typed object's kind comes from the registration in
  // the scheme.
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  WidgetSpec spec;
  bool operator==(const Widget&) const = default;
};
MV_JSON_DECLARE(Widget)
MV_JSON_DEFINE(Widget, MV_JSON_KIND_ROWS(Widget), ::mv::json::Field("spec", &Widget::spec))
class WidgetList : public kube::TypedList<WidgetList, Widget> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  // Unset and empty are two different states, and operator== tells them apart.
  std::optional<std::vector<Widget>> items;
  bool operator==(const WidgetList&) const = default;
};
MV_JSON_DECLARE(WidgetList)
MV_JSON_DEFINE_KIND_LIST(WidgetList)

namespace {

// An item that does not decode fails the listing with one error whatever page
// it comes on, naming it by its place in the whole listing. The same listing
// reads whole into the schemaless list.
TEST_F(ClientTest, AnItemThatDoesNotDecodeFailsTheListingOnAnyPage) {
  // Both types are needed: WidgetList for resolving the listing and Widget for its items. They are
  // registered here, before the first typed call, and not in SetUp, because the other tests use
  // Widget only without a schema.
  ASSERT_TRUE(scheme_.AddKnownType<Widget>({"example.com", "v1", "Widget"}));
  ASSERT_TRUE(scheme_.AddKnownType<WidgetList>({"example.com", "v1", "WidgetList"}));
  auto crd = Object(kWidgetCRD);
  ASSERT_TRUE(client_->Create(ctx_, crd));
  for (int i = 0; i < 5; ++i) {
    // Sent as Unstructured because a typed Widget cannot hold the string. Only w-3 gets "big"; the
    // others get their index as a number.
    auto w = Object({{"apiVersion", "example.com/v1"},
                     {"kind", "Widget"},
                     {"metadata", {{"name", "w-" + std::to_string(i)}, {"namespace", "a"}}},
                     {"spec", {{"size", i == 3 ? json("big") : json(i)}}}});
    ASSERT_TRUE(client_->Create(ctx_, w));
  }
  // The bad item is the fourth, so each limit puts it somewhere else: limit 1 makes it the only
  // item of page four, 2 the second item of page two, 3 the first item of page two, 4 the last
  // item of page one, and 0 sets no page size. The message must say items[3] each time, so List
  // has to add the items already read: at limit 2 that is 2 + 1.
  for (int limit : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(limit);
    WidgetList list;
    auto r = client_->List(ctx_, list, {.namespace_ = "a", .limit = limit});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "decode the server's reply: json: cannot unmarshal string into field items[3].spec.size of type int32");

    kube::UnstructuredList schemaless({"example.com", "v1", "WidgetList"});
    ASSERT_TRUE(client_->List(ctx_, schemaless, {.namespace_ = "a", .limit = limit}));
    EXPECT_EQ(schemaless.Len(), 5u);
  }

  // Read page by page, the page holding it fails and those before it read;
  // the schemaless pages read whole.
  for (int limit : {1, 2, 4}) {
    SCOPED_TRACE(limit);
    Paged typed = ReadPages(*client_, WidgetList(), {.namespace_ = "a", .limit = limit});
    ASSERT_TRUE(typed.err);
    // Only the start of the message is compared, since ListPage is given a token and not the
    // number of items that came before its page.
    EXPECT_TRUE(typed.err->Message().starts_with("decode the server's reply: json: cannot unmarshal string into field items["))
        << typed.err->Message();
    // Integer division gives the full pages before the bad item, and one more request meets it.
    // Limit 1: 4 pages and 3 names; limit 2: 2 pages and 2 names; limit 4: 1 page and no names.
    EXPECT_EQ(typed.pages, 3 / limit + 1);
    EXPECT_EQ(typed.names.size(), static_cast<size_t>(3 / limit * limit));

    Paged schemaless = ReadPages(*client_, kube::UnstructuredList({"example.com", "v1", "WidgetList"}),
                                 {.namespace_ = "a", .limit = limit});
    ASSERT_FALSE(schemaless.err) << schemaless.err->Message();
    EXPECT_EQ(schemaless.names.size(), 5u);
  }
}

// Pages read one at a time join into what List gives: the same items in the
// same order, the listing's version, as many requests as pages.
TEST_F(ClientTest, PagesReadOneAtATimeJoinToTheListing) {
  for (int i = 0; i < 7; ++i) {
    ConfigMap cm = NewConfigMap("a", "cm-" + std::to_string(i), {}, {{"tier", i % 2 == 0 ? "even" : "odd"}});
    ASSERT_TRUE(client_->Create(ctx_, cm));
  }
  // Unlike in the test above, this one has no tier label, so a selection of "even" finds the four
  // in namespace a and nothing in b.
  ConfigMap other = NewConfigMap("b", "cm-0");
  ASSERT_TRUE(client_->Create(ctx_, other));

  struct Case {
    std::string name;
    runtime::ListOptions opts;
    int pages;
  };
  // The page counts are exact, so a trailing empty page would fail the test. Seven items at limit
  // 1 take 7 requests; all eight at limit 3 come as 3, 3 and 2; the four even ones at limit 3 come
  // as 3 and 1.
  const Case cases[] = {
      {"one reply", {.namespace_ = "a"}, 1},
      {"pages of one", {.namespace_ = "a", .limit = 1}, 7},
      {"pages of three across namespaces", {.limit = 3}, 3},
      {"a selection in pages", {.labels = {{"tier", "even"}}, .limit = 3}, 2},
      {"one page holding all", {.limit = 500}, 1},
  };
  ConfigMapList typed;
  kube::UnstructuredList schemaless({"", "v1", "ConfigMapList"});
  for (const Case& c : cases) {
    // The two prototypes have different types, so both are cast to the base pointer to give the
    // braced list one element type. The same loop body then covers typed and schemaless reading.
    for (const kube::ObjectList* prototype : {static_cast<const kube::ObjectList*>(&typed),
                                              static_cast<const kube::ObjectList*>(&schemaless)}) {
      SCOPED_TRACE(c.name + (prototype == &typed ? " typed" : " unstructured"));
      std::unique_ptr<kube::ObjectList> joined = prototype->Clone();
      ASSERT_TRUE(client_->List(ctx_, *joined, c.opts));
      std::vector<std::string> want;
      for (size_t i = 0; i < joined->Len(); ++i) want.push_back(kube::NamespacedName(joined->At(i)));

      Paged got = ReadPages(*client_, *prototype, c.opts);
      ASSERT_FALSE(got.err) << got.err->Message();
      EXPECT_EQ(got.names, want);
      // The versions can be equal because nothing is written between the List and the paged
      // reading.
      EXPECT_EQ(got.resource_version, joined->GetListMeta().resource_version);
      EXPECT_EQ(got.pages, c.pages);
    }
  }

  ConfigMapList page;
  // A token that cannot be read has to come back as a bad request, not as a listing that quietly
  // starts over.
  auto stale = client_->ListPage(ctx_, page, {.limit = 2}, "not-a-token");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsBadRequest(stale.error())) << stale.error().Message();
}

TEST_F(ClientTest, DryRunsStoreNothing) {
  ConfigMap cm = NewConfigMap("a", "dry", {{"k", "v"}});
  ASSERT_TRUE(client_->Create(ctx_, cm, {.dry_run = true}));
  EXPECT_FALSE(Stored("configmaps", "a", "dry"));

  // The same name can be created for real now, which also shows that the dry run did not take it.
  ASSERT_TRUE(client_->Create(ctx_, cm));
  cm.data["k"] = "changed";
  ASSERT_TRUE(client_->Update(ctx_, cm, {.dry_run = true}));
  EXPECT_EQ(cm.data["k"], "changed");  // the answer shows the change
  EXPECT_EQ(Stored("configmaps", "a", "dry")->at("data").at("k"), "v");

  // Apply needs a field manager even in a dry run. The key k was set by the create above and not
  // by this manager, so force is given to keep an ownership conflict from hiding what is tested.
  auto apply = Object({{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "dry"}, {"namespace", "a"}}},
                       {"data", {{"k", "applied"}}}});
  ASSERT_TRUE(client_->Patch(ctx_, apply, runtime::Patch::Apply(),
                             {.dry_run = true, .field_manager = "maravels-operator", .force = true}));
  EXPECT_EQ(Stored("configmaps", "a", "dry")->at("data").at("k"), "v");

  ASSERT_TRUE(client_->Delete(ctx_, cm, {.dry_run = true}));
  EXPECT_TRUE(Stored("configmaps", "a", "dry"));
}

TEST_F(ClientTest, PatchesOfEveryType) {
  ConfigMap cm = NewConfigMap("a", "p", {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(client_->Create(ctx_, cm));

  // The object only says which ConfigMap to patch; its empty data is not sent, as the body is the
  // raw text. The reply then fills it, including key b, which the patch never mentioned.
  ConfigMap merged = NewConfigMap("a", "p");
  ASSERT_TRUE(client_->Patch(ctx_, merged, runtime::Patch::Raw(runtime::PatchType::kMerge, R"({"data":{"a":"9"}})")));
  EXPECT_EQ(merged.data, (std::map<std::string, std::string>{{"a", "9"}, {"b", "2"}}));

  // The copy must be taken before the edits, because MergeFrom works out the patch from the
  // difference between the two. Removing b becomes a null in the merge patch and c is added, while
  // a is equal on both sides and keeps its "9".
  ConfigMap original = merged;
  merged.data.erase("b");
  merged.data["c"] = "3";
  ASSERT_TRUE(client_->Patch(ctx_, merged, runtime::Patch::MergeFrom(original)));
  EXPECT_EQ(Stored("configmaps", "a", "p")->at("data"), (json{{"a", "9"}, {"c", "3"}}));

  ConfigMap jp = NewConfigMap("a", "p");
  ASSERT_TRUE(client_->Patch(
      ctx_, jp, runtime::Patch::Raw(runtime::PatchType::kJSON, R"([{"op":"replace","path":"/data/a","value":"j"}])")));
  EXPECT_EQ(jp.data.at("a"), "j");

  ConfigMap missing = NewConfigMap("a", "nope");
  // An empty patch has nothing to refuse, so the error can only be about the missing object. A
  // merge patch does not create its target, where an apply does.
  auto nf = client_->Patch(ctx_, missing, runtime::Patch::Raw(runtime::PatchType::kMerge, "{}"));
  ASSERT_FALSE(nf);
  EXPECT_TRUE(IsNotFound(nf.error()));
}

TEST_F(ClientTest, ServerSideApplyOwnsFieldsAndReportsConflicts) {
  auto mine = Object({{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "ssa"}, {"namespace", "a"}, {"labels", {{"app", "x"}}}}},
                      {"data", {{"k", "mine"}}}});
  // Apply creates the object when absent.
  ASSERT_TRUE(client_->Patch(ctx_, mine, runtime::Patch::Apply(), {.field_manager = "maravels-operator"}));
  EXPECT_FALSE(mine.GetMetadata().uid.empty());
  // ASSERT and not EXPECT, since the next line indexes the first entry.
  ASSERT_FALSE(mine.GetMetadata().managed_fields.empty());
  EXPECT_EQ(mine.GetMetadata().managed_fields[0].manager, "maravels-operator");

  // Typed objects apply the same way; apiVersion and kind are filled in.
  ConfigMap typed = NewConfigMap("a", "ssa-typed", {{"k", "typed"}});
  ASSERT_TRUE(client_->Patch(ctx_, typed, runtime::Patch::Apply(), {.field_manager = "maravels-operator"}));
  EXPECT_EQ(typed.data.at("k"), "typed");

  // Lists only k and leaves out the label, so k is the one field on which the two managers
  // disagree.
  auto theirs = Object({{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", "ssa"}, {"namespace", "a"}}},
                        {"data", {{"k", "theirs"}}}});
  auto conflict = client_->Patch(ctx_, theirs, runtime::Patch::Apply(), {.field_manager = "someone-else"});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  // This predicate also answers true for an ownership conflict, and in the test below for an
  // invalid change, so it does not tell the two apart; IsConflict and IsInvalid do.
  EXPECT_TRUE(IsImmutableFieldError(conflict.error()));
  EXPECT_EQ(Stored("configmaps", "a", "ssa")->at("data").at("k"), "mine");

  // The refused patch left theirs unchanged, so the same object can be sent again, this time
  // taking k over from its first manager.
  ASSERT_TRUE(client_->Patch(ctx_, theirs, runtime::Patch::Apply(), {.field_manager = "someone-else", .force = true}));
  EXPECT_EQ(Stored("configmaps", "a", "ssa")->at("data").at("k"), "theirs");

  auto no_manager = client_->Patch(ctx_, theirs, runtime::Patch::Apply());
  ASSERT_FALSE(no_manager);
  EXPECT_TRUE(IsBadRequest(no_manager.error()));
}

TEST_F(ClientTest, ImmutableFieldsAreRefusedAsInvalid) {
  auto secret = Object({{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", "frozen"}, {"namespace", "a"}}},
                        {"immutable", true},
                        {"stringData", {{"k", "v"}}}});
  ASSERT_TRUE(client_->Patch(ctx_, secret, runtime::Patch::Apply(), {.field_manager = "maravels-operator"}));
  auto changed = Object({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "frozen"}, {"namespace", "a"}}},
                         {"immutable", true},
                         {"stringData", {{"k", "other"}}}});
  // The manager is the one that created the secret and force is set, so ownership cannot be what
  // stops this. Force settles conflicts between managers, not validation, and the frozen data
  // stays refused.
  auto r = client_->Patch(ctx_, changed, runtime::Patch::Apply(), {.field_manager = "maravels-operator", .force = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalid(r.error()));
  EXPECT_TRUE(IsImmutableFieldError(r.error()));
}

TEST_F(ClientTest, DeleteOptionsAndDeleteAllOf) {
  ConfigMap cm = NewConfigMap("a", "held");
  // Keeps the object in the store after a delete, so the test can look at it while its deletion is
  // under way.
  cm.metadata.finalizers = {"example.com/hold"};
  ASSERT_TRUE(client_->Create(ctx_, cm));

  // A uid precondition ties the delete to one particular object rather than to whatever now has
  // that name. The mismatch deletes nothing, which the accepted delete below relies on.
  auto wrong_uid = client_->Delete(ctx_, cm, {.preconditions = {.uid = "not-the-uid"}});
  ASSERT_FALSE(wrong_uid);
  EXPECT_TRUE(IsConflict(wrong_uid.error()));

  ASSERT_TRUE(client_->Delete(ctx_, cm,
                              {.propagation_policy = std::string(runtime::kDeletePropagationForeground),
                               .preconditions = {.uid = cm.metadata.uid}}));
  ConfigMap held;
  ASSERT_TRUE(client_->Get(ctx_, {"a", "held"}, held));
  // Held by its finalizer, with the deletion begun.
  EXPECT_TRUE(held.metadata.deletion_timestamp.has_value());
  // Searched for rather than compared as a whole list, because foreground deletion adds a
  // finalizer of its own.
  EXPECT_NE(std::find(held.metadata.finalizers.begin(), held.metadata.finalizers.end(), "example.com/hold"),
            held.metadata.finalizers.end());

  for (int i = 0; i < 3; ++i) {
    ConfigMap c = NewConfigMap("b", "x" + std::to_string(i), {}, {{"sweep", i < 2 ? "yes" : "no"}});
    ASSERT_TRUE(client_->Create(ctx_, c));
  }
  // The empty ConfigMap supplies the kind alone; namespace and labels come from the list options.
  // x0 and x1 match, x2 is labelled "no" and remains.
  ASSERT_TRUE(client_->DeleteAllOf(ctx_, ConfigMap{}, {.list = {.namespace_ = "b", .labels = {{"sweep", "yes"}}}}));
  ConfigMapList left;
  ASSERT_TRUE(client_->List(ctx_, left, {.namespace_ = "b"}));
  ASSERT_EQ(left.Len(), 1u);
  EXPECT_EQ(left.Items()[0].metadata.name, "x2");
}

TEST_F(ClientTest, UnservedKindsAreNoMatchErrors) {
  kube::Unstructured u({"none.example.com", "v1", "Nothing"});
  auto r = client_->Get(ctx_, {"a", "x"}, u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNoMatchError(r.error()));
  auto ns = client_->IsObjectNamespaced(ctx_, u);
  ASSERT_FALSE(ns);
  EXPECT_TRUE(IsNoMatchError(ns.error()));
  // No name or namespace is needed: the kind is enough for the mapper to give the scope.
  EXPECT_TRUE(client_->IsObjectNamespaced(ctx_, ConfigMap{}).value());
}

TEST_F(ClientTest, UnsafeNamesNeverReachThePath) {
  ConfigMap cm;
  // In order: a path that climbs out of the collection, a slash that would add a segment, and the
  // bare parent directory.
  for (const char* name : {"../../secrets/x", "a/b", ".."}) {
    SCOPED_TRACE(name);
    auto r = client_->Get(ctx_, {"a", name}, cm);
    ASSERT_FALSE(r);
    EXPECT_FALSE(AsStatus(r.error()));  // refused before any request
  }
  auto bad_ns = client_->Get(ctx_, {"../kube-system", "x"}, cm);
  ASSERT_FALSE(bad_ns);
  EXPECT_FALSE(AsStatus(bad_ns.error()));
  // With an empty name the path would be that of the whole collection, so a Get must be refused
  // rather than answered with a list.
  EXPECT_FALSE(client_->Get(ctx_, {"a", ""}, cm));
}

TEST_F(ClientTest, DiscoveryRefreshesAfterACRDIsCreated) {
  auto widget = Object({{"apiVersion", "example.com/v1"},
                        {"kind", "Widget"},
                        {"metadata", {{"name", "w"}, {"namespace", "a"}}},
                        {"spec", {{"size", 3}}}});
  // Makes the mapper look for Widget and find it missing. That is the state the test needs:
  // creating the definition through this client has to make the mapper forget the miss, or the
  // second create could still fail with no match. The failed call leaves widget as it was, ready
  // to be sent again.
  auto before = client_->Create(ctx_, widget);
  ASSERT_FALSE(before);
  EXPECT_TRUE(IsNoMatchError(before.error()));

  auto crd = Object(kWidgetCRD);
  ASSERT_TRUE(client_->Create(ctx_, crd));
  ASSERT_TRUE(client_->Create(ctx_, widget));
  EXPECT_EQ(Stored("widgets", "a", "w", "example.com")->at("spec").at("size"), 3);

  // The status subresource: the main resource ignores status, the writer sets it.
  ASSERT_TRUE(kube::SetNestedString(widget, "Ready", {"status", "phase"}));
  ASSERT_TRUE(client_->Update(ctx_, widget));
  EXPECT_FALSE(Stored("widgets", "a", "w", "example.com")->contains("status"));
  // Set a second time because the reply to Update, which has no status, replaced the contents of
  // widget.
  ASSERT_TRUE(kube::SetNestedString(widget, "Ready", {"status", "phase"}));
  ASSERT_TRUE(client_->Status().Update(ctx_, widget));
  EXPECT_EQ(Stored("widgets", "a", "w", "example.com")->at("status").at("phase"), "Ready");
  ASSERT_TRUE(client_->Status().Patch(
      ctx_, widget, runtime::Patch::Raw(runtime::PatchType::kMerge, R"({"status":{"phase":"Done"}})")));
  // Read from widget and not from the store: the reply to a status patch is decoded into the
  // object too.
  EXPECT_EQ(*kube::NestedString(widget, {"status", "phase"}).value(), "Done");

  // A kind without a status subresource has no status to write.
  ConfigMap cm = NewConfigMap("a", "no-status");
  ASSERT_TRUE(client_->Create(ctx_, cm));
  auto no_status = client_->Status().Update(ctx_, cm);
  ASSERT_FALSE(no_status);
  EXPECT_TRUE(IsNotFound(no_status.error()));
}

// The next event; nullopt once the watch is over or ctx ends.
std::optional<runtime::WatchEvent> Next(runtime::WatchInterface& w, const Context& ctx) {
  // An ended watch and an ended context look the same here; a caller that must tell them apart
  // checks ctx.Done() afterwards.
  auto ev = w.ResultChan().Recv(ctx);
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

// Waits for the next event that is not a bookmark.
std::optional<runtime::WatchEvent> NextChange(runtime::WatchInterface& w) {
  // One deadline for the whole wait, not one per event, so a steady flow of bookmarks cannot keep
  // a test running for ever.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  while (true) {
    auto ev = Next(w, ctx);
    if (!ev || ev->type != runtime::kBookmark) {
      cancel();
      return ev;
    }
  }
}

// The event must carry an object. The cast throws std::bad_cast if that is not a kube::Object, and
// the reference is valid only as long as the event keeps its object.
const kube::Object& ObjectOf(const runtime::WatchEvent& ev) { return dynamic_cast<const kube::Object&>(*ev.object); }

class WatchTest : public ClientTest {
 protected:
  WatchTest() : ClientTest(Options()) {}
  // Static because it runs to build the base class's argument, before there is a fixture object to
  // call it on.
  static testing::apiserver::ServerOptions Options() {
    testing::apiserver::ServerOptions opts;
    opts.bookmark_interval = 20ms;
    // Short enough for a test to outrun with a handful of writes: 12 creates are more than the 8
    // kept.
    opts.store.watch_history = 8;
    return opts;
  }
};

TEST_F(WatchTest, DeliversTypedEventsFromAResourceVersion) {
  ConfigMap before = NewConfigMap("a", "before");
  ASSERT_TRUE(client_->Create(ctx_, before));
  ConfigMapList list;
  ASSERT_TRUE(client_->List(ctx_, list, {.namespace_ = "a"}));

  // Watching from the list's version leaves no gap: a change made after the List is delivered even
  // if it comes before the watch is open. The list argument supplies the kind.
  auto w = client_->Watch(ctx_, list, {.namespace_ = "a", .resource_version = list.metadata.resource_version});
  ASSERT_TRUE(w) << w.error().Message();
  ConfigMap cm = NewConfigMap("a", "w", {{"k", "1"}});
  ASSERT_TRUE(client_->Create(ctx_, cm));
  // cm holds the version from the create's reply, so the update does not conflict.
  cm.data["k"] = "2";
  ASSERT_TRUE(client_->Update(ctx_, cm));
  ASSERT_TRUE(client_->Delete(ctx_, cm));

  const std::string_view want[] = {runtime::kAdded, runtime::kModified, runtime::kDeleted};
  for (std::string_view t : want) {
    auto ev = NextChange(**w);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->type, t);
    auto* typed = dynamic_cast<const ConfigMap*>(ev->object.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->metadata.name, "w");  // "before" is older than the list
    if (t == runtime::kModified) {
      EXPECT_EQ(typed->data.at("k"), "2");
    }
  }
  (*w)->Stop();
  // After Stop there must be no event left to read; the deadline only keeps a failure from
  // hanging.
  auto [done_ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(Next(**w, done_ctx));
  cancel();
}

TEST_F(WatchTest, BookmarksOnlyWhenAsked) {
  ConfigMapList list;
  ASSERT_TRUE(client_->List(ctx_, list, {.namespace_ = "a"}));
  auto w = client_->Watch(ctx_, list,
                          {.namespace_ = "a", .resource_version = list.metadata.resource_version,
                           .allow_watch_bookmarks = true});
  ASSERT_TRUE(w);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // Next and not NextChange, which would skip the very event wanted. Nothing is written after the
  // List, so the first event has to be a bookmark.
  auto ev = Next(**w, ctx);
  cancel();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, runtime::kBookmark);
  EXPECT_FALSE(ObjectOf(*ev).GetMetadata().resource_version.empty());
}

TEST_F(WatchTest, ATooOldVersionIsReportedAndTheWatchCanStartAgain) {
  ConfigMap first = NewConfigMap("a", "first");
  ASSERT_TRUE(client_->Create(ctx_, first));
  const std::string old_rv = first.metadata.resource_version;
  // Push the first version out of the server's short history.
  for (int i = 0; i < 12; ++i) {
    ConfigMap cm = NewConfigMap("a", "fill-" + std::to_string(i));
    ASSERT_TRUE(client_->Create(ctx_, cm));
  }
  ConfigMapList list;
  // Opening the watch succeeds even though the version is gone from the history; the refusal
  // arrives as an event, so a caller has to check both places.
  auto w = client_->Watch(ctx_, list, {.namespace_ = "a", .resource_version = old_rv});
  ASSERT_TRUE(w);
  auto ev = NextChange(**w);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->type, runtime::kError);
  ASSERT_TRUE(ev->error);
  EXPECT_TRUE(IsGone(*ev->error)) << ev->error->Message();
  EXPECT_FALSE(NextChange(**w));  // the ERROR event is the last one

  // List again and watch from the new list's version.
  ASSERT_TRUE(client_->List(ctx_, list, {.namespace_ = "a"}));
  // The first ConfigMap and the 12 fillers.
  EXPECT_EQ(list.Len(), 13u);
  auto again = client_->Watch(ctx_, list, {.namespace_ = "a", .resource_version = list.metadata.resource_version});
  ASSERT_TRUE(again);
  ConfigMap next = NewConfigMap("a", "after");
  ASSERT_TRUE(client_->Create(ctx_, next));
  auto added = NextChange(**again);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, runtime::kAdded);
  EXPECT_EQ(ObjectOf(*added).GetName(), "after");
}

TEST_F(WatchTest, SchemalessWatchAndStopWhileWaiting) {
  kube::UnstructuredList list({"", "v1", "ConfigMapList"});
  auto w = client_->Watch(ctx_, list, {.namespace_ = "b"});  // "" : current objects first
  ASSERT_TRUE(w);
  ConfigMap cm = NewConfigMap("b", "u");
  ASSERT_TRUE(client_->Create(ctx_, cm));
  // Namespace b has no ConfigMaps before this one, so the first change is "u" whether the create
  // lands before or after the watch begins.
  auto ev = NextChange(**w);
  ASSERT_TRUE(ev);
  auto* u = dynamic_cast<const kube::Unstructured*>(ev->object.get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->GetKind(), "ConfigMap");
  EXPECT_EQ(u->GetName(), "u");

  // Stop from another thread ends a wait for the next event.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*w)->Stop();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_FALSE(Next(**w, ctx));
  // Shows that Stop ended the wait: had the 10 seconds run out instead, Next would have returned
  // nullopt as well, but with ctx done.
  EXPECT_FALSE(ctx.Done());
  cancel();
  // The thread uses w by reference, so it has to finish before w leaves scope; destroying a
  // std::thread that is still joinable would also end the program.
  stopper.join();
}

}  // namespace
}  // namespace mv::kube::client
