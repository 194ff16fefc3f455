/*
 * Each way in goes through Open, which logs in with the callback it is given and builds the entity
 * client on the resulting session; the other methods then work through that entity client. Content
 * and Edit read by way of Read, and MarkDeleted is an Edit, so it shares Edit's handling of a
 * refused write.
 */
#include "e2e/tenant_user.h"

#include <utility>

#include "com/time.h"

namespace mv::testing::e2e {

namespace {

constexpr int kEditTries = 5;

// True just for a platform error with major code 412. An error that is no platform error gives a
// null pointer here and counts as false, so Edit returns it at once.
bool ChangedSinceRead(const Error& err) {
  const tzlclient::Error* e = tzlclient::AsPlatformError(err);
  return e != nullptr && e->MajorErrorCode == 412;
}

}  // namespace

Result<std::unique_ptr<TenantUser>> TenantUser::Open(
    const std::string& url, const std::function<Result<std::unique_ptr<tzlclient::Session>>(tzlclient::Client&)>& login) {
  // The constructor is private, which rules out std::make_unique. The parts are set on the heap
  // object step by step, and an early return destroys what was built so far.
  std::unique_ptr<TenantUser> u(new TenantUser());
  auto client = tzlclient::New(tzlclient::Config{.URL = url, .Timeout = Duration::Seconds(10)});
  if (!client) return Err(client.error());
  u->client_ = std::move(*client);
  auto session = login(*u->client_);
  if (!session) return Err(session.error());
  u->session_ = std::move(*session);
  u->entities_ = rde::client::NewSessionClient(*u->session_);
  u->id_ = u->session_->User().ID;
  return u;
}

Result<std::unique_ptr<TenantUser>> TenantUser::Login(const std::string& url, const std::string& user,
                                                      const std::string& password) {
  // The last '@' splits the name, so "a@b@org" logs in as "a@b" of "org". Without one the call
  // fails before a client is made.
  const size_t at = user.rfind('@');
  if (at == std::string::npos) return Err("the user is named as user@org, not " + user);
  return Open(url, [&](tzlclient::Client& c) {
    return c.Login(Context::Background(), user.substr(0, at), password, user.substr(at + 1));
  });
}

Result<std::unique_ptr<TenantUser>> TenantUser::LoginWithToken(const std::string& url, const std::string& org,
                                                               const std::string& refresh_token) {
  return Open(url, [&](tzlclient::Client& c) { return c.LoginOAuth(Context::Background(), refresh_token, org); });
}

Result<std::string> TenantUser::Create(const std::string& type, nlohmann::json content) {
  tzlclient::DefinedEntity de;
  // Read before the next line moves `content` away; content without metadata gives an empty name.
  de.Name = content.contains("metadata") ? content["metadata"].value("name", "") : "";
  de.Entity = tzlclient::JSONObject(std::move(content));
  auto created = rde::client::CreateAndResolveDefinedEntity(Context::Background(), *entities_, type, de);
  if (!created) return Err(created.error());
  return created->ID;
}

Result<tzlclient::DefinedEntity> TenantUser::Read(const std::string& id) {
  return entities_->GetDefinedEntity(Context::Background(), id);
}

Result<nlohmann::json> TenantUser::Content(const std::string& id) {
  auto e = Read(id);
  if (!e) return Err(e.error());
  // An entity without content gives a null value, not an error.
  return e->Entity.has_value() ? e->Entity.value() : nlohmann::json();
}

Result<void> TenantUser::Edit(const std::string& id, const std::function<void(nlohmann::json&)>& change) {
  // `change` runs once for each try, on freshly read content, so it must bear being called again.
  // A 412 on tries 1 to 4 leads to another read; the fifth, like any other error, is returned to
  // the caller.
  for (int i = 1;; ++i) {
    auto e = Read(id);
    if (!e) return Err(e.error());
    change(e->Entity.value());
    auto written = entities_->UpdateDefinedEntity(Context::Background(), *e);
    if (written) return {};
    if (!ChangedSinceRead(written.error()) || i == kEditTries) return Err(written.error());
  }
}

Result<void> TenantUser::MarkDeleted(const std::string& id) {
  return Edit(id, [](nlohmann::json& c) { c["metadata"]["deletionTimestamp"] = Time::Now().RFC3339(); });
}

Result<void> TenantUser::Delete(const std::string& id) {
  return entities_->DeleteDefinedEntity(Context::Background(), id);
}

}  // namespace mv::testing::e2e
