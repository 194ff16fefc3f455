// The MVConfig adapter: configurations as entities of type
// "urn:pellix:type:zorvane:mvConfig:0.1", only ever read. Every resolved
// configuration the session may see is listed, in the namespace its content
// names; writes are not supported. Safe for concurrent use.
#pragma once

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvconfig {

class Client final : public shape::Base {
 public:
  // `rdecli` must outlive the adapter.
  Client(client::Client& rdecli, Duration watch_interval);

  // adapter::Client
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;
};

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval);

}  // namespace mv::rde::adapter::mvconfig
