// Client is what the entity store needs of the TZL platform: defined
// entities, their grants, behavior invocations, virtual data centres, the
// programme id and the session's identity. The TZL session is its one
// implementation (SessionClient); tests may put a double in its place.
//
//   auto ent = client::CreateAndResolveDefinedEntity(ctx, rdecli, type, de);
//   if (!ent) return Err(adapter::FromTZLError(gk, "", name, ent.error()));
//
// Refusals of the platform keep their tzlclient::Error record on the error
// chain, so callers can convert them (adapter::FromTZLError). Implementations
// are safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "tzlclient/access.h"
#include "tzlclient/entity.h"
#include "tzlclient/paging.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {
class Session;
}

namespace mv::rde::client {

using tzlclient::AccessControl;
using tzlclient::DefinedEntity;
using tzlclient::Reference;
using tzlclient::Task;
using tzlclient::TaskResult;

class Client {
 public:
  virtual ~Client() = default;

  // The new entity's id ("PRE_CREATED" until resolved).
  [[nodiscard]] virtual Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& type,
                                                                const DefinedEntity& de) = 0;
  // The same in the tenant context of `org_id`; the entity belongs to it.
  [[nodiscard]] virtual Result<std::string> CreateDefinedEntityWithTenantContext(const Context& ctx,
                                                                                 const std::string& type,
                                                                                 const DefinedEntity& de,
                                                                                 const std::string& org_id) = 0;
  [[nodiscard]] virtual Result<AccessControl> CreateEntityAccessControlGrant(const Context& ctx,
                                                                             const std::string& id,
                                                                             const std::string& grant_type,
                                                                             const std::string& access_level_id,
                                                                             const std::string& member_id) = 0;
  [[nodiscard]] virtual Result<void> DeleteDefinedEntity(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::string> GetUXTPID(const Context& ctx) = 0;
  // With the reply's ETag.
  [[nodiscard]] virtual Result<DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<AccessControl>> GetEntityAccessControlGrants(const Context& ctx,
                                                                                        const std::string& id) = 0;
  // The finished task's result (an empty one when the task reports none).
  [[nodiscard]] virtual Result<TaskResult> InvokeDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                                       const std::string& behavior,
                                                                       Duration interval, Duration timeout) = 0;
  // Starts the behavior on the entity without waiting for it: the id of its
  // task, read with GetTask.
  [[nodiscard]] virtual Result<std::string> StartDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                                       const std::string& behavior) = 0;
  // One read of the task: its status, and its result or error once ended.
  [[nodiscard]] virtual Result<Task> GetTask(const Context& ctx, const std::string& id) = 0;
  // Every page; without ETags.
  [[nodiscard]] virtual Result<std::vector<DefinedEntity>> ListDefinedEntities(const Context& ctx,
                                                                               const std::string& type,
                                                                               const tzlclient::FilterMap& filters) = 0;
  [[nodiscard]] virtual Result<std::vector<tzlclient::OrgVDC>> ListVDCs(const Context& ctx,
                                                                       const tzlclient::FilterMap& filters) = 0;
  virtual Reference Org() const = 0;
  // The entity with its new state and message.
  [[nodiscard]] virtual Result<DefinedEntity> ResolveDefinedEntity(const Context& ctx, const std::string& id) = 0;
  virtual Reference Site() const = 0;
  // The organisation id used as tenant context; empty when none.
  virtual std::string TenantContext() const = 0;
  // Sends the record's ETag as If-Match when it carries one (412 when the
  // entity changed since); the stored entity with its new ETag.
  [[nodiscard]] virtual Result<DefinedEntity> UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de) = 0;
  virtual Reference User() const = 0;
  // The time limit of each exchange: a reply not back within it never comes.
  virtual Duration Timeout() const = 0;
};

// The entity client over a TZL session, which it borrows (the session must
// outlive it).
std::unique_ptr<Client> NewSessionClient(tzlclient::Session& session);

