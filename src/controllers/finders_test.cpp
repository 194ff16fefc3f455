/*
 * Runs the finders against an in-memory reader that can hold objects of several kinds at once. A
 * test adds objects, calls a finder and checks two layers in turn: the outer result says whether
 * the list succeeded, the inner optional whether anything matched. Insertion order is list order,
 * which the first-match checks depend on.
 */
#include "controllers/finders.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace mv::controllers {
namespace {

using namespace pellix::v1alpha1;

// Lists the objects it holds, in order, into a list of their kind.
class FakeReader final : public runtime::Reader {
 public:
  // Fails outright, so that a finder that reads by get instead of by list shows up as an error.
  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object&, const runtime::GetOptions&) override {
    return Err("finders must not get");
  }
  Result<void> List(const Context&, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    if (fail) return Err(*fail);
    // The reader does not filter by namespace, so a finder that passed one would still get full
    // results; only this check would reveal it.
    EXPECT_TRUE(opts.namespace_.empty()) << "finders list every namespace";
    list.ClearItems();
    // Each held object is offered to the list and a refusal is ignored, which lets one test mix
    // configs with provisionings.
    for (const auto& obj : objects) (void)list.Append(*obj);  // other kinds do not fit
    return {};
  }
  template <class T>
  void Add(T obj) {
    objects.push_back(std::make_unique<T>(std::move(obj)));
  }
  // Held through the base class because one vector mixes kinds.
  std::vector<std::unique_ptr<kube::Object>> objects;
  // While set, every List returns this error and leaves the caller's list untouched.
  std::optional<Error> fail;
};

template <class T>
T Named(std::string ns, std::string name, std::string uid = "", std::string type = "") {
  T obj;
  obj.metadata.namespace_ = std::move(ns);
  obj.metadata.name = std::move(name);
  obj.metadata.uid = std::move(uid);
  // For a kind whose spec has no solution_type, `type` is dropped, so one helper can build all the
  // kinds used here.
  if constexpr (requires { obj.spec.solution_type; }) obj.spec.solution_type = std::move(type);
  return obj;
}

class FindersTest : public ::testing::Test {
 protected:
  Context ctx_;
  FakeReader reader_;
};

TEST_F(FindersTest, BySolutionTypeTheFirstInListOrder) {
  // The Postgres config comes first so that the search for "MySQL" has to pass over a non-match
  // before it chooses between two matches.
  reader_.Add(Named<MVConfig>("x", "postgres", "", "Postgres"));
  reader_.Add(Named<MVConfig>("x", "mysql-1", "", "MySQL"));
  reader_.Add(Named<MVConfig>("y", "mysql-2", "", "MySQL"));
  reader_.Add(Named<MVProvisioning>("sys", "tzl-mv-mysql", "", "MySQL"));

  auto cfg = FindMVConfig(ctx_, reader_, "MySQL");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(*cfg);
  EXPECT_EQ((*cfg)->metadata.name, "mysql-1");
  auto none = FindMVConfig(ctx_, reader_, "mysql");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "types are case-sensitive";

  auto prov = FindMVProvisioning(ctx_, reader_, "MySQL");
  ASSERT_TRUE(prov && *prov);
  EXPECT_EQ((*prov)->metadata.name, "tzl-mv-mysql");
  // A config of type Postgres is held but no provisioning is, so a hit here would mean the lookup
  // had crossed kinds.
  auto no_prov = FindMVProvisioning(ctx_, reader_, "Postgres");
  ASSERT_TRUE(no_prov);
  EXPECT_FALSE(*no_prov);
}

TEST_F(FindersTest, InstanceByReferenceOrNamespacedName) {
  reader_.Add(Named<MVInstance>("t1", "db", "uid-1"));
  reader_.Add(Named<MVInstance>("t2", "db", "uid-2"));
  reader_.Add(Named<MVInstance>("t2", "other", "uid-3"));
  // Shares namespace and name with the instance uid-2, so that only the kind tells the two apart.
  reader_.Add(Named<MVArchivedCluster>("t2", "db", "uid-9"));

  struct Case {
    const char* name;
    IDRef ref;
    std::optional<std::string> uid;
  };
  // A nullopt `uid` expects a successful call without a match. "db" alone gives uid-1 because the
  // instance in t1 was added before the one in t2.
  const Case cases[] = {
      {"name in any namespace", {.id = "", .name = "db"}, "uid-1"},
      {"id ignores the name", {.id = "uid-3", .name = "db"}, "uid-3"},
      {"an unmatched id does not fall back to the name", {.id = "uid-x", .name = "db"}, std::nullopt},
      {"unknown name", {.id = "", .name = "nope"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FindMVInstance(ctx_, reader_, c.ref);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->has_value(), c.uid.has_value());
    if (c.uid) {
      EXPECT_EQ((*r)->metadata.uid, *c.uid);
    }
  }

  auto nn = FindMVInstanceNN(ctx_, reader_, "t2", "db");
  ASSERT_TRUE(nn && *nn);
  EXPECT_EQ((*nn)->metadata.uid, "uid-2");
  auto wrong_ns = FindMVInstanceNN(ctx_, reader_, "t3", "db");
  ASSERT_TRUE(wrong_ns);
  EXPECT_FALSE(*wrong_ns);
  auto archived = FindMVArchivedClusterNN(ctx_, reader_, "t2", "db");
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->metadata.uid, "uid-9");
}

TEST_F(FindersTest, ListFailuresAreWrapped) {
  reader_.fail = NewForbidden("mvconfigs.pellix.zorvane.com", "", "no access");
  auto r = FindMVConfig(ctx_, reader_, "MySQL");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to list MVConfig: ")) << r.error().Message();
  // The wrapped error must still be recognised as forbidden, not just carry the right prefix.
  EXPECT_TRUE(IsForbidden(r.error()));
  auto i = FindMVInstanceNN(ctx_, reader_, "a", "b");
  ASSERT_FALSE(i);
  EXPECT_TRUE(i.error().Message().starts_with("failed to list MVInstance: "));
  auto a = FindMVArchivedClusterNN(ctx_, reader_, "a", "b");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("failed to list MVArchivedCluster: "));
}

}  // namespace
}  // namespace mv::controllers
