// Field tables of the package's records.
#include <nlohmann/json.hpp>

#include "tzlclient/access.h"
#include "tzlclient/entity.h"
#include "tzlclient/error.h"
#include "tzlclient/json_object.h"
#include "tzlclient/paging.h"
#include "tzlclient/reference.h"
#include "tzlclient/session.h"
#include "tzlclient/version.h"

namespace mv::tzlclient {

using json::Field;
using json::kOmitEmpty;
using json::kOmitZero;

// Binds record members to their JSON keys, turns platform error records into mv::Error values and
// implements the JSONObject holder. Fields marked kOmitEmpty or kOmitZero may be left out of the
// output, while unmarked ones, such as a task's status, are part of it regardless of value.
// ToError and ToTaskError share the text made by Error::Text and differ in the payload type they
// attach. JSONObject owns its tree through a pointer, and a null pointer stands for JSON null in
// both EncodeJSON and DecodeJSON.
MV_JSON_DEFINE(Reference,
               Field("id", &Reference::ID, kOmitEmpty),
               Field("name", &Reference::Name, kOmitEmpty))

MV_JSON_DEFINE(Error,
               Field("stackTrace", &Error::StackTrace),
               Field("message", &Error::Message),
               Field("majorErrorCode", &Error::MajorErrorCode),
               Field("minorErrorCode", &Error::MinorErrorCode))

MV_JSON_DEFINE(VersionInfo,
               Field("version", &VersionInfo::Version, kOmitEmpty),
               Field("deprecated", &VersionInfo::Deprecated, kOmitEmpty))

MV_JSON_DEFINE(SupportedVersions,
               Field("versionInfo", &SupportedVersions::Versions, kOmitEmpty),
               Field("alphaVersion", &SupportedVersions::AlphaVersion, kOmitZero))

MV_JSON_DEFINE(SessionRecord,
               Field("id", &SessionRecord::ID),
               Field("user", &SessionRecord::User),
               Field("org", &SessionRecord::Org),
               Field("site", &SessionRecord::Site),
               Field("sessionIdleTimeoutMinutes", &SessionRecord::SessionIdleTimeoutMinutes))

MV_JSON_DEFINE(Page,
               Field("page", &Page::PageNumber),
               Field("pageSize", &Page::PageSize),
               Field("pageCount", &Page::PageCount),
               Field("resultTotal", &Page::ResultTotal),
               Field("values", &Page::Values, kOmitEmpty))

MV_JSON_DEFINE(DefinedEntity,
               Field("id", &DefinedEntity::ID, kOmitEmpty),
               Field("entityType", &DefinedEntity::EntityType, kOmitEmpty),
               Field("name", &DefinedEntity::Name),
               Field("externalId", &DefinedEntity::ExternalID, kOmitEmpty),
               Field("entity", &DefinedEntity::Entity),
               Field("entityState", &DefinedEntity::EntityState, kOmitEmpty),
               Field("owner", &DefinedEntity::Owner, kOmitEmpty),
               Field("org", &DefinedEntity::Org, kOmitEmpty),
               Field("message", &DefinedEntity::Message, kOmitEmpty))

MV_JSON_DEFINE(TaskResult,
               Field("resultContent", &TaskResult::ResultContent, kOmitEmpty),
               Field("resultReference", &TaskResult::ResultReference, kOmitEmpty))

MV_JSON_DEFINE(Task,
               Field("id", &Task::ID, kOmitEmpty),
               Field("owner", &Task::Owner, kOmitEmpty),
               Field("status", &Task::Status),
               Field("result", &Task::Result, kOmitEmpty),
               Field("error", &Task::Error, kOmitEmpty))

MV_JSON_DEFINE(AccessControl,
               Field("id", &AccessControl::ID, kOmitEmpty),
               Field("tenant", &AccessControl::Tenant, kOmitEmpty),
               Field("grantType", &AccessControl::GrantType),
               Field("objectId", &AccessControl::ObjectID, kOmitEmpty),
               Field("accessLevelId", &AccessControl::AccessLevelID),
               Field("memberId", &AccessControl::MemberID))

MV_JSON_DEFINE(Org,
               Field("id", &Org::ID, kOmitEmpty),
               Field("name", &Org::Name, kOmitEmpty))

MV_JSON_DEFINE(User,
               Field("id", &User::ID, kOmitEmpty),
               Field("username", &User::Username, kOmitEmpty),
               Field("password", &User::Password, kOmitEmpty),
               Field("enabled", &User::Enabled, kOmitEmpty),
               Field("providerType", &User::ProviderType, kOmitEmpty),
               Field("roleEntityRefs", &User::RoleEntityRefs, kOmitEmpty),
               Field("orgEntityRef", &User::OrgEntityRef, kOmitEmpty),
               Field("description", &User::Description, kOmitEmpty),
               Field("email", &User::Email, kOmitEmpty),
               Field("fullName", &User::FullName, kOmitEmpty),
               Field("nameInSource", &User::NameInSource, kOmitEmpty),
               Field("deployedVmQuota", &User::DeployedVmQuota, kOmitEmpty),
               Field("storedVmQuota", &User::StoredVmQuota, kOmitEmpty),
               Field("isGroupRole", &User::IsGroupRole, kOmitEmpty))

MV_JSON_DEFINE(OrgVDC,
               Field("id", &OrgVDC::ID),
               Field("name", &OrgVDC::Name),
               Field("org", &OrgVDC::Org),
               Field("allocationType", &OrgVDC::AllocationType),
               Field("description", &OrgVDC::Description, kOmitEmpty),
               Field("networkingTenancyEnabled", &OrgVDC::NetworkingTenancyEnabled, kOmitEmpty),
               Field("vappNatTypeReflexiveEnabled", &OrgVDC::VAppNatTypeReflexiveEnabled, kOmitEmpty),
               Field("vappNetworkStandbyEnabled", &OrgVDC::VAppNetworkStandbyEnabled, kOmitEmpty))

// ---------------------------------------------------------------------------

std::string Error::Text() const {
  // Code 404, minor code "NOT_FOUND" and message "not there" give "[404 NOT_FOUND] not there". The
  // space before the bracket is fixed, so an empty minor code gives "[404 ] not there".
  return "[" + std::to_string(MajorErrorCode) + " " + MinorErrorCode + "] " + Message;
}

mv::Error ToError(Error record) {
  // Built in its own statement because the record is moved on the next line. Inside one call the
  // order of the arguments is not fixed, and the text could be read from a record already moved
  // away.
  std::string text = record.Text();
  return mv::Error::WithPayload(std::move(text), std::move(record));
}

// Same text as ToError, but the payload is a TaskError, so code that looks at the payload type can
// tell a failed task from a refused request.
mv::Error ToTaskError(Error record) {
  std::string text = record.Text();
  return mv::Error::WithPayload(std::move(text), TaskError{std::move(record)});
}

// ---------------------------------------------------------------------------

JSONObject::JSONObject() = default;
// Takes any kind of JSON value without a check; the limit to objects is enforced in DecodeJSON. A
// JSON null passed here still allocates a tree, so the result does not equal a default-constructed
// holder.
JSONObject::JSONObject(nlohmann::json value) : v_(std::make_unique<nlohmann::json>(std::move(value))) {}
// Copies the tree itself, not the pointer, so changes to one holder never show in the other.
JSONObject::JSONObject(const JSONObject& other)
    : v_(other.v_ ? std::make_unique<nlohmann::json>(*other.v_) : nullptr) {}
JSONObject& JSONObject::operator=(const JSONObject& other) {
  // The new tree is complete before the old one is released, so if copying throws, this object
  // keeps its value. The self check merely saves a pointless copy.
  if (this != &other) v_ = other.v_ ? std::make_unique<nlohmann::json>(*other.v_) : nullptr;
  return *this;
}
// Moving hands over the pointer and leaves the source empty, the same state as after reset().
JSONObject::JSONObject(JSONObject&&) noexcept = default;
JSONObject& JSONObject::operator=(JSONObject&&) noexcept = default;
// Defined here, where nlohmann::json is a complete type, which unique_ptr needs in order to delete
// it.
JSONObject::~JSONObject() = default;
void JSONObject::reset() { v_.reset(); }

// Asking an empty holder for its value fills it with {}, so even a mere read through this overload
// changes it, and it no longer equals an empty holder. The reference ends with reset() or an
// assignment, since both release the tree.
nlohmann::json& JSONObject::value() {
  if (!v_) v_ = std::make_unique<nlohmann::json>(nlohmann::json::object());
  return *v_;
}

bool JSONObject::operator==(const JSONObject& other) const {
  // Two empty holders are equal, and an empty one differs from any filled one, even from {}. Past
  // this line both pointers can be dereferenced.
  if (!v_ || !other.v_) return !v_ && !other.v_;
  return *v_ == *other.v_;
}

void EncodeJSON(json::Writer& w, const JSONObject& o) {
  // Writing null keeps an empty holder apart from an empty object, and DecodeJSON turns that null
  // back into an empty holder.
  if (!o.has_value()) {
    w.Null();
    return;
  }
  json::Encode(w, o.value());
}

Result<void> DecodeJSON(const json::Node& n, JSONObject& o) {
  if (n.IsNull()) {
    o.reset();
    return {};
  }
  // Arrays, strings, numbers and booleans are refused here, before o is touched.
  if (!n.IsObject()) return Err(n.TypeError("map[string]interface {}"));
  // Decoded into a local tree, so a failure part way leaves the caller's object with its former
  // content.
  nlohmann::json tree;
  if (auto r = json::Decode(n, tree); !r) return r;
  o = JSONObject(std::move(tree));
  return {};
}

}  // namespace mv::tzlclient
