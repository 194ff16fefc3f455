/*
 * Sets up a fake platform with client sessions over it. Users and refresh tokens are seeded
 * directly through fake_.With; a login then trades the token for a session, and an entity client
 * is built on that session. The constructor does this for ann, while provider and OperatorAs do it
 * on first use and keep the result for later calls. AddResolved, Content and Edit work on the
 * fake's state directly, without a session.
 */
#include "rdetest/platform.h"

#include <stdexcept>

namespace mv::rdetest {

Platform::Platform(Duration timeout) {
  std::string token;
  fake_.With([&](testing::tzl::State& s) {
    org_id_ = s.AddOrg("acme");
    ann_id_ = s.AddUser("acme", "ann", "ann-pass");
    s.GiveOperatorRights(ann_id_);
    bob_id_ = s.AddUser("acme", "bob", "bob-pass");
    token = s.AddRefreshToken("acme", "ann");
  });
  auto c = tzlclient::New(tzlclient::Config{.URL = fake_.URL(), .Timeout = timeout});
  if (!c) throw std::runtime_error(c.error().Message());
  client_ = std::move(*c);
  auto s = client_->LoginOAuth(Context::Background(), token, "acme");
  if (!s) throw std::runtime_error(s.error().Message());
  session_ = std::move(*s);
  entities_ = rde::client::NewSessionClient(*session_);
}

rde::client::Client& Platform::provider() {
  if (provider_) return *provider_;
  const std::string token = fake_.With([](testing::tzl::State& s) {
    s.AddUser("System", "root", "root-pass");
    return s.AddRefreshToken("System", "root");
  });
  auto s = client_->LoginOAuth(Context::Background(), token, "system");
  if (!s) throw std::runtime_error(s.error().Message());
  provider_session_ = std::move(*s);
  provider_ = rde::client::NewSessionClient(*provider_session_);
  return *provider_;
}

rde::client::Client& Platform::OperatorAs(const std::string& username) {
  if (auto it = others_.find(username); it != others_.end()) return *it->second.second;
  const std::string token = fake_.With([&](testing::tzl::State& s) {
    s.GiveOperatorRights(s.AddUser("acme", username, username + "-pass"));
    return s.AddRefreshToken("acme", username);
  });
  auto s = client_->LoginOAuth(Context::Background(), token, "acme");
  if (!s) throw std::runtime_error(s.error().Message());
  auto entities = rde::client::NewSessionClient(**s);
  // The slot is made only after the login succeeded, so a failure leaves no empty entry for the
  // next call to dereference. Moving the session's pointer leaves the session itself in place for
  // the client built on it.
  auto& slot = others_[username];
  slot.first = std::move(*s);
  slot.second = std::move(entities);
  return *slot.second;
}

std::string Platform::AddResolved(const std::string& type, nlohmann::json content) {
  return fake_.With([&](testing::tzl::State& s) {
    // Read before the content is moved away. The content needs a metadata object: without one, []
    // inserts a null and value() throws on it.
    const std::string name = content["metadata"].value("name", "");
    const std::string id = s.AddEntity(type, name, std::move(content), org_id_);
    auto& e = s.entities.at(id);
    e.state = "RESOLVED";
    e.owner_id = ann_id_;
    return id;
  });
}

nlohmann::json Platform::Content(const std::string& id) {
  return fake_.With([&](testing::tzl::State& s) {
    auto it = s.entities.find(id);
    return it == s.entities.end() ? nlohmann::json() : it->second.entity;
  });
}

void Platform::Edit(const std::string& id, const std::function<void(nlohmann::json&)>& f) {
  fake_.With([&](testing::tzl::State& s) {
    // An unknown id throws here, unlike in Content. The revision rises after `f` returns, so an
    // `f` that throws leaves it as it was.
    auto& e = s.entities.at(id);
    f(e.entity);
    ++e.revision;
  });
}

}  // namespace mv::rdetest
