// Error is the one error value of the code base: a chain of messages, each link
// optionally carrying a typed payload (a Kubernetes status, a platform error
// record, or anything a module defines). Wrapping keeps the inner link, so
// identity tests (Is) and payload tests (As) see through every layer:
//
//   if (auto r = client.Get(ctx, key, obj); !r) {
//     if (IsNotFound(r.error())) return {};
//     return Err(Wrap(r.error(), "failed to get instance"));
//   }
//
// Errors are immutable and cheap to copy (one shared node); they are safe to
// hand between threads. Result<T> is std::expected<T, Error>; no exception
// crosses our APIs.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv {

class Error {
 public:
  // A fresh error with its own identity; New("x") twice gives two errors that
  // are not Is() of each other.
  static Error New(std::string message);

  // An error whose message is `message` and whose cause is `cause`: use it
  // where the inner text is not a plain suffix ("read %s: %w" is Wrap).
  static Error WithCause(std::string message, const Error& cause);

  // An error that carries `payload` (found by As<T>) with the given message.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::any(std::move(payload))}));
  }

  // The whole chain's text: "outer: middle: inner".
  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, or nullopt for the innermost link.
  std::optional<Error> Unwrap() const;

  // The first payload of type T along the chain, outermost first; nullptr when
  // none. The pointer lives as long as this error (or any copy of it).
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

  // True when `target` is this error or any error it wraps (identity, not text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(const Error& inner, std::string_view context);

  std::shared_ptr<const Node> node_;  // never null
};

// "context: inner", keeping inner as the cause.
[[nodiscard]] Error Wrap(const Error& inner, std::string_view context);

// `message` followed by inner's text, keeping inner as the cause: the form
// of "failed to ...: " prefixes built from several parts.
[[nodiscard]] inline Error Wrapf(std::string message, const Error& inner) {
  return Error::WithCause(std::move(message) + inner.Message(), inner);
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for the failure side of a Result.
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Err(std::string message) { return Err(Error::New(std::move(message))); }
inline std::unexpected<Error> Err(const char* message) { return Err(Error::New(message)); }

// ---------------------------------------------------------------------------
// Kubernetes API status errors.

struct StatusCause {
  std::string type;
  std::string message;
  std::string field;
  bool operator==(const StatusCause&) const = default;
};

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  int32_t retry_after_seconds = 0;
  bool operator==(const StatusDetails&) const = default;
};

// The payload of an error decoded from (or destined for) a metav1 Status.
struct KubeStatus {
  int32_t code = 0;
  std::string reason;   // "NotFound", "Conflict", ... ; may be empty
  std::string message;
  std::optional<StatusDetails> details;
  bool operator==(const KubeStatus&) const = default;
};

// Well-known status reasons.
inline constexpr std::string_view kReasonNotFound = "NotFound";
inline constexpr std::string_view kReasonAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kReasonConflict = "Conflict";
inline constexpr std::string_view kReasonForbidden = "Forbidden";
inline constexpr std::string_view kReasonUnauthorized = "Unauthorized";
inline constexpr std::string_view kReasonInvalid = "Invalid";
inline constexpr std::string_view kReasonBadRequest = "BadRequest";
inline constexpr std::string_view kReasonGone = "Gone";
inline constexpr std::string_view kReasonExpired = "Expired";
inline constexpr std::string_view kReasonMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kReasonNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kReasonUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kReasonTimeout = "Timeout";
inline constexpr std::string_view kReasonServerTimeout = "ServerTimeout";
inline constexpr std::string_view kReasonTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kReasonInternalError = "InternalError";
inline constexpr std::string_view kReasonServiceUnavailable = "ServiceUnavailable";
inline constexpr std::string_view kReasonRequestEntityTooLarge = "RequestEntityTooLarge";

// An error whose message is status.message and whose payload is the status.
Error StatusError(KubeStatus status);

// The status along the chain, if any.
inline const KubeStatus* AsStatus(const Error& err) { return err.As<KubeStatus>(); }

// Classifiers follow the API machinery's rule: the reason decides; a reason
// that is not a well-known one falls back to the HTTP code.
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsForbidden(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsInvalid(const Error& err);
bool IsBadRequest(const Error& err);
bool IsGone(const Error& err);  // also "Expired" (a too-old resourceVersion)
bool IsMethodNotSupported(const Error& err);
bool IsTimeout(const Error& err);            // 504 Timeout
bool IsServerTimeout(const Error& err);      // 500 ServerTimeout
bool IsTooManyRequests(const Error& err);
bool IsInternalError(const Error& err);
bool IsServiceUnavailable(const Error& err);

// Makers for the common statuses, with the API server's message texts.
// `resource` is the qualified resource ("mvinstances.pellix.zorvane.com").
Error NewNotFound(std::string_view resource, std::string_view name);
Error NewAlreadyExists(std::string_view resource, std::string_view name);
Error NewConflict(std::string_view resource, std::string_view name, std::string_view why);
Error NewForbidden(std::string_view resource, std::string_view name, std::string_view why);
Error NewInvalid(std::string_view kind, std::string_view name, std::vector<StatusCause> causes);
Error NewBadRequest(std::string_view why);
Error NewGone(std::string_view why);
Error NewInternalError(std::string_view why);
Error NewServiceUnavailable(std::string_view why);

}  // namespace mv
