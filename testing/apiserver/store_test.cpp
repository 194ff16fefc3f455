/*
 * Drives the API object store through its public calls and checks what clients rely on:
 * server-filled fields, validation codes, optimistic locking, custom resources, finalizers, paged
 * lists and watches. Small builders at the top return JSON manifests that tests copy, bend and
 * write. Each test makes its own Store, so resource versions and objects do not carry over from
 * one to the next. Writes usually come first, then Get, List or a Watcher shows their effect; what
 * a watch delivers depends on whether it was opened before or after the write. The last tests run
 * writer threads against one store and check order and completeness.
 */
#include "apiserver/store.h"
#include "apiserver/test_resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// The labels key is written even when empty. The data value "v" is the baseline that the admission
// and update tests change or expect to find untouched.
json ConfigMap(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"data", {{"k", "v"}}}};
}

// The schema declares only an integer size under spec, so another spec field counts as unknown,
// while status keeps whatever it is given. The braces around version make an array of one, to
// which the multi-version test appends.
json WidgetCRD(bool status_subresource) {
  json version = {{"name", "v1"},
                  {"served", true},
                  {"storage", true},
                  {"schema",
                   {{"openAPIV3Schema",
                     {{"type", "object"},
                      {"properties",
                       {{"spec", {{"type", "object"}, {"properties", {{"size", {{"type", "integer"}}}}}}},
                        {"status", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}};
  // The empty object is enough: the presence of the status key is what gives status its own
  // endpoint.
  if (status_subresource) version["subresources"] = {{"status", json::object()}};
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "widgets.example.com"}}},
          {"spec",
           {{"group", "example.com"},
            {"scope", "Namespaced"},
            {"names", {{"plural", "widgets"}, {"kind", "Widget"}}},
            {"versions", {version}}}}};
}

// No namespace is set in the manifest; the one passed to Create applies.
json Widget(const std::string& name, int size) {
  return {{"apiVersion", "example.com/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}}},
          {"spec", {{"size", size}}}};
}

// The version is a string on the object, so it is parsed before comparing: as text "10" would sort
// before "9". The object must carry a numeric resourceVersion, since stoll throws on other text.
int64_t RV(const json& obj) { return std::stoll(obj["metadata"]["resourceVersion"].get<std::string>()); }

TEST(Store, StartsWithSystemNamespaces) {
  Store store;
  for (const char* ns : {"default", "kube-system"}) {
    // Namespaces are cluster-scoped, so the namespace argument stays empty.
    auto got = store.Get(kNamespaces, "", ns);
    ASSERT_TRUE(got) << ns;
    EXPECT_EQ((*got)["status"]["phase"], "Active");
  }
  // A second store built from scratch plays the part of another run.
  Store other;
  // The cluster's identity must not change between runs.
  EXPECT_EQ((*store.Get(kNamespaces, "", "kube-system"))["metadata"]["uid"],
            (*other.Get(kNamespaces, "", "kube-system"))["metadata"]["uid"]);
}

TEST(Store, CreateFillsServerFieldsAndRefusesDuplicates) {
  Store store;
  auto created = store.Create(kConfigMaps, "default", ConfigMap("a"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE((*created)["metadata"]["uid"].get<std::string>().empty());
  EXPECT_TRUE((*created)["metadata"].contains("creationTimestamp"));
  EXPECT_EQ((*created)["metadata"]["namespace"], "default");
  // No other write comes between the create and this line, so the object's version must equal the
  // store's newest one.
  EXPECT_EQ(RV(*created), store.ResourceVersion());

  auto again = store.Create(kConfigMaps, "default", ConfigMap("a"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  // The namespace has to exist before an object can be created in it; the error is a 404, not a
  // validation failure.
  auto missing_ns = store.Create(kConfigMaps, "nowhere", ConfigMap("b"));
  ASSERT_FALSE(missing_ns);
  EXPECT_TRUE(IsNotFound(missing_ns.error()));

  // The builder writes an empty name, which is removed so that the name has to come from
  // generateName.
  json generated = ConfigMap("");
  generated["metadata"].erase("name");
  generated["metadata"]["generateName"] = "gen-";
  auto gen = store.Create(kConfigMaps, "default", generated);
  ASSERT_TRUE(gen);
  EXPECT_EQ((*gen)["metadata"]["name"].get<std::string>().rfind("gen-", 0), 0u);
  // Four characters of the prefix "gen-" plus a five-character suffix make nine.
  EXPECT_EQ((*gen)["metadata"]["name"].get<std::string>().size(), 9u);
}

// The table separates two kinds of refusal: a body that does not fit the endpoint (wrong kind,
// wrong apiVersion, not an object) gives 400, while a well-formed object with a bad name or label
// gives 422.
TEST(Store, RejectsBadNamesAndTypes) {
  Store store;
  struct Case {
    const char* what;
    json obj;
    int code;
  };
  json wrong_kind = ConfigMap("x");
  wrong_kind["kind"] = "Secret";
  json wrong_version = ConfigMap("x");
  wrong_version["apiVersion"] = "apps/v1";
  json bad_label = ConfigMap("x", {{"app", "no spaces allowed"}});
  // An empty array is valid JSON but not an object, so it has no metadata to look into.
  json not_object = json::array();
  const Case cases[] = {
      {"upper case name", ConfigMap("Bad"), 422},
      {"name with slash", ConfigMap("a/b"), 422},
      {"empty name", ConfigMap(""), 422},
      {"wrong kind", wrong_kind, 400},
      {"wrong apiVersion", wrong_version, 400},
      {"bad label value", bad_label, 422},
      {"not an object", not_object, 400},
  };
  for (const auto& c : cases) {
    auto r = store.Create(kConfigMaps, "default", c.obj);
    ASSERT_FALSE(r) << c.what;
    // The error might carry no API status, so the pointer is checked before the next line reads
    // its code.
    ASSERT_NE(AsStatus(r.error()), nullptr) << c.what;
    EXPECT_EQ(AsStatus(r.error())->code, c.code) << c.what << ": " << r.error().Message();
  }
  // Services take DNS labels: no dots.
  json svc = {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", "a.b"}}}, {"spec", json::object()}};
  EXPECT_TRUE(IsInvalid(store.Create(kServices, "default", svc).error()));
}

// An admission hook refuses the writes it chooses with its own status and
// message, dry runs included, and sees the stored object on an update.
TEST(Store, AdmissionHookRefusesChosenWrites) {
  Store store;
  std::vector<std::string> seen;
  // The hook records the call before deciding, so the list also holds the writes it lets through.
  // Returning nullopt admits the write.
  store.AddAdmissionHook([&](const AdmissionRequest& req) -> std::optional<KubeStatus> {
    seen.push_back(std::string(req.operation) + " " + req.name + (req.old ? " old" : "") + (req.dry_run ? " dry" : ""));
    // The resource is tested first, so data is looked at just for config maps; value() supplies an
    // empty string when k is absent.
    if (req.resource != "configmaps" || (*req.object)["data"].value("k", "") != "refused") return std::nullopt;
    return KubeStatus{.code = 422, .reason = "Invalid", .message = "data.k: refused by the hook"};
  });
  json bad = ConfigMap("bad");
  bad["data"]["k"] = "refused";
  // The same object goes in as a dry run and then for real. Both must be refused with the hook's
  // own message, which shows that a dry run is not a shortcut past admission.
  for (bool dry : {true, false}) {
    auto r = store.Create(kConfigMaps, "default", bad, {.dry_run = dry});
    ASSERT_FALSE(r) << dry;
    ASSERT_NE(AsStatus(r.error()), nullptr);
    EXPECT_EQ(AsStatus(r.error())->code, 422);
    EXPECT_EQ(r.error().Message(), "data.k: refused by the hook");
  }
  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("good")));
  // Mutate hands the callback the stored object. It is dereferenced without a check because "good"
  // was created just above. The callback edits a copy, so a refusal leaves the stored value "v" as
  // it was.
  auto r = store.Mutate(kConfigMaps, "default", "good", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["data"]["k"] = "refused";
    return o;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalid(r.error()));
  EXPECT_EQ((*store.Get(kConfigMaps, "default", "good"))["data"]["k"], "v");
  // Four write attempts give four entries in call order. The create entries have no old object,
  // the update does, and the Get in between adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE bad dry", "CREATE bad", "CREATE good", "UPDATE good old"}));
}

// A deletion passes the hooks too, dry runs included, with the stored object
// as both object and old; a refused deletion leaves the object, finalizers
// or not.
TEST(Store, AdmissionHookRefusesChosenDeletions) {
  Store store;
  std::vector<std::string> seen;
  store.AddAdmissionHook([&](const AdmissionRequest& req) -> std::optional<KubeStatus> {
    // The two creates below also pass through this hook; returning before the push keeps the list
    // to deletions.
    if (std::string_view(req.operation) != "DELETE") return std::nullopt;
    // This compares pointers, not contents: a deletion has no new object, so both must refer to
    // the same one.
    seen.push_back(req.name + (req.object == req.old ? " same" : "") + (req.dry_run ? " dry" : ""));
    if ((*req.object)["data"].value("k", "") != "held") return std::nullopt;
    return KubeStatus{.code = 400, .reason = "BadRequest", .message = "cannot be deleted, as it is being used"};
  });
  json held = ConfigMap("held");
  held["data"]["k"] = "held";
  // Without the hook, a finalizer would turn the delete into a mark on the object. That makes this
  // the case where a refusal that came too late would leave a trace.
  held["metadata"]["finalizers"] = json::array({"x/y"});
  ASSERT_TRUE(store.Create(kConfigMaps, "default", held));
  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("free")));
  for (bool dry : {true, false}) {
    auto r = store.Delete(kConfigMaps, "default", "held", {.dry_run = dry});
    ASSERT_FALSE(r) << dry;
    EXPECT_EQ(r.error().Message(), "cannot be deleted, as it is being used");
  }
  // The refusal has to come before the object is marked, so there must be no deletionTimestamp
  // even after the real attempt.
  EXPECT_FALSE((*store.Get(kConfigMaps, "default", "held"))["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(store.Delete(kConfigMaps, "default", "free"));
  EXPECT_FALSE(store.Get(kConfigMaps, "default", "free"));
  EXPECT_EQ(seen, (std::vector<std::string>{"held same dry", "held same", "free same"}));
}

TEST(Store, UpdateChecksResourceVersion) {
  Store store;
  auto created = store.Create(kConfigMaps, "default", ConfigMap("a"));
  ASSERT_TRUE(created);
  // Both copies carry the version from the create. The first one written succeeds and moves the
  // stored version on, which leaves the other one behind.
  json stale = *created;
  json next = *created;
  next["data"]["k"] = "w";
  auto updated = store.Update(kConfigMaps, "default", "a", next);
  ASSERT_TRUE(updated);
  EXPECT_GT(RV(*updated), RV(*created));

  // The changed data makes this a real write, so it cannot pass as a no-op and has to meet the
  // version check.
  stale["data"]["k"] = "z";
  auto conflict = store.Update(kConfigMaps, "default", "a", stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));

  // Writing what is stored already changes nothing, not even the version.
  auto same = store.Update(kConfigMaps, "default", "a", *updated);
  ASSERT_TRUE(same);
  EXPECT_EQ(RV(*same), RV(*updated));

  // The builder sets no resourceVersion, so the failure comes from the missing name and not from a
  // version mismatch.
  auto gone = store.Update(kConfigMaps, "default", "nope", ConfigMap("nope"));
  EXPECT_TRUE(IsNotFound(gone.error()));
}

// Covers values fixed at creation: a Service's cluster IP, a Secret's type, and the data of a
// Secret marked immutable. Each changed copy starts from the object the store returned, so its
// version is current and the refusal cannot be a conflict.
TEST(Store, ImmutableFields) {
  Store store;
  json svc = {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", "web"}}},
              {"spec", {{"ports", {{{"port", 80}}}}}}};
  auto created = store.Create(kServices, "default", svc);
  ASSERT_TRUE(created);
  // The manifest gave neither an address nor a protocol; both are filled in by the create.
  const std::string ip = (*created)["spec"]["clusterIP"];
  EXPECT_FALSE(ip.empty());
  EXPECT_EQ((*created)["spec"]["ports"][0]["protocol"], "TCP");

  json moved = *created;
  moved["spec"]["clusterIP"] = "10.0.0.99";
  auto r = store.Update(kServices, "default", "web", moved);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalid(r.error()));
  EXPECT_NE(r.error().Message().find("field is immutable"), std::string::npos);

  // stringData is folded into data as base64 and then dropped. The byte "b" is 0x62, whose bits
  // split into 011000 and 100000, giving "Yg" and two padding signs.
  json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}, {"stringData", {{"a", "b"}}}};
  auto s = store.Create(kSecrets, "default", secret);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["type"], "Opaque");
  EXPECT_EQ((*s)["data"]["a"], "Yg==");
  EXPECT_FALSE(s->contains("stringData"));
  // An empty byte string, as the client's codec writes it, is stored as "".
  json empty = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "e"}}}, {"data", {{"a", nullptr}}}};
  auto e = store.Create(kSecrets, "default", empty);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)["data"]["a"], "");
  // Starts from the stored Secret, so the type is the single difference.
  json retyped = *s;
  retyped["type"] = "kubernetes.io/tls";
  EXPECT_TRUE(IsInvalid(store.Update(kSecrets, "default", "s", retyped).error()));

  json frozen = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "f"}}}, {"immutable", true},
                 {"data", {{"a", "Yg=="}}}};
  auto f = store.Create(kSecrets, "default", frozen);
  ASSERT_TRUE(f);
  json changed = *f;
  // This is valid base64 for "c", so the write can fail only because the Secret is frozen, not
  // because the data cannot be decoded.
  changed["data"]["a"] = "Yw==";
  auto fr = store.Update(kSecrets, "default", "f", changed);
  ASSERT_FALSE(fr);
  EXPECT_NE(fr.error().Message().find("immutable"), std::string::npos);

  // Percent signs are outside the base64 alphabet. Data that cannot be decoded is a bad request,
  // not an invalid object.
  json bad64 = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "b"}}}, {"data", {{"a", "%%%"}}}};
  EXPECT_TRUE(IsBadRequest(store.Create(kSecrets, "default", bad64).error()));
}

