// The MVConfig adapter: configurations as entities of type
// "urn:pellix:type:zorvane:mvConfig:0.1", only ever read. Every resolved
// configuration the session may see is listed, in the namespace its content
// names; writes are not supported.
//
// A configuration steers objects the whole cluster shares: each artifact of
// type "PackageRepository" the package repository of its (sanitised) name,
// the "ChartRepository" artifacts the packages of the configuration's
// maravel type. One configuration holds each of them (shape::Holdings,
// table "mvconfig-artifacts"), and one holds each name (namesakes are
// marked "tzl-mv-meta/conflict"); a configuration that wants what another
// holds is left out, whole, and told so in its status. Where nothing is
// recorded yet (records lost, or a cluster that ran before them), the
// objects the configuration controller wrote for an artifact decide, by the
// configuration they record as their controller (SetArtifactRecords); the
// creation timestamps only where none records one. Safe for concurrent
// use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "maravels/core/registry.h"
#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvconfig {

// The object name an artifact's name becomes (the configuration
// controller's rule).
using RepositoryNameFunc = std::function<std::string(std::string_view)>;

class Client final : public shape::Base {
 public:
  // `rdecli` must outlive the adapter.
  Client(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name);

  // Lets the objects the configuration controller wrote seed who holds a
  // name or an artifact that several configurations want and nobody holds
  // yet: `objects` gives those of an artifact's key (ArtifactObjects),
  // `records` reads their controller records. A configuration's name names
  // no object of its own: the objects of its artifacts seed it. Set once,
  // before the first list.
  void SetArtifactRecords(std::shared_ptr<const shape::ClusterRecords> records,
                          shape::Holdings::KeyObjectsFunc objects);

  // adapter::Client
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 private:
  // What `e`'s artifacts steer.
  std::vector<shape::HolderKey> artifacts(const shape::DefinedEntity& e) const;
  // The objects of what `e`'s artifacts steer: the seed of its name.
  std::vector<kube::Unstructured> ContentObjects(const shape::DefinedEntity& e) const override;

  const RepositoryNameFunc repository_name_;
  shape::Holdings& artifacts_;
  shape::Holdings::KeyObjectsFunc artifact_objects_;  // set once, before lists
};

// What the configuration controller writes, in `ns`, for an artifact's key:
// the package repository of its name, or the packages of its maravel type
// (named after the type's package in `drivers`, which must outlive the
// function, "<package>.<version>").
shape::Holdings::KeyObjectsFunc ArtifactObjects(const maravels::core::Registry& drivers, std::string ns);

// `repository_name` unset: the artifact's name as it stands.
std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name = {});

}  // namespace mv::rde::adapter::mvconfig
