// The in-memory platform behind the fake TZL server: organisations, users,
// tokens, virtual data centres, defined entities with their grants, tasks and
// behaviors. Tests reach it through FakeServer::With, under the server's
// lock; handlers of later extensions get it the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tzl/admin_state.h"

namespace mv::testing::tzl {

struct OrgRecord {
  std::string id;    // "urn:pellix:org:<uuid>"
  std::string name;
};

struct UserRecord {
  std::string id;  // "urn:pellix:user:<uuid>"
  std::string org_id;
  std::string username;
  std::string password;  // empty: no basic login
  std::string email;
  std::string full_name;
  bool enabled = true;
  // The entity types (name parts, "mvInstance") whose every entity of the
  // user's organisation it may change, resolve, share and delete, whoever
  // owns it: the full-control right its role gives it over them. Only the
  // operator's user has it (State::GiveOperatorRights).
  std::set<std::string> full_control_types;
};

struct VDCRecord {
  std::string id;  // "urn:pellix:vdc:<uuid>"
  std::string org_id;
  std::string name;
  std::string allocation_type = "Flex";
};

// Who an access token speaks for.
struct Principal {
  std::string user_id;
  std::string org_id;
};

struct GrantRecord {
  std::string id;  // "urn:pellix:accessControl:<uuid>"
  std::string grant_type;
  std::string access_level_id;
  std::string member_id;
};

struct EntityRecord {
  std::string id;           // "urn:pellix:entity:<vendor>:<name>:<uuid>"
  std::string entity_type;  // the full type URN it was created with
  std::string name;
  std::string external_id;
  nlohmann::json entity = nullptr;  // the content (an object, or null)
  std::string state = "PRE_CREATED";
  // A user. Empty only for an entity a fixture stored without one, which is
  // its organisation's: any member may change it.
  std::string owner_id;
  std::string org_id;
  std::string message;
  uint64_t revision = 1;  // the ETag is its text in double quotes; raised by each write
  std::vector<GrantRecord> grants;

  std::string ETag() const { return "\"" + std::to_string(revision) + "\""; }
};

// How a task reports itself: each read moves one status on, the last one
// stays. A finished task reports `result_content` on success and `error` (a
// platform error record) on failure when they are set.
struct TaskRecord {
  std::string id;  // "urn:pellix:task:<uuid>"
  std::string owner_id;
  std::string owner_name;
  std::vector<std::string> statuses = {"success"};
  std::optional<std::string> result_content;
  std::optional<nlohmann::json> error;
  int reads = 0;
};

// The cluster provider's entity of one cluster.
inline constexpr const char* kCAPTZLClusterType = "urn:pellix:type:zorvane:captzlCluster:1.0.0";
struct APIEndpoint {
  std::string host;
  int port = 0;
};

// What a behavior invocation on an entity starts (owner fields are filled in).
using BehaviorFunc = std::function<TaskRecord(const EntityRecord&)>;

// Whether an entity's content resolves: nullopt for "RESOLVED", else the
// message of "RESOLUTION_ERROR".
using ResolverFunc = std::function<std::optional<std::string>(const EntityRecord&)>;

// The behavior the operator invokes to read an entity with its secrets; by
// default it answers {"entity": <content>}.
inline constexpr const char* kFullEntityBehavior = "urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1";

struct State {
  State();

  // API versions the platform offers and accepts in Accept ("version=").
  std::vector<std::string> versions = {"37.0", "37.1", "37.2"};
  std::string alpha_version;  // such as "38.0.0-alpha-5"; "" for none

  std::string site_id = "urn:pellix:site:00000000-0000-0000-0000-00000000a11e";
  std::string site_name = "site-a";
  std::string uxtp_id;  // the X-ZORVANE-PELLIX-UXTP-ID header of the current session; "" for none
  int max_page_size = 128;

  std::vector<OrgRecord> orgs;  // orgs[0] is "System"
  std::vector<UserRecord> users;
  std::vector<VDCRecord> vdcs;
  std::map<std::string, Principal> access_tokens;
  std::map<std::string, Principal> refresh_tokens;  // API tokens for the refresh grant

  std::map<std::string, EntityRecord> entities;  // by id
  std::vector<std::string> entity_order;         // ids in creation order (lists keep it)
  std::map<std::string, TaskRecord> tasks;       // by task uuid (the id's last part)
  // Interface URN ("urn:pellix:interface:v:n:1.0.0") -> type URNs implementing it
  // (major versions match every full version under them).
  std::map<std::string, std::vector<std::string>> interfaces;
  std::map<std::string, BehaviorFunc> behaviors;
  ResolverFunc resolver;  // unset: every entity resolves
  // Content paths (JSON pointers such as "/spec/privateSecureValues") whose
  // values every read but the full-entity behavior returns as "******", by
  // the type's name part ("mvProvisioning"). A PUT stores what it is given,
  // the mask too. Set to the secure fields of the operator's kinds
  // (DefaultSecureFields) in every mode.
  std::map<std::string, std::vector<std::string>> secure_fields;
  // Entities whose access-control reads are refused with 403.
  std::set<std::string> forbidden_grant_reads;
  // Entities whose full-entity behavior (kFullEntityBehavior) invocations
  // are refused with 403.
  std::set<std::string> forbidden_full_forms;
  // The next create of an entity type (by the type's name part,
  // "mvArchivedCluster") is run, but answered only this long after.
  std::map<std::string, std::chrono::milliseconds> slow_creates;
  // The next create of an entity type is held this long before it runs
  // (and is answered at once then): the work itself comes late.
  std::map<std::string, std::chrono::milliseconds> held_creates;
  // Every list of an entity type (by the type's name part) is run at once
  // but answered only this long after, as a busy platform's are: a reader
  // polling it sees the state of the list's start that much later.
  std::map<std::string, std::chrono::milliseconds> slow_lists;
  // Statuses of the task that each creation starts.
  std::vector<std::string> creation_task_statuses = {"success"};
  // The full-entity behavior's tasks on entities of a type (by the type's
  // name part) end only at this read of theirs, reporting "running" before,
  // as a busy platform's do; absent or 1: at the first.
  std::map<std::string, int> full_entity_reads;
  // The same for single entities (by id), over their type's setting: a
  // platform's task for one entity can be slower than another's.
  std::map<std::string, int> full_entity_reads_of;
  // The next owner changes of entities of a type (by the type's name part)
  // are refused with 503, this many.
  std::map<std::string, int> refused_owner_changes;

