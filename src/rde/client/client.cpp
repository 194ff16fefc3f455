/*
 * Passes the entity calls on to a TZL session and builds the creates on top of them. A plain
 * create posts the entity, resolves it and fills in the returned record, deleting the entity again
 * when its state is not RESOLVED. A keyed create first stamps its token into the content and lists
 * the entities of the same name. From what it finds it returns an earlier resolved try, resumes a
 * pre-created one, refuses the name or falls back to the plain create. The state that links one
 * try to the next lives on the platform, in the create-key annotation and the owner, so a retry
 * needs the same key but nothing kept in memory.
 */
#include "rde/client/client.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/strconv.h"
#include "tzlclient/session.h"

namespace mv::rde::client {

namespace {

// Each override forwards its arguments to the session and returns the answer unchanged, except
// InvokeDefinedEntityBehavior, which has to reshape its result.
class SessionClient final : public Client {
 public:
  explicit SessionClient(tzlclient::Session& s) : s_(s) {}

  // Client
  Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& type,
                                          const DefinedEntity& de) override {
    return s_.CreateDefinedEntity(ctx, type, de);
  }
  Result<std::string> CreateDefinedEntityWithTenantContext(const Context& ctx, const std::string& type,
                                                           const DefinedEntity& de,
                                                           const std::string& org_id) override {
    return s_.CreateDefinedEntityWithTenantContext(ctx, type, de, org_id);
  }
  Result<AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                       const std::string& grant_type,
                                                       const std::string& access_level_id,
                                                       const std::string& member_id) override {
    return s_.CreateEntityAccessControlGrant(ctx, id, grant_type, access_level_id, member_id);
  }
  Result<void> DeleteDefinedEntity(const Context& ctx, const std::string& id) override {
    return s_.DeleteDefinedEntity(ctx, id);
  }
  Result<std::string> GetUXTPID(const Context& ctx) override { return s_.GetUXTPID(ctx); }
  Result<DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
    return s_.GetDefinedEntity(ctx, id);
  }
  Result<std::vector<AccessControl>> GetEntityAccessControlGrants(const Context& ctx,
                                                                  const std::string& id) override {
    return s_.GetEntityAccessControlGrants(ctx, id);
  }
  Result<TaskResult> InvokeDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                 const std::string& behavior, Duration interval,
                                                 Duration timeout) override {
    auto r = s_.InvokeDefinedEntityBehavior(ctx, id, behavior, interval, timeout);
    if (!r) return Err(r.error());
    // The session's success value may hold no result; callers of Client get a default TaskResult
    // then, so they need no second emptiness check.
    return r->value_or(TaskResult{});
  }
  Result<std::string> StartDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                 const std::string& behavior) override {
    return s_.StartDefinedEntityBehavior(ctx, id, behavior);
  }
  Result<Task> GetTask(const Context& ctx, const std::string& id) override { return s_.GetTask(ctx, id); }
  Result<std::vector<DefinedEntity>> ListDefinedEntities(const Context& ctx, const std::string& type,
                                                         const tzlclient::FilterMap& filters) override {
    return s_.ListDefinedEntities(ctx, type, filters);
  }
  Result<std::vector<tzlclient::OrgVDC>> ListVDCs(const Context& ctx, const tzlclient::FilterMap& filters) override {
    return s_.ListVDCs(ctx, filters);
  }
  Reference Org() const override { return s_.Org(); }
  Result<DefinedEntity> ResolveDefinedEntity(const Context& ctx, const std::string& id) override {
    return s_.ResolveDefinedEntity(ctx, id);
  }
  Reference Site() const override { return s_.Site(); }
  std::string TenantContext() const override { return s_.TenantContext(); }
  Result<DefinedEntity> UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de) override {
    return s_.UpdateDefinedEntity(ctx, de);
  }
  Reference User() const override { return s_.User(); }
  Duration Timeout() const override { return s_.Timeout(); }

 private:
  tzlclient::Session& s_;
};

const log::Logger& Logger() {
  // Built on the first call rather than at program start, so it does not depend on the order in
  // which globals of other translation units are initialised.
  static const log::Logger logger = log::Log.WithName("rdeclient");
  return logger;
}

