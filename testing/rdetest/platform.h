// The fake TZL platform with a tenant session over it, for the entity
// store's tests: organisation "acme" with user "ann" (the session's) and
// user "bob", and the entity client over ann's session; a provider session
// of user "root" of the System organisation on request.
//
//   rdetest::Platform p;
//   const std::string id = p.AddResolved("urn:pellix:type:zorvane:mvInstance:0.1.5", content);
//   auto adapter = mvinstance::New("c1", "", p.entities(), Duration::Seconds(1), "ns");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "rde/client/client.h"
#include "tzl/fake_server.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::rdetest {

class Platform {
 public:
  // `timeout`: the session's limit of each exchange (zero: the client's default).
  explicit Platform(Duration timeout = {});

  testing::tzl::FakeServer& fake() { return fake_; }
  rde::client::Client& entities() { return *entities_; }
  // The entity client over root's session (opened at the first call).
  rde::client::Client& provider();
  // The entity client over a session of `username`, a user of acme given
  // the operator's rights as ann has them: the operator's session user
  // changed (opened at the first call for the name).
  rde::client::Client& OperatorAs(const std::string& username);
  const std::string& org_id() const { return org_id_; }
  const std::string& ann_id() const { return ann_id_; }
  const std::string& bob_id() const { return bob_id_; }

  // A resolved entity of acme owned by ann; its id. The content's
  // metadata.name is the entity's name.
  std::string AddResolved(const std::string& type, nlohmann::json content);
  // The stored content; null when the entity is gone.
  nlohmann::json Content(const std::string& id);
  // Changes the stored content as another writer would (a new revision).
  void Edit(const std::string& id, const std::function<void(nlohmann::json&)>& f);

 private:
  testing::tzl::FakeServer fake_;
  std::string org_id_, ann_id_, bob_id_;
  std::unique_ptr<tzlclient::Client> client_;
  std::unique_ptr<tzlclient::Session> session_;
  std::unique_ptr<rde::client::Client> entities_;
  std::map<std::string, std::pair<std::unique_ptr<tzlclient::Session>, std::unique_ptr<rde::client::Client>>> others_;
  std::unique_ptr<tzlclient::Session> provider_session_;
  std::unique_ptr<rde::client::Client> provider_;
};

}  // namespace mv::rdetest
