/*
 * Checks the sorting of errors into final and retriable ones with a table of built errors, then
 * tests the two narrower classifiers alone on the inputs that nearly match. Nothing is shared
 * between the tests, and no cluster is involved.
 */
#include "controllers/errors/errors.h"

#include <gtest/gtest.h>

#include "client/errors.h"

namespace mv::controllers::errors {
namespace {

TEST(IsRetriableError, ByKind) {
  struct Case {
    const char* name;
    Error err;
    bool retriable;
  };
  // The typed-patch row carries code 500, so only its message can make it final; the plain server
  // error further down stays retriable. The wrapped conflict shows that added context does not
  // hide the cause.
  const Case cases[] = {
      {"conflict", NewConflict("configmaps", "x", "the object has been modified"), false},
      {"invalid", NewInvalid("Secret", "x", {{"FieldValueInvalid", "field is immutable", "data"}}), false},
      {"forbidden", NewForbidden("secrets", "x", "no"), false},
      {"bad request", NewBadRequest("nope"), false},
      {"already exists", NewAlreadyExists("secrets", "x"), false},
      {"no kind match", runtime::NewNoKindMatchError("example.com", "Widget", {"v1"}), false},
      {"typed patch object",
       StatusError({.code = 500, .reason = "InternalError", .message = "failed to create Typed Patch Object: x"}), false},
      {"wrapped conflict", Wrap(NewConflict("configmaps", "x", "modified"), "Secret/ns/x apply failed, error"), false},
      {"not found", NewNotFound("configmaps", "x"), true},
      {"timeout", StatusError({.code = 504, .reason = "Timeout", .message = "timed out"}), true},
      {"server error", NewInternalError("boom"), true},
      {"unavailable", NewServiceUnavailable("later"), true},
      {"plain error", Error::New("connection refused"), true},
      // Without a well-known reason the code decides.
      {"409 without a reason", StatusError({.code = 409, .reason = "", .message = "x"}), false},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since every row reaches the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetriableError(c.err), c.retriable);
  }
}

TEST(IsTypedPatchObjectError, NeedsAFailedStatus) {
  // Capitals and a wrapping layer together: the match ignores case and still finds the status
  // inside.
  EXPECT_TRUE(IsTypedPatchObjectError(
      Wrap(StatusError({.code = 500, .message = "FAILED TO CREATE TYPED PATCH OBJECT"}), "apply")));
  // The message matches in full here, so only the code range 200 to 299 can turn it down.
  EXPECT_FALSE(IsTypedPatchObjectError(StatusError({.code = 200, .message = "typed patch object"})))
      << "a success status";
  EXPECT_FALSE(IsTypedPatchObjectError(Error::New("typed patch object"))) << "not a status error";
  EXPECT_FALSE(IsTypedPatchObjectError(StatusError({.code = 500, .message = "typed patch"})));
}

TEST(IsNoMatchError, LooksThroughWrapping) {
  // This is the resource form of the no-match error; the table above uses the kind form.
  EXPECT_TRUE(IsNoMatchError(Wrap(runtime::NewNoResourceMatchError({"g", "v1", "widgets"}), "get")));
  EXPECT_FALSE(IsNoMatchError(NewNotFound("widgets", "x")));
}

}  // namespace
}  // namespace mv::controllers::errors