// Follows one widget through create, a main update, a status update and a spec change. Each step
// starts from the object the last write returned, so the resourceVersion stays current and no
// write ends in a conflict.
TEST(Store, CustomResourcesFollowTheirDefinition) {
  Store store;
  // Until the definition is stored, the resource does not exist for the store, so even a
  // well-formed widget is refused with not found.
  EXPECT_TRUE(IsNotFound(store.Create(kWidgets, "default", Widget("w", 1)).error()));
  ASSERT_TRUE(store.Create(kCRDs, "", WidgetCRD(true)));
  // Creating the definition also registers the resource for discovery, with no further call.
  EXPECT_NE(store.discovery().Lookup("example.com", "v1", "widgets"), nullptr);

  json w = Widget("w", 1);
  w["status"] = {{"ready", true}};
  // The schema does not know this field. Under the default validation the write succeeds, the
  // field is pruned, and a warning with its path lands in the caller's vector.
  w["spec"]["unknown"] = "dropped";
  std::vector<std::string> warnings;
  WriteOptions wo;
  wo.warnings = &warnings;
  auto created = store.Create(kWidgets, "default", w, wo);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->contains("status")) << "create ignores status when it has its own endpoint";
  EXPECT_FALSE((*created)["spec"].contains("unknown"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "unknown field \"spec.unknown\"");
  EXPECT_EQ((*created)["metadata"]["generation"], 1);

  // The same kind of unknown field turns from a warning into a refusal under strict validation.
  WriteOptions strict;
  strict.validation = FieldValidation::kStrict;
  json w2 = Widget("w2", 1);
  w2["spec"]["unknown"] = 1;
  EXPECT_TRUE(IsBadRequest(store.Create(kWidgets, "default", w2, strict).error()));

  // A main update ignores status; a status update ignores the rest; only
  // spec changes move the generation.
  json main = *created;
  main["status"] = {{"ready", true}};
  main["metadata"]["labels"] = {{"a", "b"}};
  auto updated = store.Update(kWidgets, "default", "w", main);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->contains("status"));
  EXPECT_EQ((*updated)["metadata"]["generation"], 1);

  json status = *updated;
  status["status"] = {{"ready", true}};
  // The size change is sent through the status endpoint on purpose: it must be discarded, so size
  // stays 1 and the generation stays 1.
  status["spec"]["size"] = 5;
  WriteOptions sub;
  sub.subresource = "status";
  auto st = store.Update(kWidgets, "default", "w", status, sub);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*st)["status"]["ready"], true);
  EXPECT_EQ((*st)["spec"]["size"], 1);
  EXPECT_EQ((*st)["metadata"]["generation"], 1);

  // The first accepted spec change, size 1 to 7, moves the generation from 1 to 2. The label and
  // status writes before it left it alone.
  json spec = *st;
  spec["spec"]["size"] = 7;
  auto sp = store.Update(kWidgets, "default", "w", spec);
  ASSERT_TRUE(sp);
  EXPECT_EQ((*sp)["metadata"]["generation"], 2);
}

