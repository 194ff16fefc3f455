// The administrative REST surface of the fake platform (admin_state.h):
// applications, entity interfaces and types with their behaviors, the audit
// trail, Kubernetes namespaces, users and groups, rights, roles and their
// publication, legacy media and queries, OAuth and OpenID Connect, and UI
// plug-ins with their upload.
#include <algorithm>
#include <functional>
#include <optional>
#include <variant>

#include "com/json_value.h"
#include "com/strconv.h"
#include "tzl/fake_server.h"
#include "tzl/route_helpers.h"

namespace mv::testing::tzl {

namespace {

using json = nlohmann::json;

// Paths are regular expressions, hence the escaped dots. kSeg captures one non-empty path segment,
// and a handler reads the captures in order as c.params[0] and c.params[1]. A captured id can hold
// colons, as the URNs do, but no slash.
const std::string kAPI = "/cloudapi/1\\.0\\.0";
const std::string kSeg = "([^/]+)";
// The time the fake writes into records it changes.
constexpr const char* kNow = "2025-01-02T03:04:05.678Z";
constexpr const char* kJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

Reply NoContent() { return Reply{204, "", "", {}}; }
Reply BadRequest(const std::string& message) { return ErrorReply(400, "BAD_REQUEST", message); }
Reply NotFound(const std::string& what) { return ErrorReply(404, "NOT_FOUND", what + " does not exist"); }
Reply Forbidden(const std::string& message) {
  return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", message);
}

// Whether the caller acts as the provider; the refusal otherwise.
std::optional<Reply> ProviderOnly(const Call& c) {
  if (c.IsProvider()) return std::nullopt;
  return Forbidden("only the provider may do this");
}

// The request's JSON object body, or the platform's refusal: a body without
// a JSON content type is not read (415), one that does not parse or is no
// object is a bad request.
std::variant<json, Reply> ObjectBody(const Call& c) {
  if (!c.req.Header("Content-Type").starts_with("application/json")) {
    return ErrorReply(415, "UNSUPPORTED_MEDIA_TYPE", "the body must be application/json");
  }
  // The last argument turns exceptions off: malformed text yields a discarded value, which the
  // next line tests, instead of throwing through the handler.
  json body = json::parse(c.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return BadRequest("the body must be a JSON object");
  return body;
}

// The "values" list of a {"values": [...]} body.
std::variant<json, Reply> ValuesBody(const Call& c) {
  auto body = ObjectBody(c);
  if (auto* r = std::get_if<Reply>(&body)) return *r;
  // Bound as const, so operator[] cannot add a member, but it then requires that the key exists;
  // contains must therefore be tested first.
  const json& b = std::get<json>(body);
  if (!b.contains("values") || !b["values"].is_array()) return BadRequest("the body must hold a \"values\" list");
  return b["values"];
}

using ::mv::json::Str;

json Ref(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }

// The tenant organisations (all but System) as references.
std::vector<json> AllTenants(const State& s) {
  std::vector<json> out;
  for (const auto& o : s.orgs) {
    if (!com::EqualFold(o.name, "System")) out.push_back(Ref(o.id, o.name));
  }
  return out;
}

// References whose ids are all known to `known`; the first unknown one
// otherwise.
std::optional<std::string> UnknownRef(const json& refs, const std::function<bool(const std::string&)>& known) {
  // An entry that is no object or has no id is reported as "(no id)". An empty list has no unknown
  // entry and passes, which lets a PUT clear the rights or tenants of a record.
  for (const auto& r : refs) {
    const std::string id = r.is_object() ? Str(r, "id") : std::string();
    if (id.empty() || !known(id)) return id.empty() ? std::string("(no id)") : id;
  }
  return std::nullopt;
}

// A task that the next reads report with `statuses`.
json StartTask(Call& c, const std::string& owner_id, const std::string& owner_name,
               std::vector<std::string> statuses, std::optional<json> error) {
  // The record is stored under the bare UUID while its id carries the URN prefix. The reply says
  // "queued" whatever the statuses are, and must be built before the record is moved into the map.
  TaskRecord t;
  const std::string uuid = c.state.NewUUID();
  t.id = "urn:pellix:task:" + uuid;
  t.owner_id = owner_id;
  t.owner_name = owner_name;
  t.statuses = std::move(statuses);
  t.error = std::move(error);
  json out = c.state.TaskJSON(t, "queued");
  c.state.tasks[uuid] = std::move(t);
  return out;
}

// A generated media file of `size` bytes, streamed.
Reply GeneratedFile(uint64_t size) {
  Reply r{200, "", "application/octet-stream", {}};
  r.stream_size = size;
  r.stream = [size](uint64_t offset, size_t length) {
    // The inner min keeps the unsigned subtraction from wrapping when offset lies past the end.
    // With size 10, offset 8 and length 4 the piece has min(4, 2) = 2 bytes; at offset 12 it has
    // none.
    std::string piece(static_cast<size_t>(std::min<uint64_t>(length, size - std::min(offset, size))), '\0');
    // The byte depends on the absolute position, so a read that starts in the middle gets the same
    // bytes as a read of the whole file.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = GeneratedMediaByte(offset + i);
    return piece;
  };
  return r;
}

std::string HostOf(const std::string& base_url) { return base_url.substr(base_url.find("://") + 3); }

// Builds the legacy description of one media item. The files member with the download link is
// there while download_enabled is set, a flag that the enableDownload action recomputes; without
// it a client finds no link.
json MediaJSON(const Call& c, const std::string& uuid, const MediaRecord& m) {
  json out = {{"id", "urn:pellix:media:" + uuid},
              {"href", c.base_url + "/api/media/" + uuid},
              {"name", m.name},
              {"link", json::array({{{"rel", "up"}, {"href", c.base_url + "/api/org"}}})}};
  if (m.download_enabled) {
    const std::string host = m.download_host.empty() ? HostOf(c.base_url) : m.download_host;
    // A set listed_size wins, so a test can list a size that differs from what is served.
    // Otherwise the generated size counts when it is above 0, else the length of content:
    // generated_size 0 with 5 bytes of content lists 5.
    const int64_t size = m.listed_size.value_or(
        static_cast<int64_t>(m.generated_size > 0 ? m.generated_size : m.content.size()));
    out["files"] = {{"file", json::array({{{"name", m.file_name},
                                            {"size", size},
                                            {"link", json::array({{{"rel", "download:default"},
                                                                   {"href", "https://" + host + "/transfer/" + uuid +
                                                                                "/" + m.file_name}}})}}})}};
  }
  return out;
}

}  // namespace

// Exchanges an access token for a new pair of tokens. The client must belong to the named
// organisation and the assertion must be an access token of that same organisation; the new tokens
// get the principal of the assertion. The refresh token is also entered in api_tokens under a URN,
// which is how the DELETE of a token finds it.
Reply JWTBearerGrant(Call& c, const std::string& org_name) {
  RecordedRequest form;
  // The form-encoded body is placed where a query string would be, so that Param can parse it.
  form.query = c.req.body;
  const OrgRecord* org = c.state.FindOrgByName(org_name);
  if (org == nullptr) return NotFound("organisation " + org_name);
  auto client = c.state.admin.oauth_clients.find(form.Param("client_id").value_or(""));
  // The client's "org" member holds an organisation id, written by register_client, while org_name
  // is a name; the lookup above bridges the two.
  if (client == c.state.admin.oauth_clients.end() || client->second.value("org", "") != org->id) {
    return BadRequest("invalid_client: no such OAuth client in " + org->name);
  }
  auto it = c.state.access_tokens.find(form.Param("assertion").value_or(""));
  if (it == c.state.access_tokens.end() || it->second.org_id != org->id) {
    return BadRequest("invalid_grant: the assertion is no access token of " + org->name);
  }
  const Principal who = it->second;
  const std::string access = "access-" + c.state.NewUUID();
  const std::string refresh = "refresh-" + c.state.NewUUID();
  c.state.access_tokens[access] = who;
  c.state.refresh_tokens[refresh] = who;
  c.state.admin.api_tokens["urn:pellix:token:" + c.state.NewUUID()] = refresh;
  return Reply::JSON(200, {{"access_token", access},
                           {"token_type", "Bearer"},
                           {"expires_in", 3600},
                           {"refresh_token", refresh}});
}

// Registers the handlers of the administrative API. Several of the local lambdas are factories:
// they take a member of AdminState or a callback and return a handler. Handlers run after this
// function has returned, so they capture by value, and they reach the state through the Call they
// are given. A handler that changes records makes its checks first and writes last, so a refused
// request leaves them as they were.
void FakeServer::AddAdminRoutes() {
  // Routes need an authenticated caller unless a registration passes another access level, as the
  // discovery document and the archive upload do with kPublic.
  auto route = [this](std::string method, std::string path, Handler h, int access = kAuthenticated) {
    Route_(std::move(method), std::move(path), std::move(h), access);
  };
  using Set = RecordSet AdminState::*;

  // Listing, reading and deleting one kind of record.
  auto list_of = [](Set set) {
    // Set is a pointer to member, resolved against the state of the call, so the handler pages
    // over the records as they are then, not as they were at registration.
    return [set](Call& c) { return PageOf(c, (c.state.admin.*set).records); };
  };
  auto get_of = [](Set set, std::string kind) {
    return [set, kind](Call& c) {
      const json* r = (c.state.admin.*set).Find(c.params.at(0));
      return r ? Reply::JSON(200, *r) : NotFound(kind + " " + c.params.at(0));
    };
  };
  auto delete_of = [](Set set, std::string kind) {
    return [set, kind](Call& c) { return (c.state.admin.*set).Remove(c.params.at(0)) ? NoContent() : NotFound(kind + " " + c.params.at(0)); };
  };

  // ---- Applications.

  route("GET", kAPI + "/apps", list_of(&AdminState::apps));
  route("GET", kAPI + "/apps/" + kSeg, get_of(&AdminState::apps, "app"));
  // A merge: just the four listed members are taken from the body, others in it are ignored, and
  // members the body omits keep their values. An id may be sent if it equals the stored one. The
  // update stamp dereferences c.principal, so the route needs a known caller.
  route("PUT", kAPI + "/apps/" + kSeg, [](Call& c) {
    json* app = c.state.admin.apps.Find(c.params[0]);
    if (app == nullptr) return NotFound("app " + c.params[0]);
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    const json& b = std::get<json>(body);
    if (b.contains("id") && b["id"] != (*app)["id"]) return BadRequest("the app's id cannot change");
    for (const char* key : {"name", "appTemplateId", "packageInfo", "kubernetes"}) {
      if (b.contains(key)) (*app)[key] = b[key];
    }
    (*app)["lastUpdateDate"] = kNow;
    (*app)["lastUpdatedBy"] = c.state.UserRef(c.principal->user_id);
    return Reply::JSON(200, *app);
  });
  route("DELETE", kAPI + "/apps/" + kSeg, [](Call& c) {
    const json* app = c.state.admin.apps.Find(c.params[0]);
    if (app == nullptr) return NotFound("app " + c.params[0]);
    // Only the exact value "true" forces the deletion; a missing parameter compares unequal as
    // well. An app in another status than RUNNING, or with no status, needs no force.
    if (app->value("status", "") == "RUNNING" && c.req.Param("force") != "true") {
      return BadRequest("app " + c.params[0] + " is running: delete it with force");
    }
    c.state.admin.apps.Remove(c.params[0]);
    // The custom values live in a separate map under the same id and would otherwise outlive the
    // app.
    c.state.admin.app_custom_values.erase(c.params[0]);
    return NoContent();
  });
  route("GET", kAPI + "/apps/" + kSeg + "/customValues", [](Call& c) {
    if (c.state.admin.apps.Find(c.params[0]) == nullptr) return NotFound("app " + c.params[0]);
    if (!c.req.Header("Accept").starts_with("text/yaml")) {
      return ErrorReply(406, "NOT_ACCEPTABLE", "custom values are served as text/yaml only");
    }
    // For an app without custom values operator[] adds an empty entry, which is served as an empty
    // document with 200.
    return Reply{200, c.state.admin.app_custom_values[c.params[0]], "text/yaml", {}};
  });

  // ---- Entity interfaces and types.

  // A definition's URN from its vendor, nss and version; empty when one is missing.
  auto definition_id = [](const std::string& kind, const json& b) {
    // For kind "interface", vendor "v", nss "disk" and version "1.0.0" the result is
    // "urn:pellix:interface:v:disk:1.0.0". The id thus follows from the naming members, which is
    // why a second definition with the same three is a duplicate and why a PUT may not change
    // them.
    const std::string vendor = Str(b, "vendor"), nss = Str(b, "nss"), version = Str(b, "version");
    if (vendor.empty() || nss.empty() || version.empty()) return std::string();
    return "urn:pellix:" + kind + ":" + vendor + ":" + nss + ":" + version;
  };
  // PUT of a definition: the naming members cannot change, a read-only one not at all.
  auto update_definition = [](Set set, std::string kind) {
    return [set, kind](Call& c) {
      json* rec = (c.state.admin.*set).Find(c.params[0]);
      if (rec == nullptr) return NotFound(kind + " " + c.params[0]);
      auto body = ObjectBody(c);
      if (auto* r = std::get_if<Reply>(&body)) return *r;
      json b = std::get<json>(body);
      // The flag is spelled "readonly" on definitions but "readOnly" on the records of
      // rights_holder.
      if (rec->value("readonly", false)) return Forbidden(kind + " " + c.params[0] + " is read-only");
      for (const char* key : {"id", "vendor", "nss", "version"}) {
        if (b.contains(key) && b[key] != (*rec)[key]) return BadRequest(std::string("\"") + key + "\" cannot change");
      }
      // The body replaces the record, so the naming members are copied back for a body that left
      // them out; other members that it omits are gone.
      b["id"] = (*rec)["id"];
      b["vendor"] = (*rec)["vendor"];
      b["nss"] = (*rec)["nss"];
      b["version"] = (*rec)["version"];
      *rec = std::move(b);
      return Reply::JSON(200, *rec);
    };
  };

  route("POST", kAPI + "/interfaces", [definition_id](Call& c) {
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    json b = std::get<json>(body);
    const std::string id = definition_id("interface", b);
    if (id.empty() || Str(b, "name").empty()) return BadRequest("an interface needs vendor, nss, version and name");
    if (c.state.admin.interfaces.Find(id)) return ErrorReply(409, "DUPLICATE_ENTITY", "interface " + id + " exists");
    b["id"] = id;
    return Reply::JSON(201, c.state.admin.interfaces.Add(std::move(b)));
  });
  route("GET", kAPI + "/interfaces", list_of(&AdminState::interfaces));
  route("GET", kAPI + "/interfaces/" + kSeg, get_of(&AdminState::interfaces, "interface"));
  route("PUT", kAPI + "/interfaces/" + kSeg, update_definition(&AdminState::interfaces, "interface"));
  route("DELETE", kAPI + "/interfaces/" + kSeg, [](Call& c) {
    if (c.state.admin.interfaces.Find(c.params[0]) == nullptr) return NotFound("interface " + c.params[0]);
    // state.interfaces maps an interface's URN to the ids of the types that implement it; POST and
    // DELETE of entity types maintain it. An interface whose list has become empty can be deleted.
    if (auto it = c.state.interfaces.find(c.params[0]); it != c.state.interfaces.end() && !it->second.empty()) {
      return BadRequest("interface " + c.params[0] + " is implemented by " + it->second.front());
    }
    c.state.admin.interfaces.Remove(c.params[0]);
    c.state.admin.interface_behaviors.erase(c.params[0]);
    return NoContent();
  });
  route("GET", kAPI + "/interfaces/" + kSeg + "/behaviors", [](Call& c) {
    if (c.state.admin.interfaces.Find(c.params[0]) == nullptr) return NotFound("interface " + c.params[0]);
    return PageOf(c, c.state.admin.interface_behaviors[c.params[0]]);
  });
  route("PUT", kAPI + "/interfaces/" + kSeg + "/behaviors", [](Call& c) {
    const json* iface = c.state.admin.interfaces.Find(c.params[0]);
    if (iface == nullptr) return NotFound("interface " + c.params[0]);
    auto values = ValuesBody(c);
    if (auto* r = std::get_if<Reply>(&values)) return *r;
    // Collected aside and stored after the loop, so one invalid entry leaves the earlier list
    // untouched. The PUT replaces the whole list; an empty one clears it.
    std::vector<json> behaviors;
    for (json b : std::get<json>(values)) {
      if (!b.is_object() || Str(b, "name").empty() || !b.contains("execution") || Str(b["execution"], "type").empty()) {
        return BadRequest("a behavior needs a name and an execution type");
      }
      // Behavior "start" of an interface with vendor "v", nss "disk" and version "1.0.0" gets the
      // id "urn:pellix:behavior-interface:start:v:disk:1.0.0"; an id sent by the client is
      // overwritten.
      b["id"] = "urn:pellix:behavior-interface:" + Str(b, "name") + ":" + Str(*iface, "vendor") + ":" +
                Str(*iface, "nss") + ":" + Str(*iface, "version");
      behaviors.push_back(std::move(b));
    }
    c.state.admin.interface_behaviors[c.params[0]] = behaviors;
    return Reply::JSON(200, {{"values", behaviors}});
  });

  route("POST", kAPI + "/entityTypes", [definition_id](Call& c) {
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    json b = std::get<json>(body);
    const std::string id = definition_id("type", b);
    if (id.empty() || Str(b, "name").empty()) return BadRequest("a type needs vendor, nss, version and name");
    if (c.state.admin.entity_types.Find(id)) return ErrorReply(409, "DUPLICATE_ENTITY", "type " + id + " exists");
    const json interfaces = b.value("interfaces", json::array());
    // The interfaces are checked in full before the first is indexed below. Doing both in one pass
    // would, on an unknown second interface, leave the refused type listed as an implementer of
    // the first and block the deletion of that interface.
    for (const auto& iface : interfaces) {
      if (!iface.is_string() || c.state.admin.interfaces.Find(iface.get<std::string>()) == nullptr) {
        return BadRequest("unknown interface " + iface.dump());
      }
    }
    // A type that names an interface twice is listed twice; the erase on deletion removes both
    // entries.
    for (const auto& iface : interfaces) c.state.interfaces[iface.get<std::string>()].push_back(id);
    b["id"] = id;
    return Reply::JSON(201, c.state.admin.entity_types.Add(std::move(b)));
  });
  route("GET", kAPI + "/entityTypes", list_of(&AdminState::entity_types));
  route("GET", kAPI + "/entityTypes/" + kSeg, get_of(&AdminState::entity_types, "type"));
  route("PUT", kAPI + "/entityTypes/" + kSeg, update_definition(&AdminState::entity_types, "type"));
  route("DELETE", kAPI + "/entityTypes/" + kSeg, [](Call& c) {
    if (c.state.admin.entity_types.Find(c.params[0]) == nullptr) return NotFound("type " + c.params[0]);
    for (const auto& [id, e] : c.state.entities) {
      if (e.entity_type == c.params[0]) return BadRequest("type " + c.params[0] + " has entities");
    }
    // Takes the type off the implementer lists. Without this its interfaces could not be deleted
    // later, as their DELETE refuses while a list is not empty.
    for (auto& [iface, types] : c.state.interfaces) std::erase(types, c.params[0]);
    c.state.admin.entity_types.Remove(c.params[0]);
    c.state.admin.behavior_acls.erase(c.params[0]);
    return NoContent();
  });
  route("PUT", kAPI + "/entityTypes/" + kSeg + "/behaviorAccessControls", [](Call& c) {
    if (c.state.admin.entity_types.Find(c.params[0]) == nullptr) return NotFound("type " + c.params[0]);
    auto values = ValuesBody(c);
    if (auto* r = std::get_if<Reply>(&values)) return *r;
    const json& grants = std::get<json>(values);
    // The grants are checked as a whole before they replace the earlier ones of the type. The two
    // ids have to be present; they are not looked up.
    for (const auto& g : grants) {
      if (!g.is_object() || Str(g, "behaviorId").empty() || Str(g, "accessLevelId").empty()) {
        return BadRequest("a behavior grant needs behaviorId and accessLevelId");
      }
    }
    c.state.admin.behavior_acls[c.params[0]] = grants.get<std::vector<json>>();
    return Reply::JSON(200, {{"values", grants}});
  });

  // ---- Audit trail, Kubernetes namespaces, users.

  route("GET", kAPI + "/auditTrail", list_of(&AdminState::events));
  auto cluster_list = [](std::map<std::string, std::vector<json>> AdminState::*lists) {
    return [lists](Call& c) {
      // Both lists take cluster_namespaces as the record of which clusters exist. A cluster
      // without grants gets an empty page for them, while one that has grants but no entry in
      // cluster_namespaces gets 404.
      if (!c.state.admin.cluster_namespaces.contains(c.params[0])) return NotFound("cluster " + c.params[0]);
      return PageOf(c, (c.state.admin.*lists)[c.params[0]]);
    };
  };
  route("GET", kAPI + "/kubernetesClusters/" + kSeg + "/namespaces", cluster_list(&AdminState::cluster_namespaces));
  route("GET", kAPI + "/kubernetesClusters/" + kSeg + "/namespaceAccessControls",
        cluster_list(&AdminState::namespace_grants));

  route("POST", kAPI + "/users", [](Call& c) {
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    const json& b = std::get<json>(body);
    UserRecord u;
    u.username = Str(b, "username");
    u.password = Str(b, "password");
    u.email = Str(b, "email");
    u.full_name = Str(b, "fullName");
    u.enabled = b.value("enabled", false);
    u.org_id = b.contains("orgEntityRef") ? Str(b["orgEntityRef"], "id") : c.org_id;
    if (u.username.empty() || u.password.empty()) return BadRequest("a user needs a username and a password");
    if (c.state.FindOrg(u.org_id) == nullptr) return NotFound("organisation " + u.org_id);
    // Comes after the lookup, so a tenant caller gets 404 for an unknown organisation and 403 for
    // a known foreign one; the provider may create users in either kind.
    if (u.org_id != c.org_id && !c.IsProvider()) return Forbidden("users of another organisation");
    for (const auto& other : c.state.users) {
      // User names are unique within an organisation and compared with case; the same name may
      // exist in two organisations.
      if (other.org_id == u.org_id && other.username == u.username) return BadRequest("user " + u.username + " exists");
    }
    u.id = "urn:pellix:user:" + c.state.NewUUID();
    c.state.users.push_back(u);
    return Reply::JSON(201, c.state.UserJSON(c.state.users.back()));
  });
  route("DELETE", kAPI + "/users/" + kSeg, [](Call& c) {
    if (std::erase_if(c.state.users, [&](const UserRecord& u) { return u.id == c.params[0]; }) == 0) {
      return NotFound("user " + c.params[0]);
    }
    c.state.admin.user_groups.erase(c.params[0]);
    return NoContent();
  });
  route("GET", kAPI + "/users/" + kSeg + "/groups", [](Call& c) {
    if (c.state.FindUser(c.params[0]) == nullptr) return NotFound("user " + c.params[0]);
    return PageOf(c, c.state.admin.user_groups[c.params[0]]);
  });

  // ---- Rights, and the records that hold rights and are published to tenants.

  // The rights of "_context==<id>" (a global role, bundle or role), with the
  // rest of the filter applied as usual.
  route("GET", kAPI + "/rights", [](Call& c) {
    // Splits the filter at semicolons and takes the context condition out, since it selects the
    // list to read rather than a member to compare. "_context==R;name==a" gives context "R" and
    // rest "name==a". With several context conditions the last one counts.
    std::string rest, context;
    const std::string given = c.req.Param("filter").value_or("");
    std::string_view filter = given;
    while (!filter.empty()) {
      const size_t semi = filter.find(';');
      const std::string_view cond = filter.substr(0, semi);
      if (cond.starts_with("_context==")) context = std::string(cond.substr(10));
      else rest += (rest.empty() ? "" : ";") + std::string(cond);
      if (semi == std::string_view::npos) break;
      filter.remove_prefix(semi + 1);
    }
    // rest is passed in place of the request's own filter, which may still hold a context
    // condition.
    if (context.empty()) return PageOf(c, c.state.admin.rights.records, &rest);
    // Tested with contains first: operator[] would create an entry for the unknown id, and the
    // next request would take it for known.
    if (!c.state.admin.rights_of.contains(context)) return BadRequest("unknown context " + context);
    std::vector<json> rights;
    for (const auto& ref : c.state.admin.rights_of[context]) {
      // The entries are references; the full rights are fetched by id, and a reference without a
      // matching right is skipped.
      if (const json* r = c.state.admin.rights.Find(Str(ref, "id"))) rights.push_back(*r);
    }
    return PageOf(c, rights, &rest);
  });

  // Routes of a record kind at `base` ("urn:pellix:<kind>:<uuid>") with
  // rights, and with publication to tenants when `published`.
  auto rights_holder = [&](const std::string& base, Set set, const std::string& kind, bool provider_only,
                           bool published) {
    // Wraps a handler with the provider check when the kind demands it. Where both wrappers are
    // used it goes outside on_record, so a tenant gets 403 whether or not the id exists.
    auto guarded = [provider_only](Handler h) -> Handler {
      return [provider_only, h](Call& c) {
        if (provider_only) {
          if (auto refused = ProviderOnly(c)) return *refused;
        }
        return h(c);
      };
    };
    // Runs h on the record named by the first parameter.
    auto on_record = [set, kind](std::function<Reply(Call&, json&)> h) -> Handler {
      // h gets a reference to the stored record, so assigning to it changes the state. It must not
      // add or remove records of the same set while it uses that reference.
      return [set, kind, h](Call& c) {
        json* rec = (c.state.admin.*set).Find(c.params.at(0));
        return rec ? h(c, *rec) : NotFound(kind + " " + c.params.at(0));
      };
    };
    route("POST", base, guarded([set, kind, published](Call& c) {
      auto body = ObjectBody(c);
      if (auto* r = std::get_if<Reply>(&body)) return *r;
      json b = std::get<json>(body);
      if (Str(b, "name").empty()) return BadRequest("a " + kind + " needs a name");
      for (const auto& other : (c.state.admin.*set).records) {
        if (Str(other, "name") == Str(b, "name")) return ErrorReply(409, "DUPLICATE_ENTITY", kind + " " + Str(b, "name") + " exists");
      }
      // The server's members overwrite what the body holds. publishAll is set on published kinds
      // from creation on, which the PUT below relies on to know whether to carry it over.
      b["id"] = "urn:pellix:" + kind + ":" + c.state.NewUUID();
      b["readOnly"] = false;
      if (published) b["publishAll"] = false;
      return Reply::JSON(201, (c.state.admin.*set).Add(std::move(b)));
    }));
    route("GET", base, list_of(set));
    route("GET", base + "/" + kSeg, get_of(set, kind));
    route("PUT", base + "/" + kSeg, guarded(on_record([kind](Call& c, json& rec) {
      auto body = ObjectBody(c);
      if (auto* r = std::get_if<Reply>(&body)) return *r;
      json b = std::get<json>(body);
      if (rec.value("readOnly", false)) return Forbidden(kind + " " + Str(rec, "id") + " is read-only");
      if (Str(b, "name").empty()) return BadRequest("a " + kind + " needs a name");
      if (b.contains("id") && b["id"] != rec["id"]) return BadRequest("the id cannot change");
      // The body replaces the record, so the id is restored and, on a published kind, publishAll
      // keeps its stored value: that flag changes through the publishAll and unpublishAll routes,
      // and a value for it in the body has no effect.
      b["id"] = rec["id"];
      if (rec.contains("publishAll")) b["publishAll"] = rec["publishAll"];
      rec = std::move(b);
      return Reply::JSON(200, rec);
    })));
    // Remove does the lookup itself, so on_record is not needed. The rights and tenants are kept
    // in maps under the record's id and have to go with it.
    route("DELETE", base + "/" + kSeg, guarded([set, kind](Call& c) {
      if (!(c.state.admin.*set).Remove(c.params[0])) return NotFound(kind + " " + c.params[0]);
      c.state.admin.rights_of.erase(c.params[0]);
      c.state.admin.tenants_of.erase(c.params[0]);
      return NoContent();
    }));
    // Reading is not guarded: a tenant may see the rights of a provider's record but not change
    // them.
    route("GET", base + "/" + kSeg + "/rights", on_record([](Call& c, json&) {
      return PageOf(c, c.state.admin.rights_of[c.params[0]]);
    }));
    route("PUT", base + "/" + kSeg + "/rights", guarded(on_record([](Call& c, json&) {
      auto values = ValuesBody(c);
      if (auto* r = std::get_if<Reply>(&values)) return *r;
      const json& refs = std::get<json>(values);
      if (auto bad = UnknownRef(refs, [&](const std::string& id) { return c.state.admin.rights.Find(id) != nullptr; })) {
        return BadRequest("unknown right " + *bad);
      }
      c.state.admin.rights_of[c.params[0]] = refs.get<std::vector<json>>();
      return Reply::JSON(200, {{"values", refs}});
    })));
    // For an unpublished kind the four tenants routes below are not registered.
    if (!published) return;
    route("GET", base + "/" + kSeg + "/tenants", on_record([](Call& c, json& rec) {
      // The flag wins over the stored list, and the tenants are worked out at the time of the
      // read, so an organisation added after publishAll is included.
      return PageOf(c, rec.value("publishAll", false) ? AllTenants(c.state) : c.state.admin.tenants_of[c.params[0]]);
    }));
    route("PUT", base + "/" + kSeg + "/tenants", guarded(on_record([](Call& c, json&) {
      auto values = ValuesBody(c);
      if (auto* r = std::get_if<Reply>(&values)) return *r;
      const json& refs = std::get<json>(values);
      if (auto bad = UnknownRef(refs, [&](const std::string& id) { return c.state.FindOrg(id) != nullptr; })) {
        return BadRequest("unknown tenant " + *bad);
      }
      c.state.admin.tenants_of[c.params[0]] = refs.get<std::vector<json>>();
      return Reply::JSON(200, {{"values", refs}});
    })));
    route("POST", base + "/" + kSeg + "/tenants/publishAll", guarded(on_record([](Call& c, json& rec) {
      rec["publishAll"] = true;
      return Reply::JSON(200, {{"values", AllTenants(c.state)}});
    })));
    route("POST", base + "/" + kSeg + "/tenants/unpublishAll", guarded(on_record([](Call& c, json& rec) {
      rec["publishAll"] = false;
      // The explicit list goes too; with the flag alone cleared, tenants set earlier by PUT would
      // show up again.
      c.state.admin.tenants_of.erase(c.params[0]);
      return Reply::JSON(200, {{"values", json::array()}});
    })));
  };
  // Global roles and rights bundles are changed by the provider and published to tenants; roles
  // can be changed by other callers too and have no publication.
  rights_holder(kAPI + "/globalRoles", &AdminState::global_roles, "globalRole", true, true);
  rights_holder(kAPI + "/rightsBundles", &AdminState::rights_bundles, "rightsBundle", true, true);
  rights_holder(kAPI + "/roles", &AdminState::roles, "role", false, false);

  // ---- Legacy media and query service.

  auto media_of = [](std::function<Reply(Call&, const std::string&, MediaRecord&)> h) -> Handler {
    // Finds the media by the bare UUID in the path, not by its URN, and hands h a reference, so
    // that h can change the record.
    return [h](Call& c) {
      const std::string uuid = c.params.at(0);
      auto it = c.state.admin.media.find(uuid);
      return it == c.state.admin.media.end() ? NotFound("media " + uuid) : h(c, uuid, it->second);
    };
  };
  route("GET", "/api/media/" + kSeg, media_of([](Call& c, const std::string& uuid, MediaRecord& m) {
    return Reply::JSON(200, MediaJSON(c, uuid, m));
  }));
  // With statuses "running", "success" the download is open at once, even before the returned task
  // reports success; a list that is empty or ends otherwise closes it. MediaJSON and the transfer
  // route both go by this flag.
  route("POST", "/api/media/" + kSeg + "/action/enableDownload",
        media_of([](Call& c, const std::string& uuid, MediaRecord& m) {
          // The files appear when the task succeeds; the fake settles that now.
          m.download_enabled = !m.enable_task_statuses.empty() && m.enable_task_statuses.back() == "success";
          return Reply::JSON(202, StartTask(c, "urn:pellix:media:" + uuid, m.name, m.enable_task_statuses,
                                            m.enable_task_error));
        }));
  route("GET", "/transfer/" + kSeg + "/" + kSeg, [](Call& c) {
    auto it = c.state.admin.media.find(c.params[0]);
    // Unknown media, a download that is not enabled and a wrong file name give the same 404.
    // Uploads use the same path shape with PUT, but look in transfers instead of media.
    if (it == c.state.admin.media.end() || !it->second.download_enabled || it->second.file_name != c.params[1]) {
      return NotFound("transfer " + c.params[0] + "/" + c.params[1]);
    }
    if (it->second.generated_size > 0) return GeneratedFile(it->second.generated_size);
    return Reply{200, it->second.content, "application/octet-stream", {}};
  });
  route("GET", "/api/query", [](Call& c) {
    const std::string type = c.req.Param("type").value_or("");
    auto it = c.state.admin.query_records.find(type);
    if (it == c.state.admin.query_records.end()) return BadRequest("unknown query type \"" + type + "\"");
    // The legacy service pages with its own names and caps pages at 128.
    Reply page = PageOf(c, it->second);
    // A refusal is passed on unchanged, because the const lookups below need the members of a
    // successful page. There resultTotal becomes total and values becomes record.
    if (page.status != 200) return page;
    const json p = json::parse(page.body);
    return Reply::JSON(200, {{"page", p["page"]}, {"pageSize", p["pageSize"]}, {"total", p["resultTotal"]},
                             {"record", p["values"]}});
  });

  // ---- OAuth and OpenID Connect.

  auto register_client = [](Call& c, const OrgRecord& org) {
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    const std::string name = Str(std::get<json>(body), "client_name");
    if (name.empty()) return BadRequest("client_name is required");
    if (org.id != c.principal->org_id && !c.IsProvider()) return Forbidden("clients of another organisation");
    const std::string id = "client-" + c.state.NewUUID();
    json client = {{"client_name", name}, {"client_id", id}, {"grant_types", json::array({kJWTBearer, "refresh_token"})}};
    // The organisation's id is kept on the stored copy for JWTBearerGrant to compare, and left out
    // of the reply.
    json stored = client;
    stored["org"] = org.id;
    c.state.admin.oauth_clients[id] = stored;
    return Reply::JSON(200, client);
  };
  route("POST", "/oauth/provider/register", [register_client](Call& c) {
    if (auto refused = ProviderOnly(c)) return *refused;
    // Registers in the first organisation of the state, so orgs must not be empty.
    return register_client(c, c.state.orgs.front());
  });
  route("POST", "/oauth/tenant/" + kSeg + "/register", [register_client](Call& c) {
    const OrgRecord* org = c.state.FindOrgByName(c.params[0]);
    return org ? register_client(c, *org) : NotFound("organisation " + c.params[0]);
  });
  route("DELETE", kAPI + "/tokens/" + kSeg, [](Call& c) {
    auto it = c.state.admin.api_tokens.find(c.params[0]);
    if (it == c.state.admin.api_tokens.end()) return NotFound("token " + c.params[0]);
    // The refresh token goes first, as it->second is gone once the entry is erased. Access tokens
    // handed out with it are not touched.
    c.state.refresh_tokens.erase(it->second);
    c.state.admin.api_tokens.erase(it);
    return NoContent();
  });

  const std::string parties = kAPI + "/openIdProvider/relyingParties";
  route("GET", parties, [](Call& c) {
    if (auto refused = ProviderOnly(c)) return *refused;
    return PageOf(c, c.state.admin.relying_parties.records);
  });
  route("POST", parties, [](Call& c) {
    if (auto refused = ProviderOnly(c)) return *refused;
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    json b = std::get<json>(body);
    if (Str(b, "clientName").empty() || !b.contains("redirectUris") || b["redirectUris"].empty()) {
      return BadRequest("a relying party needs clientName and redirectUris");
    }
    // One UUID serves the id, the clientId and the clientSecret, so the three can be matched to
    // each other.
    const std::string uuid = c.state.NewUUID();
    b["id"] = "urn:pellix:oidcRelyingParty:" + uuid;
    b["clientId"] = "rp-" + uuid;
    b["clientSecret"] = "secret-" + uuid;
    return Reply::JSON(201, c.state.admin.relying_parties.Add(std::move(b)));
  });
  route("DELETE", parties + "/" + kSeg, [delete_of](Call& c) {
    if (auto refused = ProviderOnly(c)) return *refused;
    // The handler is made and called on the spot, after the provider check, which delete_of does
    // not do by itself.
    return delete_of(&AdminState::relying_parties, "relying party")(c);
  });
  route("GET", "/oidc/\\.well-known/openid-configuration", [](Call& c) {
    const std::string issuer = c.base_url + "/oidc";
    return Reply::JSON(200, {{"issuer", issuer},
                             {"authorization_endpoint", issuer + "/oauth2/authorize"},
                             {"token_endpoint", issuer + "/oauth2/token"},
                             {"jwks_uri", issuer + "/jwks"},
                             {"grant_types_supported", json::array({"authorization_code", "refresh_token"})}});
  }, kPublic);

  // ---- UI plug-ins and their upload.

  const std::string ui = "/cloudapi/extensions/ui";
  auto plugin_of = [](std::function<Reply(Call&, json&)> h) -> Handler {
    // Joins the two checks that the routes for a single plug-in share, provider first and then
    // lookup, and passes the stored record by reference. The list and the creation below name no
    // record and so do not use it.
    return [h](Call& c) {
      if (auto refused = ProviderOnly(c)) return *refused;
      json* p = c.state.admin.ui_plugins.Find(c.params.at(0));
      return p ? h(c, *p) : NotFound("plugin " + c.params.at(0));
    };
  };
  // One JSON list, no paging; the filter of the platform's grammar.
  route("GET", ui, [](Call& c) {
    const std::string filter = c.req.Param("filter").value_or("");
    json out = json::array();
    for (const auto& p : c.state.admin.ui_plugins.records) {
      // The result has two layers: no value means that the filter is malformed, which refuses the
      // request, and a false value means that this plug-in does not match.
      auto m = MatchFilter(filter, p);
      if (!m) return BadRequest("invalid filter: " + filter);
      if (*m) out.push_back(p);
    }
    return Reply::JSON(200, out);
  });
  route("POST", ui, [](Call& c) {
    if (auto refused = ProviderOnly(c)) return *refused;
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    json b = std::get<json>(body);
    if (Str(b, "pluginName").empty() || Str(b, "vendor").empty() || Str(b, "version").empty()) {
      return BadRequest("a plugin needs pluginName, vendor and version");
    }
    for (const auto& p : c.state.admin.ui_plugins.records) {
      // Name, vendor and version together identify a plug-in, so another version of the same one
      // can be added.
      if (Str(p, "pluginName") == Str(b, "pluginName") && Str(p, "vendor") == Str(b, "vendor") &&
          Str(p, "version") == Str(b, "version")) {
        return ErrorReply(409, "DUPLICATE_ENTITY", "plugin " + Str(b, "pluginName") + " exists");
      }
    }
    b["id"] = "urn:pellix:uiPlugin:" + c.state.NewUUID();
    b["plugin_status"] = "unavailable";
    return Reply::JSON(201, c.state.admin.ui_plugins.Add(std::move(b)));
  });
  route("GET", ui + "/" + kSeg, plugin_of([](Call&, json& p) { return Reply::JSON(200, p); }));
  route("PUT", ui + "/" + kSeg, plugin_of([](Call& c, json& p) {
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    for (const auto& [key, value] : std::get<json>(body).items()) {
      // A merge that silently drops three members: id is fixed, and plugin_status and resourcePath
      // belong to the upload routes. Members absent from the body keep their values.
      if (key != "id" && key != "plugin_status" && key != "resourcePath") p[key] = value;
    }
    return Reply::JSON(200, p);
  }));
  route("DELETE", ui + "/" + kSeg, plugin_of([](Call& c, json& p) {
    // Copied first, as p refers to the record that Remove destroys.
    const std::string id = Str(p, "id");
    c.state.admin.ui_plugins.Remove(id);
    c.state.admin.tenants_of.erase(id);
    return NoContent();
  }));
  route("POST", ui + "/" + kSeg + "/tenants/publishAll", plugin_of([](Call& c, json& p) {
    // Stores the tenants of this moment, unlike the publishAll flag of rights_holder: an
    // organisation added later is not on the list until the route is called again.
    c.state.admin.tenants_of[Str(p, "id")] = AllTenants(c.state);
    return Reply::JSON(200, {{"values", c.state.admin.tenants_of[Str(p, "id")]}});
  }));
  route("POST", ui + "/" + kSeg + "/tenants/unpublishAll", plugin_of([](Call& c, json& p) {
    c.state.admin.tenants_of.erase(Str(p, "id"));
    return Reply::JSON(200, {{"values", json::array()}});
  }));
  // Announces the archive; the reply's Link names where to PUT it.
  route("POST", ui + "/" + kSeg + "/plugin", plugin_of([](Call& c, json& p) {
    auto body = ObjectBody(c);
    if (auto* r = std::get_if<Reply>(&body)) return *r;
    const json& b = std::get<json>(body);
    const std::string file = Str(b, "fileName");
    const int64_t size = b.value("size", int64_t{0});
    if (file.empty() || size <= 0) return BadRequest("the upload needs a fileName and a positive size");
    // The transfer remembers what was announced, for the PUT to compare file name, host and size
    // with. The host is the server's own unless transfer_host is set.
    TransferRecord t{Str(p, "id"), file, size,
                     c.state.admin.transfer_host.empty() ? HostOf(c.base_url) : c.state.admin.transfer_host, {}};
    const std::string id = c.state.NewUUID();
    // Built before the transfer is moved into the map, since it reads t.host.
    const std::string link = "<http://" + t.host + "/transfer/" + id + "/" + file +
                             ">;rel=\"upload:default\";type=\"application/octet-stream\"";
    c.state.admin.transfers[id] = std::move(t);
    p["plugin_status"] = "uploading";
    return Reply{204, "", "", {{"Link", link}}};
  }));
  // The archive's upload. At the platform's own host it needs the caller's
  // token; a link to another host is its own credential there.
  route("PUT", "/transfer/" + kSeg + "/" + kSeg, [](Call& c) {
    // The route is registered as public because the need for a token depends on the transfer's
    // host, which is known after this lookup.
    auto it = c.state.admin.transfers.find(c.params[0]);
    if (it == c.state.admin.transfers.end() || it->second.file_name != c.params[1]) {
      return NotFound("transfer " + c.params[0] + "/" + c.params[1]);
    }
    TransferRecord& t = it->second;
    // The request must arrive under the host named in the link; an upload sent to another host
    // gets 404, as if the transfer were unknown.
    if (!com::EqualFold(c.req.Header("Host"), t.host)) return NotFound("transfer " + c.params[0] + " on this host");
    if (t.host == HostOf(c.base_url)) {
      const std::string auth = c.req.Header("Authorization");
      if (!auth.starts_with("Bearer ") || !c.state.access_tokens.contains(auth.substr(7))) {
        return ErrorReply(401, "UNAUTHORIZED", "Authentication required: a valid access token is missing");
      }
    }
    // The length must match exactly: 10 bytes announced and 9 sent is refused. The transfer stays,
    // so the client may send the archive again to the same link.
    if (static_cast<int64_t>(c.req.body.size()) != t.size) {
      return BadRequest("the archive has " + std::to_string(c.req.body.size()) + " bytes, " +
                        std::to_string(t.size) + " were announced");
    }
    t.received = c.req.body;
    // The plug-in may have been deleted between announcement and upload; the bytes are then kept
    // with the transfer and there is no status to change.
    if (json* p = c.state.admin.ui_plugins.Find(t.plugin_id)) {
      (*p)["plugin_status"] = "ready";
      (*p)["resourcePath"] = "/plugins/" + c.params[0] + "/";
    }
    return Reply{200, "", "", {}};
  }, kPublic);
}

}  // namespace mv::testing::tzl
