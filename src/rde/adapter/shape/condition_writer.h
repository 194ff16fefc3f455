// ConditionWriter tells a tenant, in an entity's own content, why the
// operator does not serve it: one condition in "status"."conditions",
// written as raw JSON, so it reaches an entity whose content does not
// convert into its kind (or that the operator otherwise leaves alone) as well
// as any other. Entity types whose writes the operator would refuse
// (another version of the kind's type) are written under their own type.
//
//   ConditionWriter conditions_{rdecli, logger};
//   conditions_.Write(ctx, listed, meta::Condition{.type = "ReconcileSucceeded", .status = "False",
//                                                  .reason = "InvalidContent", .message = err.Message()});
//
// Every poll lists the same entity again, so each content costs at most one
// read and one write: a content that already holds the condition, or that was
// the last tried, is skipped, and a refused write is one error line (no stack
// trace) and not tried again until the content changes or the process
// restarts.
//
// A content fault a list meets (Queue) is told off the list: the list keeps
// the entity's id, its content's hash (made in place, no copy nor text of
// the content, client::ContentHash) and the condition, and the upkeep
// writes a few at a time (TellQueued), each under the ETag of a read whose
// content is still the one queued. A list of many faulty entities costs no
// request, and holds no more of them than that.
//
// The tenant's write always wins: the condition is written only under the
// ETag of a read whose content is still the listed one, so a change in
// between is never overwritten (the next list brings it, tried then). A
// content that holds the platform's mask of a secure field is never written
// back, as that would store the mask in place of the secret: the condition
// goes into the entity's full form (SetFullContent) instead. A call cut short
// by a stop logs nothing and leaves its content to be tried. Safe for
// concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/condition.h"
#include "com/context.h"
#include "com/log/content_faults.h"
#include "com/log/logger.h"
#include "rde/adapter/shape/leadership.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::shape {

// The "ReconcileSucceeded" condition, false, that tells an entity left
// alone why.
meta::Condition LeftAlone(std::string_view reason, std::string message);

class ConditionWriter {
 public:
  enum class Outcome {
    kWritten,  // stored under the read's ETag
    kPresent,  // the listed content holds it already; no request
    kTried,    // this content was tried before; no request
    kChanged,  // the content changed since it was listed; not written
    kMasked,   // the content holds a masked secure field; not written
    kPending,  // its full form is still being read; a later call writes it
    kFailed,   // the read or the write failed otherwise; logged unless a stop cut it short
    kStandby,  // this process stands by (SetLeadership): the leader writes it
  };

  // Borrows `rdecli`, which must outlive the writer.
  ConditionWriter(client::Client& rdecli, log::Logger logger) : rdecli_(rdecli), logger_(std::move(logger)) {}

  // What else one write changes in the content, with the condition.
  using Edit = std::function<void(nlohmann::json& content)>;
  // The content of an entity with its secure fields in clear; an error
  // that watcher::PendingUntil marks says its read is still under way.
  using FullContentFunc = std::function<Result<nlohmann::json>(const Context&, const client::DefinedEntity&)>;

  // Full forms are read through `full` (by default admission::FullContent,
  // which waits for the read).
  void SetFullContent(FullContentFunc full) { full_ = std::move(full); }
  // Writes only while `leadership` leads (none: always). Set once, before
  // the first write.
  void SetLeadership(std::shared_ptr<const Leadership> leadership) { leadership_ = std::move(leadership); }

  // Writes `condition` into the content of `listed` (as a list gave it),
  // with `also` applied; a condition without lastTransitionTime gets the
  // time of the write. kPresent when neither changes the listed content.
  // A failure is logged with `failure`.
  Outcome Write(const Context& ctx, const client::DefinedEntity& listed, const meta::Condition& condition,
                const Edit& also = nullptr,
                std::string_view failure = "Failed to write a status condition into the entity");

  // Removes the conditions whose reason is one of `reasons` from the
  // content of `listed` (with `also` applied), as Write writes: once per
  // content, under the read's ETag, in the full form for a masked content.
  // kPresent when the listed content holds none of them and `also` changes
  // nothing.
  Outcome Remove(const Context& ctx, const client::DefinedEntity& listed, const std::set<std::string_view>& reasons,
                 const Edit& also = nullptr,
                 std::string_view failure = "Failed to remove a status condition from the entity");

  // Write, off the caller's path: `condition` for the content of `listed`
  // is kept (its id, its content's hash; at most kQueued of them, once per
  // content) for TellQueued, and the caller goes on without a request.
  // With a `mark`, that annotation (the condition's reason) is written with
  // it, and a content tells it only holding both.
  void Queue(const client::DefinedEntity& listed, const meta::Condition& condition, std::string_view mark = {});
  // Writes up to `n` of the queued conditions, first queued first: each
  // reads its entity and writes as Write does, only while the content read
  // is the one queued (a later one is queued by the list that brings it).
  void TellQueued(const Context& ctx, size_t n);
  static constexpr size_t kQueued = log::ContentFaults::kCapacity;

  // Writes the note of the first of `refused` whose listed content lacks it:
  // at most one write per list, so a list of many entities left alone costs
  // one request, and the next list tells the next one.
  void TellOne(const Context& ctx, const std::vector<std::pair<client::DefinedEntity, meta::Condition>>& refused);
  // Whether Write sent a request for `o`.
  static bool Requested(Outcome o) {
    return o != Outcome::kPresent && o != Outcome::kTried && o != Outcome::kMasked && o != Outcome::kStandby;
  }

  // Whether `content` holds `condition` in its "status"."conditions": one
  // of its type that says the same (status, reason, message).
  static bool Holds(const nlohmann::json& content, const meta::Condition& condition);
  // Whether the content's annotation `mark` is `value` (Queue's mark).
  static bool Marked(const nlohmann::json& content, std::string_view mark, std::string_view value);
  // `content` with `condition` in its "status"."conditions" (as Write puts
  // it); false when it held the condition already, unchanged.
  static bool PutCondition(nlohmann::json& content, const meta::Condition& condition);
  // `content` without the conditions whose reason is one of `reasons`;
  // false when it held none, unchanged.
  static bool RemoveConditions(nlohmann::json& content, const std::set<std::string_view>& reasons);

 private:
  // Write and Remove: `change` edits the content (true when it changed
  // it); `op` tells its tries apart from the other's in what was tried;
  // `type`, `reason` and `done` are what the lines say.
  // `read`: `listed` was read just now, and its content counted as tried
  // (TellQueued): no read again.
  Outcome Apply(const Context& ctx, const client::DefinedEntity& listed,
                const std::function<bool(nlohmann::json&)>& change, const Edit& also, std::string_view failure,
                std::string_view op, const std::string& type, const std::string& reason, std::string_view done,
                bool read = false);
  // Forgets the read a full form's read began after.
  void Unbegun(const std::string& id);

  client::Client& rdecli_;
  const log::Logger logger_;
  FullContentFunc full_;
  std::shared_ptr<const Leadership> leadership_;
  // A condition Queue keeps for TellQueued.
  struct Queued {
    size_t content = 0;  // the hash of the content it was queued for
    meta::Condition condition;
    std::string_view mark;  // a constant's
  };
  std::mutex mu_;  // guards begun_, queued_ and order_
  // By entity id: the read made before its full form's read began, while
  // that read is under way.
  std::map<std::string, client::DefinedEntity> begun_;
  std::map<std::string, Queued> queued_;  // by entity id
  std::deque<std::string> order_;         // the ids of queued_, first queued first
  // By entity id: the content last tried, or the one a write left.
  log::ContentFaults tried_;
};

}  // namespace mv::rde::adapter::shape
