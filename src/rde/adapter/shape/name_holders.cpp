/*
 * Narrows a kind's listed entities to those that hold their name and, in a further step, the other
 * keys they want, and tells the refused ones why. Both steps first drop entities whose keys are
 * malformed, then let a Holdings table decide, and then deal with the losers. A create goes the
 * other way round: ClaimForCreate takes the key before the entity exists, and CreateEnded settles
 * that claim afterwards under the same key and token. With splits_ unset, the create calls and the
 * upkeep leave the name records untouched, while the tables from AddHoldings are still served.
 */
#include "rde/adapter/shape/name_holders.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/log/shown.h"
#include "rde/adapter/admission/admission.h"
#include "rde/adapter/steps.h"

namespace mv::rde::adapter::shape {

namespace {

// How much of a refused name or key a status text shows.
constexpr size_t kShownInStatus = 63;

}  // namespace

meta::Condition NameHeldNote(const std::string& kind, const std::string& name) {
  return LeftAlone(kReasonNameHeld, "the name " + name + " is held by another " + kind + "; this one is left alone");
}

// The reasons DropNotes removes whatever the annotations say. A condition with another reason goes
// only if the kAnnotationRefused annotation names it. The set holds views, so an entry must refer
// to text that lives as long as the program.
const std::set<std::string_view>& LeftAloneReasons() {
  static const std::set<std::string_view> reasons{kReasonNameHeld, kReasonHeldByAnother, kReasonNotOurs};
  return reasons;
}

// Returns whether content was changed. Conditions are handled before the shape checks, so they are
// removed even when metadata or annotations are missing or no object.
bool DropNotes(nlohmann::json& content) {
  bool dropped = ConditionWriter::RemoveConditions(content, LeftAloneReasons());
  if (!content.is_object()) return dropped;
  auto md = content.find("metadata");
  if (md == content.end() || !md->is_object()) return dropped;
  auto annotations = md->find("annotations");
  if (annotations == md->end() || !annotations->is_object()) return dropped;
  // The erase stands left of the || so that it runs even when dropped is already true; swapped, a
  // removed condition would leave the annotation in place.
  dropped = annotations->erase(std::string(kAnnotationConflict)) > 0 || dropped;
  auto told = annotations->find(std::string(kAnnotationRefused));
  if (told == annotations->end()) return dropped;
  // Copied out before the erase below, which invalidates told. A value that is no string gives an
  // empty reason: the annotation still goes, but no further condition does.
  const std::string reason = told->is_string() ? told->get<std::string>() : std::string();
  annotations->erase(told);
  if (!reason.empty()) ConditionWriter::RemoveConditions(content, {reason});
  return true;
}

NameHolders::NameHolders(std::string table, meta::GroupKind kind, client::Client& rdecli, log::Logger logger,
                         ConditionWriter& conditions, ContentObjectsFunc content_objects, RefuseFunc refuse)
    : kind_(std::move(kind)),
      rdecli_(rdecli),
      logger_(logger),
      conditions_(conditions),
      content_objects_(std::move(content_objects)),
      refuse_(std::move(refuse)),
      names_(std::move(table), rdecli, std::move(logger)) {}

// Returns an empty text for a usable name, else the reason to show. A dot may not follow a dot or
// a dash, nor a dash a dot: "a-b.c" and "a--b" pass, while "a..b", "a-.b" and "a.-b" are refused.
std::string ObjectNameProblem(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The emptiness test must come first, as front and back need a character. The check of the first
  // character also protects name[i - 1] below: at i = 0 the character is alphanumeric, so the look
  // back is never reached.
  bool ok = !name.empty() && name.size() <= 253 && alnum(name.front()) && alnum(name.back());
  for (size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = alnum(c) || ((c == '-' || c == '.') && !(c == '.' && (name[i - 1] == '.' || name[i - 1] == '-')) &&
                      !(c == '-' && name[i - 1] == '.'));
  }
  if (ok) return "";
  // A name of any length may come: the text shows its start only.
  return "the name \"" + log::Shown(name, kShownInStatus) + "\" (" + std::to_string(name.size()) +
         " characters) is no name for cluster objects: it must be at most 253 lower case alphanumeric characters, "
         "'-' or '.', and start and end with an alphanumeric character";
}

// Same contract as ObjectNameProblem: empty means acceptable. Length is counted in bytes, and a
// byte outside the listed ASCII characters, such as part of an accented letter, is refused.
std::string MaravelTypeProblem(std::string_view type) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.' || c == '+';
  };
  if (!type.empty() && type.size() <= kMaravelTypeLength && std::ranges::all_of(type, plain)) return "";
  return "the maravel type \"" + log::Shown(type, kShownInStatus) + "\" (" + std::to_string(type.size()) +
         " characters) is no maravel type: it must be at most " + std::to_string(kMaravelTypeLength) +
         " letters, digits, spaces, '-', '_', '.' or '+'";
}

