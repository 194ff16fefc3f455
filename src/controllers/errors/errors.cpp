/*
 * Sorts a cluster API error by its cause, through a chain of small tests in which the first match
 * makes the error final and an error that none recognises counts as worth retrying. The tests keep
 * no state and change nothing, so their order does not affect the answer.
 */
#include "controllers/errors/errors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "client/errors.h"

namespace mv::controllers::errors {
namespace {

bool ContainsFold(std::string_view text, std::string_view phrase) {
  auto it = std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), [](char a, char b) {
    // The casts are needed because std::tolower is undefined for a negative char, which a
    // non-ASCII byte of a message can be.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

bool IsNoMatchError(const Error& err) { return runtime::IsNoMatchError(err); }

bool IsTypedPatchObjectError(const Error& err) {
  const KubeStatus* status = AsStatus(err);
  if (status == nullptr) return false;
  if (status->code >= 200 && status->code < 300) return false;  // a "Success" status
  return ContainsFold(status->message, "typed patch object");
}

bool IsRetriableError(const Error& err) {
  if (runtime::IsImmutableFieldError(err)) return false;
  if (IsTypedPatchObjectError(err)) return false;
  if (IsNoMatchError(err)) return false;
  if (IsForbidden(err) || IsBadRequest(err) || IsInvalid(err)) return false;
  if (const KubeStatus* status = AsStatus(err); status != nullptr && status->reason == kReasonAlreadyExists) {
    return false;
  }
  return true;
}

}  // namespace mv::controllers::errors
