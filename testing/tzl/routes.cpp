// The built-in REST surface of the fake platform.
#include <algorithm>
#include <variant>

#include "com/base64.h"
#include "com/strconv.h"
#include "tzl/fake_server.h"
#include "tzl/route_helpers.h"

namespace mv::testing::tzl {

namespace {

// Cuts the text at each separator and keeps empty parts, so n separators yield n + 1 parts: "a::b"
// gives "a", "" and "b", and an empty text gives one empty part. The check of the entity type's
// part count relies on this.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const size_t pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    // Steps past the separator too. After a trailing separator the rest is empty, and the next
    // round adds it as the last, empty part.
    s.remove_prefix(pos + 1);
  }
}

// The text after the last separator, or the whole text when there is none, so a task can be looked
// up by its URN or by its bare UUID.
std::string Suffix(std::string_view s, char sep) {
  const size_t pos = s.rfind(sep);
  return std::string(pos == std::string_view::npos ? s : s.substr(pos + 1));
}

// A missing or empty parameter takes the fallback; one that is no number, or too large for an int,
// becomes -1, which PageOf refuses like any other value below 1.
int ParamInt(const Call& c, std::string_view name, int fallback) {
  auto v = c.req.Param(name);
  if (!v || v->empty()) return fallback;
  try {
    return std::stoi(*v);
  } catch (...) {
    return -1;
  }
}

}  // namespace

// Filters first and pages afterwards, so the total and the page count describe the records that
// match. One record the filter cannot be applied to refuses the whole request.
Reply PageOf(const Call& c, const std::vector<nlohmann::json>& records, const std::string* given) {
  // Pointers into the caller's records, to avoid copying those that are not on the page; the page
  // itself gets copies below.
  std::vector<const nlohmann::json*> kept;
  const std::string filter = given != nullptr ? *given : c.req.Param("filter").value_or("");
  for (const auto& r : records) {
    auto m = MatchFilter(filter, r);
    if (!m) return ErrorReply(400, "BAD_REQUEST", "invalid filter: " + filter);
    if (*m) kept.push_back(&r);
  }
  int size = ParamInt(c, "pageSize", 25);
  const int page = ParamInt(c, "page", 1);
  if (size <= 0 || page <= 0) return ErrorReply(400, "BAD_REQUEST", "invalid page or pageSize");
  // The cap comes after the check for positive values and lowers the size silently. The reply
  // carries the capped size, so a client must count its pages by that and not by the size it asked
  // for.
  size = std::min(size, c.state.max_page_size);
  const size_t total = kept.size();
  // Division rounded up: 51 records at 25 a page give (51 + 24) / 25 = 3 pages, and no records
  // give 24 / 25 = 0.
  const size_t count = (total + static_cast<size_t>(size) - 1) / static_cast<size_t>(size);
  nlohmann::json values = nlohmann::json::array();
  // Pages count from 1: page 3 of 51 records at 25 a page starts at index 50 and ends at the
  // total, with one record. A page past the end is answered with no values, not with an error.
  for (size_t i = static_cast<size_t>(page - 1) * size; i < total && i < static_cast<size_t>(page) * size; ++i) {
    values.push_back(*kept[i]);
  }
  return Reply::JSON(200, {{"resultTotal", total},
                           {"pageCount", count},
                           {"page", page},
                           {"pageSize", size},
                           {"associations", nullptr},
                           {"values", values}});
}