// The counterpart of the test above: without the declaration, status is an ordinary field that a
// create keeps, and the status endpoint does not exist even though the widget does.
TEST(Store, NoStatusSubresourceWithoutDeclaration) {
  Store store;
  ASSERT_TRUE(store.Create(kCRDs, "", WidgetCRD(false)));
  json w = Widget("w", 1);
  w["status"] = {{"ready", true}};
  auto created = store.Create(kWidgets, "default", w);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["status"]["ready"], true);
  WriteOptions sub;
  sub.subresource = "status";
  EXPECT_TRUE(IsNotFound(store.Update(kWidgets, "default", "w", *created, sub).error()));
}

TEST(Store, FinalizersHoldDeletion) {
  Store store;
  json cm = ConfigMap("held");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_TRUE(store.Create(kConfigMaps, "default", cm));
  // With a finalizer present the delete succeeds but only marks the object, which stays readable
  // until its finalizers are gone.
  auto deleted = store.Delete(kConfigMaps, "default", "held");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE((*deleted)["metadata"].contains("deletionTimestamp"));
  auto still = store.Get(kConfigMaps, "default", "held");
  ASSERT_TRUE(still);

  json adding = *still;
  // Once deletion has begun finalizers may be removed but not added; otherwise the deletion could
  // be put off without end.
  adding["metadata"]["finalizers"].push_back("example.com/other");
  EXPECT_TRUE(IsInvalid(store.Update(kConfigMaps, "default", "held", adding).error()));

  json released = *still;
  // Removing the last finalizer completes the deletion, so this update is also what makes the
  // object disappear.
  released["metadata"]["finalizers"] = json::array();
  ASSERT_TRUE(store.Update(kConfigMaps, "default", "held", released));
  EXPECT_TRUE(IsNotFound(store.Get(kConfigMaps, "default", "held").error()));

  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("dry")));
  DeleteOptions dry;
  dry.dry_run = true;
  ASSERT_TRUE(store.Delete(kConfigMaps, "default", "dry", dry));
  EXPECT_TRUE(store.Get(kConfigMaps, "default", "dry"));
  DeleteOptions pre;
  // The object still exists because the delete before it was a dry run. The uid does not match, so
  // this is a conflict and not a not-found.
  pre.precondition_uid = "not-the-uid";
  EXPECT_TRUE(IsConflict(store.Delete(kConfigMaps, "default", "dry", pre).error()));
}

