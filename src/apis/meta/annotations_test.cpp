/*
 * Table-driven checks of the annotation split and of the namespace name, run on literal values
 * alone. A failing row prints its name or id, so a new edge case needs only one more row.
 */
#include "apis/meta/annotations.h"

#include <gtest/gtest.h>

namespace mv::meta {
namespace {

using Orgs = std::vector<std::string>;

TEST(Annotations, GetPublishedOrgs) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    Orgs want;
  };
  // Copied into std::string because the map's keys are strings, and a string_view does not convert
  // to one implicitly.
  const std::string in(kAnnotationInternalPublishedOrgs), pub(kAnnotationPublishedOrgs);
  const Case cases[] = {
      {"internal first", {{in, "a,b"}, {pub, "c"}}, {"a", "b", "c"}},
      {"no trimming", {{pub, "a, b"}}, {"a", " b"}},
      {"empty piece", {{in, "a,,b"}}, {"a", "", "b"}},
      {"one comma", {{in, ","}}, {"", ""}},
      {"both empty", {{in, ""}, {pub, ""}}, {}},
      {"duplicates kept", {{in, "a"}, {pub, "a"}}, {"a", "a"}},
      {"none", {{"other", "x"}}, {}},
  };
  for (const auto& c : cases) {
    ObjectMeta md;
    md.annotations = c.annotations;
    EXPECT_EQ(GetPublishedOrgs(md), c.want) << c.name;
  }
  // An object with no annotations, then one with the public key alone: the absent internal key
  // must not add an empty id.
  ObjectMeta m;
  EXPECT_EQ(GetPublishedOrgs(m), Orgs{});
  m.annotations[pub] = "x";
  EXPECT_EQ(GetPublishedOrgs(m), Orgs{"x"});
}

TEST(Annotations, OrgNamespace) {
  struct Case {
    std::string_view id;
    std::string want;
  };
  // In "x:-abc" the text after the colon starts with "-", so the group is empty.
  const Case cases[] = {
      {"urn:pellix:org:1a2b3c4d-5e6f-7a8b-9c0d-112233445566", "tzl-mv-org-1a2b3c4d"},
      {"abc-def", "tzl-mv-org-abc"},
      {"abc", "tzl-mv-org-abc"},
      {"", "tzl-mv-org-"},
      {"urn:pellix:org:", "tzl-mv-org-"},
      {"x:-abc", "tzl-mv-org-"},
      {"x:y-z", "tzl-mv-org-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(OrgNamespace(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace mv::meta
