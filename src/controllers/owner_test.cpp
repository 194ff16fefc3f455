#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "controllers/owner.h"

namespace mv::controllers {
namespace {

// The two rules differ only where an object records no owner: the tenant
// role's lets two unowned objects meet (in-cluster, nothing is owned), the
// provider role's never lets an unowned object reach another.
TEST(Owner, TheTwoRulesForAnAbsentOrEmptyOwner) {
  struct Case {
    const char* name;
    std::optional<std::string> a, b;  // nullopt: no annotation
    bool or_both_unowned, known;
  };
  const Case cases[] = {
      {"same owner", "urn:pellix:user:alice", "urn:pellix:user:alice", true, true},
      {"other owner", "urn:pellix:user:alice", "urn:pellix:user:bob", false, false},
      {"both absent", std::nullopt, std::nullopt, true, false},
      {"both empty", "", "", true, false},
      {"absent and empty", std::nullopt, "", true, false},
      {"one owned, one absent", "urn:pellix:user:alice", std::nullopt, false, false},
      {"one absent, one owned", std::nullopt, "urn:pellix:user:alice", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellix::v1alpha1::MVInstance a, b;
    if (c.a) a.metadata.annotations[std::string(meta::kAnnotationEntityOwnerID)] = *c.a;
    if (c.b) b.metadata.annotations[std::string(meta::kAnnotationEntityOwnerID)] = *c.b;
    EXPECT_EQ(SameOwnerOrBothUnowned(a, b), c.or_both_unowned);
    EXPECT_EQ(SameKnownOwner(a, b), c.known);
  }
}

}  // namespace
}  // namespace mv::controllers
