/*
 * Checks that a merge patch holds only the differences between two JSON documents and that
 * applying it to the first gives the second. Also checks patch bodies, content types and the text
 * form of object keys.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::runtime {
namespace {

using nlohmann::json;

TEST(CreateMergePatch, ChangesRemovalsAndNesting) {
  struct Case {
    std::string name;
    json from, to, want;
  };
  // An absent member and a null one differ here: dropping "b" yields {"b": null}, and no target
  // holds a null, since applying a patch deletes such members.
  const Case cases[] = {
      {"no change", {{"a", 1}, {"m", {{"x", 1}}}}, {{"a", 1}, {"m", {{"x", 1}}}}, json::object()},
      {"changed scalar", {{"a", 1}}, {{"a", 2}}, {{"a", 2}}},
      {"removed member is null", {{"a", 1}, {"b", 2}}, {{"a", 1}}, {{"b", nullptr}}},
      {"added member", json::object(), {{"c", {{"d", true}}}}, {{"c", {{"d", true}}}}},
      {"nested maps recurse", {{"m", {{"x", 1}, {"y", 2}}}}, {{"m", {{"x", 1}, {"y", 3}}}}, {{"m", {{"y", 3}}}}},
      {"lists are replaced whole", {{"l", {1, 2}}}, {{"l", {1}}}, {{"l", {1}}}},
      {"a map becoming a scalar", {{"m", {{"x", 1}}}}, {{"m", "s"}}, {{"m", "s"}}},
      {"int and double differ", {{"n", 1}}, {{"n", 1.5}}, {{"n", 1.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateMergePatch(c.from, c.to), c.want);
    // Applying the patch to `from` gives `to` (RFC 7386).
    json applied = c.from;
    applied.merge_patch(CreateMergePatch(c.from, c.to));
    EXPECT_EQ(applied, c.to);
  }
}

TEST(Patch, BodiesAndContentTypes) {
  json obj = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", {{"k", "v"}}}};
  Patch apply = Patch::Apply();
  EXPECT_EQ(apply.type(), PatchType::kApply);
  // Compares parsed JSON, so member order and spacing in the body do not matter.
  EXPECT_EQ(json::parse(apply.Data(obj).value()), obj);
  Patch raw = Patch::Raw(PatchType::kJSON, "[]");
  // A raw patch returns its own text and takes nothing from obj.
  EXPECT_EQ(raw.Data(obj).value(), "[]");
  EXPECT_EQ(PatchContentType(PatchType::kApply), "application/apply-patch+yaml");
  EXPECT_EQ(PatchContentType(PatchType::kMerge), "application/merge-patch+json");
  EXPECT_EQ(PatchContentType(PatchType::kJSON), "application/json-patch+json");
  // The extra parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_EQ((ObjectKey{"ns", "a"}).String(), "ns/a");
  EXPECT_EQ((ObjectKey{"", "a"}).String(), "a");
}

}  // namespace
}  // namespace mv::runtime
