// ContentFaults logs what an object's content causes (an invalid spec, a
// type no driver serves, a value that does not convert) once per content.
// Every pass of a controller or a periodic task meets the same content
// again; a line per pass, with a stack trace, would let whoever writes that
// content fill the operator's error log. So a fault is one error line
// without a stack trace when an object is first met with it, and again only
// when its content changes; the first pass that finds the object sound
// again logs one info line and forgets it.
//
//   if (!r) faults_.Failed(log, uid, spec_text, r.error(), "invalid request");
//   else faults_.Cleared(log, uid, "Request is valid again");
//
// Each call logs through the logger it is given (a pass's own, with its
// request and keys). Safe for concurrent use.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "com/error.h"
#include "com/log/logger.h"

namespace mv::log {

class ContentFaults {
 public:
  // At most this many faulty objects are remembered; beyond it they are
  // forgotten all at once (each is then logged once more).
  static constexpr size_t kCapacity = 10000;

  // The object `key` (its uid, or an entity's id) fails with `err` for its
  // content `content`: logged as `msg` unless this content of it was logged
  // before. True when logged.
  template <class... Args>
  bool Failed(const Logger& log, std::string_view key, std::string_view content, const mv::Error& err,
              std::string_view msg, Args&&... kvs) {
    if (!Remember(key, content)) return false;
    log.ErrorWithoutStack(err, msg, std::forward<Args>(kvs)...);
    return true;
  }

  // The object `key` is sound: when it was logged as failing, `msg` is
  // logged at info and the object forgotten. True when logged.
  template <class... Args>
  bool Cleared(const Logger& log, std::string_view key, std::string_view msg, Args&&... kvs) {
    if (!Forget(key)) return false;
    log.Info(msg, std::forward<Args>(kvs)...);
    return true;
  }

  // Forgets the object without a word (it is gone); true when it was known.
  bool Forget(std::string_view key);

  // Records `content` as the object's logged fault without a word, for a
  // caller that logs in a form of its own; false when it was already.
  bool Remember(std::string_view key, std::string_view content);
  // The same for a content known by its hash, for a caller that hashes it
  // in place rather than write it out as text.
  bool Remember(std::string_view key, size_t hash);
  // Whether the content of that hash is the object's remembered one.
  bool Holds(std::string_view key, size_t hash);

 private:

  std::mutex mu_;                                  // guards logged_
  std::unordered_map<std::string, size_t> logged_;  // key -> hash of the content logged
};

}  // namespace mv::log