TEST(Store, ListFiltersAndPages) {
  Store store;
  // The body leaves out apiVersion and kind; the store accepts that, unlike wrong values.
  ASSERT_TRUE(store.Create(kNamespaces, "", {{"metadata", {{"name", "other"}}}}));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("cm" + std::to_string(i), {{"i", std::to_string(i)}})));
  }
  ASSERT_TRUE(store.Create(kConfigMaps, "other", ConfigMap("cm0", {{"i", "0"}})));

  struct Case {
    std::string ns, labels, fields;
    size_t want;
  };
  // The data is cm0 to cm4 in "default", labelled i=0 to i=4, plus a second cm0 with i=0 in
  // "other". So "i notin (1,2)" in "default" leaves 0, 3 and 4, "i!=0" drops both cm0 objects and
  // leaves four, and "!i" matches nothing because all six have the label.
  const Case cases[] = {
      {"", "", "", 6},
      {"default", "", "", 5},
      {"", "i=0", "", 2},
      {"", "i in (1,2)", "", 2},
      {"default", "i notin (1,2)", "", 3},
      {"", "i!=0", "", 4},
      {"", "!i", "", 0},
      {"", "i", "metadata.namespace=other", 1},
      {"", "", "metadata.name=cm3", 1},
      {"", "", "metadata.name!=cm3", 5},
  };
  for (const auto& c : cases) {
    ListOptions lo;
    lo.labels = *LabelSelector::Parse(c.labels);
    lo.fields = *FieldSelector::Parse(c.fields);
    auto list = store.List(kConfigMaps, c.ns, lo);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->items.size(), c.want) << c.ns << " " << c.labels << " " << c.fields;
  }

  // Six items in pages of two: the third page is full but is also the last, so it must come
  // without a token. A token promises more, hence the check that remaining is above zero.
  std::vector<std::string> seen;
  ListOptions page;
  page.limit = 2;
  while (true) {
    auto list = store.List(kConfigMaps, "", page);
    ASSERT_TRUE(list);
    for (const auto& item : list->items) {
      seen.push_back((*item)["metadata"]["namespace"].get<std::string>() + "/" +
                     (*item)["metadata"]["name"].get<std::string>());
    }
    if (list->continue_token.empty()) break;
    EXPECT_GT(list->remaining, 0);
    page.continue_token = list->continue_token;
  }
  // Items are ordered by namespace and then by name, and that order holds across page borders.
  EXPECT_EQ(seen, (std::vector<std::string>{"default/cm0", "default/cm1", "default/cm2", "default/cm3", "default/cm4",
                                            "other/cm0"}));
  ListOptions bad;
  bad.continue_token = "garbage!";
  EXPECT_TRUE(IsBadRequest(store.List(kConfigMaps, "", bad).error()));
}

