// Finders look an operator resource up by solution type, UID or namespace and
// name. They read through a list rather than a get, so they work the same
// against the entity store, whose cache answers whole lists only. Each
// returns a copy of the first match in list order, nullopt when nothing
// matches (no error), or the list's failure wrapped as "failed to list
// <Kind>: %w". Every comparison is exact and case-sensitive.
//
//   auto cfg = FindMVConfig(ctx, client, prov.spec.solution_type);
//   if (!cfg) return Err(cfg.error());
//   std::string image = *cfg && !(*cfg)->spec.artifacts.empty() ? (*cfg)->spec.artifacts[0].image : "";
#pragma once

#include <optional>
#include <string_view>

#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "apis/pellix/v1alpha1/config.h"
#include "apis/pellix/v1alpha1/id_ref.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::controllers {

// The first MVProvisioning (all namespaces) whose spec.solutionType is `solution_type`.
[[nodiscard]] Result<std::optional<pellix::v1alpha1::MVProvisioning>> FindMVProvisioning(
    const Context& ctx, runtime::Reader& client, std::string_view solution_type);

// The first MVConfig whose spec.solutionType is `solution_type`.
[[nodiscard]] Result<std::optional<pellix::v1alpha1::MVConfig>> FindMVConfig(const Context& ctx,
                                                                            runtime::Reader& client,
                                                                            std::string_view solution_type);

// The first MVInstance whose UID is ref.id; when ref.id is empty, the first
// whose name is ref.name in any namespace. An id that matches nothing does
// not fall back to the name.
[[nodiscard]] Result<std::optional<pellix::v1alpha1::MVInstance>> FindMVInstance(
    const Context& ctx, runtime::Reader& client, const pellix::v1alpha1::IDRef& ref);

// The first MVInstance of that namespace and name.
[[nodiscard]] Result<std::optional<pellix::v1alpha1::MVInstance>> FindMVInstanceNN(const Context& ctx,
                                                                                  runtime::Reader& client,
                                                                                  std::string_view ns,
                                                                                  std::string_view name);

// The first MVArchivedCluster of that namespace and name.
[[nodiscard]] Result<std::optional<pellix::v1alpha1::MVArchivedCluster>> FindMVArchivedClusterNN(
    const Context& ctx, runtime::Reader& client, std::string_view ns, std::string_view name);

// The MVArchivedCluster of that namespace whose UID is `uid`; nullopt for an
// empty `uid`.
[[nodiscard]] Result<std::optional<pellix::v1alpha1::MVArchivedCluster>> FindMVArchivedClusterID(
    const Context& ctx, runtime::Reader& client, std::string_view ns, std::string_view uid);

}  // namespace mv::controllers