namespace {

// Takes the state as mutable because it draws a new UUID. The session id therefore differs from
// reply to reply, also for the same access token.
nlohmann::json SessionJSON(State& s, const Principal& p) {
  return {{"id", "urn:pellix:session:" + s.NewUUID()},
          {"user", s.UserRef(p.user_id)},
          {"org", s.OrgRef(p.org_id)},
          {"site", {{"id", s.site_id}, {"name", s.site_name}}},
          {"sessionIdleTimeoutMinutes", 30}};
}

// Who may read an entity: a provider outside a tenant context, the entity's organisation, and the
// holder of a grant of whatever access level. In a tenant context a provider loses the general
// view and must pass the same tests as the tenant.
bool Visible(const Call& c, const EntityRecord& e) {
  const bool tenant = !c.req.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT").empty();
  if (c.IsProvider() && !tenant) return true;
  if (e.org_id == c.org_id) return true;
  for (const auto& g : e.grants) {
    if (g.member_id == c.org_id || (c.principal && g.member_id == c.principal->user_id)) return true;
  }
  return false;
}

// Whether the caller may change the entity (write, resolve, share, delete,
// read in full), as the platform's rights allow. A provider's user acting
// without a tenant context changes every entity, and in a tenant's context
// every entity of that tenant. A tenant's user changes its own entities,
// those of the types its role gives it full control over, and those granted
// to it or its organisation above read-only; not another member's.
bool Writable(const Call& c, const EntityRecord& e) {
  const bool tenant = !c.req.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT").empty();
  // The principal is dereferenced without a check, here and below, so this may be called only for
  // requests that have one.
  const OrgRecord* own = c.state.FindOrg(c.principal->org_id);
  // In a tenant context a System user passes here only for entities of the organisation the call
  // acts in; for others the rules below still decide.
  if (own != nullptr && com::EqualFold(own->name, "System") && (!tenant || e.org_id == c.org_id)) return true;
  if (e.org_id == c.org_id) {
    // An entity without an owner may be changed by whoever acts in its organisation.
    if (e.owner_id.empty() || e.owner_id == c.principal->user_id) return true;
    const UserRecord* user = c.state.FindUser(c.principal->user_id);
    if (user != nullptr && user->full_control_types.contains(TypeNameOf(e.entity_type))) return true;
  }
  for (const auto& g : e.grants) {
    const bool member = g.member_id == c.org_id || g.member_id == c.principal->user_id;
    // Any level other than ReadOnly counts as the right to change, including one this code does
    // not know.
    if (member && g.access_level_id != "urn:pellix:accessLevel:ReadOnly") return true;
  }
  return false;
}

// The entity named by the first parameter, or the refusal; `write` also
// refuses a caller who may only read it.
std::variant<EntityRecord*, Reply> FindEntity(Call& c, bool write = false) {
  // The order of the checks decides the answer: 404 for an unknown id, then 403 for an entity the
  // caller cannot see, then 403 for one he may only read. The pointer returned leads into the
  // state's map and is valid until that entity is erased.
  auto it = c.state.entities.find(c.params.at(0));
  if (it == c.state.entities.end()) {
    return ErrorReply(404, "NOT_FOUND", "entity " + c.params.at(0) + " does not exist");
  }
  if (!Visible(c, it->second)) {
    return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no access to entity " + c.params.at(0));
  }
  if (write && !Writable(c, it->second)) {
    return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no right to change entity " + c.params.at(0));
  }
  return &it->second;
}

// Reads the ETag from the record as it stands, so a handler that changes the entity must do so,
// revision included, before calling this. The client sends the value back as If-Match on a PUT.
Reply EntityReply(const State& s, const EntityRecord& e, int status = 200) {
  Reply r = Reply::JSON(status, s.EntityJSON(e));
  r.headers.emplace_back("ETag", e.ETag());
  return r;
}

// Without a resolver, or when it reports no problem, the entity is resolved and an earlier error
// message is cleared. The revision goes up in both outcomes.
void Resolve(State& s, EntityRecord& e) {
  std::optional<std::string> problem = s.resolver ? s.resolver(e) : std::nullopt;
  e.state = problem ? "RESOLUTION_ERROR" : "RESOLVED";
  e.message = problem.value_or("");
  ++e.revision;
}

// Files the task under the bare UUID while its id is the full URN; the Location header uses the
// bare form. The reply is 202, and the client learns the outcome by polling that address.
Reply TaskStarted(Call& c, TaskRecord t) {
  const std::string uuid = c.state.NewUUID();
  t.id = "urn:pellix:task:" + uuid;
  c.state.tasks[uuid] = std::move(t);
  Reply r{202, "", "application/json", {{"Location", c.base_url + "/api/task/" + uuid}}};
  return r;
}

}  // namespace

