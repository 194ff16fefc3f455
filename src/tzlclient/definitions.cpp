// Entity interfaces and types, their behaviors and behavior access.
#include "com/http/url.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

using com::http::PathSegmentEscape;

constexpr std::string_view kInterfaces = "/cloudapi/1.0.0/interfaces";
constexpr std::string_view kTypes = "/cloudapi/1.0.0/entityTypes";

// Path of one item below a collection. The id is escaped here, so callers pass it raw and append
// suffixes such as "/behaviors" to the result, not to the id.
std::string Under(std::string_view base, const std::string& id) {
  return std::string(base) + "/" + PathSegmentEscape(id);
}

}  // namespace

// Reports success or an error and nothing of the reply; to see the stored interface, the caller
// reads it back with a Get or List call.
Result<void> Session::CreateDefinedEntityInterface(const Context& ctx, const DefinedEntityInterface& iface) {
  return exchange<void>(ctx, "POST", kInterfaces, iface);
}

// Despite the plural name this fetches a single interface by its id; ListDefinedEntityInterfaces
// returns several.
Result<DefinedEntityInterface> Session::GetDefinedEntityInterfaces(const Context& ctx, const std::string& id) {
  return exchange<DefinedEntityInterface>(ctx, "GET", Under(kInterfaces, id));
}

Result<std::vector<DefinedEntityInterface>> Session::ListDefinedEntityInterfaces(const Context& ctx,
                                                                                 const FilterMap& filters) {
  return listAll<DefinedEntityInterface>(ctx, kInterfaces, Filters(filters));
}

// The id in the path comes from the argument alone and is not compared with the body, so the
// caller must keep the two in step.
Result<DefinedEntityInterface> Session::UpdateDefinedEntityInterface(const Context& ctx, const std::string& id,
                                                                     const DefinedEntityInterface& body) {
  return exchange<DefinedEntityInterface>(ctx, "PUT", Under(kInterfaces, id), body);
}

Result<void> Session::DeleteDefinedEntityInterface(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "DELETE", Under(kInterfaces, id));
}

// As with interfaces, the reply's content is not returned.
Result<void> Session::CreateDefinedEntityType(const Context& ctx, const DefinedEntityType& typ) {
  return exchange<void>(ctx, "POST", kTypes, typ);
}

Result<DefinedEntityType> Session::GetDefinedEntityType(const Context& ctx, const std::string& id) {
  return exchange<DefinedEntityType>(ctx, "GET", Under(kTypes, id));
}

Result<std::vector<DefinedEntityType>> Session::ListDefinedEntityTypes(const Context& ctx, const FilterMap& filters) {
  return listAll<DefinedEntityType>(ctx, kTypes, Filters(filters));
}

// Here too the id argument alone picks the type to change; the body is sent as given.
Result<DefinedEntityType> Session::UpdateDefinedEntityType(const Context& ctx, const std::string& id,
                                                           const DefinedEntityType& body) {
  return exchange<DefinedEntityType>(ctx, "PUT", Under(kTypes, id), body);
}

Result<void> Session::DeleteDefinedEntityType(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "DELETE", Under(kTypes, id));
}

// Read through listAll with empty filters, whereas SetInterfaceBehavior writes to the same path in
// a single exchange.
Result<std::vector<Behavior>> Session::GetInterfaceBehaviors(const Context& ctx, const std::string& id) {
  return listAll<Behavior>(ctx, Under(kInterfaces, id) + "/behaviors", Filters());
}

// Sends the given vector in one PUT, wrapped in ValuesBody rather than as a bare array. The reply
// comes back as a JSONObject, not decoded into Behavior values.
Result<JSONObject> Session::SetInterfaceBehavior(const Context& ctx, const std::string& id,
                                                 const std::vector<Behavior>& behaviors) {
  return exchange<JSONObject>(ctx, "PUT", Under(kInterfaces, id) + "/behaviors", ValuesBody<Behavior>{behaviors});
}

// The id is an entity type's, not an interface's: behaviors are set on the interface, access to
// them on the type. The grants use the same ValuesBody wrapping as SetInterfaceBehavior.
Result<JSONObject> Session::SetEntityTypeBehaviorACL(const Context& ctx, const std::string& id,
                                                     const std::vector<BehaviorAccessGrant>& behaviorACL) {
  return exchange<JSONObject>(ctx, "PUT", Under(kTypes, id) + "/behaviorAccessControls",
                              ValuesBody<BehaviorAccessGrant>{behaviorACL});
}

}  // namespace mv::tzlclient