// Creates the entity, resolves it and returns the resolved record completed
// in memory: its name the given one, its owner the session's user, its
// organisation the tenant context ({id}) when set, else the session's
// organisation, its type `type`. Failures: "failed to create entity: %w",
// "failed to resolve entity: %w". A resolution into any other state than
// "RESOLVED" deletes the entity again (a retry would otherwise leave one
// more behind each time) and returns "failed to resolve entity, invalid
// schema: %s" with the entity's message; the record comes with it through
// `rejected` when that is not null.
[[nodiscard]] Result<DefinedEntity> CreateAndResolveDefinedEntity(const Context& ctx, Client& cli,
                                                                 const std::string& type, const DefinedEntity& de,
                                                                 DefinedEntity* rejected = nullptr);
// The same in the tenant context of `org_id` (the organisation then is {org_id});
// with an empty org_id exactly CreateAndResolveDefinedEntity.
[[nodiscard]] Result<DefinedEntity> CreateAndResolveDefinedEntityWithTenantContext(
    const Context& ctx, Client& cli, const std::string& type, const DefinedEntity& de, const std::string& org_id,
    DefinedEntity* rejected = nullptr);

// The annotation every try of a keyed create carries in its content: the
// key's token.
inline constexpr std::string_view kAnnotationCreateKey = "tzl-mv-meta/create-key";

// What finds the entity of one create again on a later try. A create whose
// reply is lost (the client's time limit passed while the platform ran it),
// or whose resolve failed, leaves an entity the caller never learnt of; a
// retry that creates again leaves one more each time. The key is chosen
// before the first try: the entities of `list_type` (the type's major
// version) whose content is named `name` (metadata.name), within `scope`
// (the filters of the caller's lists: its cluster or infrastructure
// annotation), in the organisation the create puts the entity in, and
// `token`, stamped into every try as "tzl-mv-meta/create-key" and the same
// in each. `made_for` is the uid of the object the create is made for (the
// deleted instance of an archive, the restore of its instance, the engine
// backup of a scheduled backup; empty when the create serves no one
// object): two creates of one name for different objects are different
// creates, and neither takes up the other's entity.
struct CreateKey {
  std::string list_type;
  std::string name;
  tzlclient::FilterMap scope;
  std::string made_for;
  std::string token;
};

// The token of the create `key` names into `org_id` by this session: the
// same for every try of it, also after a restart of the process (a retry
// after a lost reply or a stop must find its own try), and a different one
// for a create made for another object. It need not be secret: what makes an
// entity a try of the create is that the platform records the session's user
// as its owner, which no other writer can make so.
std::string CreateTokenFor(const Client& cli, const CreateKey& key, std::string_view org_id);
// The "tzl-mv-meta/create-key" of the entity's content; "" when none.
std::string CreateKeyOf(const DefinedEntity& e);
// The entity is the session's own by the platform's record: its owner is the
// session's user.
bool OwnedBySession(const Client& cli, const DefinedEntity& e);

// CreateAndResolveDefinedEntityWithTenantContext, once across tries, with
// the key's token stamped into the content. The namesakes `key` finds are
// looked at first; an earlier try is one that carries the token and that the
// platform records as the session user's (the token is content: anyone who
// can read it can copy it). A RESOLVED try is the earlier try's success and
// is returned (completed as a new one would be); a PRE_CREATED one gets this
// try's content and is resolved in place of a new create; every other try
// found (one left in RESOLUTION_ERROR, or a second leftover) is deleted.
// Without a try, a namesake of any other writer, in any state, makes the
// create AlreadyExists (left untouched), unless `name_held`: the caller
// recorded itself as the name's holder before this create, so a namesake
// is a duplicate its lists mark, and the create goes on beside it. A failed
// look-up fails the create ("failed to look up earlier tries of the create:
// %w"): creating blind is what leaks. Failures of the resolve and of the
// deletions leave the entity for the next try to find.
[[nodiscard]] Result<DefinedEntity> CreateOnceAndResolveDefinedEntity(const Context& ctx, Client& cli,
                                                                     const std::string& type, const DefinedEntity& de,
                                                                     const std::string& org_id, const CreateKey& key,
                                                                     bool name_held = false,
                                                                     DefinedEntity* rejected = nullptr);

}  // namespace mv::rde::client