// Reads up to n events as pairs of type and name. It waits up to five seconds for each and stops
// early on a timeout or a closed watch, so a missing event shows up as a shorter list and not as a
// hang.
std::vector<std::pair<std::string, std::string>> Drain(Watcher& w, size_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  while (out.size() < n) {
    WatchEvent e;
    if (w.Next(5s, e) != Watcher::Result::kEvent) break;
    out.emplace_back(EventTypeName(e.type), (*e.object)["metadata"].value("name", ""));
  }
  return out;
}

TEST(Store, WatchFromNowAndFromVersion) {
  Store store;
  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("before")));
  // Taken after "before" was created; a watch from this version delivers what came later, not that
  // creation.
  const std::string rv = std::to_string(store.ResourceVersion());

  // With no version given, the watch first reports the existing objects as ADDED and then goes on
  // with live events.
  auto now = store.Watch(kConfigMaps, "default", {});
  ASSERT_TRUE(now);
  WatchOptions from;
  from.resource_version = rv;
  auto resumed = store.Watch(kConfigMaps, "default", from);
  ASSERT_TRUE(resumed);
  WatchOptions selected;
  selected.labels = *LabelSelector::Parse("pick=yes");
  selected.resource_version = rv;
  auto picky = store.Watch(kConfigMaps, "", selected);
  ASSERT_TRUE(picky);

  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("after", {{"pick", "yes"}})));
  auto cur = store.Get(kConfigMaps, "default", "after");
  // The edit changes just the label the third watch selects on, so the same write is a MODIFIED
  // for the first two watches and a removal for the third.
  json unpicked = *cur;
  unpicked["metadata"]["labels"]["pick"] = "no";
  ASSERT_TRUE(store.Update(kConfigMaps, "default", "after", unpicked));
  ASSERT_TRUE(store.Delete(kConfigMaps, "default", "before"));

  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Drain(**now, 4), (Events{{"ADDED", "before"}, {"ADDED", "after"}, {"MODIFIED", "after"}, {"DELETED", "before"}}));
  EXPECT_EQ(Drain(**resumed, 3), (Events{{"ADDED", "after"}, {"MODIFIED", "after"}, {"DELETED", "before"}}));
  // Leaving the selector's set reads as a deletion.
  EXPECT_EQ(Drain(**picky, 2), (Events{{"ADDED", "after"}, {"DELETED", "after"}}));
  (*now)->Stop();
  WatchEvent e;
  // A stopped watch reports closed, not a timeout, so a reader can tell that no more will come.
  EXPECT_EQ((*now)->Next(10ms, e), Watcher::Result::kClosed);
}

