// The MVInfrastructurePolicy adapter: the provider's mirrors of the BXR's infrastructure policies as
// entities of type "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1", kept by the
// infrastructure syncer (shape::Mirror: scoped by the infrastructure id, the
// organisations holding a read-only grant published, every write nudging
// the watcher). Safe for concurrent use.
#pragma once

#include "rde/adapter/shape/provider.h"

namespace mv::rde::adapter::mvinfrastructurepolicy {

class Client final : public shape::Mirror {
 public:
  // `rdecli` must outlive the adapter; `infra` gives the current id.
  Client(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra);
};

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra);

}  // namespace mv::rde::adapter::mvinfrastructurepolicy
