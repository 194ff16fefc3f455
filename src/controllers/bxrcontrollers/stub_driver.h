// A BXR driver for the provider controllers' tests: a real driver whose
// answers the test can switch, operation by operation, while the controller
// runs (a failure with a message, nothing where the peer reports nothing,
// another password, more Secret names). Everything not switched is the real
// driver's answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com/error.h"
#include "maravels/bxr/solution.h"

namespace mv::controllers::bxrcontrollers::testsupport {

// What the stub answers instead of the real driver; shared with the test.
class DriverSwitches {
 public:
  // The operation (its method's name, e.g. "Redact", "DatabaseName") fails
  // with `message`; empty: it answers again.
  void Fail(const std::string& operation, std::string message) {
    std::lock_guard l(mu_);
    if (message.empty()) {
      failures_.erase(operation);
    } else {
      failures_[operation] = std::move(message);
    }
  }
  // The status reads find nothing: no engine version, transport, database
  // name, default user or last backup.
  void ReportNothing(bool nothing) {
    std::lock_guard l(mu_);
    nothing_ = nothing;
  }
  // The default user's password; empty: the real one.
  void Password(std::string password) {
    std::lock_guard l(mu_);
    password_ = std::move(password);
  }
  // Secret names published before the real driver's.
  void ExtraSecrets(std::vector<std::string> names) {
    std::lock_guard l(mu_);
    extra_secrets_ = std::move(names);
  }
  void Reset() {
    std::lock_guard l(mu_);
    failures_.clear();
    nothing_ = false;
    password_.clear();
    extra_secrets_.clear();
  }

  std::optional<Error> Failure(const std::string& operation) const {
    std::lock_guard l(mu_);
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    return Error::New(it->second);
  }
  bool Nothing() const {
    std::lock_guard l(mu_);
    return nothing_;
  }
  std::string PasswordOverride() const {
    std::lock_guard l(mu_);
    return password_;
  }
  std::vector<std::string> Extra() const {
    std::lock_guard l(mu_);
    return extra_secrets_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> failures_;
  bool nothing_ = false;
  std::string password_;
  std::vector<std::string> extra_secrets_;
};

class StubDriver final : public maravels::bxr::Solution {
 public:
  StubDriver(std::unique_ptr<maravels::bxr::Solution> real, std::shared_ptr<DriverSwitches> switches)
      : real_(std::move(real)), switches_(std::move(switches)) {}

  // core::Solution
  std::string BaseType() const override { return real_->BaseType(); }
  const kube::builtin::ClusterRole& ClusterRole() const override { return real_->ClusterRole(); }
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("Conditions")) return Err(*f);
    return real_->Conditions(main);
  }
  Result<std::optional<maravels::core::EngineVersion>> EngineVersion(const Context& ctx,
                                                                     const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("EngineVersion")) return Err(*f);
    if (switches_->Nothing()) return std::optional<maravels::core::EngineVersion>{};
    return real_->EngineVersion(ctx, main);
  }
  Result<std::vector<maravels::core::EngineVersion>> EngineVersions(const Context& ctx) const override {
    return real_->EngineVersions(ctx);
  }
  meta::GroupVersionKind MainGVK() const override { return real_->MainGVK(); }
  Result<std::vector<std::string>> Manifests(const Context& ctx, std::string_view ns, std::string_view name,
                                             std::string_view version, const std::map<std::string, std::string>& values,
                                             std::string_view image) const override {
    return real_->Manifests(ctx, ns, name, version, values, image);
  }
  std::string PackageRefName() const override { return real_->PackageRefName(); }
  Result<void> Redact(kube::Unstructured& desired, const kube::Unstructured& current) const override {
    if (auto f = switches_->Failure("Redact")) return Err(*f);
    return real_->Redact(desired, current);
  }
  std::string SystemNamespace() const override { return real_->SystemNamespace(); }
  Result<std::optional<maravels::core::Transport>> Transport(const Context& ctx,
                                                             const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("Transport")) return Err(*f);
    if (switches_->Nothing()) return std::optional<maravels::core::Transport>{};
    return real_->Transport(ctx, main);
  }
  std::string Type() const override { return real_->Type(); }

  // bxr::Solution
  meta::GroupVersionKind ArchivedClusterGVK() const override { return real_->ArchivedClusterGVK(); }
  Result<std::optional<nlohmann::json>> ArchivedClusterSpec(const kube::Unstructured& archived) const override {
    return real_->ArchivedClusterSpec(archived);
  }
  Result<bool> ArchivedClusterSpecRecorded(const kube::Unstructured& archived) const override {
    return real_->ArchivedClusterSpecRecorded(archived);
  }
  Result<std::vector<maravels::bxr::AvailableUpgradeVersion>> AvailableUpgrades(
      const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("AvailableUpgrades")) return Err(*f);
    return real_->AvailableUpgrades(main);
  }
  std::optional<std::string> BasedOnClusterName(const kube::Unstructured& resource) const override {
    return real_->BasedOnClusterName(resource);
  }
  Result<std::string> DatabaseName(const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("DatabaseName")) return Err(*f);
    if (switches_->Nothing()) return std::string();
    return real_->DatabaseName(main);
  }
  Result<maravels::bxr::DefaultUser> DefaultUser(const Context& ctx, const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("DefaultUser")) return Err(*f);
    if (switches_->Nothing()) return maravels::bxr::DefaultUser{};
    auto user = real_->DefaultUser(ctx, main);
    if (user && !switches_->PasswordOverride().empty()) user->password = switches_->PasswordOverride();
    return user;
  }
  Result<std::string> LastSuccessfulBackup(const kube::Unstructured& main) const override {
    if (auto f = switches_->Failure("LastSuccessfulBackup")) return Err(*f);
    if (switches_->Nothing()) return std::string();
    return real_->LastSuccessfulBackup(main);
  }
  std::vector<std::string> SecretRefs(const kube::Unstructured& main) const override {
    std::vector<std::string> names = switches_->Extra();
    for (std::string& n : real_->SecretRefs(main)) names.push_back(std::move(n));
    return names;
  }

 private:
  std::unique_ptr<maravels::bxr::Solution> real_;
  std::shared_ptr<DriverSwitches> switches_;
};

}  // namespace mv::controllers::bxrcontrollers::testsupport