// With room for three events, five creates push out the first two after the starting version, so a
// watch from there would have a gap. Opening it still succeeds; the 410 arrives as an error event,
// and then the watch closes.
TEST(Store, WatchTooOldVersionIsExpired) {
  StoreOptions opts;
  opts.watch_history = 3;
  Store store(opts);
  const std::string old = std::to_string(store.ResourceVersion());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("c" + std::to_string(i))));
  WatchOptions wo;
  wo.resource_version = old;
  auto w = store.Watch(kConfigMaps, "", wo);
  ASSERT_TRUE(w);
  WatchEvent e;
  ASSERT_EQ((*w)->Next(1s, e), Watcher::Result::kEvent);
  EXPECT_EQ(e.type, EventType::kError);
  EXPECT_EQ((*e.object)["code"], 410);
  EXPECT_EQ((*e.object)["reason"], "Expired");
  EXPECT_EQ((*w)->Next(10ms, e), Watcher::Result::kClosed);

  WatchOptions bad;
  // Starts with digits on purpose: a parser that stops at the first letter would accept it as 12.
  bad.resource_version = "12abc";
  EXPECT_TRUE(IsBadRequest(store.Watch(kConfigMaps, "", bad).error()));
}

// Nobody reads while ten objects are created against a queue of four. All the creates must
// succeed, the four events already queued can still be read, and after them the watch is closed
// instead of silently skipping six.
TEST(Store, SlowWatcherIsClosedNotWaitedFor) {
  StoreOptions opts;
  opts.watcher_queue = 4;
  Store store(opts);
  auto w = store.Watch(kConfigMaps, "", {});
  ASSERT_TRUE(w);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("c" + std::to_string(i))));
  EXPECT_TRUE((*w)->Overflowed());
  EXPECT_EQ(Drain(**w, 10).size(), 4u);
  WatchEvent e;
  EXPECT_EQ((*w)->Next(10ms, e), Watcher::Result::kClosed);
}

// A delayed resource's events wait on the watches the server serves while
// reads, the store's own watchers and other resources' events see the write
// at once; a bookmark never passes a held event.
TEST(Store, AWatchDelayHoldsEventsBackButNotReads) {
  Store store;
  store.SetWatchDelay("", "configmaps", std::chrono::minutes(10));
  // The served flag marks a watch as one the server hands to its clients; the delay applies to
  // those, and the store's own watch below leaves it out.
  auto held = store.Watch(kConfigMaps, "", {.served = true});
  auto own = store.Watch(kConfigMaps, "", {});  // the store's own user
  auto secrets = store.Watch(kSecrets, "", {.served = true});
  ASSERT_TRUE(held && own && secrets);
  // Read before both creates, this is the furthest version the delayed watches may report while
  // the config map event is held.
  const int64_t before = store.ResourceVersion();
  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("late")));
  ASSERT_TRUE(store.Create(kSecrets, "default",
                           {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}}));
  EXPECT_TRUE(store.Get(kConfigMaps, "default", "late"));
  WatchEvent e;
  EXPECT_EQ((*held)->Next(20ms, e), Watcher::Result::kTimeout);
  // The Secret has already moved the store's version on, but reporting it here would let a client
  // resume past the held event and lose it.
  EXPECT_EQ((*held)->SeenResourceVersion(), before);
  // A watch opened later holds what it replays.
  auto replayed = store.Watch(kConfigMaps, "", {.resource_version = std::to_string(before), .served = true});
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)->Next(20ms, e), Watcher::Result::kTimeout);
  EXPECT_EQ((*replayed)->SeenResourceVersion(), before);
  ASSERT_EQ((*secrets)->Next(1s, e), Watcher::Result::kEvent);
  EXPECT_EQ((*e.object)["metadata"]["name"], "s");
  ASSERT_EQ((*own)->Next(1s, e), Watcher::Result::kEvent);
  EXPECT_EQ((*e.object)["metadata"]["name"], "late");
  (*held)->Stop();
  // Stopping takes effect at once, although the held event is not due for ten minutes.
  EXPECT_EQ((*held)->Next(10ms, e), Watcher::Result::kClosed);

  // A short delay: the events come, in order, once due.
  store.SetWatchDelay("", "configmaps", 50ms);
  // Starting from the current version keeps the earlier config map out, so the two events of "a"
  // are all this watch gets.
  auto w = store.Watch(kConfigMaps, "", {.resource_version = std::to_string(store.ResourceVersion()), .served = true});
  ASSERT_TRUE(w);
  ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap("a")));
  ASSERT_TRUE(store.Delete(kConfigMaps, "default", "a"));
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Drain(**w, 2), (Events{{"ADDED", "a"}, {"DELETED", "a"}}));
  // With both events delivered nothing is held any more, so the watch's version has caught up with
  // the store's.
  EXPECT_EQ((*w)->SeenResourceVersion(), store.ResourceVersion());
}

