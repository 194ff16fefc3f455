/*
 * Checks the registry with fake drivers that carry a type name and a tag. The tag comes back
 * through PackageRefName, which lets a test see which of two drivers of the same type is
 * registered. One test covers adding and lookup, the other the temporary replacement and its
 * undoing.
 */
#include "maravels/core/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mv::maravels::core {
namespace {

// A driver that only names itself (and a tag to tell instances apart).
class FakeDriver final : public Solution {
 public:
  FakeDriver(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  std::string BaseType() const override { return ""; }
  const kube::builtin::ClusterRole& ClusterRole() const override { return role_; }
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured&) const override { return {}; }
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context&, const kube::Unstructured&) const override {
    return std::nullopt;
  }
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context&) const override { return {}; }
  meta::GroupVersionKind MainGVK() const override { return {}; }
  Result<std::vector<std::string>> Manifests(const Context&, std::string_view, std::string_view, std::string_view,
                                             const std::map<std::string, std::string>&,
                                             std::string_view) const override {
    return {};
  }
  // Carries the tag, as Solution has no method made for telling two drivers of one type apart.
  std::string PackageRefName() const override { return tag_; }
  Result<void> Redact(kube::Unstructured&, const kube::Unstructured&) const override { return {}; }
  std::string SystemNamespace() const override { return ""; }
  Result<std::optional<core::Transport>> Transport(const Context&, const kube::Unstructured&) const override {
    return std::nullopt;
  }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
  std::string tag_;
  kube::builtin::ClusterRole role_;
};

std::unique_ptr<Solution> Driver(std::string type, std::string tag = "") {
  return std::make_unique<FakeDriver>(std::move(type), std::move(tag));
}

TEST(Registry, LooksUpByExactNameAndReplacesOnAdd) {
  Registry reg;
  EXPECT_EQ(reg.Get("MySQL"), nullptr);
  EXPECT_TRUE(reg.List().empty());

  reg.Add(Driver("MySQL", "first"));
  reg.Add(Driver("MongoDB Community"));
  // Must leave no trace: the list further down still has exactly two entries.
  reg.Add(nullptr);
  ASSERT_NE(reg.Get("MySQL"), nullptr);
  EXPECT_EQ(reg.Get("mysql"), nullptr) << "type names are case-sensitive";
  EXPECT_EQ(reg.Get("MongoDB"), nullptr) << "no prefix match";

  reg.Add(Driver("MySQL", "second"));
  EXPECT_EQ(reg.Get("MySQL")->PackageRefName(), "second");
  auto all = reg.List();
  ASSERT_EQ(all.size(), 2u);
  std::vector<std::string> types;
  for (const Solution* d : all) types.push_back(d->Type());
  // Sorted here so that the test does not depend on the order List returns.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"MongoDB Community", "MySQL"}));
}

TEST(Registry, ReplaceForTestRestoresOnScopeEnd) {
  Registry reg;
  reg.Add(Driver("MySQL", "real"));
  {
    // The guard needs a name: as an unnamed temporary it would end with this statement and put
    // "real" back before the checks run.
    auto swapped = reg.ReplaceForTest(Driver("MySQL", "fake"));
    // No "Quolm" was registered before, so the end of this guard removes the type. Locals are
    // destroyed in reverse order, which ends this guard before swapped, as ReplaceGuard demands.
    auto added = reg.ReplaceForTest(Driver("Quolm", "fake"));
    EXPECT_EQ(reg.Get("MySQL")->PackageRefName(), "fake");
    EXPECT_NE(reg.Get("Quolm"), nullptr);
  }
  EXPECT_EQ(reg.Get("MySQL")->PackageRefName(), "real");
  EXPECT_EQ(reg.Get("Quolm"), nullptr);
  EXPECT_EQ(reg.List().size(), 1u);
}

}  // namespace
}  // namespace mv::maravels::core
