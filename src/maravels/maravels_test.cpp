#include "maravels/maravels.h"

#include <gtest/gtest.h>

#include <memory>

namespace mv::maravels {
namespace {

class FakeLegacy final : public legacy::EmptySolution {
 public:
  std::string Type() const override { return "Fake Legacy"; }
};

class FakeOther final : public core::Solution {
 public:
  std::string BaseType() const override { return {}; }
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
  std::string PackageRefName() const override { return {}; }
  Result<void> Redact(kube::Unstructured&, const kube::Unstructured&) const override { return {}; }
  std::string SystemNamespace() const override { return {}; }
  Result<std::optional<core::Transport>> Transport(const Context&, const kube::Unstructured&) const override {
    return std::nullopt;
  }
  std::string Type() const override { return "Fake Other"; }

 private:
  kube::builtin::ClusterRole role_;
};

// GetLegacy answers only for drivers of the in-cluster family.
TEST(Maravels, GetLegacyByFamily) {
  auto a = Default().ReplaceForTest(std::make_unique<FakeLegacy>());
  auto b = Default().ReplaceForTest(std::make_unique<FakeOther>());
  EXPECT_NE(GetLegacy("Fake Legacy"), nullptr);
  EXPECT_EQ(GetLegacy("Fake Other"), nullptr);
  EXPECT_NE(Get("Fake Other"), nullptr);
  EXPECT_EQ(GetLegacy("fake legacy"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(GetLegacy("Missing"), nullptr);
}

}  // namespace
}  // namespace mv::maravels
