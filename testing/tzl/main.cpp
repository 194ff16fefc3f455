// fake-tzl: the fake TZL platform as a program of its own, for a local run
// of the operator with the entity store (scripts/run-local). It serves one
// tenant organisation with one user, writes that user's API token to a file,
// and stores the operator's objects handed to it as the entities the
// operator would find on the platform; --login-user adds users of the
// organisation who log in as that user does (a token of their own in a
// file), so that a second owner can post through the REST API:
//
//   POST /fake/objects          YAML documents of the operator's kinds; each
//                               becomes a resolved entity of the
//                               organisation, owned by the user (with
//                               --provider a provisioning the provider's,
//                               as its administrator posts it), stamped
//                               with --cluster-id where it names no cluster
//                               and "tzl-mv-meta/secure" where it holds a
//                               secure field
//   GET  /fake/objects/<kind>   every entity of the kind (any of the
//                               operator's kinds, also those it writes
//                               itself), oldest first, in the platform's
//                               form: id, name, owner, content
//   GET  /fake/objects/<kind>/<name>   the newest such entity's content
//   POST /fake/objects/<kind>/<name>/delete   the tenant deletes it: its
//                               content gets metadata.deletionTimestamp
//                               (now), which the operator's finalizers hold
//   GET  /fake/users/<username>        a user of the organisation, as the
//                                      platform lists it (id, email, enabled)
//   PUT  /fake/users/<username>/enabled   body "true" or "false"
//
// All are the fake's own routes, without a token, on 127.0.0.1 only. As on
// the platform, a login user changes only his own entities (and those
// granted to him), while the operator's user has the right to change every
// entity of the operator's kinds; lists mask the kinds' secure fields. With
// --provider the token speaks for the provider's user of the System
// organisation (the operator in the provider role) while the objects stay
// the tenant's; --mail-user adds users of the organisation with an e-mail
// address, whom notification settings may name.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "com/time.h"
#include "com/yaml.h"
#include "tzl/fake_server.h"

namespace tzl = mv::testing::tzl;
using nlohmann::json;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The entity type the operator writes each of its tenant-role kinds as.
const std::map<std::string, std::string>& EntityTypes() {
  static const std::map<std::string, std::string> types = {
      {"MVCluster", "urn:pellix:type:zorvane:mvCluster:0.1.2"},
      {"MVConfig", "urn:pellix:type:zorvane:mvConfig:0.1.0"},
      {"MVProvisioning", "urn:pellix:type:zorvane:mvProvisioning:0.1.2"},
      {"MVInstance", "urn:pellix:type:zorvane:mvInstance:0.1.5"},
      {"MVOrgConfig", "urn:pellix:type:zorvane:mvOrgConfig:0.1.3"},
      {"MVBackupLocation", "urn:pellix:type:zorvane:mvBackupLocation:0.1.0"},
      {"MVBackupSchedule", "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0"},
      {"MVBackup", "urn:pellix:type:zorvane:mvBackup:0.1.0"},
      {"MVRestore", "urn:pellix:type:zorvane:mvRestore:0.1.0"},
      {"MVMetering", "urn:pellix:type:zorvane:mvMetering:0.1.1"},
      {"MVArchivedCluster", "urn:pellix:type:zorvane:mvArchivedCluster:0.1.0"},
  };
  return types;
}

struct Tenant {
  std::string org_id, user_id, cluster_id;
  // With --provider: the provider's own organisation and user, whose the
  // provisionings posted are, as the provider's administrator posts them.
  std::string provider_org_id, provider_user_id;
};

