#include "rde/adapter/shape/condition_writer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/conditions.h"
#include "com/log/shown.h"
#include "rde/adapter/admission/admission.h"
#include "rde/client/bad_entities.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter::shape {
namespace {

constexpr std::string_view kMask = "******";

bool Masked(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>() == kMask;
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) {
      if (Masked(item)) return true;
    }
  }
  return false;
}

// The content, as the memory of what was tried keys it: by its hash, made
// in place (every poll lists each refused entity again), with what was
// tried on it (`op`).
size_t Tried(const client::DefinedEntity& e, std::string_view op = "") {
  const size_t h = client::ContentHash(e);
  return op.empty() ? h : h ^ (std::hash<std::string_view>{}(op) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string_view Text(const nlohmann::json& c, const char* key) {
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// The first condition of `condition`'s type in the content's
// "status"."conditions"; null when none.
const nlohmann::json* SameType(const nlohmann::json& content, const meta::Condition& condition) {
  if (!content.is_object()) return nullptr;
  auto status = content.find("status");
  if (status == content.end() || !status->is_object()) return nullptr;
  auto conditions = status->find("conditions");
  if (conditions == status->end() || !conditions->is_array()) return nullptr;
  for (const nlohmann::json& c : *conditions) {
    if (c.is_object() && Text(c, "type") == condition.type) return &c;
  }
  return nullptr;
}

// `c` says what `condition` says.
bool Says(const nlohmann::json& c, const meta::Condition& condition) {
  return Text(c, "status") == condition.status && Text(c, "reason") == condition.reason &&
         Text(c, "message") == condition.message;
}

// Deleted since it was listed: nothing is left to tell.
bool Gone(const Error& err) {
  const tzlclient::Error* rec = tzlclient::AsPlatformError(err);
  return rec != nullptr && rec->MajorErrorCode == 404;
}

}  // namespace

meta::Condition LeftAlone(std::string_view reason, std::string message) {
  return {.type = std::string(pellix::v1alpha1::kConditionReconcileSucceeded),
          .status = std::string(meta::kConditionFalse),
          .reason = std::string(reason),
          .message = std::move(message)};
}

void ConditionWriter::TellOne(const Context& ctx,
                              const std::vector<std::pair<client::DefinedEntity, meta::Condition>>& refused) {
  for (const auto& [e, note] : refused) {
    if (Requested(Write(ctx, e, note))) return;
  }
}

void ConditionWriter::Queue(const client::DefinedEntity& listed, const meta::Condition& condition,
                            std::string_view mark) {
  // Looked at in place: a poll of many entities told already copies none.
  if (listed.Entity.has_value() && Holds(listed.Entity.value(), condition) &&
      (mark.empty() || Marked(listed.Entity.value(), mark, condition.reason))) {
    return;
  }
  // Nothing is remembered either: once elected, the next list queues it.
  if (!Leads(leadership_)) return;
  const size_t content = Tried(listed);
  if (!tried_.Remember(listed.ID, content)) return;
  std::lock_guard l(mu_);
  auto it = queued_.find(listed.ID);
  if (it == queued_.end()) {
    if (queued_.size() >= kQueued) {
      // Full: a later list queues it again.
      tried_.Forget(listed.ID);
      return;
    }
    it = queued_.emplace(listed.ID, Queued{}).first;
    order_.push_back(listed.ID);
  }
  it->second = Queued{.content = content, .condition = condition, .mark = mark};
}

void ConditionWriter::TellQueued(const Context& ctx, size_t n) {
  for (size_t i = 0; i < n && !ctx.Done(); ++i) {
    std::string id;
    Queued q;
    {
      std::lock_guard l(mu_);
      if (order_.empty()) return;
      id = std::move(order_.front());
      order_.pop_front();
      auto it = queued_.find(id);
      q = std::move(it->second);
      queued_.erase(it);
    }
    if (!Leads(leadership_)) {
      tried_.Forget(id);
      continue;
    }
    auto latest = rdecli_.GetDefinedEntity(ctx, id);
    if (!latest) {
      if (Gone(latest.error())) {
        tried_.Forget(id);
        continue;
      }
      if (ctx.Done()) {
        tried_.Forget(id);
        return;
      }
      logger_.ErrorWithoutStack(latest.error(), "Failed to write a status condition into the entity", "id", id,
                                "type", q.condition.type, "reason", q.condition.reason);
      continue;
    }
    // Changed since it was listed: the list that brings the new content
    // queues what it causes.
    if (Tried(*latest) != q.content) continue;
    const meta::Condition& condition = q.condition;
    const Edit mark = q.mark.empty() ? Edit() : [&](nlohmann::json& content) {
      if (!content.is_object()) return;
      nlohmann::json& md = content["metadata"];
      if (!md.is_object()) md = nlohmann::json::object();
      nlohmann::json& annotations = md["annotations"];
      if (!annotations.is_object()) annotations = nlohmann::json::object();
      annotations[std::string(q.mark)] = condition.reason;
    };
    Apply(
        ctx, *latest, [&](nlohmann::json& content) { return PutCondition(content, condition); }, mark,
        "Failed to write a status condition into the entity", "", condition.type, condition.reason,
        "Wrote a status condition into the entity", /*read=*/true);
  }
}

void ConditionWriter::Unbegun(const std::string& id) {
  std::lock_guard l(mu_);
  begun_.erase(id);
}

bool ConditionWriter::Holds(const nlohmann::json& content, const meta::Condition& condition) {
  const nlohmann::json* same_type = SameType(content, condition);
  return same_type != nullptr && Says(*same_type, condition);
}

bool ConditionWriter::Marked(const nlohmann::json& content, std::string_view mark, std::string_view value) {
  if (!content.is_object()) return false;
  auto md = content.find("metadata");
  if (md == content.end() || !md->is_object()) return false;
  auto annotations = md->find("annotations");
  if (annotations == md->end() || !annotations->is_object()) return false;
  auto it = annotations->find(mark);
  return it != annotations->end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool ConditionWriter::PutCondition(nlohmann::json& content, const meta::Condition& condition) {
  if (Holds(content, condition)) return false;
  if (!content.is_object()) content = nlohmann::json::object();
  nlohmann::json& status = content["status"];
  if (!status.is_object()) status = nlohmann::json::object();
  nlohmann::json& conditions = status["conditions"];
  if (!conditions.is_array()) conditions = nlohmann::json::array();
  auto same_type = std::ranges::find_if(
      conditions, [&](const nlohmann::json& c) { return c.is_object() && Text(c, "type") == condition.type; });
  nlohmann::json c = {{"type", condition.type},
                      {"status", condition.status},
                      {"reason", condition.reason},
                      {"message", condition.message}};
  if (condition.observed_generation != 0) c["observedGeneration"] = condition.observed_generation;
  std::string since = condition.last_transition_time.IsZero() ? Time::Now().RFC3339()
                                                               : condition.last_transition_time.RFC3339();
  if (same_type != conditions.end() && Text(*same_type, "status") == condition.status &&
      !Text(*same_type, "lastTransitionTime").empty()) {
    since = std::string(Text(*same_type, "lastTransitionTime"));
  }
  c["lastTransitionTime"] = since;
  if (same_type != conditions.end()) *same_type = std::move(c);
  else conditions.push_back(std::move(c));
  return true;
}

bool ConditionWriter::RemoveConditions(nlohmann::json& content, const std::set<std::string_view>& reasons) {
  if (!content.is_object()) return false;
  auto status = content.find("status");
  if (status == content.end() || !status->is_object()) return false;
  auto conditions = status->find("conditions");
  if (conditions == status->end() || !conditions->is_array()) return false;
  const size_t before = conditions->size();
  auto& items = conditions->get_ref<nlohmann::json::array_t&>();
  std::erase_if(items, [&](const nlohmann::json& c) {
    if (!c.is_object()) return false;
    auto r = c.find("reason");
    return r != c.end() && r->is_string() && reasons.contains(r->get_ref<const std::string&>());
  });
  return items.size() != before;
}

ConditionWriter::Outcome ConditionWriter::Write(const Context& ctx, const client::DefinedEntity& listed,
                                                const meta::Condition& condition, const Edit& also,
                                                std::string_view failure) {
  return Apply(
      ctx, listed, [&](nlohmann::json& content) { return PutCondition(content, condition); }, also, failure, "",
      condition.type, condition.reason, "Wrote a status condition into the entity");
}

ConditionWriter::Outcome ConditionWriter::Remove(const Context& ctx, const client::DefinedEntity& listed,
                                                 const std::set<std::string_view>& reasons, const Edit& also,
                                                 std::string_view failure) {
  return Apply(
      ctx, listed, [&](nlohmann::json& content) { return RemoveConditions(content, reasons); }, also, failure,
      // A content the note's write left is no removal tried.
      "\nremoved", std::string(pellix::v1alpha1::kConditionReconcileSucceeded), "",
      "Removed a status condition from the entity");
}

ConditionWriter::Outcome ConditionWriter::Apply(const Context& ctx, const client::DefinedEntity& listed,
                                                const std::function<bool(nlohmann::json&)>& change, const Edit& also,
                                                std::string_view failure, std::string_view op, const std::string& type,
                                                const std::string& reason, std::string_view done, bool read) {
  auto edited = [&](nlohmann::json content, bool* changed) {
    const bool put = change(content);
    if (!also) {
      *changed = put;
      return content;
    }
    const nlohmann::json before = content;
    also(content);
    *changed = put || content != before;
    return content;
  };
  bool changed = false;
  nlohmann::json wanted = edited(listed.Entity.has_value() ? listed.Entity.value() : nlohmann::json(nullptr), &changed);
  if (!changed) return Outcome::kPresent;
  // Nothing is remembered either: once elected, the next list writes it.
  if (!Leads(leadership_)) return Outcome::kStandby;
  if (!read && !tried_.Remember(listed.ID, Tried(listed, op))) return Outcome::kTried;
  auto failed = [&](const Error& err) {
    // A stop cut the read or the write short, or the entity went: no
    // failure of the content, which a later list tries again if it is there.
    if (ctx.Done() || Gone(err)) {
      tried_.Forget(listed.ID);
      return Outcome::kFailed;
    }
    logger_.ErrorWithoutStack(err, failure, "id", listed.ID, "name", log::Shown(listed.Name), "type", type, "reason",
                              reason);
    return Outcome::kFailed;
  };
  auto latest = read ? Result<client::DefinedEntity>(listed) : rdecli_.GetDefinedEntity(ctx, listed.ID);
  if (!latest) return failed(latest.error());
  // A list may lag the entity: the tenant's newer content is tried when a
  // list brings it.
  if (!(latest->Entity == listed.Entity)) {
    Unbegun(listed.ID);
    return Outcome::kChanged;
  }
  // The read whose ETag the write carries.
  client::DefinedEntity base = *latest;
  const bool masked = Masked(wanted);
  if (masked) {
    // Written back as read, the mask would replace the stored secret: the
    // write is of the full form, under the ETag of a read made before the
    // full form's read began, so that a write in between (a new secret
    // alone shows nothing in a masked read) fails it.
    {
      std::lock_guard l(mu_);
      auto [it, fresh] = begun_.try_emplace(listed.ID, *latest);
      if (!fresh && !(it->second.Entity == latest->Entity)) it->second = *latest;
      base = it->second;
    }
    auto full = full_ ? full_(ctx, listed) : admission::FullContent(ctx, rdecli_, listed.ID);
    if (!full && watcher::PendingUntil(full.error())) {
      tried_.Forget(listed.ID);
      return Outcome::kPending;
    }
    Unbegun(listed.ID);
    if (!full) return failed(full.error());
    wanted = edited(std::move(*full), &changed);
    if (Masked(wanted)) {
      logger_.Info("Not writing a status condition into an entity with masked secure fields", "id", listed.ID, "name",
                   log::Shown(listed.Name), "type", type, "reason", reason);
      return Outcome::kMasked;
    }
  }
  client::DefinedEntity rec;
  rec.ID = base.ID.empty() ? listed.ID : base.ID;
  rec.Name = base.Name;
  // Its own type: a write under another version of it is refused.
  rec.EntityType = base.EntityType;
  rec.Entity = tzlclient::JSONObject(std::move(wanted));
  rec.SetETag(base.ETag());
  auto updated = rdecli_.UpdateDefinedEntity(ctx, rec);
  if (!updated) {
    // A write in between: the tenant's. A masked read may show nothing of
    // it, so the same listed content is tried again.
    if (const tzlclient::Error* rec = tzlclient::AsPlatformError(updated.error()); rec && rec->MajorErrorCode == 412) {
      if (masked) tried_.Forget(listed.ID);
      return Outcome::kChanged;
    }
    return failed(updated.error());
  }
  // What the next lists show (masked as listed); a platform that keeps less
  // of it than was written is not written to again for it.
  tried_.Remember(listed.ID, Tried(*updated, op));
  logger_.Info(std::string(done), "id", listed.ID, "name", log::Shown(listed.Name), "type", type, "reason", reason);
  return Outcome::kWritten;
}

}  // namespace mv::rde::adapter::shape