// The organisation a create puts its entity in, as createAndResolve records it.
Reference CreatedIn(const Client& cli, const std::string& org_id) {
  // An explicit organisation wins over the session's tenant context, which wins over the session's
  // own organisation. completeResolved picks in the same order; if the two drift apart, namesakes
  // would search one organisation while the returned record names another.
  if (!org_id.empty()) return Reference{org_id, ""};
  if (const std::string tenant = cli.TenantContext(); !tenant.empty()) return Reference{tenant, ""};
  const Reference org = cli.Org();
  return Reference{org.ID, org.Name};
}

// Organisation ids come as URNs or bare ids.
bool SameOrg(const std::string& a, const std::string& b) {
  // Keeps what follows the last colon, or the whole string without one: "urn:x:org:42" and "42"
  // both give "42" and so compare equal.
  auto bare = [](const std::string& s) { return s.substr(s.rfind(':') == std::string::npos ? 0 : s.rfind(':') + 1); };
  return bare(a) == bare(b);
}

// The resolved record completed in memory; an entity left unresolved is
// deleted and reported.
Result<DefinedEntity> completeResolved(const Context& ctx, Client& cli, const std::string& type,
                                       const DefinedEntity& de, const std::string& org_id, DefinedEntity resolved,
                                       DefinedEntity* rejected) {
  // The id, state, message and content stay as the platform returned them; name, owner,
  // organisation and type are set here from the request and the session, in memory only.
  DefinedEntity out = std::move(resolved);
  out.Name = de.Name;
  const Reference user = cli.User();
  out.Owner = Reference{user.ID, user.Name};
  if (!org_id.empty()) {
    out.Org = Reference{org_id, ""};
  } else if (const std::string tenant = cli.TenantContext(); !tenant.empty()) {
    out.Org = Reference{tenant, ""};
  } else {
    const Reference org = cli.Org();
    out.Org = Reference{org.ID, org.Name};
  }
  out.EntityType = type;
  if (out.EntityState == tzlclient::kEntityStateResolved) return out;

  // An entity whose content the type's schema refuses is of no use; left in
  // place, every retry of the create would leave another one behind.
  if (auto r = cli.DeleteDefinedEntity(ctx, out.ID); !r) {
    // A failed delete is only logged, so the caller still gets the schema error, which is the
    // actual reason the create failed.
    Logger().Error(r.error(), "Failed to delete unresolved entity", "id", out.ID, "name", out.Name);
  }
  // Built before the record is moved into `rejected`, because it reads the record's message.
  Error err = Error::New("failed to resolve entity, invalid schema: " + out.Message);
  if (rejected != nullptr) *rejected = std::move(out);
  return Err(std::move(err));
}

Result<DefinedEntity> createAndResolve(const Context& ctx, Client& cli, const std::string& type,
                                       const DefinedEntity& de, const std::string& org_id,
                                       DefinedEntity* rejected) {
  auto id = org_id.empty() ? cli.CreateDefinedEntity(ctx, type, de)
                           : cli.CreateDefinedEntityWithTenantContext(ctx, type, de, org_id);
  // Nothing is known to be stored at this point, yet a lost reply ends here too: the platform may
  // hold an entity whose id never arrived.
  if (!id) return Err(Wrap(id.error(), "failed to create entity"));
  auto resolved = cli.ResolveDefinedEntity(ctx, *id);
  // The entity stays stored as it is. A keyed create finds it on its next try through the token in
  // its content.
  if (!resolved) return Err(Wrap(resolved.error(), "failed to resolve entity"));
  return completeResolved(ctx, cli, type, de, org_id, std::move(*resolved), rejected);
}

// "tzl-mv-meta/conflict": the adapters' mark of a same-named duplicate.
bool MarkedDuplicate(const DefinedEntity& e) {
  if (!e.Entity.has_value() || !e.Entity.value().is_object()) return false;
  // In a JSON pointer "~1" stands for a slash inside a key, so this addresses the single key
  // "tzl-mv-meta/conflict" under annotations. Its presence is enough; the value is not looked at.
  static const nlohmann::json::json_pointer kMark("/metadata/annotations/tzl-mv-meta~1conflict");
  return e.Entity.value().contains(kMark);
}

// The namesakes a create's key finds: the earlier tries of this create, in
// list order, and how many others there are.
struct Namesakes {
  std::vector<DefinedEntity> tries;
  size_t others = 0;
};

