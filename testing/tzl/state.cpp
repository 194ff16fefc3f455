/*
 * Builds the records of a simulated platform, turns them into JSON replies and evaluates filters
 * and type URNs. The Add functions draw ids from one counter through NewUUID and append to the
 * State's containers; stored entities go into both the entities map and entity_order, which have
 * to stay in step. The JSON methods look up organisations and users by id while rendering, so a
 * reply shows their current names. MatchFilter works on such a rendered record rather than on the
 * structs. The first organisation must exist throughout, since an empty organisation id falls back
 * to it.
 */
#include "tzl/state.h"

#include <cstdio>

#include "com/strconv.h"

namespace mv::testing::tzl {

namespace {

// Cuts at each separator and keeps empty pieces: "a::b" gives "a", "" and "b", and an empty input
// gives one empty piece, so the result is never empty. The views point into the caller's text,
// which must outlive them unchanged.
std::vector<std::string_view> SplitViews(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

std::string Suffix(std::string_view s) {
  const size_t pos = s.rfind(':');
  return std::string(pos == std::string_view::npos ? s : s.substr(pos + 1));
}

// Descends one object level per dotted key and returns a pointer into `record`, or nullptr when a
// key is missing or a step is not an object. Arrays are not entered, and a key that itself
// contains a dot cannot be reached.
const nlohmann::json* Lookup(const nlohmann::json& record, std::string_view path) {
  const nlohmann::json* cur = &record;
  for (std::string_view key : SplitViews(path, '.')) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

nlohmann::json ErrorRecord(int major, std::string_view minor, std::string_view message) {
  return {{"majorErrorCode", major},
          {"minorErrorCode", std::string(minor)},
          {"message", std::string(message)},
          {"stackTrace", "at fake.tzl.Server"}};
}

const std::map<std::string, std::vector<std::string>>& DefaultSecureFields() {
  static const std::map<std::string, std::vector<std::string>> fields = {
      {"mvProvisioning", {"/spec/privateSecureValues"}},
      {"mvOrgConfig", {"/spec/privateSecureData"}},
      {"mvBackupLocation", {"/spec/storage/s3/secretAccessKey"}},
      {"mvMetricsTarget", {"/spec/credentials/password", "/spec/tls/clientCertificate/privateKey"}},
  };
  return fields;
}

const std::set<std::string>& OperatorEntityTypes() {
  static const std::set<std::string> types = {
      "mvInstance",        "mvCluster",         "mvConfig",      "mvProvisioning",
      "mvOrgConfig",       "mvArchivedCluster", "mvBackup",      "mvBackupSchedule",
      "mvRestore",         "mvBackupLocation",  "mvLogBundle",   "mvMetricsTarget",
      "mvInfrastructurePolicy", "mvStorageLocation", "mvMetering", "meteringentity",
      "captzlCluster",
  };
  return types;
}

// The secure fields are copied, so changing them in one State leaves the shared defaults alone.
// System has to be added first because other methods take orgs.front() as the default
// organisation.
State::State() : secure_fields(DefaultSecureFields()) {
  orgs.push_back({"urn:pellix:org:" + NewUUID(), "System"});
  behaviors[kFullEntityBehavior] = [](const EntityRecord& e) {
    TaskRecord t;
    // Dumps the stored content directly instead of going through EntityJSON, which is why secure
    // values appear here unmasked.
    t.result_content = nlohmann::json{{"entity", e.entity}}.dump();
    return t;
  };
}

// The counter is written in hex in the first group and in decimal in the last: 26 gives
// "0000001a-0000-4000-8000-000000000026". Each State starts at 1, so the same sequence of calls
// yields the same ids.
std::string State::NewUUID() {
  char buf[40];
  // The first group varies too: organisation namespaces are named by it.
  const auto n = static_cast<unsigned long long>(next_id_++);
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llu", n, n);
  return buf;
}

// Accepts the full URN or only the text after its last colon. The pointer goes into the orgs
// vector, so a later AddOrg can invalidate it.
const OrgRecord* State::FindOrg(std::string_view id_or_uuid) const {
  for (const auto& o : orgs) {
    if (o.id == id_or_uuid || Suffix(o.id) == id_or_uuid) return &o;
  }
  return nullptr;
}

const OrgRecord* State::FindOrgByName(std::string_view name) const {
  for (const auto& o : orgs) {
    if (com::EqualFold(o.name, name)) return &o;
  }
  return nullptr;
}

const UserRecord* State::FindUser(std::string_view id) const {
  for (const auto& u : users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

std::string State::AddOrg(std::string name) {
  orgs.push_back({"urn:pellix:org:" + NewUUID(), std::move(name)});
  return orgs.back().id;
}

// Creates the organisation when no existing name matches, ignoring letter case. Usernames are not
// checked for duplicates.
std::string State::AddUser(std::string_view org_name, std::string username, std::string password,
                           std::string email) {
  const OrgRecord* org = FindOrgByName(org_name);
  const std::string org_id = org ? org->id : AddOrg(std::string(org_name));
  UserRecord u;
  u.id = "urn:pellix:user:" + NewUUID();
  u.org_id = org_id;
  // Copied before the next line moves `username` away.
  u.full_name = username;
  u.username = std::move(username);
  u.password = std::move(password);
  u.email = std::move(email);
  users.push_back(std::move(u));
  return users.back().id;
}

// Replaces the user's set rather than adding to it; an unknown id changes nothing.
void State::GiveOperatorRights(std::string_view user_id) {
  for (auto& u : users) {
    if (u.id == user_id) u.full_control_types = OperatorEntityTypes();
  }
}

std::string State::AddVDC(std::string_view org_name, std::string name) {
  const OrgRecord* org = FindOrgByName(org_name);
  const std::string org_id = org ? org->id : AddOrg(std::string(org_name));
  vdcs.push_back({"urn:pellix:vdc:" + NewUUID(), org_id, std::move(name)});
  return vdcs.back().id;
}

namespace {
// An unknown organisation or user leaves the matching id empty instead of failing. The username
// comparison is case-sensitive, unlike the organisation's, and the last matching user wins.
Principal PrincipalOf(const State& s, std::string_view org_name, std::string_view username) {
  const OrgRecord* org = s.FindOrgByName(org_name);
  Principal p{"", org ? org->id : ""};
  for (const auto& u : s.users) {
    if (u.username == username && u.org_id == p.org_id) p.user_id = u.id;
  }
  return p;
}
}  // namespace

// The principal is resolved now and stored with the token, so the user must be added beforehand;
// adding it later does not fill in the ids.
std::string State::AddRefreshToken(std::string_view org_name, std::string_view username) {
  const std::string token = "refresh-" + NewUUID();
  refresh_tokens[token] = PrincipalOf(*this, org_name, username);
  return token;
}

std::string State::IssueAccessToken(std::string_view org_name, std::string_view username) {
  const std::string token = "access-" + NewUUID();
  access_tokens[token] = PrincipalOf(*this, org_name, username);
  return token;
}

std::string State::AddEntity(std::string type, std::string name, nlohmann::json content, std::string org_id) {
  const auto parts = SplitViews(type, ':');
  EntityRecord e;
  // A six-part type passes its vendor and name on: "urn:pellix:type:zorvane:mvBackup:1.0.0" gives
  // "urn:pellix:entity:zorvane:mvBackup:<uuid>". Other types give "urn:pellix:entity:<uuid>". This
  // must precede the move of `type`, since `parts` views its text.
  e.id = "urn:pellix:entity:" + (parts.size() == 6 ? std::string(parts[3]) + ":" + std::string(parts[4]) + ":" : "") +
         NewUUID();
  e.entity_type = std::move(type);
  e.name = std::move(name);
  e.entity = std::move(content);
  e.org_id = org_id.empty() ? orgs.front().id : std::move(org_id);
  // Kept as a copy because `e` is moved into the map, while the id is still needed for the order
  // list and the return value.
  const std::string id = e.id;
  entities[id] = std::move(e);
  entity_order.push_back(id);
  return id;
}

std::string State::AddCAPTZLCluster(std::string name, const std::vector<APIEndpoint>& endpoints,
                                    const std::vector<std::string>& yaml_set, std::string org_id) {
  // Starts as an explicit array so that a cluster without endpoints shows [] and not null.
  nlohmann::json eps = nlohmann::json::array();
  for (const auto& ep : endpoints) eps.push_back({{"host", ep.host}, {"port", ep.port}});
  const std::string vdc = AddClusterVDC(name, org_id);
  nlohmann::json content = {{"kind", "CAPTZLCluster"},
                            {"metadata", {{"name", name}, {"virtualDataCenterName", vdc}}},
                            {"spec", {{"yamlSet", yaml_set}}},
                            {"status", {{"captzl", {{"clusterApiStatus", {{"apiEndpoints", eps}}}}}}}};
  const std::string id = AddEntity(kCAPTZLClusterType, std::move(name), std::move(content), std::move(org_id));
  // AddEntity leaves the state at PRE_CREATED, so it is raised here.
  entities.at(id).state = "RESOLVED";
  return id;
}

// An empty or unknown `org_id` puts the data centre in System. Each call appends a new record,
// even for a name already used.
std::string State::AddClusterVDC(const std::string& cluster_name, const std::string& org_id) {
  const OrgRecord* org = FindOrg(org_id.empty() ? orgs.front().id : org_id);
  const std::string vdc = cluster_name + "-vdc";
  vdcs.push_back({"urn:pellix:vdc:" + NewUUID(), org ? org->id : orgs.front().id, vdc});
  return vdc;
}

// Bypasses AddEntity because that would generate the id. `id` should not be stored yet: the map
// entry would be replaced while entity_order gained a second copy of it.
void State::AddClusterEntity(const std::string& id, std::string name, std::string org_id) {
  const std::string vdc = AddClusterVDC(name, org_id);
  EntityRecord e;
  e.id = id;
  e.entity_type = kCAPTZLClusterType;
  // Built while `name` is still intact; the next line moves it.
  e.entity = {{"kind", "CAPTZLCluster"}, {"metadata", {{"name", name}, {"virtualDataCenterName", vdc}}}};
  e.name = std::move(name);
  e.org_id = org_id.empty() ? orgs.front().id : std::move(org_id);
  e.state = "RESOLVED";
  entities[id] = std::move(e);
  entity_order.push_back(id);
}

// Echoes the id as given and leaves the name empty when no organisation has it, so a dangling id
// still renders.
nlohmann::json State::OrgRef(std::string_view org_id) const {
  const OrgRecord* o = FindOrg(org_id);
  return {{"id", std::string(org_id)}, {"name", o ? o->name : ""}};
}

nlohmann::json State::UserRef(std::string_view user_id) const {
  const UserRecord* u = FindUser(user_id);
  return {{"id", std::string(user_id)}, {"name", u ? u->username : ""}};
}

nlohmann::json State::EntityJSON(const EntityRecord& e) const {
  nlohmann::json j = {{"id", e.id}, {"entityType", e.entity_type}, {"name", e.name},
                      {"externalId", e.external_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.external_id)},
                      {"entity", e.entity}, {"entityState", e.state}};
  const auto parts = SplitViews(e.entity_type, ':');
  // Only a six-part type has a name part to look up, and only object content can hold the paths;
  // null content passes through unmasked.
  if (auto secure = parts.size() == 6 ? secure_fields.find(std::string(parts[4])) : secure_fields.end();
      secure != secure_fields.end() && j["entity"].is_object()) {
    for (const auto& path : secure->second) {
      const nlohmann::json::json_pointer ptr(path);
      // Masks the copy in `j`, never the stored entity, and replaces the whole value whatever its
      // type. The contains check matters because assigning through a pointer would create a
      // missing field.
      if (j["entity"].contains(ptr)) j["entity"][ptr] = "******";
    }
  }
  if (!e.owner_id.empty()) j["owner"] = UserRef(e.owner_id);
  if (!e.org_id.empty()) j["org"] = OrgRef(e.org_id);
  if (!e.message.empty()) j["message"] = e.message;
  return j;
}

nlohmann::json State::GrantJSON(const EntityRecord& e, const GrantRecord& g) const {
  // The tenant is the member's organisation: the member itself, or a user's.
  const UserRecord* user = FindUser(g.member_id);
  return {{"id", g.id},
          {"tenant", OrgRef(user != nullptr ? user->org_id : g.member_id)},
          {"grantType", g.grant_type},
          {"objectId", e.id},
          {"accessLevelId", g.access_level_id},
          {"memberId", g.member_id}};
}

nlohmann::json State::UserJSON(const UserRecord& u) const {
  return {{"id", u.id},         {"username", u.username},       {"fullName", u.full_name},
          {"email", u.email},   {"enabled", u.enabled},         {"providerType", "LOCAL"},
          {"orgEntityRef", OrgRef(u.org_id)}};
}

nlohmann::json State::VDCJSON(const VDCRecord& v) const {
  return {{"id", v.id}, {"name", v.name}, {"org", OrgRef(v.org_id)}, {"allocationType", v.allocation_type}};
}

// The caller chooses the status to report; this neither reads `statuses` nor advances `reads`. A
// stored result or error is left out while the status does not call for it.
nlohmann::json State::TaskJSON(const TaskRecord& t, const std::string& status) const {
  nlohmann::json j = {{"id", t.id},
                      {"operationName", "fakeOperation"},
                      {"status", status},
                      {"owner", {{"id", t.owner_id}, {"name", t.owner_name}}}};
  if (status == "success" && t.result_content) j["result"] = {{"resultContent", *t.result_content}};
  if ((status == "error" || status == "aborted" || status == "canceled") && t.error) j["error"] = *t.error;
  return j;
}

namespace {

// "*" in a wanted value matches any run of characters.
bool Glob(std::string_view want, std::string_view have) {
  const size_t star = want.find('*');
  if (star == std::string_view::npos) return want == have;
  if (!have.starts_with(want.substr(0, star))) return false;
  want.remove_prefix(star + 1);
  have.remove_prefix(star);
  for (size_t i = 0; i <= have.size(); ++i) {
    if (Glob(want, have.substr(i))) return true;
  }
  return false;
}

}  // namespace

// Conditions are evaluated left to right, stopping at the first that fails. Splitting comes first
// and knows no escapes, so a value cannot contain ";" or ",".
std::optional<bool> MatchFilter(std::string_view filter, const nlohmann::json& record) {
  if (filter.empty()) return true;
  for (std::string_view condition : SplitViews(filter, ';')) {
    bool any = false;
    for (std::string_view alt : SplitViews(condition, ',')) {
      // Tested before "==", since this form has none and would otherwise count as malformed. A
      // null value counts as absent.
      if (alt.size() > 3 && alt.ends_with("!=*")) {
        const nlohmann::json* v = Lookup(record, alt.substr(0, alt.size() - 3));
        any = any || v == nullptr || v->is_null();
        continue;
      }
      const size_t eq = alt.find("==");
      if (eq == std::string_view::npos || eq == 0) return std::nullopt;
      const nlohmann::json* v = Lookup(record, alt.substr(0, eq));
      const std::string_view want = alt.substr(eq + 2);
      // An absent or null value matches no pattern, not even "*".
      if (v == nullptr || v->is_null()) continue;
      // Strings are compared without JSON quotes; other values by their JSON text, so the number 5
      // matches "5" and a boolean matches "true".
      any = any || Glob(want, v->is_string() ? v->get<std::string>() : v->dump());
    }
    if (!any) return false;
  }
  return true;
}

bool TypeMatches(std::string_view type, std::string_view wanted) {
  const auto a = SplitViews(type, ':');
  const auto b = SplitViews(wanted, ':');
  if (a.size() != 6 || b.size() != 6) return false;
  for (size_t i = 0; i < 5; ++i) {
    // The third part is skipped so that an "interface" URN can be compared with a "type" URN.
    if (i != 2 && a[i] != b[i]) return false;
  }
  // The added dot keeps the match on whole version parts: "1" covers "1.0.0" but not "10.0.0". It
  // works one way only, as "1.0.0" does not cover "1".
  return a[5] == b[5] || a[5].starts_with(std::string(b[5]) + ".");
}

// Changes only a leading "MV"; other kinds, such as "CAPTZLCluster", come back as they are.
std::string KindTypeName(std::string kind) {
  if (kind.size() >= 2 && kind[0] == 'M' && kind[1] == 'V') {
    kind[0] = 'm';
    kind[1] = 'v';
  }
  return kind;
}

// Checks only the number of parts, so an entity id of the form
// "urn:pellix:entity:zorvane:mvBackup:<uuid>" also yields "mvBackup".
std::string TypeNameOf(std::string_view urn) {
  const auto parts = SplitViews(urn, ':');
  return parts.size() == 6 ? std::string(parts[4]) : std::string();
}

}  // namespace mv::testing::tzl