tzl::Reply AddObjects(tzl::Call& call, const Tenant& t) {
  auto docs = mv::com::ParseYamlDocuments(call.req.body);
  if (!docs) return tzl::ErrorReply(400, "BAD_REQUEST", docs.error().Message());
  json ids = json::array();
  for (json& obj : *docs) {
    if (!obj.is_object()) continue;
    const std::string kind = obj.value("kind", "");
    const auto type = EntityTypes().find(kind);
    const json* name = obj.contains("metadata") ? &obj["metadata"]["name"] : nullptr;
    if (type == EntityTypes().end() || name == nullptr || !name->is_string()) {
      return tzl::ErrorReply(400, "BAD_REQUEST", "not an object of the operator's tenant-role kinds: " + kind);
    }
    json& meta = obj["metadata"];
    if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = mv::Time::Now().RFC3339();
    json& annotations = meta["annotations"];
    if (!annotations.contains("tzl-mv-meta/cluster-id")) annotations["tzl-mv-meta/cluster-id"] = t.cluster_id;
    // Lists mask its secure fields: marked as the platform's forms mark
    // such an object, so that the operator reads it in full.
    if (auto secure = call.state.secure_fields.find(tzl::TypeNameOf(type->second));
        secure != call.state.secure_fields.end() && !annotations.contains("tzl-mv-meta/secure")) {
      for (const auto& path : secure->second) {
        if (obj.contains(json::json_pointer(path))) annotations["tzl-mv-meta/secure"] = "true";
      }
    }
    const bool providers = !t.provider_org_id.empty() && kind == "MVProvisioning";
    const std::string id =
        call.state.AddEntity(type->second, name->get<std::string>(), obj, providers ? t.provider_org_id : t.org_id);
    auto& e = call.state.entities.at(id);
    e.state = "RESOLVED";
    e.owner_id = providers ? t.provider_user_id : t.user_id;
    ids.push_back(id);
  }
  return tzl::Reply::JSON(200, {{"ids", ids}});
}

// The entities of the kind named by the first parameter (the name part of
// their type, whatever version or role wrote them), oldest first.
std::vector<tzl::EntityRecord*> EntitiesOf(tzl::Call& call) {
  const std::string type = tzl::KindTypeName(call.params[0]);
  std::vector<tzl::EntityRecord*> out;
  for (const auto& id : call.state.entity_order) {
    auto e = call.state.entities.find(id);
    if (e != call.state.entities.end() && tzl::TypeNameOf(e->second.entity_type) == type) out.push_back(&e->second);
  }
  return out;
}

tzl::Reply ListObjects(tzl::Call& call) {
  json list = json::array();
  for (const tzl::EntityRecord* e : EntitiesOf(call)) list.push_back(call.state.EntityJSON(*e));
  return tzl::Reply::JSON(200, list);
}

// The newest entity of the kind (call.params[0]) and name (params[1]); null
// when none.
tzl::EntityRecord* NewestObject(tzl::Call& call) {
  const auto entities = EntitiesOf(call);
  for (auto it = entities.rbegin(); it != entities.rend(); ++it) {
    if ((*it)->name == call.params[1]) return *it;
  }
  return nullptr;
}

tzl::Reply GetObject(tzl::Call& call) {
  const tzl::EntityRecord* e = NewestObject(call);
  if (e == nullptr) return tzl::ErrorReply(404, "NOT_FOUND", call.params[0] + " " + call.params[1] + " not found");
  return tzl::Reply::JSON(200, e->entity);
}

tzl::Reply DeleteObject(tzl::Call& call) {
  tzl::EntityRecord* e = NewestObject(call);
  if (e == nullptr) return tzl::ErrorReply(404, "NOT_FOUND", call.params[0] + " " + call.params[1] + " not found");
  e->entity["metadata"]["deletionTimestamp"] = mv::Time::Now().RFC3339();
  ++e->revision;
  return tzl::Reply::JSON(200, e->entity);
}

tzl::UserRecord* FindUser(tzl::State& s, const Tenant& t, const std::string& username) {
  for (auto& u : s.users) {
    if (u.org_id == t.org_id && u.username == username) return &u;
  }
  return nullptr;
}

tzl::Reply GetUser(tzl::Call& call, const Tenant& t) {
  const tzl::UserRecord* u = FindUser(call.state, t, call.params[0]);
  if (u == nullptr) return tzl::ErrorReply(404, "NOT_FOUND", "user " + call.params[0] + " not found");
  return tzl::Reply::JSON(200, call.state.UserJSON(*u));
}