// The check that comes with things goes first, so its more specific text wins over the one about
// length. The limit holds for space and name separately: two parts of exactly kKeyLength each
// still pass.
std::string KeyProblem(const HolderKey& key, const Things& things) {
  if (things.problem) {
    if (std::string why = things.problem(key); !why.empty()) return why;
  }
  if (key.space.size() <= kKeyLength && key.name.size() <= kKeyLength) return "";
  return "the key \"" + log::Shown(key.String(), kShownInStatus) + "\" (" + std::to_string(key.String().size()) +
         " characters) is longer than a record takes: at most " + std::to_string(kKeyLength) + " for each part";
}

HolderKey NameHolders::NameKeyOf(const client::DefinedEntity& e) const {
  auto [space, name] = admission::NameKey(e, fixed_namespace_);
  return {std::move(space), std::move(name)};
}

// Builds the key from a name and organisation when there is no entity yet to read it from. With
// fixed_namespace_ set the space is empty, so equal names collide across organisations; otherwise
// the organisation's namespace is part of the key.
HolderKey NameHolders::NameKeyFor(const std::string& name, const std::string& org_id) const {
  return {fixed_namespace_ ? "" : meta::OrgNamespace(org_id), name};
}

// The returned reference stays valid when more tables are added, since each Holdings has its own
// allocation. Add tables before SetStore and SetCheckInterval: those reach only the tables present
// when they are called.
Holdings& NameHolders::AddHoldings(std::string table) {
  things_.push_back(std::make_unique<Holdings>(std::move(table), rdecli_, logger_));
  return *things_.back();
}

void NameHolders::SetStore(const std::shared_ptr<HolderStore>& store) {
  for (auto& t : things_) t->SetStore(store);
  names_.SetStore(store);
}

// Only the name table is seeded. content_objects_ is passed on without a move because
// CleanUpDuplicates calls it later.
void NameHolders::SetSeed(std::shared_ptr<const ClusterRecords> records, NamedObjectsFunc objects) {
  names_.SetSeed(std::move(records), kind_, std::move(objects), content_objects_);
}

void NameHolders::SetCheckInterval(std::chrono::steady_clock::duration every) {
  names_.SetCheckInterval(every);
  for (auto& t : things_) t->SetCheckInterval(every);
}

void NameHolders::CheckGone(const Context& ctx, const Holdings::ScopeFunc& in_scope) {
  if (splits_) names_.CheckGone(ctx, in_scope);
  for (auto& t : things_) t->CheckGone(ctx, in_scope);
}

void NameHolders::MoveEarlierForm(const Context& ctx) {
  if (splits_) names_.MoveEarlierForm(ctx);
  for (auto& t : things_) t->MoveEarlierForm(ctx);
}

// Returns the entities that hold their names. If the decision fails, its error is returned before
// any duplicate is marked or deleted, though entities with impossible names have been refused by
// then.
Result<std::vector<client::DefinedEntity>> NameHolders::KeepHolders(const Context& ctx,
                                                                   std::vector<client::DefinedEntity> entities) {
  // The kind's cluster objects take their names from the entities: a name
  // none of them can take is refused before it is claimed.
  std::erase_if(entities, [&](const client::DefinedEntity& e) {
    const std::string why = ObjectNameProblem(admission::ContentName(e));
    if (why.empty()) return false;
    // refuse_ may be empty; the entity is left out either way, only without being told.
    if (refuse_) refuse_(ctx, e, Error::New(why), "Entity of an invalid name left out");
    return true;
  });
  auto decided = names_.Decide(ctx, std::move(entities),
                               [this](const client::DefinedEntity& e) { return std::vector{NameKeyOf(e)}; });
  if (!decided) return Err(decided.error());
  std::vector<client::DefinedEntity> dups;
  dups.reserve(decided->refused.size());
  for (auto& [e, key] : decided->refused) dups.push_back(std::move(e));
  CleanUpDuplicates(ctx, dups);
  return std::move(decided->held);
}

