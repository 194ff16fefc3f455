/*
 * Refreshes the discovered parts of an instance's status in one pass, with each step writing
 * straight into the instance it is handed. CollectInstanceStatus calls the steps in a fixed order
 * through a small lambda, which keeps one shared error instead of stopping at the first. The
 * version and licence steps defined here ask the driver alone, while the other three are also
 * handed the client. A pending version travels in a flag of the result, apart from the errors.
 */
#include "controllers/legacycontrollers/instance_status.h"

#include <optional>
#include <utility>

#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {

namespace {

// The recorded version goes to the driver as input. A pending answer sets the flag, another error
// is returned, a version replaces the recorded one, and an empty answer leaves the recorded one as
// it is.
[[nodiscard]] Result<void> DiscoverEngineVersion(const Context& ctx, const maravels::legacy::Solution& driver,
                                                 pellix::v1alpha1::MVInstance& instance,
                                                 const kube::Unstructured& current, bool& pending) {
  std::optional<maravels::core::EngineVersion> recorded;
  if (instance.status.engine_version) {
    recorded = maravels::core::EngineVersion{.version = instance.status.engine_version->version,
                                             .image = instance.status.engine_version->image};
  }
  auto version = driver.EngineVersionOfInstance(ctx, current, recorded);
  if (!version) {
    if (maravels::legacy::IsVersionPending(version.error())) {
      pending = true;
      return {};
    }
    return Err(version.error());
  }
  if (*version) {
    instance.status.engine_version = pellix::v1alpha1::EngineVersion{
        .version = (*version)->version,
        .image = (*version)->image,
    };
  }
  return {};
}

}  // namespace

Result<void> DiscoverLicense(const maravels::legacy::Solution& driver, pellix::v1alpha1::MVInstance& instance,
                             const kube::Unstructured& current) {
  auto license = driver.License(current);
  if (!license) return Err(Wrap(license.error(), "failed to retrieve license"));
  // Unlike the engine version, an empty answer here clears what the status held.
  if (*license) {
    instance.status.license = pellix::v1alpha1::License{.configured = (*license)->configured};
  } else {
    instance.status.license.reset();
  }
  return {};
}

Result<CollectedStatus> CollectInstanceStatus(const Context& ctx, runtime::Client& client,
                                   const maravels::legacy::Solution& driver, std::string_view grafana_namespace,
                                   pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current,
                                   ServiceLookup services) {
  // Every step runs whatever the others did; the last failure is the one
  // reported (the licence step runs last, so its failure wins).
  std::optional<Error> failure;
  auto note = [&](Result<void> r, std::string_view context) {
    // A success leaves `failure` alone, so an early error survives later steps that succeed.
    if (!r) failure = Wrap(r.error(), context);
  };
  CollectedStatus collected;
  note(DiscoverEngineVersion(ctx, driver, instance, current, collected.version_pending),
       "failed to discover engine version");
  note(DiscoverTransport(ctx, client, driver, instance, current, services), "failed to discover transport");
  note(DiscoverManagement(ctx, client, driver, instance, current), "failed to discover management");
  note(DiscoverGrafana(ctx, client, driver, instance, current, grafana_namespace), "failed to discover grafana");
  note(DiscoverLicense(driver, instance, current), "failed to discover license status");
  // `collected` is dropped on this path, so a caller sees version_pending only when no step
  // failed.
  if (failure) return Err(std::move(*failure));
  return collected;
}

}  // namespace mv::controllers::legacycontrollers
