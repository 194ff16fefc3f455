/*
 * Answers lookups by listing a whole kind and scanning it in order. The public functions differ in
 * the item type, the kind name for the error text and the predicate; the shared template does the
 * listing, the wrapping of a failure and the hand-over of the match. Nothing is kept between
 * calls, so a lookup that reaches the template pays for a full list.
 */
#include "controllers/finders.h"

#include <string>

namespace mv::controllers {
namespace {

using namespace pellix::v1alpha1;

// Lists every object of List's item kind and returns the first that `match`
// accepts.
template <class List, class Match>
auto FindFirst(const Context& ctx, runtime::Reader& client, std::string_view kind, Match match)
    -> Result<std::optional<typename std::remove_cvref_t<decltype(std::declval<List&>().Items())>::value_type>> {
  List list;
  if (auto r = client.List(ctx, list); !r) {
    // The original error goes along as the cause, so that callers can still tell its class, such
    // as forbidden, behind the new text.
    return Err(Error::WithCause("failed to list " + std::string(kind) + ": " + r.error().Message(), r.error()));
  }
  for (auto& item : list.MutableItems()) {
    // `item` is a reference, so a plain return would copy it. Moving out of the list is fine
    // because the list is local and the scan ends here.
    if (match(item)) return std::move(item);
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<MVProvisioning>> FindMVProvisioning(const Context& ctx, runtime::Reader& client,
                                                         std::string_view solution_type) {
  return FindFirst<MVProvisioningList>(ctx, client, "MVProvisioning", [&](const MVProvisioning& p) {
    return p.spec.solution_type == solution_type;
  });
}

Result<std::optional<MVConfig>> FindMVConfig(const Context& ctx, runtime::Reader& client,
                                             std::string_view solution_type) {
  return FindFirst<MVConfigList>(ctx, client, "MVConfig",
                                 [&](const MVConfig& c) { return c.spec.solution_type == solution_type; });
}

Result<std::optional<MVInstance>> FindMVInstance(const Context& ctx, runtime::Reader& client, const IDRef& ref) {
  return FindFirst<MVInstanceList>(ctx, client, "MVInstance", [&](const MVInstance& i) {
    // A given id decides alone: {id "uid-3", name "db"} finds the instance with UID uid-3 even if
    // it is called "other".
    return ref.id.empty() ? i.metadata.name == ref.name : i.metadata.uid == ref.id;
  });
}

Result<std::optional<MVInstance>> FindMVInstanceNN(const Context& ctx, runtime::Reader& client, std::string_view ns,
                                                   std::string_view name) {
  return FindFirst<MVInstanceList>(ctx, client, "MVInstance", [&](const MVInstance& i) {
    return i.metadata.namespace_ == ns && i.metadata.name == name;
  });
}

Result<std::optional<MVArchivedCluster>> FindMVArchivedClusterNN(const Context& ctx, runtime::Reader& client,
                                                                 std::string_view ns, std::string_view name) {
  return FindFirst<MVArchivedClusterList>(ctx, client, "MVArchivedCluster", [&](const MVArchivedCluster& a) {
    return a.metadata.namespace_ == ns && a.metadata.name == name;
  });
}

Result<std::optional<MVArchivedCluster>> FindMVArchivedClusterID(const Context& ctx, runtime::Reader& client,
                                                                 std::string_view ns, std::string_view uid) {
  // Without this check an empty `uid` would match an object whose UID is unset. It returns before
  // the list, so a failing reader goes unnoticed here.
  if (uid.empty()) return std::nullopt;
  return FindFirst<MVArchivedClusterList>(ctx, client, "MVArchivedCluster", [&](const MVArchivedCluster& a) {
    return a.metadata.namespace_ == ns && a.metadata.uid == uid;
  });
}

}  // namespace mv::controllers