Result<std::vector<client::DefinedEntity>> NameHolders::HoldThings(const Context& ctx,
                                                                  std::vector<client::DefinedEntity> entities,
                                                                  const Things& things) {
  // Without a table there is nothing to compete for, so all entities pass unchanged.
  if (things.holdings == nullptr) return entities;
  // Each key is a record of its own: one that is no value for what it
  // names, or longer than a record takes, is refused before anything is
  // claimed, so a claim writes a small record whatever the content.
  std::erase_if(entities, [&](const client::DefinedEntity& e) {
    // One bad key drops the whole entity, and only the first is reported. If the second of three
    // wanted keys is too long, the entity never reaches Decide, so its good first key is not
    // claimed either.
    for (const HolderKey& k : things.wants(e)) {
      const std::string why = KeyProblem(k, things);
      if (why.empty()) continue;
      if (refuse_) refuse_(ctx, e, Error::New(why), "Entity of an invalid key left out");
      return true;
    }
    return false;
  });
  auto decided = things.holdings->Decide(ctx, std::move(entities), things.wants);
  if (!decided) return Err(decided.error());
  std::vector<std::pair<client::DefinedEntity, meta::Condition>> refused;
  for (auto& [e, key] : decided->refused) {
    // Must be built before the next line moves e away.
    meta::Condition note = things.note(e, key);
    refused.emplace_back(std::move(e), std::move(note));
  }
  conditions_.TellOne(ctx, refused);
  return std::move(decided->held);
}

Result<bool> NameHolders::ClaimForCreate(const Context& ctx, const HolderKey& key, const std::string& token) {
  if (!splits_) return true;
  return names_.ClaimForCreate(ctx, key, token);
}

Result<bool> NameHolders::CreateEnded(const Context& ctx, const HolderKey& key, const std::string& token,
                                      const client::DefinedEntity* created, bool for_good) {
  if (!splits_) return true;
  // The ordinary end: either nothing was created, or the entity has the very key that was claimed.
  // The null test comes first because NameKeyOf reads the entity.
  if (created == nullptr || NameKeyOf(*created) == key) return names_.CreateEnded(ctx, key, token, created, for_good);
  // Made under another key than the one claimed (an organisation other than
  // the one asked for): the claim goes, and the entity claims its own.
  if (auto r = names_.CreateEnded(ctx, key, token, nullptr, true); !r) return r;
  return names_.ClaimFor(ctx, *created, {NameKeyOf(*created)});
}

void NameHolders::Released(const Context& ctx, const std::string& id) {
  if (splits_) names_.Released(ctx, id);
  for (auto& t : things_) t->Released(ctx, id);
}

// Deletes or marks at most about one duplicate per call, to keep a list cheap: it returns after a
// delete, successful or not, and after the first mark that was requested. Three unmarked
// duplicates thus take three lists.
void NameHolders::CleanUpDuplicates(const Context& ctx, const std::vector<client::DefinedEntity>& dups) {
  for (const auto& d : dups) {
    if (!d.Entity.has_value() || !d.Entity.value().is_object()) continue;
    const nlohmann::json& md = d.Entity.value().value("metadata", nlohmann::json::object());
    // A null deletionTimestamp counts as not deleting. The contains test must precede the lookup,
    // since operator[] on a const json may not be given an absent key.
    const bool deleting = md.is_object() && md.contains("deletionTimestamp") && !md["deletionTimestamp"].is_null();
    if (deleting) {
      // Deleting the entity would leave the objects it controls for good:
      // its deletion is its controller's, once it holds its name.
      if (names_.NamedByObjects(ctx, d, content_objects_(d))) continue;
      // A standby writes nothing: the leader deletes it.
      if (!Leads(leadership_)) return;
      logger_.Info("Deleting dup entity", "id", d.ID, "name", log::Shown(d.Name));
      if (auto r = rdecli_.DeleteDefinedEntity(ctx, d.ID); !r) logger_.Error(r.error(), "Failed to update dup entities");
      return;
    }
    // The tenant learns why nothing happens to it, in the write that marks it.
    auto mark = [](nlohmann::json& content) {
      // An absent entry appears here as null. Metadata or annotations of another type are replaced
      // by an empty object, because indexing a string or an array by key would throw.
      nlohmann::json& m = content["metadata"];
      if (!m.is_object()) m = nlohmann::json::object();
      nlohmann::json& annotations = m["annotations"];
      if (!annotations.is_object()) annotations = nlohmann::json::object();
      annotations[std::string(kAnnotationConflict)] = "true";
    };
    const auto told =
        conditions_.Write(ctx, d, NameHeldNote(kind_.kind, NameKeyOf(d).name), mark, "Failed to update dup entities");
    // A write that sent no request does not end the loop, so a duplicate that needs nothing more
    // does not hold up those behind it.
    if (ConditionWriter::Requested(told)) {
      logger_.Info("Updating dup entity", "id", d.ID, "name", log::Shown(d.Name));
      return;
    }
  }
}

}  // namespace mv::rde::adapter::shape