TEST(Store, CustomResourceVersionsShareObjects) {
  Store store;
  json crd = WidgetCRD(false);
  // Copies v1 with its schema, then turns storage off, because a definition has a single storage
  // version.
  json v2 = crd["spec"]["versions"][0];
  v2["name"] = "v2";
  v2["storage"] = false;
  crd["spec"]["versions"].push_back(v2);
  ASSERT_TRUE(store.Create(kCRDs, "", crd));
  ASSERT_TRUE(store.Create(kWidgets, "default", Widget("w", 1)));
  // The widget was written as v1. Reading it as v2 finds the same object, with apiVersion
  // rewritten to the version asked for.
  auto at_v2 = store.Get({"example.com", "v2", "widgets"}, "default", "w");
  ASSERT_TRUE(at_v2);
  EXPECT_EQ((*at_v2)["apiVersion"], "example.com/v2");
  EXPECT_EQ(store.discovery().GroupVersions("example.com"), (std::vector<std::string>{"v2", "v1"}));
}

TEST(Store, PodMetricsAreReadOnly) {
  Store store;
  store.SetPodMetrics("default", "web-0", json::array({{{"name", "app"}, {"usage", {{"cpu", "10m"}, {"memory", "20Mi"}}}}}));
  // The resource name is the same as that of ordinary pods; the group is what separates the
  // metrics from them.
  const GroupVersionResource metrics{"metrics.k8s.io", "v1beta1", "pods"};
  auto got = store.Get(metrics, "default", "web-0");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["kind"], "PodMetrics");
  EXPECT_EQ((*got)["containers"][0]["usage"]["cpu"], "10m");
  auto list = store.List(metrics, "", {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 1u);
  // Metrics enter through SetPodMetrics, so a create is refused as a method the resource lacks,
  // not as a bad object.
  auto write = store.Create(metrics, "default", {{"metadata", {{"name", "x"}}}});
  ASSERT_FALSE(write);
  EXPECT_TRUE(IsMethodNotSupported(write.error()));
}

// What is left after a page is counted from the page's key: across
// namespaces, within one, and with a selector that skips items.
TEST(Store, PagesCountWhatIsLeft) {
  Store store;
  for (const char* ns : {"a", "b", "c"}) {
    ASSERT_TRUE(store.Create(kNamespaces, "", {{"metadata", {{"name", ns}}}}));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(store.Create(kConfigMaps, ns, ConfigMap("cm" + std::to_string(i), {{"odd", i % 2 ? "y" : "n"}})));
    }
  }
  struct Case {
    std::string ns, labels;
    std::vector<int64_t> remaining;  // after each page of 3 but the last
  };
  // Each of the three namespaces holds cm0 to cm3, twelve in all, so pages of three leave 9, 6 and
  // 3. One namespace has four, which leaves 1. "odd=y" matches cm1 and cm3 in each namespace, six
  // in all, so 3 are left; in "a" alone "odd=n" matches two, which fit on one page.
  const Case cases[] = {
      {"", "", {9, 6, 3}},
      {"b", "", {1}},
      {"c", "", {1}},
      {"", "odd=y", {3}},
      {"a", "odd=n", {}},
  };
  for (const auto& c : cases) {
    ListOptions lo;
    lo.limit = 3;
    lo.labels = *LabelSelector::Parse(c.labels);
    std::vector<int64_t> remaining;
    while (true) {
      auto list = store.List(kConfigMaps, c.ns, lo);
      ASSERT_TRUE(list);
      // The encoded texts run parallel to the items, index by index.
      ASSERT_EQ(list->encoded.size(), list->items.size());
      if (list->continue_token.empty()) break;
      remaining.push_back(list->remaining);
      lo.continue_token = list->continue_token;
    }
    EXPECT_EQ(remaining, c.remaining) << "ns=" << c.ns << " labels=" << c.labels;
  }
}

// Many writers and two watchers at once: every event reaches each watcher
// once, in resourceVersion order, with the text of the object it carries.
TEST(Store, ConcurrentCreatesReachEveryWatcherInOrder) {
  StoreOptions so;
  // Both watches are read only after the writers have finished, so the queue must hold all 2400
  // events (8 threads, 150 rounds, 2 creates); a smaller one would close the watch.
  so.watcher_queue = 100000;
  Store store(so);
  constexpr int kThreads = 8, kEach = 150;
  auto all = store.Watch(kConfigMaps, "", {});
  WatchOptions odd;
  odd.labels = *LabelSelector::Parse("odd=y");
  auto some = store.Watch(kConfigMaps, "default", odd);
  ASSERT_TRUE(all && some);

  // The threads count failures and the main thread asserts after the join, since an ASSERT inside
  // a thread's lambda would return from that lambda and not from the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        json labels = {{"odd", i % 2 ? "y" : "n"}};
        if (!store.Create(kConfigMaps, "default", ConfigMap(name, labels))) ++failures;
        // Some names come from generateName, drawn outside the lock.
        json generated = ConfigMap("", labels);
        generated["metadata"].erase("name");
        generated["metadata"]["generateName"] = "g-";
        if (!store.Create(kConfigMaps, "default", generated)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);

  struct Want {
    std::shared_ptr<Watcher> watcher;
    size_t events;
  };
  // Each round makes two objects with the same label, and half of the 150 rounds are odd, so the
  // selecting watch expects 8 * 75 * 2 = 1200 events, half of the full count.
  for (const Want& want : {Want{*all, 2u * kThreads * kEach}, Want{*some, 1u * kThreads * kEach}}) {
    std::set<std::string> names;
    int64_t last_rv = 0;
    for (size_t n = 0; n < want.events; ++n) {
      WatchEvent e;
      ASSERT_EQ(want.watcher->Next(10s, e), Watcher::Result::kEvent) << "after " << n << " events";
      EXPECT_EQ(e.type, EventType::kAdded);
      ASSERT_TRUE(e.encoded);
      EXPECT_EQ(json::parse(e.encoded->text), *e.object);
      const int64_t rv = RV(*e.object);
      // Versions must rise strictly but need not be consecutive: the selecting watch skips the
      // versions of objects it does not match.
      EXPECT_GT(rv, last_rv) << "out of order";
      last_rv = rv;
      EXPECT_TRUE(names.insert((*e.object)["metadata"]["name"].get<std::string>()).second) << "seen twice";
    }
    WatchEvent extra;
    // A timeout after the exact count shows that the watch is still open and has nothing more to
    // give.
    EXPECT_EQ(want.watcher->Next(50ms, extra), Watcher::Result::kTimeout) << "more events than writes";
  }
}

