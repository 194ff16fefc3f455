// TenantUser is a user of the fake platform's tenant organisation who posts
// through the platform's REST API as a tenant does, for the end-to-end tests
// with a second owner: he logs in as user@org (password or API refresh
// token), and the platform records him as the owner of every entity he
// creates, whatever its content claims. The entities are his to write as a
// tenant's are: content, status and annotations alike; another member's he
// may read but not change, as on the platform (403). His reads show the
// secure fields of his entities masked, and Edit writes back what it read.
//
//   auto bob = TenantUser::LoginWithToken(tzl.URL(), "tenant-org", bob_token);
//   ASSERT_TRUE(bob) << bob.error().Message();
//   auto id = (*bob)->Create("urn:pellix:type:zorvane:mvInstance:0.1.5", content);  // created and resolved
//   auto edited = (*bob)->Edit(*id, [](nlohmann::json& c) { c["spec"]["resource"]["spec"]["members"] = 2; });
//   auto marked = (*bob)->MarkDeleted(*id);  // the operator's deletion flow, then the operator deletes it
//
// Every call is one or a few requests of the REST client, with no retry but
// Edit's; each returns the platform's refusal as its error. Not for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "com/error.h"
#include "rde/client/client.h"
#include "tzlclient/client.h"
#include "tzlclient/entity.h"
#include "tzlclient/session.h"

namespace mv::testing::e2e {

class TenantUser {
 public:
  // Basic login of `user` ("bob@tenant-org") with `password`, at the
  // platform `url` ("http://127.0.0.1:<port>").
  [[nodiscard]] static Result<std::unique_ptr<TenantUser>> Login(const std::string& url, const std::string& user,
                                                                 const std::string& password);
  // The refresh-token grant of organisation `org` with the user's API token.
  [[nodiscard]] static Result<std::unique_ptr<TenantUser>> LoginWithToken(const std::string& url,
                                                                          const std::string& org,
                                                                          const std::string& refresh_token);

  // The user's id ("urn:pellix:user:..."), as the platform's records name
  // the owner of his entities.
  const std::string& id() const { return id_; }

  // Creates an entity of entity type `type` (its full version) with
  // `content`, named by its metadata.name, and resolves it; its id.
  [[nodiscard]] Result<std::string> Create(const std::string& type, nlohmann::json content);
  // The entity as the platform returns it: content, owner, organisation,
  // state and ETag.
  [[nodiscard]] Result<tzlclient::DefinedEntity> Read(const std::string& id);
  // Its content alone.
  [[nodiscard]] Result<nlohmann::json> Content(const std::string& id);
  // Reads the entity, applies `change` to its content and writes the record
  // back under the read's ETag, as a tenant's PUT does. When the platform
  // refuses the write for a change made since the read (412: the operator
  // wrote meanwhile), reads again and applies `change` to that, up to five
  // tries.
  [[nodiscard]] Result<void> Edit(const std::string& id, const std::function<void(nlohmann::json&)>& change);
  // Edit that sets metadata.deletionTimestamp to now: the tenant's deletion,
  // which the operator's finalizers hold until its deletion flow ends.
  [[nodiscard]] Result<void> MarkDeleted(const std::string& id);
  // Deletes the entity on the platform at once, finalizers or not.
  [[nodiscard]] Result<void> Delete(const std::string& id);

 private:
  TenantUser() = default;
  [[nodiscard]] static Result<std::unique_ptr<TenantUser>> Open(
      const std::string& url, const std::function<Result<std::unique_ptr<tzlclient::Session>>(tzlclient::Client&)>& login);

  // In this order: each borrows the one before it.
  std::unique_ptr<tzlclient::Client> client_;
  std::unique_ptr<tzlclient::Session> session_;
  std::unique_ptr<rde::client::Client> entities_;
  std::string id_;
};

}  // namespace mv::testing::e2e
