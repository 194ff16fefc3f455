// BadEntities reports entities whose content does not convert into their
// kind once per content revision. Every poll lists such an entity again; a
// line (and, at error level, a stack trace) per poll and per bad entity
// floods the log. A bad entity is logged, at error level without a stack
// trace, when it is first met and again only when its content changes (the
// conditions of its status and the mark of a refusal told left out: those
// are the operator's to write, and one saying why the entity is not served
// changes them); what it keeps of
// one is its id and its content's hash (ContentHash), and a content met
// before costs a hash, no copy. Once
// it converts again that is logged once and it is forgotten (as
// log::ContentFaults does for any content).
//
//   if (!obj) bad_.Bad(e, err, "Failed to convert entity to object"); else bad_.Good(e);
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <string_view>

#include "com/error.h"
#include "com/log/content_faults.h"
#include "com/log/logger.h"
#include "tzlclient/entity.h"

namespace mv::rde::client {

// The hash of e's content, made in place: no copy of it and no text of it,
// so every poll can tell a content met before from a new one at the cost of
// reading it. `without_notes`: what the operator writes to say why it is
// not served left out (the conditions of its status, a status of nothing
// else as none, and the mark "tzl-mv-meta/refused"). 0 for no content.
size_t ContentHash(const tzlclient::DefinedEntity& e, bool without_notes = false);

class BadEntities {
 public:
  // At most this many bad entities are remembered; beyond it they are
  // forgotten all at once (each is then logged once more).
  static constexpr size_t kCapacity = log::ContentFaults::kCapacity;

  explicit BadEntities(log::Logger logger) : logger_(std::move(logger)) {}

  // `e` does not convert (`err`): logged as `message` with "id" and "name"
  // unless this content of it was logged before.
  void Bad(const tzlclient::DefinedEntity& e, const Error& err, std::string_view message);
  // `e` converts: forgotten; logged "Entity converts again" when it was bad.
  void Good(const tzlclient::DefinedEntity& e);

 private:
  const log::Logger logger_;
  log::ContentFaults faults_;  // by entity id
};

}  // namespace mv::rde::client