// Read-modify-write from many threads with the read resourceVersion: each
// write that succeeds was made against the newest object, so no increment
// is lost, and a watcher sees every one of them in order.
TEST(Store, ConcurrentUpdatesLoseNoIncrement) {
  Store store;
  json cm = ConfigMap("counter");
  cm["data"] = {{"n", "0"}};
  ASSERT_TRUE(store.Create(kConfigMaps, "default", cm));
  // Starting at the version of the create leaves that event out, so the first event is the first
  // increment. The watch is read after the writers finish, so its queue has to hold all 240
  // updates.
  auto watch = store.Watch(kConfigMaps, "default", {.resource_version = std::to_string(store.ResourceVersion())});
  ASSERT_TRUE(watch);
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<int> conflicts{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      // The counter moves only on success. A conflict goes round again with a fresh read, so each
      // thread lands exactly 40 increments.
      for (int done = 0; done < kEach;) {
        json obj = *store.Get(kConfigMaps, "default", "counter");
        // The object keeps the resourceVersion it was read with. If another thread wrote in
        // between, that version is stale and the update is refused instead of overwriting the
        // other increment.
        obj["data"]["n"] = std::to_string(std::stoi(obj["data"]["n"].get<std::string>()) + 1);
        auto r = store.Update(kConfigMaps, "default", "counter", obj);
        if (r) {
          ++done;
        } else if (IsConflict(r.error())) {
          ++conflicts;
        } else {
          ADD_FAILURE() << r.error().Message();
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ((*store.Get(kConfigMaps, "default", "counter"))["data"]["n"], std::to_string(kThreads * kEach));
  // The n-th event must carry the value n, from 1 to 240, so a lost, repeated or swapped update
  // shows at once.
  for (int n = 1; n <= kThreads * kEach; ++n) {
    WatchEvent e;
    ASSERT_EQ((*watch)->Next(10s, e), Watcher::Result::kEvent) << n;
    ASSERT_EQ(e.type, EventType::kModified);
    EXPECT_EQ((*e.object)["data"]["n"], std::to_string(n)) << "events out of order";
    EXPECT_EQ(json::parse(e.encoded->text), *e.object);
  }
}

// Pages read while others write: every object present from the first page
// to the last is read exactly once, and no object twice.
TEST(Store, PagesAcrossConcurrentWritesLoseNothing) {
  Store store;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    // Zero padding makes the names sort in numeric order. Eight characters and the terminator fit
    // the buffer.
    std::snprintf(name, sizeof name, "keep-%03d", i);
    ASSERT_TRUE(store.Create(kConfigMaps, "default", ConfigMap(name)));
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      // Names that sort among the kept ones, before and after the pages' keys.
      const std::string name = "keep-" + std::to_string(i % 200) + "x";
      (void)store.Create(kConfigMaps, "default", ConfigMap(name));
      (void)store.Delete(kConfigMaps, "default", name);
    }
  });
  std::map<std::string, int> seen;
  ListOptions lo;
  // Small pages mean at least 29 reads for the 200 kept objects, which gives the other thread many
  // chances to write between two pages.
  lo.limit = 7;
  while (true) {
    auto list = store.List(kConfigMaps, "default", lo);
    ASSERT_TRUE(list);
    for (size_t i = 0; i < list->items.size(); ++i) {
      ++seen[(*list->items[i])["metadata"]["name"].get<std::string>()];
      EXPECT_EQ(json::parse(list->encoded[i]->text), *list->items[i]);
    }
    if (list->continue_token.empty()) break;
    lo.continue_token = list->continue_token;
  }
  // Set before the join, because the writer loops until it sees this flag.
  stop = true;
  churn.join();
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "keep-%03d", i);
    EXPECT_EQ(seen[name], 1) << name;
  }
  // The short-lived names may or may not turn up, depending on timing, but one that was read must
  // not come back on a later page.
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
}

}  // namespace
}  // namespace mv::testing::apiserver