void FakeServer::AddBuiltinRoutes() {
  // Route paths are regular expressions, hence the escaped dots; their groups arrive in order as
  // the call's params.
  const std::string api = "/cloudapi/1\\.0\\.0";

  Route_("GET", "/api/versions", [](Call& c) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : c.state.versions) list.push_back({{"version", v}, {"deprecated", false}});
    nlohmann::json body = {{"versionInfo", list}};
    if (!c.state.alpha_version.empty()) body["alphaVersion"] = {{"version", c.state.alpha_version}};
    return Reply::JSON(200, body);
  }, kPublic);

  // Basic login: "user@org:password".
  Route_("POST", api + "/sessions(/provider)?", [](Call& c) {
    const std::string auth = c.req.Header("Authorization");
    auto decoded = auth.starts_with("Basic ") ? com::Base64Decode(auth.substr(6)) : Err("no basic credentials");
    // One and the same refusal for all causes, so the reply does not tell whether the
    // organisation, the user or the password was wrong.
    const auto refuse = [] { return ErrorReply(401, "UNAUTHORIZED", "invalid credentials"); };
    if (!decoded) return refuse();
    // The name ends at the first colon and the organisation starts after the last "@":
    // "a@b@org:p:q" is user "a@b" of "org" with the password "p:q".
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return refuse();
    const std::string who = decoded->substr(0, colon);
    const std::string pass = decoded->substr(colon + 1);
    const size_t at = who.rfind('@');
    if (at == std::string::npos) return refuse();
    const OrgRecord* org = c.state.FindOrgByName(who.substr(at + 1));
    const bool provider_path = !c.params.at(0).empty();
    // The provider path admits the System organisation alone and the plain path the others; a
    // login on the wrong path is refused even with the right password.
    if (org == nullptr || provider_path != com::EqualFold(org->name, "System")) return refuse();
    for (const auto& u : c.state.users) {
      // A user with an empty password cannot log in this way at all; such a user needs a token.
      if (u.org_id == org->id && u.username == who.substr(0, at) && !u.password.empty() && u.password == pass &&
          u.enabled) {
        const std::string token = "access-" + c.state.NewUUID();
        const Principal p{u.id, org->id};
        c.state.access_tokens[token] = p;
        Reply r = Reply::JSON(200, SessionJSON(c.state, p));
        r.headers.emplace_back("X-ZORVANE-PELLIX-ACCESS-TOKEN", token);
        r.headers.emplace_back("X-ZORVANE-PELLIX-TOKEN-TYPE", "Bearer");
        return r;
      }
    }
    return refuse();
  }, kVersioned);

  // The refresh-token grant.
  auto grant = [](Call& c, const std::string& org_name) {
    RecordedRequest form;
    // The form body has the syntax of a query string, so it is put in as the query of a scratch
    // request and read with the same Param.
    form.query = c.req.body;
    if (form.Param("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer") return JWTBearerGrant(c, org_name);
    if (form.Param("grant_type") != "refresh_token") {
      return ErrorReply(400, "BAD_REQUEST", "unsupported grant_type");
    }
    auto it = c.state.refresh_tokens.find(form.Param("refresh_token").value_or(""));
    const OrgRecord* org = c.state.FindOrgByName(org_name);
    // A token that belongs to another organisation than the one in the path is refused just like
    // an unknown one.
    if (it == c.state.refresh_tokens.end() || org == nullptr || it->second.org_id != org->id) {
      return ErrorReply(400, "BAD_REQUEST", "invalid refresh token");
    }
    const std::string token = "access-" + c.state.NewUUID();
    // The new access token stands for the refresh token's principal. The refresh token is kept, so
    // it can be traded again.
    c.state.access_tokens[token] = it->second;
    return Reply::JSON(200, {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  };
  Route_("POST", "/oauth/provider/token", [grant](Call& c) { return grant(c, "System"); }, kVersioned);
  Route_("POST", "/oauth/tenant/([^/]+)/token", [grant](Call& c) { return grant(c, c.params.at(0)); }, kVersioned);

  Route_("GET", api + "/sessions/current", [](Call& c) {
    Reply r = Reply::JSON(200, SessionJSON(c.state, *c.principal));
    if (!c.state.uxtp_id.empty()) r.headers.emplace_back("X-ZORVANE-PELLIX-UXTP-ID", c.state.uxtp_id);
    return r;
  }, kAuthenticated);

  // ---- Defined entities.

  Route_("POST", api + "/entityTypes/([^/]+)", [](Call& c) {
    const std::string& typ = c.params.at(0);
    const auto parts = Split(typ, ':');
    // "urn:pellix:type:zorvane:mvBackup:0.1.0" splits into six parts; the fifth, "mvBackup", is
    // the name under which the create delays are looked up.
    if (parts.size() != 6 || parts[2] != "type") return ErrorReply(400, "BAD_REQUEST", "invalid entity type " + typ);
    const auto body = nlohmann::json::parse(c.req.body);
    if (!body.is_object()) return ErrorReply(400, "BAD_REQUEST", "the entity must be a JSON object");
    const nlohmann::json content = body.value("entity", nlohmann::json(nullptr));
    // A missing content counts as null and is accepted; arrays and plain values are refused.
    if (!content.is_object() && !content.is_null()) return ErrorReply(400, "BAD_REQUEST", "entity must be an object");
    // Kept as a function because it may run now or only after a hold. What it needs from this
    // handler is copied, since the handler has returned by then; the call itself is held by
    // reference and must still exist when it runs.
    auto create = [&c, typ, body, content] {
      const std::string id = c.state.AddEntity(typ, body.value("name", std::string()), content, c.org_id);
      EntityRecord& e = c.state.entities.at(id);
      e.owner_id = c.principal->user_id;
      e.external_id = body.value("externalId", nlohmann::json(nullptr)).is_string()
                          ? body["externalId"].get<std::string>()
                          : std::string();
      if (c.req.Param("resolveEntity") == "true") Resolve(c.state, e);
      TaskRecord t;
      // The statuses are copied now, so a later change of the setting does not affect tasks
      // already started.
      t.statuses = c.state.creation_task_statuses;
      t.owner_id = e.id;
      t.owner_name = e.name;
      return TaskStarted(c, std::move(t));
    };
    // A hold is used up by one create, so a retry sent meanwhile runs at once and comes first. It
    // is looked at before the slow reply: with both set, the first create is held and the setting
    // for the slow reply stays for the next.
    if (auto held = c.state.held_creates.find(parts[4]); held != c.state.held_creates.end()) {
      Reply later;
      later.delay = held->second;
      later.late = create;
      c.state.held_creates.erase(held);
      return later;
    }
    // The entity exists from here on, even if the client gives up before the delayed reply
    // arrives.
    Reply started = create();
    if (auto slow = c.state.slow_creates.find(parts[4]); slow != c.state.slow_creates.end()) {
      started.delay = slow->second;
      c.state.slow_creates.erase(slow);
    }
    return started;
  }, kAuthenticated);

  Route_("GET", api + "/entities/(types|interfaces)/([^/]+)/([^/]+)/([^/]+)", [](Call& c) {
    const std::string kind = c.params[0] == "types" ? "type" : "interface";
    const std::string wanted = "urn:pellix:" + kind + ":" + c.params[1] + ":" + c.params[2] + ":" + c.params[3];
    std::vector<std::string> types;
    if (kind == "type") {
      types.push_back(wanted);
    } else {
      // An interface stands for the types that implement it. A type may be gathered twice through
      // several matching interfaces, but each entity is still listed once, as the loop below runs
      // over entities.
      for (const auto& [iface, impl] : c.state.interfaces) {
        if (TypeMatches(iface, wanted)) types.insert(types.end(), impl.begin(), impl.end());
      }
    }
    std::vector<nlohmann::json> records;
    for (const auto& id : c.state.entity_order) {
      // Throws if the id has no entity, so the order list and the map must be changed together, as
      // the DELETE route does.
      const EntityRecord& e = c.state.entities.at(id);
      const bool typed = std::any_of(types.begin(), types.end(), [&](const std::string& t) {
        return TypeMatches(e.entity_type, t);
      });
      if (typed && Visible(c, e)) records.push_back(c.state.EntityJSON(e));
    }
    Reply page = PageOf(c, records);
    // Delays lists by type, not by interface. The setting is not used up, and the page is already
    // built, so the late reply shows the state from before the wait.
    if (auto slow = c.state.slow_lists.find(c.params[2]); kind == "type" && slow != c.state.slow_lists.end()) {
      page.delay = slow->second;
    }
    return page;
  }, kAuthenticated);

  Route_("GET", api + "/entities/([^/]+)/accessControls", [](Call& c) {
    auto found = FindEntity(c);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    const EntityRecord& e = *std::get<EntityRecord*>(found);
    // Comes after the access checks, so an unknown entity is still a 404. The entity itself stays
    // readable.
    if (c.state.forbidden_grant_reads.contains(e.id)) {
      return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no access to the grants of entity " + e.id);
    }
    std::vector<nlohmann::json> records;
    for (const auto& g : e.grants) records.push_back(c.state.GrantJSON(e, g));
    return PageOf(c, records);
  }, kAuthenticated);

  Route_("POST", api + "/entities/([^/]+)/accessControls", [](Call& c) {
    auto found = FindEntity(c, true);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    EntityRecord& e = *std::get<EntityRecord*>(found);
    const auto body = nlohmann::json::parse(c.req.body);
    GrantRecord g{"urn:pellix:accessControl:" + c.state.NewUUID(), body.value("grantType", ""),
                  body.value("accessLevelId", ""), body.value("memberId", "")};
    // Missing fields were read as empty strings; they are refused here, before the grant is
    // stored.
    if (g.grant_type.empty() || g.access_level_id.empty() || g.member_id.empty()) {
      return ErrorReply(400, "BAD_REQUEST", "grantType, accessLevelId and memberId are required");
    }
    e.grants.push_back(g);
    return Reply::JSON(201, c.state.GrantJSON(e, g));
  }, kAuthenticated);

  Route_("DELETE", api + "/entities/([^/]+)/accessControls/([^/]+)", [](Call& c) {
    auto found = FindEntity(c, true);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    EntityRecord& e = *std::get<EntityRecord*>(found);
    // Searches this entity's grants alone, so the id of another entity's grant is a 404.
    auto it = std::find_if(e.grants.begin(), e.grants.end(), [&](const GrantRecord& g) { return g.id == c.params[1]; });
    if (it == e.grants.end()) return ErrorReply(404, "NOT_FOUND", "grant " + c.params[1] + " does not exist");
    e.grants.erase(it);
    return Reply{204, "", "", {}};
  }, kAuthenticated);

  auto get = [](Call& c) {
    auto found = FindEntity(c);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    return EntityReply(c.state, *std::get<EntityRecord*>(found));
  };
  Route_("GET", api + "/entities/([^/]+)/fullContents", get, kAuthenticated);
  Route_("GET", api + "/entities/([^/]+)", get, kAuthenticated);

  Route_("POST", api + "/entities/([^/]+)/resolve", [](Call& c) {
    auto found = FindEntity(c, true);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    EntityRecord& e = *std::get<EntityRecord*>(found);
    // A failed resolution is no HTTP error: the reply is still 200, and the entity's state and
    // message tell of the failure.
    Resolve(c.state, e);
    return EntityReply(c.state, e);
  }, kAuthenticated);

  Route_("PUT", api + "/entities/([^/]+)", [](Call& c) {
    auto found = FindEntity(c, true);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    EntityRecord& e = *std::get<EntityRecord*>(found);
    // Without If-Match the write is unconditional. With it, a writer whose copy is out of date is
    // refused before anything changes.
    if (const std::string match = c.req.Header("If-Match"); !match.empty() && match != e.ETag()) {
      return ErrorReply(412, "PRECONDITION_FAILED",
                          "The entity " + e.id + " was changed since it was read (If-Match " + match + ")");
    }
    const auto body = nlohmann::json::parse(c.req.body);
    if (!body.is_object()) return ErrorReply(400, "BAD_REQUEST", "the entity must be a JSON object");
    if (body.contains("entityType") && body["entityType"] != e.entity_type) {
      return ErrorReply(400, "BAD_REQUEST", "the entity type cannot change");
    }
    const nlohmann::json content = body.value("entity", nlohmann::json(nullptr));
    if (!content.is_object() && !content.is_null()) return ErrorReply(400, "BAD_REQUEST", "entity must be an object");
    // The new owner is kept aside until the refusals are passed, so a refused PUT leaves the
    // entity as it was.
    std::string owner = e.owner_id;
    if (body.contains("owner") && body["owner"].is_object() && body["owner"].value("id", "") != "") {
      owner = body["owner"]["id"].get<std::string>();
      // As the platform does: handing an entity to a user it no longer has
      // is refused as forbidden.
      if (c.state.FindUser(owner) == nullptr) {
        return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no access to user " + owner);
      }
      // Counts real changes of owner only; a PUT that names the present owner uses up nothing.
      // With a count of 1 the first hand-over gets 503 and lowers it to 0, and the retry goes
      // through.
      if (auto refused = c.state.refused_owner_changes.find(TypeNameOf(e.entity_type));
          owner != e.owner_id && refused != c.state.refused_owner_changes.end() && refused->second > 0) {
        --refused->second;
        return ErrorReply(503, "SERVICE_UNAVAILABLE", "the owner of entity " + e.id + " cannot be changed now");
      }
    }
    e.owner_id = owner;
    // A missing name keeps the old one, but the content is replaced as a whole: a PUT without
    // "entity" leaves it null.
    e.name = body.value("name", e.name);
    e.entity = content;
    if (body.contains("externalId") && body["externalId"].is_string()) e.external_id = body["externalId"];
    ++e.revision;
    return EntityReply(c.state, e);
  }, kAuthenticated);

  Route_("DELETE", api + "/entities/([^/]+)", [](Call& c) {
    auto found = FindEntity(c, true);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    // A copy, because erasing the entity destroys the record that holds the id, and the id is
    // still needed for the order list.
    const std::string id = std::get<EntityRecord*>(found)->id;
    c.state.entities.erase(id);
    std::erase(c.state.entity_order, id);
    return Reply{204, "", "", {}};
  }, kAuthenticated);

  Route_("POST", api + "/entities/([^/]+)/behaviors/([^/]+)/invocations", [](Call& c) {
    // The full form holds the secrets: only those who may change the
    // entity read it.
    auto found = FindEntity(c, c.params.at(1) == kFullEntityBehavior);
    if (auto* r = std::get_if<Reply>(&found)) return *r;
    const EntityRecord& e = *std::get<EntityRecord*>(found);
    // Holds even for callers with the right to change the entity; other behaviors on it still run.
    if (c.params[1] == kFullEntityBehavior && c.state.forbidden_full_forms.contains(e.id)) {
      return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no access to the full contents of entity " + e.id);
    }
    auto b = c.state.behaviors.find(c.params[1]);
    if (b == c.state.behaviors.end()) return ErrorReply(400, "BAD_REQUEST", "no behavior " + c.params[1]);
    const bool full_entity = c.params[1] == kFullEntityBehavior;
    // The behavior runs now, on the entity as it is at the invocation; the extra reads below only
    // put off when the client sees the result.
    TaskRecord t = b->second(e);
    int reads = 1;
    // The setting for the single entity wins over the one for its type; without either, one read
    // is enough.
    if (auto of = c.state.full_entity_reads_of.find(e.id); of != c.state.full_entity_reads_of.end()) {
      reads = of->second;
    } else if (auto slow = c.state.full_entity_reads.find(TypeNameOf(e.entity_type));
               slow != c.state.full_entity_reads.end()) {
      reads = slow->second;
    }
    // With 2 reads, one "running" goes in front: a task that would end at its first read ends at
    // its second.
    if (full_entity && reads > 1) t.statuses.insert(t.statuses.begin(), reads - 1, "running");
    t.owner_id = e.id;
    t.owner_name = e.name;
    return TaskStarted(c, std::move(t));
  }, kAuthenticated);

  Route_("GET", "/api/task/([^/]+)", [](Call& c) {
    auto it = c.state.tasks.find(Suffix(c.params[0], ':'));
    if (it == c.state.tasks.end()) return ErrorReply(404, "NOT_FOUND", "task " + c.params[0] + " does not exist");
    TaskRecord& t = it->second;
    ++t.reads;
    // The first read gets the first status, and the last one repeats: with two statuses, reads 1,
    // 2 and 3 take indexes 0, 1 and 1. A task without statuses stays "running" for good.
    const std::string status = t.statuses.empty() ? "running"
                                                  : t.statuses[std::min<size_t>(t.reads - 1, t.statuses.size() - 1)];
    return Reply::JSON(200, c.state.TaskJSON(t, status));
  }, kAuthenticated);

  // ---- Organisations, users, VDCs.

  Route_("GET", api + "/orgs", [](Call& c) {
    std::vector<nlohmann::json> records;
    for (const auto& o : c.state.orgs) {
      // Unlike users and VDCs below, this does not look at the tenant context header itself.
      if (c.IsProvider() || o.id == c.org_id) {
        records.push_back({{"id", o.id}, {"name", o.name}, {"displayName", o.name}, {"isEnabled", true}});
      }
    }
    return PageOf(c, records);
  }, kAuthenticated);

  // A provider sees the records of all organisations until it names a tenant context; from then on
  // it is limited to the organisation the call acts in, as a tenant's user is.
  auto in_scope = [](const Call& c, const std::string& org_id) {
    const bool tenant = !c.req.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT").empty();
    return (c.IsProvider() && !tenant) || org_id == c.org_id;
  };
  Route_("GET", api + "/users", [in_scope](Call& c) {
    std::vector<nlohmann::json> records;
    for (const auto& u : c.state.users) {
      if (in_scope(c, u.org_id)) records.push_back(c.state.UserJSON(u));
    }
    return PageOf(c, records);
  }, kAuthenticated);

  Route_("GET", api + "/vdcs", [in_scope](Call& c) {
    std::vector<nlohmann::json> records;
    for (const auto& v : c.state.vdcs) {
      if (in_scope(c, v.org_id)) records.push_back(c.state.VDCJSON(v));
    }
    return PageOf(c, records);
  }, kAuthenticated);
}

}  // namespace mv::testing::tzl
