/*
 * Implements the request's text form and hash, and the marks that tell special reconcile errors
 * apart. A mark is a payload type private to this unit, so errors are classified by type and not
 * by message text.
 */
#include "runtime/reconcile.h"

#include <functional>

#include "com/http/client.h"

namespace mv::runtime {

std::string Request::String() const { return namespace_.empty() ? name : namespace_ + "/" + name; }

size_t RequestHash::operator()(const Request& r) const noexcept {
  const size_t h = std::hash<std::string>{}(r.namespace_);
  // Mixing the shifted first hash into the second makes the order count, so swapping namespace and
  // name normally gives another hash.
  return h ^ (std::hash<std::string>{}(r.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {
// Keeps the whole inner error, so TerminalErrorCause can return it for further classification.
struct TerminalPayload {
  Error inner;
};
struct WaitPayload {};
}  // namespace

Error TerminalError(const Error& inner) {
  return Error::WithPayload("terminal error: " + inner.Message(), TerminalPayload{inner});
}

bool IsTerminalError(const Error& err) { return err.As<TerminalPayload>() != nullptr; }

std::optional<Error> TerminalErrorCause(const Error& err) {
  if (const auto* p = err.As<TerminalPayload>()) return p->inner;
  return std::nullopt;
}

Error WaitError(std::string message) { return Error::WithPayload(std::move(message), WaitPayload{}); }

bool IsWaitError(const Error& err) { return err.As<WaitPayload>() != nullptr; }

bool IsOutageError(const Error& err) { return Is(err, com::http::kUnreachable) || Is(err, com::http::kTimeout); }

}  // namespace mv::runtime
