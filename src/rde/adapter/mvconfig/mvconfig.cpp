/*
 * Lists configurations and works out which shared objects each one steers, so that only one
 * configuration holds each. artifacts() turns an entity's content into keys of two spaces,
 * repositories and charts; ListObjects hands these to the shared listing code, which leaves out a
 * configuration whose key another holds. ArtifactObjects maps a key back to the cluster objects
 * written for it, and these seed the holders when nothing is recorded yet. SetArtifactRecords
 * connects the two and has to run before the first list.
 */
#include "rde/adapter/mvconfig/mvconfig.h"

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/config.h"
#include "packaging/datapackaging/v1alpha1/register.h"
#include "packaging/packaging/v1alpha1/register.h"

namespace mv::rde::adapter::mvconfig {

namespace v1alpha1 = pellix::v1alpha1;

namespace {

// Content can have any shape, and get would throw on a value that is not a string. A missing key,
// {"name": 7} and {"name": ""} therefore all read as "".
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The key spaces of the artifacts' table: its records outlive releases.
constexpr std::string_view kRepository = "repository";
// The space is part of the recorded key, so changing either word would orphan the holdings already
// stored.
constexpr std::string_view kCharts = "charts";

}  // namespace

// artifacts_ is a reference into holders_, which is inherited and so already built when the
// initialisers run.
Client::Client(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name)
    : Base(shape::KindOf<v1alpha1::MVConfig>(v1alpha1::MVConfigGVK, "mvConfig", ""), rdecli, watch_interval),
      repository_name_(std::move(repository_name)),
      artifacts_(holders_.AddHoldings(std::string(shape::tables::kMVConfigArtifacts))) {
  holders_.SplitNamesakes(/*fixed_namespace=*/true);
}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name) {
  return std::make_shared<Client>(rdecli, watch_interval, std::move(repository_name));
}

void Client::SetArtifactRecords(std::shared_ptr<const shape::ClusterRecords> records,
                                shape::Holdings::KeyObjectsFunc objects) {
  // Copied, because the last statement moves `objects` away: ContentObjects needs it for names and
  // the holdings need it for artifacts.
  artifact_objects_ = objects;
  SetNameRecords(records, [](const std::string&, const std::string&) { return std::vector<kube::Unstructured>{}; });
  artifacts_.SetSeed(std::move(records), v1alpha1::MVConfigGVK.GroupKind(), std::move(objects));
}

// Without SetArtifactRecords there is nothing to look up, and the name gets no seed objects.
std::vector<kube::Unstructured> Client::ContentObjects(const shape::DefinedEntity& e) const {
  std::vector<kube::Unstructured> out;
  if (!artifact_objects_) return out;
  for (const shape::HolderKey& k : artifacts(e)) {
    for (kube::Unstructured& o : artifact_objects_(k, "")) out.push_back(std::move(o));
  }
  return out;
}

shape::Holdings::KeyObjectsFunc ArtifactObjects(const maravels::core::Registry& drivers, std::string ns) {
  namespace pkg = packaging::packaging::v1alpha1;
  namespace datapkg = packaging::datapackaging::v1alpha1;
  // `drivers` is captured by reference and looked up at each call, while `ns` is the function's
  // own copy.
  return [&drivers, ns = std::move(ns)](const shape::HolderKey& key, const std::string&) {
    std::vector<kube::Unstructured> out;
    if (key.space == kRepository) {
      out.push_back(shape::NamedObject({std::string(pkg::kGroup), std::string(pkg::kVersion), "PackageRepository"},
                                       ns, key.name));
    } else if (key.space == kCharts) {
      // A type without a driver has no packages written for it.
      const maravels::core::Solution* d = drivers.Get(key.name);
      if (d != nullptr && !d->PackageRefName().empty()) {
        // The dot closes the package name: for a package "foo" the prefix "foo." covers "foo.1.0"
        // but not "foobar.1.0".
        out.push_back(shape::PrefixedObjects(
            {std::string(datapkg::kGroup), std::string(datapkg::kVersion), "Package"}, ns, d->PackageRefName() + "."));
      }
    }
    return out;
  };
}

// A configuration of type "MySQL" with a repository artifact "a" and two chart artifacts gives two
// keys: repository/a (after repository_name_) and charts/MySQL. Content of another shape gives
// none.
std::vector<shape::HolderKey> Client::artifacts(const shape::DefinedEntity& e) const {
  std::vector<shape::HolderKey> out;
  if (!e.Entity.has_value() || !e.Entity.value().is_object()) return out;
  const nlohmann::json& content = e.Entity.value();
  auto spec = content.find("spec");
  if (spec == content.end() || !spec->is_object()) return out;
  auto list = spec->find("artifacts");
  if (list == spec->end() || !list->is_array()) return out;
  bool charts = false;
  for (const nlohmann::json& a : *list) {
    if (!a.is_object()) continue;
    const std::string type = Text(a, "type");
    if (type == v1alpha1::kArtifactPackageRepository) {
      const std::string name = Text(a, "name");
      out.push_back({std::string(kRepository), repository_name_ ? repository_name_(name) : name});
    } else if (type == v1alpha1::kArtifactChartRepository && !charts) {
      // Its packages are named by the type's package, whatever the chart.
      out.push_back({std::string(kCharts), Text(*spec, "solutionType")});
      // Further chart artifacts would only repeat the same key, as it depends on the type alone.
      charts = true;
    }
  }
  return out;
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  // No scope is set, so the list is not narrowed to a cluster id.
  return ListConverted(
      ctx, {.things = {.holdings = &artifacts_,
                       .wants = [this](const shape::DefinedEntity& e) { return artifacts(e); },
                       // A repository's name is its PackageRepository's.
                       .problem = [](const shape::HolderKey& k) {
                         // The space decides the check: a charts key holds a maravel type, a
                         // repository key an object name.
                         return k.space == kCharts ? shape::MaravelTypeProblem(k.name) : shape::ObjectNameProblem(k.name);
                       },
                       .note = [](const shape::DefinedEntity&, const shape::HolderKey& k) {
                         return shape::LeftAlone(shape::kReasonHeldByAnother,
                                                 (k.space == kCharts ? "the chart packages of maravel type " + k.name + " are"
                                                                      : "the package repository " + k.name + " is") +
                                                     " steered by another MVConfig; this one is left alone");
                       }}});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

}  // namespace mv::rde::adapter::mvconfig
