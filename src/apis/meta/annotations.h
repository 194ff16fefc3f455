// How the TZL platform's organisations map onto the cluster: the
// organisations an object is published to (from its annotations) and the
// namespace that stands for one organisation. Pure functions. Also the
// annotation keys by which the entity store records an object's place on the
// platform, which every layer above reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"

namespace mv::meta {

// Written by the entity store from the platform's access grants; removed
// before an object is written back to the store.
inline constexpr std::string_view kAnnotationInternalPublishedOrgs = "tzl-mv-meta-internal/published-orgs";
// Set by whoever creates the object; the operator never writes it.
inline constexpr std::string_view kAnnotationPublishedOrgs = "tzl-mv-meta/published-orgs";
inline constexpr std::string_view kOrgNamespacePrefix = "tzl-mv-org-";

// Set by the entity store on every object it hands out, from the platform's
// records: the cluster it belongs to (consumer role), the provider's
// infrastructure (provider role), its organisation, and its owner. Only the
// owner's id decides whose an object is (controllers/owner.h); the names are
// for people.
inline constexpr std::string_view kAnnotationClusterID = "tzl-mv-meta/cluster-id";
inline constexpr std::string_view kAnnotationClusterName = "tzl-mv-meta/cluster-name";
inline constexpr std::string_view kAnnotationInfraID = "tzl-mv-meta/infra-id";
inline constexpr std::string_view kAnnotationOrgID = "tzl-mv-meta/org-id";
inline constexpr std::string_view kAnnotationOrgName = "tzl-mv-meta/org-name";
inline constexpr std::string_view kAnnotationEntityOwnerID = "tzl-mv-meta/entity-owner-id";
inline constexpr std::string_view kAnnotationEntityOwnerName = "tzl-mv-meta/entity-owner-name";

// Keys that modules of several layers read or write, each defined here once.
// A namesake left out because another entity holds its name.
inline constexpr std::string_view kAnnotationConflict = "tzl-mv-meta/conflict";
// The reason of the refusal the entity store told in an entity's status,
// written with it: an entity's controller may tell the same type and reason
// of its own, so only the marked note is the store's to take back.
inline constexpr std::string_view kAnnotationRefused = "tzl-mv-meta/refused";
// An object whose secret members the entity store fills in when it is read;
// only the key's presence counts.
inline constexpr std::string_view kAnnotationSecure = "tzl-mv-meta/secure";
// An instance whose reconciliation its owner paused.
inline constexpr std::string_view kAnnotationPaused = "tzl-mv-meta/paused";
// Set when a change is asked for; the status holds the value last brought in step.
inline constexpr std::string_view kAnnotationSyncAt = "tzl-mv-meta/sync-at";
// Written by the entity store from the platform's full-control grants.
inline constexpr std::string_view kAnnotationFullControlUsers = "tzl-mv-meta-internal/fc-users";
// Asks the entity store for the tenant organisation's read grant.
inline constexpr std::string_view kAnnotationTenantOrgID = "tzl-mv-meta-internal/tenant-org-id";

// The ids listed, ","-separated, in the internal annotation, then in the
// public one. Pieces are kept as they are: no trimming (an empty piece is an
// empty id), no removal of duplicates; an absent or empty annotation adds
// nothing.
std::vector<std::string> GetPublishedOrgs(const ObjectMeta& metadata);

// "tzl-mv-org-" followed by the first "-"-separated group of the text after
// the id's last ":" (of the whole id when it has none). Two organisations
// whose ids share that group share the namespace.
std::string OrgNamespace(std::string_view org_id);

}  // namespace mv::meta