  AdminState admin;  // applications, definitions, roles, media, OAuth, plug-ins

  // ---- Helpers for tests and handlers.
  std::string NewUUID();  // a fresh deterministic UUID text
  const OrgRecord* FindOrg(std::string_view id_or_uuid) const;
  const OrgRecord* FindOrgByName(std::string_view name) const;  // letter case ignored
  const UserRecord* FindUser(std::string_view id) const;
  std::string AddOrg(std::string name);
  std::string AddUser(std::string_view org_name, std::string username, std::string password, std::string email = "");
  std::string AddVDC(std::string_view org_name, std::string name);
  // A token for the refresh-token grant / an access token, for `username` of `org_name`.
  std::string AddRefreshToken(std::string_view org_name, std::string_view username);
  std::string IssueAccessToken(std::string_view org_name, std::string_view username);
  // Every access token stops working (the next request gets 401).
  void ExpireAccessTokens() { access_tokens.clear(); }
  // Gives the user the rights of the operator's role: full control of the
  // entity types the operator writes (OperatorEntityTypes), so that it
  // writes the statuses, finalizers and marks of every tenant's entities.
  void GiveOperatorRights(std::string_view user_id);
  // Stores an entity as a creation would (state PRE_CREATED); returns its id.
  std::string AddEntity(std::string type, std::string name, nlohmann::json content, std::string org_id = "");
  // A resolved cluster entity of the cluster provider ("urn:pellix:entity:
  // zorvane:captzlCluster:<uuid>") of `org_id` (System when empty): its API
  // endpoints in "status.captzl.clusterApiStatus.apiEndpoints" and the
  // manifests it applies in "spec.yamlSet".
  // Its content's "metadata.virtualDataCenterName" names the virtual data
  // centre "<name>-vdc" of that organisation, added with it.
  std::string AddCAPTZLCluster(std::string name, const std::vector<APIEndpoint>& endpoints,
                               const std::vector<std::string>& yaml_set, std::string org_id = "");
  // A resolved cluster entity stored under `id` as given (for a clusterID
  // that is a fixed text), with no endpoints and its virtual data centre as
  // above.
  void AddClusterEntity(const std::string& id, std::string name, std::string org_id = "");
  // The virtual data centre "<cluster_name>-vdc" of `org_id`; its name.
  std::string AddClusterVDC(const std::string& cluster_name, const std::string& org_id);

  // The JSON forms the platform returns.
  nlohmann::json OrgRef(std::string_view org_id) const;
  nlohmann::json UserRef(std::string_view user_id) const;
  nlohmann::json EntityJSON(const EntityRecord& e) const;
  nlohmann::json GrantJSON(const EntityRecord& e, const GrantRecord& g) const;
  nlohmann::json UserJSON(const UserRecord& u) const;
  nlohmann::json VDCJSON(const VDCRecord& v) const;
  nlohmann::json TaskJSON(const TaskRecord& t, const std::string& status) const;

 private:
  uint64_t next_id_ = 1;
};

// The secure fields of the operator's kinds, by type name part: what the
// platform masks in lists and plain reads, and the full-entity behavior
// returns in clear.
const std::map<std::string, std::vector<std::string>>& DefaultSecureFields();

// The entity types (name parts) over which the operator's role holds full
// control: the operator's kinds and the entities it writes beside them (the
// cluster provider's cluster entity, whose manifest list it cleans, and the
// metering service's records).
const std::set<std::string>& OperatorEntityTypes();

// A platform error record.
nlohmann::json ErrorRecord(int major, std::string_view minor, std::string_view message);

// Evaluates the platform's filter text against a record's JSON form:
// conditions joined by ";" must all hold, alternatives joined by "," within
// one condition need one; each is "path==value" (the dotted path exists with
// that value, where "*" in the value matches any run of characters) or
// "path!=*" (it does not exist). Returns nullopt when `filter`
// is malformed.
std::optional<bool> MatchFilter(std::string_view filter, const nlohmann::json& record);

// True when a type URN falls under `wanted` (same vendor and name, and the
// version equal or under the wanted major version).
bool TypeMatches(std::string_view type, std::string_view wanted);

// The name part of a kind's entity types: "MVInstance" -> "mvInstance".
std::string KindTypeName(std::string kind);
// The name part of an entity type URN ("urn:pellix:type:zorvane:mvInstance:0.1.5"
// -> "mvInstance"); empty for anything else.
std::string TypeNameOf(std::string_view urn);

}  // namespace mv::testing::tzl