tzl::Reply SetEnabled(tzl::Call& call, const Tenant& t) {
  tzl::UserRecord* u = FindUser(call.state, t, call.params[0]);
  if (u == nullptr) return tzl::ErrorReply(404, "NOT_FOUND", "user " + call.params[0] + " not found");
  const json body = json::parse(call.req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_boolean()) return tzl::ErrorReply(400, "BAD_REQUEST", "the body is true or false");
  u->enabled = body.get<bool>();
  return tzl::Reply::JSON(200, call.state.UserJSON(*u));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"the fake TZL platform for a local run of the operator with the entity store"};
  std::string org = "tenant-org", user = "operator", token_file, cluster_id;
  app.add_option("--org", org, "the tenant organisation (default tenant-org)");
  app.add_option("--user", user, "its user, whom the token speaks for (default operator)");
  app.add_option("--token-file", token_file, "where the user's API token is written")->required();
  app.add_option("--cluster-id", cluster_id, "stamped on the objects that name no cluster")->required();
  bool provider = false;
  app.add_flag("--provider", provider, "the token speaks for the provider (System organisation), for the provider role");
  std::vector<std::string> mail_users;
  app.add_option("--mail-user", mail_users, "a user of the organisation as name=email (repeatable)");
  std::vector<std::string> login_users;
  app.add_option("--login-user", login_users,
                 "a user of the organisation as name=token-file, who logs in with the API token written there "
                 "(repeatable; a --mail-user of that name gets the token)");
  std::string uxtp_id;
  app.add_option("--uxtp-id", uxtp_id, "the sessions' customer-programme id (default none)");
  CLI11_PARSE(app, argc, argv);

  // Declared before the server, so that it outlives the server's threads,
  // whose handlers read it, at the end.
  Tenant tenant{.cluster_id = cluster_id};
  tzl::FakeServer server;
  // Token file -> token: the operator's, then each login user's.
  std::vector<std::pair<std::string, std::string>> tokens;
  server.With([&](tzl::State& s) {
    tenant.org_id = s.AddOrg(org);
    tenant.user_id = s.AddUser(org, user, "");
    // The cluster's own entity with its virtual data centre, which metering reads.
    s.AddClusterEntity(cluster_id, cluster_id, tenant.org_id);
    s.uxtp_id = uxtp_id;
    for (const auto& m : mail_users) {
      const size_t eq = m.find('=');
      s.AddUser(org, m.substr(0, eq), "", eq == std::string::npos ? "" : m.substr(eq + 1));
    }
    if (!provider) {
      // The operator's user writes every tenant's entities of its kinds.
      s.GiveOperatorRights(tenant.user_id);
      tokens.emplace_back(token_file, s.AddRefreshToken(org, user));
    } else {
      tenant.provider_user_id = s.AddUser("System", "provider", "");
      tenant.provider_org_id = s.FindOrgByName("System")->id;
      tokens.emplace_back(token_file, s.AddRefreshToken("System", "provider"));
    }
    for (const auto& l : login_users) {
      const size_t eq = l.find('=');
      const std::string name = l.substr(0, eq);
      if (FindUser(s, tenant, name) == nullptr) s.AddUser(org, name, "");
      tokens.emplace_back(eq == std::string::npos ? "" : l.substr(eq + 1), s.AddRefreshToken(org, name));
    }
  });
  server.Handle("POST", "/fake/objects", [&tenant](tzl::Call& c) { return AddObjects(c, tenant); }, false);
  server.Handle("GET", "/fake/objects/([^/]+)", [](tzl::Call& c) { return ListObjects(c); }, false);
  server.Handle("GET", "/fake/objects/([^/]+)/([^/]+)", [](tzl::Call& c) { return GetObject(c); }, false);
  server.Handle("POST", "/fake/objects/([^/]+)/([^/]+)/delete", [](tzl::Call& c) { return DeleteObject(c); }, false);
  server.Handle("GET", "/fake/users/([^/]+)", [&tenant](tzl::Call& c) { return GetUser(c, tenant); }, false);
  server.Handle("PUT", "/fake/users/([^/]+)/enabled", [&tenant](tzl::Call& c) { return SetEnabled(c, tenant); },
                false);

  // Readable by their owner alone, as any credential.
  for (const auto& [file, token] : tokens) {
    const int fd = file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()) || ::close(fd) != 0) {
      std::fprintf(stderr, "fake-tzl: cannot write the token file \"%s\"\n", file.c_str());
      return 1;
    }
  }
  std::printf("fake-tzl listening on %s\n", server.URL().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) {
    struct timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
