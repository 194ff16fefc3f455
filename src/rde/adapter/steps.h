// The steps every kind adapter shares on the write road and in its errors:
// platform errors as API status errors (FromTZLError), the object hash that
// guards updates against concurrent changes, and the metadata an object
// gets before its content is written to an entity.
//
// Free functions without state; the metadata steps change the object they
// are given and need exclusive use of it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::rde::adapter {

// Annotations of the operator's objects in the entity store; those that the
// layers above read too are defined with the object model (meta/annotations.h).
using meta::kAnnotationClusterID;
using meta::kAnnotationClusterName;
using meta::kAnnotationEntityOwnerID;
using meta::kAnnotationEntityOwnerName;
using meta::kAnnotationInfraID;
using meta::kAnnotationOrgID;
using meta::kAnnotationOrgName;
inline constexpr std::string_view kAnnotationObjectHash = "tzl-mv-meta/object-hash";
using meta::kAnnotationConflict;
using meta::kAnnotationRefused;
using meta::kAnnotationSecure;
inline constexpr std::string_view kAnnotationInternalPrefix = "tzl-mv-meta-internal";
inline constexpr std::string_view kAnnotationPublishedOrgs = meta::kAnnotationInternalPublishedOrgs;
using meta::kAnnotationFullControlUsers;
// On an object being deleted that is handed over in its listed form, its
// secure fields masked, because its full form could not be read: no write
// of it is stored but its entity's deletion.
inline constexpr std::string_view kAnnotationListedForm = "tzl-mv-meta-internal/listed-form";
// On an object being deleted that is handed over in the last full form read
// of its entity with the deletion added, because its form now could not be
// read: its other content may be older than what is stored, so no write of
// it is stored but its entity's deletion either.
inline constexpr std::string_view kAnnotationDeletionForm = "tzl-mv-meta-internal/deletion-form";

// What a converted platform error is for: a read of one entity the session
// cannot see (403) is as good as absent; a refused write is not, and neither
// is a refused read that a whole list depends on (the list itself, or one
// listed entity's grants): taken as an absence, it would empty the kind.
enum class Access { kRead, kList, kWrite };

// No error: none. An error without the platform's record on its chain:
// unchanged (a failed task's error among them). Otherwise an API status
// error: code the record's major code; reason the HTTP reason phrase of it
// without blanks (empty for a code without one), except 403, which reads
// "NotFound" for kRead and "Forbidden" for kList and kWrite, and 412 of a
// write, which reads "Conflict"; message the record's text
// followed by ", entity: [<id> <name>]"; details group, kind, uid = id, name.
[[nodiscard]] std::optional<Error> FromTZLError(const meta::GroupKind& gk, std::string_view id, std::string_view name,
                                                const std::optional<Error>& err, Access access = Access::kRead);
// The same for a failed Result.
[[nodiscard]] inline Error FromTZLError(const meta::GroupKind& gk, std::string_view id, std::string_view name,
                                        const Error& err, Access access = Access::kRead) {
  return *FromTZLError(gk, id, name, std::optional<Error>(err), access);
}

// A short text (one to ten letters) of the FNV-1a 32-bit hash of a
// deterministic dump of `value`: object members in byte order of their
// keys, array elements in order, each value with its JSON type; numbers as
// the doubles they denote (1 and 1.0 are equal).
std::string ComputeHash(const nlohmann::json& value);
// The hash of an entity's content without its "tzl-mv-meta/object-hash"
// annotation; the content is not changed. Content whose annotations are
// missing or not all strings is hashed without annotations.
std::string ComputeObjectHash(const nlohmann::json& content);

// Before an object's content is written: a first write (no creation
// timestamp) gets the object's kind into its type metadata and a creation
// timestamp of now; then the read-side annotations (organisation, owner and
// every "tzl-mv-meta-internal" one) are removed.
void SetMeta(kube::Object& obj);
// On every read of a content: its "tzl-mv-meta-internal" annotations are
// removed. They are the operator's to set from the platform's records (the
// read-side views) or for itself; in a content they are its tenant's words.
void StripInternal(kube::Object& obj);
// "tzl-mv-meta/cluster-id", and "tzl-mv-meta/cluster-name" when `name` is
// not empty.
void SetClusterRef(kube::Object& obj, std::string_view id, std::string_view name);
// "tzl-mv-meta/infra-id", also when empty.
void SetInfraRef(kube::Object& obj, std::string_view id);

}  // namespace mv::rde::adapter
