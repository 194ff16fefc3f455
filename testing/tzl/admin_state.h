// The administrative side of the fake platform's State: applications,
// entity interfaces and types, the audit trail, Kubernetes namespaces, user
// groups, rights, roles and their publication, media and the query service,
// OAuth clients and tokens, OpenID Connect relying parties and UI plug-ins
// with their uploads. Most records are kept in the JSON form the platform
// returns, so tests seed them as they would read them back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mv::testing::tzl {

// Records of one kind in creation order, each with an "id" member.
struct RecordSet {
  std::vector<nlohmann::json> records;

  nlohmann::json* Find(std::string_view id);
  nlohmann::json& Add(nlohmann::json record);
  bool Remove(std::string_view id);
};

// A legacy media item with one file. Its file list (and download link) is
// shown only once downloading has been enabled; the enabling task reports
// `enable_task_statuses` one read at a time (the last stays) and, on
// failure, `enable_task_error`.
struct MediaRecord {
  std::string name;
  std::string file_name = "disk.img";
  std::string content;
  // Not 0: the file is this many bytes of GeneratedMediaByte instead of
  // `content`, made as they are sent (a large file needs no copy in memory).
  uint64_t generated_size = 0;
  bool download_enabled = false;
  std::optional<int64_t> listed_size;  // the file size the list claims; unset: the content's
  std::string download_host;           // the host the download link names; "": the platform's own
  std::vector<std::string> enable_task_statuses = {"success"};
  std::optional<nlohmann::json> enable_task_error;
};

// Byte `offset` of a generated media file: a pattern that no shift or
// truncation of the file keeps.
char GeneratedMediaByte(uint64_t offset);

// A plug-in archive announced by POST ".../ui/<id>/plugin" and awaited at
// "/transfer/<transfer id>/<file name>" on `host`.
struct TransferRecord {
  std::string plugin_id;
  std::string file_name;
  int64_t size = 0;
  std::string host;  // host[:port] the upload link names
  std::optional<std::string> received;
};

struct AdminState {
  RecordSet apps;            // "urn:pellix:app:..."
  RecordSet interfaces;      // "urn:pellix:interface:<vendor>:<nss>:<version>"
  RecordSet entity_types;    // "urn:pellix:type:<vendor>:<nss>:<version>"
  RecordSet events;          // audit trail entries
  RecordSet rights;          // "urn:pellix:right:..."
  RecordSet global_roles;    // "urn:pellix:globalRole:..."
  RecordSet rights_bundles;  // "urn:pellix:rightsBundle:..."
  RecordSet roles;           // "urn:pellix:role:..."
  RecordSet relying_parties;  // "urn:pellix:oidcRelyingParty:..."
  RecordSet ui_plugins;      // "urn:pellix:uiPlugin:..."

  std::map<std::string, std::string> app_custom_values;  // app id -> YAML text
  // Kubernetes cluster id -> its namespace records / namespace grants; a
  // cluster is known when it has an entry in cluster_namespaces.
  std::map<std::string, std::vector<nlohmann::json>> cluster_namespaces;
  std::map<std::string, std::vector<nlohmann::json>> namespace_grants;
  std::map<std::string, std::vector<nlohmann::json>> interface_behaviors;  // interface id -> behaviors
  std::map<std::string, std::vector<nlohmann::json>> behavior_acls;        // type id -> behavior grants
  std::map<std::string, std::vector<nlohmann::json>> user_groups;          // user id -> group references
  // Global role, rights bundle or role id -> its rights (references); a
  // global role, rights bundle or plug-in id -> the tenants it is published
  // to (references; a "publishAll" record is published to every tenant).
  std::map<std::string, std::vector<nlohmann::json>> rights_of;
  std::map<std::string, std::vector<nlohmann::json>> tenants_of;

  std::map<std::string, MediaRecord> media;  // by uuid (the id's last part)
  // Query type -> the records GET "/api/query?type=<type>" pages through.
  std::map<std::string, std::vector<nlohmann::json>> query_records;

  // Registered OAuth clients by client id: their "client_name",
  // "client_id", "grant_types" and the organisation id ("org") they belong to.
  std::map<std::string, nlohmann::json> oauth_clients;
  std::map<std::string, std::string> api_tokens;  // token id -> refresh token issued with it

  std::map<std::string, TransferRecord> transfers;  // by transfer id
  // The host (with port) that upload links name; "": the platform's own.
  std::string transfer_host;
};

}  // namespace mv::testing::tzl
