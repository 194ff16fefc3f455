/*
 * Builds status errors from what the API server sends on failure. ErrorFromResponse parses a reply
 * body: a Status object goes on to ErrorFromStatus, which copies its members, and anything else
 * gets the reason and message GenericFor derives from the HTTP code. Members are read leniently,
 * so one that is missing or of the wrong type counts as empty or zero and decoding goes on. A
 * usable Retry-After is merged in last, whichever way the error was built.
 */
#include "kube/client/errors.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/strconv.h"

namespace mv::kube::client {
namespace {

// Longest part of a non-Status body quoted into a message.
constexpr size_t kMaxQuotedBody = 1024;

std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Zero stands for absent, and also for a value of another type such as "409" in quotes.
int64_t IntMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

std::optional<StatusDetails> DetailsFrom(const nlohmann::json& status) {
  auto it = status.find("details");
  if (it == status.end() || !it->is_object()) return std::nullopt;
  const nlohmann::json& d = *it;
  StatusDetails details;
  details.name = StringMember(d, "name");
  details.group = StringMember(d, "group");
  details.kind = StringMember(d, "kind");
  details.uid = StringMember(d, "uid");
  details.retry_after_seconds = static_cast<int32_t>(IntMember(d, "retryAfterSeconds"));
  if (auto causes = d.find("causes"); causes != d.end() && causes->is_array()) {
    for (const auto& c : *causes) {
      if (!c.is_object()) continue;
      details.causes.push_back({StringMember(c, "reason"), StringMember(c, "message"), StringMember(c, "field")});
    }
  }
  return details;
}

// The reason is a view and must refer to text that outlives this struct, here a constant or a
// literal. The message is owned because some are assembled at run time.
struct Generic {
  std::string_view reason;
  std::string message;
};

// Codes without a case of their own split at 500: a 502 gives InternalError with the start of the
// body quoted, while a 418 gives an empty reason and a message naming the code.
Generic GenericFor(int code, std::string_view body) {
  switch (code) {
    case 400:
      return {kReasonBadRequest, "the server rejected our request for an unknown reason"};
    case 401:
      return {kReasonUnauthorized, "the server has asked for the client to provide credentials"};
    case 403:
      return {kReasonForbidden, "the server does not allow access to the requested resource"};
    case 404:
      return {kReasonNotFound, "the server could not find the requested resource"};
    case 405:
      return {kReasonMethodNotAllowed, "the server does not allow this method on the requested resource"};
    case 406:
      return {kReasonNotAcceptable, "the server was unable to respond with a content type that the client supports"};
    case 409:
      return {kReasonConflict, "the server reported a conflict"};
    case 410:
      return {kReasonGone, "the server has asked for the client to restart the request"};
    case 413:
      return {kReasonRequestEntityTooLarge, "the server rejected our request because it is too large"};
    case 415:
      return {kReasonUnsupportedMediaType, "the server does not accept the content type of our request"};
    case 422:
      return {kReasonInvalid, "the server rejected our request due to an error in our request"};
    case 429:
      return {kReasonTooManyRequests,
              "the server has received too many requests and has asked us to try again later"};
    case 503:
      return {kReasonServiceUnavailable, "the server is currently unable to handle the request"};
    case 504:
      return {kReasonTimeout,
              "the server was unable to return a response in the time allotted, but may still be processing the "
              "request"};
    default:
      break;
  }
  std::string quoted = com::Quote(body.substr(0, kMaxQuotedBody));
  if (code >= 500) {
    return {kReasonInternalError, "an error on the server (" + quoted + ") has prevented the request from succeeding"};
  }
  return {"", "the server responded with the status code " + std::to_string(code) +
                  " but did not return more information"};
}

// The whole text must be a non-negative int32: "7" gives 7, while "7s", " 7", an HTTP date, an
// overflowing number or empty text gives 0, which the caller takes as no delay given.
int32_t ParseRetryAfter(std::string_view text) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return 0;
  return v;
}

// A discarded parse result is not an object, so the outcome of a failed parse can be passed here
// unchecked.
bool IsStatusObject(const nlohmann::json& v) {
  return v.is_object() && StringMember(v, "kind") == "Status" && v.contains("status");
}

}  // namespace

Error ErrorFromStatus(const nlohmann::json& status, int fallback_code) {
  if (!IsStatusObject(status)) {
    // The replace handler keeps dump from throwing when a string holds invalid UTF-8.
    return StatusError({.code = 500,
                        .reason = std::string(kReasonInternalError),
                        .message = "unexpected object in place of a Status: " +
                                   status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                       .substr(0, kMaxQuotedBody)});
  }
  KubeStatus s;
  s.code = static_cast<int32_t>(IntMember(status, "code"));
  if (s.code == 0) s.code = fallback_code;
  s.reason = StringMember(status, "reason");
  s.message = StringMember(status, "message");
  s.details = DetailsFrom(status);
  // The generic message depends on the code, so this has to follow the fallback above.
  if (s.message.empty()) s.message = GenericFor(s.code, "").message;
  return StatusError(std::move(s));
}

Error ErrorFromResponse(int code, std::string_view body, std::string_view retry_after) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  Error err = [&] {
    if (IsStatusObject(parsed)) return ErrorFromStatus(parsed, code);
    Generic g = GenericFor(code, body);
    return StatusError({.code = code, .reason = std::string(g.reason), .message = std::move(g.message)});
  }();
  const int32_t seconds = ParseRetryAfter(retry_after);
  if (seconds == 0) return err;
  // Both branches above end in StatusError, which is why the pointer is used without a null check.
  // The status is copied because it is changed before a new error is made from it.
  KubeStatus s = *AsStatus(err);
  if (!s.details) s.details.emplace();
  // A delay stated in the Status body wins over the header. For a plain 429 with "7" there are no
  // details yet, so they are created above and get 7.
  if (s.details->retry_after_seconds == 0) s.details->retry_after_seconds = seconds;
  return StatusError(std::move(s));
}

}  // namespace mv::kube::client
