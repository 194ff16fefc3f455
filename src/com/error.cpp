/*
 * Builds error chains out of shared immutable nodes and sorts Kubernetes statuses by reason or
 * HTTP code. Wrapping puts a new node in front that points at the inner one, so Is and As can walk
 * from the outermost link to the root cause. The New* makers for statuses go through Make and
 * StatusError, which store a KubeStatus as the payload; the Is* classifiers go through Classify,
 * which finds that payload again under added context.
 */
#include "com/error.h"

#include <array>

namespace mv {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, {}}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  // The inner node is shared, not copied, so the new error keeps it alive and Is still matches it
  // by address.
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, {}}));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  // Compares node addresses, not text, so copies of one Error match while two errors with equal
  // messages do not.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& inner, std::string_view context) {
  std::string msg;
  // The extra 2 is the length of ": ".
  msg.reserve(context.size() + 2 + inner.Message().size());
  msg.append(context).append(": ").append(inner.Message());
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), inner.node_, {}}));
}

Error StatusError(KubeStatus status) {
  // The text is copied out before status is moved into the payload. The fallback to the reason
  // changes only the error's message: a status with an empty message keeps it empty in the
  // payload.
  std::string msg = status.message;
  if (msg.empty()) msg = status.reason.empty() ? "unknown status error" : status.reason;
  return Error::WithPayload(std::move(msg), std::move(status));
}

namespace {

// Reasons that settle a classification by themselves. Adding one here stops Classify from falling
// back to the HTTP code for it.
constexpr std::array kKnownReasons = {
    kReasonNotFound,    kReasonAlreadyExists,        kReasonConflict,          kReasonForbidden,
    kReasonUnauthorized, kReasonInvalid,             kReasonBadRequest,        kReasonGone,
    kReasonExpired,     kReasonMethodNotAllowed,     kReasonNotAcceptable,     kReasonUnsupportedMediaType,
    kReasonTimeout,     kReasonServerTimeout,        kReasonTooManyRequests,   kReasonInternalError,
    kReasonServiceUnavailable, kReasonRequestEntityTooLarge,
};

bool Known(std::string_view reason) {
  for (auto r : kKnownReasons) {
    if (r == reason) return true;
  }
  return false;
}

// Looks at the outermost status in the chain. A matching reason wins; the code counts only when
// the reason is empty or not in kKnownReasons, so {404, "Not Found"} passes as not found but {404,
// "Conflict"} does not. A code of 0 turns the fallback off.
bool Classify(const Error& err, std::string_view reason, int32_t code) {
  const KubeStatus* s = AsStatus(err);
  if (s == nullptr) return false;
  if (s->reason == reason) return true;
  return code != 0 && !Known(s->reason) && s->code == code;
}

Error Make(int32_t code, std::string_view reason, std::string message, std::optional<StatusDetails> details) {
  return StatusError(KubeStatus{code, std::string(reason), std::move(message), std::move(details)});
}

// "mvinstances.pellix.zorvane.com" -> resource and group for the details.
StatusDetails DetailsFor(std::string_view qualified, std::string_view name) {
  StatusDetails d;
  d.name = name;
  auto dot = qualified.find('.');
  // Without a dot, substr takes the whole string: "secrets" gives kind "secrets" and an empty
  // group.
  d.kind = std::string(qualified.substr(0, dot));
  if (dot != std::string_view::npos) d.group = std::string(qualified.substr(dot + 1));
  return d;
}

}  // namespace

bool IsNotFound(const Error& err) { return Classify(err, kReasonNotFound, 404); }
// Passes 0 because 409 is shared with Conflict, so the code alone cannot tell the two apart.
bool IsAlreadyExists(const Error& err) { return Classify(err, kReasonAlreadyExists, 0); }
bool IsConflict(const Error& err) { return Classify(err, kReasonConflict, 409); }
bool IsForbidden(const Error& err) { return Classify(err, kReasonForbidden, 403); }
bool IsUnauthorized(const Error& err) { return Classify(err, kReasonUnauthorized, 401); }
bool IsInvalid(const Error& err) { return Classify(err, kReasonInvalid, 422); }
bool IsBadRequest(const Error& err) { return Classify(err, kReasonBadRequest, 400); }
// Expired is a known reason, so a 410 carrying it fails the first test and needs the second, which
// goes by reason alone.
bool IsGone(const Error& err) { return Classify(err, kReasonGone, 410) || Classify(err, kReasonExpired, 0); }
bool IsMethodNotSupported(const Error& err) { return Classify(err, kReasonMethodNotAllowed, 405); }
bool IsTimeout(const Error& err) { return Classify(err, kReasonTimeout, 504); }
bool IsServerTimeout(const Error& err) { return Classify(err, kReasonServerTimeout, 0); }
bool IsTooManyRequests(const Error& err) { return Classify(err, kReasonTooManyRequests, 429); }
bool IsInternalError(const Error& err) { return Classify(err, kReasonInternalError, 500); }
bool IsServiceUnavailable(const Error& err) { return Classify(err, kReasonServiceUnavailable, 503); }

Error NewNotFound(std::string_view resource, std::string_view name) {
  std::string msg = std::string(resource) + " \"" + std::string(name) + "\" not found";
  return Make(404, kReasonNotFound, std::move(msg), DetailsFor(resource, name));
}

Error NewAlreadyExists(std::string_view resource, std::string_view name) {
  std::string msg = std::string(resource) + " \"" + std::string(name) + "\" already exists";
  return Make(409, kReasonAlreadyExists, std::move(msg), DetailsFor(resource, name));
}

Error NewConflict(std::string_view resource, std::string_view name, std::string_view why) {
  std::string msg = "Operation cannot be fulfilled on " + std::string(resource) + " \"" + std::string(name) +
                    "\": " + std::string(why);
  return Make(409, kReasonConflict, std::move(msg), DetailsFor(resource, name));
}

Error NewForbidden(std::string_view resource, std::string_view name, std::string_view why) {
  // An empty name leaves out the quoted part, giving "secrets is forbidden: why" instead of an
  // empty pair of quotes.
  std::string msg = name.empty() ? std::string(resource) + " is forbidden: " + std::string(why)
                                 : std::string(resource) + " \"" + std::string(name) + "\" is forbidden: " +
                                       std::string(why);
  return Make(403, kReasonForbidden, std::move(msg), DetailsFor(resource, name));
}

Error NewInvalid(std::string_view kind, std::string_view name, std::vector<StatusCause> causes) {
  std::string msg = std::string(kind) + " \"" + std::string(name) + "\" is invalid";
  if (!causes.empty()) {
    msg += ": ";
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) msg += ", ";
      // A cause without a field shows only its message. Field "spec.size" with message "too small"
      // adds "spec.size: too small" to the text.
      if (!causes[i].field.empty()) msg += causes[i].field + ": ";
      msg += causes[i].message;
    }
  }
  StatusDetails d;
  d.name = name;
  d.kind = kind;
  // Moved only now, since the loop above reads the causes for the message.
  d.causes = std::move(causes);
  return Make(422, kReasonInvalid, std::move(msg), std::move(d));
}

Error NewBadRequest(std::string_view why) { return Make(400, kReasonBadRequest, std::string(why), std::nullopt); }
Error NewGone(std::string_view why) { return Make(410, kReasonGone, std::string(why), std::nullopt); }
Error NewInternalError(std::string_view why) {
  return Make(500, kReasonInternalError, "Internal error occurred: " + std::string(why), std::nullopt);
}
Error NewServiceUnavailable(std::string_view why) {
  return Make(503, kReasonServiceUnavailable, std::string(why), std::nullopt);
}

}  // namespace mv
