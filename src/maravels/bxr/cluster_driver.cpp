/*
 * Answers the platform's questions about BXR database clusters from their unstructured objects:
 * conditions, versions, connection, default user and archived spec. What differs between cluster
 * types comes in through ClusterNames at construction, so one set of methods serves them.
 * EngineVersions, Transport and DefaultUser also read through client_, the last two for the Secret
 * that the main resource's status names. Treatment of a field of the wrong type varies: some
 * methods return the accessor's error, others count the field as absent, so check the method
 * before relying on either.
 */
#include "maravels/bxr/cluster_driver.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "com/json_value.h"
#include "com/utf8.h"
#include "kube/builtin/core.h"
#include "client/client.h"

namespace mv::maravels::bxr {

namespace dbv1 = bxrapis::api::databases::v1alpha1;
using Json = nlohmann::json;

namespace {

// The same text as kType of the Bexar Hub installer driver; the two have to change together.
constexpr std::string_view kBaseType = "Bexar Hub";

// One path for Transport, DefaultUser and SecretRefs, so that they agree on which Secret belongs
// to the cluster.
const kube::FieldPath& PasswordRefPath() {
  static const kube::FieldPath p{"status", "connection", "passwordRef", "name"};
  return p;
}

// The text at `path`: "" when absent, the accessor's error for another type.
Result<std::string> Text(const Json& obj, const kube::FieldPath& path) {
  // The accessor has three outcomes: an error, an empty optional for an absent field, or the text.
  // Only the middle one becomes "".
  auto v = kube::NestedString(obj, path);
  if (!v) return Err(v.error());
  return v->value_or("");
}

// The Secret `name` of the main resource's namespace; the client's error
// unchanged.
Result<kube::builtin::Secret> ReadSecret(const Context& ctx, runtime::Client& client, const kube::Unstructured& main,
                                         const std::string& name) {
  kube::builtin::Secret s;
  if (auto r = client.Get(ctx, {main.GetNamespace(), name}, s); !r) return Err(r.error());
  return s;
}

// The entry `key` of `s` as text ("" when absent).
Result<std::string> DataText(const kube::builtin::Secret& s, const std::string& key) {
  auto it = s.data.find(key);
  if (it == s.data.end()) return std::string();
  // The label, such as "password of secret NAME", identifies the entry without holding any of its
  // bytes.
  return com::Text(it->second, key + " of secret " + s.metadata.name);
}

}  // namespace

ClusterDriver::ClusterDriver(runtime::Client& client, ClusterNames names) : client_(client), names_(std::move(names)) {
  // The rules below read names_, not the parameter, which has been moved from. The empty API group
  // is Kubernetes' core group, where Secrets live.
  const std::string group(dbv1::kGroup);
  role_.rules = {{.verbs = {"*"}, .api_groups = {group}, .resources = {names_.main_resource, "databaseconfigs"}},
                 {.verbs = {"*"}, .api_groups = {""}, .resources = {"secrets"}}};
}

std::string ClusterDriver::BaseType() const { return std::string(kBaseType); }

meta::GroupVersionKind ClusterDriver::MainGVK() const {
  return {std::string(dbv1::kGroup), std::string(dbv1::kVersion), names_.main_kind};
}

meta::GroupVersionKind ClusterDriver::ArchivedClusterGVK() const {
  return {std::string(dbv1::kGroup), std::string(dbv1::kVersion), names_.archived_kind};
}

Result<std::vector<meta::Condition>> ClusterDriver::Conditions(const kube::Unstructured& main) const {
  // Conditions that do not read as conditions count as none: the operation
  // never fails.
  auto obj = GetObjectWithConditions(main.Content());
  // Without source conditions the result is empty, not a lone Ready of status Unknown.
  if (!obj || obj->status.conditions.empty()) return std::vector<meta::Condition>{};
  std::vector<meta::Condition> out;
  // Ready is put first as a placeholder, so it is present at index 0 even when the source reports
  // other conditions only.
  out.push_back({.type = "Ready", .status = std::string(meta::kConditionUnknown), .reason = names_.unavailable_reason});
  for (const meta::Condition& c : obj->status.conditions) {
    if (c.type != "Ready") {
      out.push_back(c);
      continue;
    }
    // Fetched anew for each match, since push_back may move the vector's storage. If the source
    // holds several Ready conditions, the last one wins.
    meta::Condition& ready = out.front();
    ready.status = c.status;
    // Any status but True, Unknown included, gets the unavailable reason. The source's own reason
    // moves into the message: "Stopped" with "disk full" reads "Stopped: disk full", and with no
    // message just "Stopped".
    ready.reason = c.status == meta::kConditionTrue ? names_.available_reason : names_.unavailable_reason;
    ready.message = c.message.empty() ? c.reason : c.reason + ": " + c.message;
  }
  return out;
}

Result<std::optional<core::EngineVersion>> ClusterDriver::EngineVersion(const Context&,
                                                                        const kube::Unstructured& main) const {
  auto v = kube::NestedString(main.Content(), {"status", "upgradeStatus", "currentVersion"});
  // An unreadable, absent or empty version gives no engine version rather than an error.
  if (!v || !*v || (*v)->empty()) return std::optional<core::EngineVersion>{};
  return std::optional<core::EngineVersion>(core::EngineVersion{.version = **v, .image = ""});
}

Result<std::vector<core::EngineVersion>> ClusterDriver::EngineVersions(const Context& ctx) const {
  kube::UnstructuredList list(
      {std::string(kReleasesGroup), std::string(kReleasesVersion), std::string(kBexarHubVersionKind) + "List"});
  if (auto r = client_.List(ctx, list); !r) {
    return Err(Wrap(r.error(), "failed to list provisioned versions of " + names_.type));
  }
  std::vector<std::string> texts;
  for (const auto& item : list.items) {
    const Json& o = item.Content();
    auto approval = kube::NestedString(o, {"spec", "approval"});
    // An absent approval is an empty optional, which is unequal to both texts, so such a release
    // is skipped too.
    if (!approval || (*approval != "Enabled" && *approval != "Preview")) continue;
    auto service = kube::NestedString(o, {"spec", "serviceType"});
    if (!service || *service != names_.service_type) continue;
    auto version = kube::NestedString(o, {"spec", "version"});
    // A matching release without a readable version still counts, as "", and sorts to the front.
    texts.push_back(version && *version ? **version : "");
  }
  // Plain text order, which makes the result independent of the list's order but does not rank
  // versions: "12.10" comes before "12.9".
  std::sort(texts.begin(), texts.end());
  std::vector<core::EngineVersion> out;
  out.reserve(texts.size());
  for (auto& t : texts) out.push_back({.version = std::move(t), .image = ""});
  return out;
}

// Keeps an update from asking for an older engine than the one in `current`. With 15.4 there and
// 15.2 desired, desired is rewritten to 15.4; with 15.6 desired, or an equal version, it stays as
// it is. A failed comparison is returned and leaves desired unchanged.
Result<void> ClusterDriver::Redact(kube::Unstructured& desired, const kube::Unstructured& current) const {
  const kube::FieldPath path{"spec", "version"};
  auto running = kube::NestedString(current.Content(), path);
  auto wanted = kube::NestedString(desired.Content(), path);
  const std::string running_text = running && *running ? **running : "";
  const std::string wanted_text = wanted && *wanted ? **wanted : "";
  auto newer = VersionGreaterThan(running_text, wanted_text);
  if (!newer) return Err(Wrap(newer.error(), "can not compare database engine version"));
  if (!*newer) return {};
  return kube::SetNestedString(desired.MutableContent(), running_text, path);
}

Result<std::optional<core::Transport>> ClusterDriver::Transport(const Context& ctx,
                                                                const kube::Unstructured& main) const {
  const Json& o = main.Content();
  auto host = Text(o, {"status", "connection", "host"});
  if (!host) return Err(host.error());
  // Unlike the host and the Secret name, a port that can not be read is no error: it becomes 0
  // below, as an absent one does.
  auto port = kube::NestedInt64(o, {"status", "connection", "port"});
  auto secret_name = Text(o, PasswordRefPath());
  if (!secret_name) return Err(secret_name.error());
  core::Transport t{.ip = *host,
                    .hostname = "",
                    .app_protocol = names_.app_protocol,
                    .protocol = "TCP",
                    .port = port && *port ? static_cast<int32_t>(**port) : 0,
                    .ca_bundle = {}};
  // The CA certificate sits in the same Secret as the password. No reference, or no "ca.crt"
  // entry, leaves the bundle empty; a Secret that is named but can not be read fails the call.
  if (!secret_name->empty()) {
    auto s = ReadSecret(ctx, client_, main, *secret_name);
    if (!s) return Err(s.error());
    if (auto it = s->data.find("ca.crt"); it != s->data.end()) t.ca_bundle = it->second;
  }
  // The optional is set even when the status holds no connection yet; callers have to look for an
  // empty ip or port 0.
  return std::optional<core::Transport>(std::move(t));
}

// Keeps an absent spec (empty optional) apart from an unreadable one (error), which lets the two
// methods below treat absence differently.
Result<std::optional<nlohmann::json>> ClusterDriver::ReadArchivedSpec(const kube::Unstructured& archived) const {
  auto v = kube::NestedFieldCopy(archived.Content(), {"status", names_.archived_spec});
  if (!v) return Err(ArchivedSpecError(archived));
  return *v;
}

Error ClusterDriver::ArchivedSpecError(const kube::Unstructured& archived) const {
  return Error::New("unable to get status." + names_.archived_spec + " from BXR Archived Cluster " +
                    archived.Content().dump());
}

Result<std::optional<nlohmann::json>> ClusterDriver::ArchivedClusterSpec(const kube::Unstructured& archived) const {
  auto v = ReadArchivedSpec(archived);
  if (!v) return Err(v.error());
  // Here the caller needs the spec itself, so absence is an error with the same text as an
  // unreadable field.
  if (!*v) return Err(ArchivedSpecError(archived));
  return *v;
}

Result<bool> ClusterDriver::ArchivedClusterSpecRecorded(const kube::Unstructured& archived) const {
  auto v = ReadArchivedSpec(archived);
  if (!v) return Err(v.error());
  // Absence is a plain false here, so a caller can ask whether the spec has been recorded without
  // handling an error.
  return v->has_value();
}

Result<std::vector<AvailableUpgradeVersion>> ClusterDriver::AvailableUpgrades(const kube::Unstructured& main) const {
  auto list = kube::NestedSlice(main.Content(), {"status", "availableUpgrades"});
  if (!list) return Err(list.error());
  std::vector<AvailableUpgradeVersion> out;
  // An absent list means no upgrades. An entry of the wrong form below fails the whole call, and
  // entries already read are dropped.
  if (!*list) return out;
  for (const Json& entry : **list) {
    if (!entry.is_object()) return Err("unknown availableUpgrades format");
    AvailableUpgradeVersion v;
    if (auto r = json::FromValue(entry, v); !r) return Err(r.error());
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> ClusterDriver::BasedOnClusterName(const kube::Unstructured& resource) const {
  auto v = kube::NestedString(resource.Content(), {"spec", "basedOn", "cluster", "name"});
  // An unreadable field counts as absent, but a present empty name is returned as "", not as
  // nullopt.
  if (!v || !*v) return std::nullopt;
  return **v;
}

Result<std::string> ClusterDriver::DatabaseName(const kube::Unstructured& main) const {
  return Text(main.Content(), {"status", "connection", "dbname"});
}

Result<bxr::DefaultUser> ClusterDriver::DefaultUser(const Context& ctx, const kube::Unstructured& main) const {
  auto user = kube::NestedString(main.Content(), {"status", "connection", "username"});
  if (!user) return Err(user.error());
  // A missing username or password reference gives an empty user, not an error, and the Secret is
  // not read.
  if (!*user) return bxr::DefaultUser{};
  auto secret_name = kube::NestedString(main.Content(), PasswordRefPath());
  if (!secret_name) return Err(secret_name.error());
  if (!*secret_name) return bxr::DefaultUser{};
  auto s = ReadSecret(ctx, client_, main, **secret_name);
  if (!s) return Err(s.error());
  // A Secret without a "password" entry gives an empty password, with the user name still set.
  auto password = DataText(*s, "password");
  if (!password) return Err(password.error());
  // The Secret's resource version goes along, so a caller can tell when the Secret has changed
  // since this read.
  return bxr::DefaultUser{
      .user = **user, .password = std::move(*password), .resource_version = s->metadata.resource_version};
}

Result<std::string> ClusterDriver::LastSuccessfulBackup(const kube::Unstructured& main) const {
  return Text(main.Content(), {"status", "lastSuccessfulBackup"});
}

std::vector<std::string> ClusterDriver::SecretRefs(const kube::Unstructured& main) const {
  auto name = kube::NestedString(main.Content(), PasswordRefPath());
  // There is no way to return an error here, so an unreadable reference counts as none, and an
  // empty name is not listed.
  if (!name || !*name || (*name)->empty()) return {};
  return {**name};
}

}  // namespace mv::maravels::bxr
