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
// holds is left out, whole, and told so in its status. Safe for concurrent
// use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvconfig {

// The object name an artifact's name becomes (the configuration
// controller's rule).
using RepositoryNameFunc = std::function<std::string(std::string_view)>;

class Client final : public shape::Base {
 public:
  // `rdecli` must outlive the adapter.
  Client(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name);

  // adapter::Client
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 private:
  // What `e`'s artifacts steer.
  std::vector<shape::HolderKey> artifacts(const shape::DefinedEntity& e) const;

  const RepositoryNameFunc repository_name_;
  shape::Holdings& artifacts_;
};

// `repository_name` unset: the artifact's name as it stands.
std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name = {});

}  // namespace mv::rde::adapter::mvconfig