// Lists by type, scope and name, then sorts the hits: an entity is a try only if both its token
// and its owner match, and everything else that passes the organisation and duplicate checks is
// counted in `others`.
Result<Namesakes> namesakes(const Context& ctx, Client& cli, const std::string& org_id, const CreateKey& key) {
  tzlclient::FilterMap filters = key.scope;
  // Matches on the name inside the content, not on the entity's own name, so the content given to
  // a keyed create must carry metadata.name equal to key.name for a later try to find it.
  filters["entity.metadata.name"] = key.name;
  auto listed = cli.ListDefinedEntities(ctx, key.list_type, filters);
  if (!listed) return Err(Wrap(listed.error(), "failed to look up earlier tries of the create"));
  const Reference org = CreatedIn(cli, org_id);
  Namesakes out;
  for (DefinedEntity& e : *listed) {
    // The same name in another organisation is another object; one marked as
    // a duplicate is the lists' to handle.
    if (!org.ID.empty() && e.Org && !SameOrg(e.Org->ID, org.ID)) continue;
    if (MarkedDuplicate(e)) continue;
    if (CreateKeyOf(e) == key.token && OwnedBySession(cli, e)) {
      out.tries.push_back(std::move(e));
    } else {
      ++out.others;
    }
  }
  return out;
}

// Takes up the entity an earlier try left: this try's content, then resolved.
Result<DefinedEntity> resume(const Context& ctx, Client& cli, const DefinedEntity& de, const DefinedEntity& left) {
  Logger().Info("Resuming the entity of an earlier try", "id", left.ID, "name", left.Name, "state", left.EntityState);
  // Starts from the stored record so that the id and the other fields are kept, and replaces only
  // the content. That content already carries the token, so the entity can still be found if the
  // resolve below fails.
  DefinedEntity upd = left;
  upd.Entity = de.Entity;
  // Without an ETag the update is sent without If-Match and replaces whatever content is stored.
  upd.SetETag("");
  // The update stands in for the create on this path, so its failure is worded as a create
  // failure.
  if (auto u = cli.UpdateDefinedEntity(ctx, upd); !u) return Err(Wrap(u.error(), "failed to create entity"));
  auto resolved = cli.ResolveDefinedEntity(ctx, left.ID);
  if (!resolved) return Err(Wrap(resolved.error(), "failed to resolve entity"));
  return resolved;
}

}  // namespace

std::unique_ptr<Client> NewSessionClient(tzlclient::Session& session) {
  return std::make_unique<SessionClient>(session);
}

Result<DefinedEntity> CreateAndResolveDefinedEntity(const Context& ctx, Client& cli, const std::string& type,
                                                   const DefinedEntity& de, DefinedEntity* rejected) {
  return createAndResolve(ctx, cli, type, de, "", rejected);
}

Result<DefinedEntity> CreateAndResolveDefinedEntityWithTenantContext(const Context& ctx, Client& cli,
                                                                     const std::string& type,
                                                                     const DefinedEntity& de,
                                                                     const std::string& org_id,
                                                                     DefinedEntity* rejected) {
  return createAndResolve(ctx, cli, type, de, org_id, rejected);
}

std::string CreateTokenFor(const Client& cli, const CreateKey& key, std::string_view org_id) {
  // Two FNV-1a 64-bit hashes with different offsets: a stable function of
  // the create, across processes and builds (std::hash is neither).
  std::string text = key.list_type + "\n" + key.name + "\n" + std::string(org_id) + "\n" + cli.User().ID;
  for (const auto& [k, v] : key.scope) text += "\n" + k + "=" + v;  // a sorted map
  // Only when set: the creates that serve no one object keep their tokens.
  if (!key.made_for.empty()) text += "\nfor=" + key.made_for;
  std::string out;
  for (uint64_t offset : {uint64_t{com::kFnv64Offset}, uint64_t{0x84222325cbf29ce4ULL}}) {
    const uint64_t h = com::Fnv1a64(text, offset);
    // 16 hex digits and the terminating zero. Zero padding fixes each part at 16 characters, so a
    // token is always 32 long.
    char part[17];
    std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(h));
    out += part;
  }
  return out;
}

std::string CreateKeyOf(const DefinedEntity& e) {
  if (!e.Entity.has_value() || !e.Entity.value().is_object()) return "";
  static const nlohmann::json::json_pointer kKey("/metadata/annotations/tzl-mv-meta~1create-key");
  const nlohmann::json& c = e.Entity.value();
  // An annotation that is not a string counts as no key, since get<std::string>() would throw on
  // it.
  return c.contains(kKey) && c[kKey].is_string() ? c[kKey].get<std::string>() : "";
}

bool OwnedBySession(const Client& cli, const DefinedEntity& e) {
  const std::string user = cli.User().ID;
  // A session without a user id owns nothing; otherwise an empty id could match an owner whose id
  // is empty too.
  return !user.empty() && e.Owner && e.Owner->ID == user;
}

Result<DefinedEntity> CreateOnceAndResolveDefinedEntity(const Context& ctx, Client& cli, const std::string& type,
                                                       const DefinedEntity& given, const std::string& org_id,
                                                       const CreateKey& key, bool name_held, DefinedEntity* rejected) {
  // CreateKeyOf gives "" for content without a key, so an empty token would match every unkeyed
  // namesake of the session's user, and those would be taken up or deleted below.
  if (key.token.empty()) return Err("a keyed create needs a token");
  DefinedEntity de = given;
  {
    // Works on a copy and creates missing levels: operator[] turns a null into an object, so {}
    // becomes {"metadata": {"annotations": {...}}}. Content, metadata or annotations of another
    // kind, such as an array, are refused before anything is sent.
    nlohmann::json content = de.Entity.has_value() ? de.Entity.value() : nlohmann::json::object();
    nlohmann::json* md = content.is_object() ? &content["metadata"] : nullptr;
    nlohmann::json* ann = md != nullptr && (md->is_object() || md->is_null()) ? &(*md)["annotations"] : nullptr;
    if (ann == nullptr || !(ann->is_object() || ann->is_null())) {
      return Err("failed to create entity: the content holds no annotations object for the create key");
    }
    (*ann)[std::string(kAnnotationCreateKey)] = key.token;
    de.Entity = tzlclient::JSONObject(std::move(content));
  }
  auto found = namesakes(ctx, cli, org_id, key);
  if (!found) return Err(found.error());
  // Refers into `found`, and `taken` later points at one of its elements, so the vector must stay
  // unchanged until the end of the function.
  const std::vector<DefinedEntity>& earlier = found->tries;
  // Once a try of this create exists, other writers' namesakes no longer matter, whatever
  // `name_held` says.
  if (earlier.empty() && found->others > 0 && !name_held) {
    // Someone else's entity of this name: not this create's to take, resume
    // or delete.
    return Err(NewAlreadyExists(key.list_type, key.name));
  }
  // The first resolved try wins, else the first pre-created one. With tries a PRE_CREATED, b
  // PRE_CREATED and c RESOLUTION_ERROR, a is taken and b and c are deleted; if b were RESOLVED, b
  // would be taken and a and c deleted.
  const DefinedEntity* taken = nullptr;
  for (const DefinedEntity& e : earlier) {
    if (e.EntityState == tzlclient::kEntityStateResolved) {
      taken = &e;
      break;
    }
  }
  for (const DefinedEntity& e : earlier) {
    if (taken == nullptr && e.EntityState == tzlclient::kEntityStatePreCreated) taken = &e;
  }
  for (const DefinedEntity& e : earlier) {
    // A second resolved one is a duplicate as any other: the lists mark it.
    if (&e == taken || e.EntityState == tzlclient::kEntityStateResolved) continue;
    Logger().Info("Deleting the entity of an earlier try", "id", e.ID, "name", e.Name, "state", e.EntityState);
    // A failed deletion does not stop the create; the leftover keeps its token, so a later try can
    // find it again.
    if (auto r = cli.DeleteDefinedEntity(ctx, e.ID); !r) {
      Logger().Error(r.error(), "Failed to delete the entity of an earlier try", "id", e.ID, "name", e.Name);
    }
  }
  if (taken == nullptr) return createAndResolve(ctx, cli, type, de, org_id, rejected);
  if (taken->EntityState == tzlclient::kEntityStateResolved) {
    Logger().Info("Found the entity of an earlier try", "id", taken->ID, "name", taken->Name);
    // The stored content stays that of the earlier try; this try's content is not sent. The record
    // is copied because `earlier` is const.
    return completeResolved(ctx, cli, type, de, org_id, *taken, rejected);
  }
  auto resolved = resume(ctx, cli, de, *taken);
  if (!resolved) return Err(resolved.error());
  // If the resumed entity does not resolve, it is deleted and reported through `rejected` just
  // like a new one.
  return completeResolved(ctx, cli, type, de, org_id, std::move(*resolved), rejected);
}

}  // namespace mv::rde::client
