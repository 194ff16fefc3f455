/*
 * Checks how failed replies and Status objects become status errors. The first test runs a table
 * of replies through ErrorFromResponse, covering Status bodies, generic messages per code and
 * Retry-After. The second calls ErrorFromStatus directly, once with a full Status and once with an
 * object that is not one.
 */
#include "kube/client/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/errors.h"

namespace mv::kube::client {
namespace {

using runtime::IsImmutableFieldError;

// In each case the code, body and retry_after are the input, and the reason, status_code and
// message are what the decoded status must hold.
TEST(ErrorFromResponse, DecodesStatusBodiesAndFallsBackOnTheCode) {
  struct Case {
    std::string name;
    int code;
    std::string body;
    std::string retry_after;
    std::string reason;
    int status_code;
    std::string message;
  };
  const Case cases[] = {
      {"status body",
       409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Conflict","code":409,)"
       R"("message":"Operation cannot be fulfilled on configmaps \"a\": the object has been modified"})",
       "",
       "Conflict",
       409,
       "Operation cannot be fulfilled on configmaps \"a\": the object has been modified"},
      {"status without code takes the reply's", 404,
       R"({"kind":"Status","status":"Failure","reason":"NotFound","message":"gone"})", "", "NotFound", 404, "gone"},
      {"plain 404", 404, "404 page not found", "", "NotFound", 404,
       "the server could not find the requested resource"},
      {"plain 500 quotes the body", 500, "boom", "", "InternalError", 500,
       "an error on the server (\"boom\") has prevented the request from succeeding"},
      {"unknown code", 418, "", "", "", 418,
       "the server responded with the status code 418 but did not return more information"},
      {"429 with Retry-After", 429, "slow down", "7", "TooManyRequests", 429,
       "the server has received too many requests and has asked us to try again later"},
      {"JSON that is not a Status", 400, R"({"kind":"ConfigMap"})", "", "BadRequest", 400,
       "the server rejected our request for an unknown reason"},
  };
  for (const Case& c : cases) {
    // Names the case in failure output, since the checks are shared by the whole table.
    SCOPED_TRACE(c.name);
    Error err = ErrorFromResponse(c.code, c.body, c.retry_after);
    const KubeStatus* s = AsStatus(err);
    // This must be an ASSERT, as the lines below dereference the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_EQ(s->code, c.status_code);
    EXPECT_EQ(s->message, c.message);
    // The expected delay is the literal 7, matching the one case that sets retry_after. A case
    // with another value would need its own expected column.
    if (!c.retry_after.empty()) {
      ASSERT_TRUE(s->details);
      EXPECT_EQ(s->details->retry_after_seconds, 7);
    }
  }
  // Bodies that are not JSON, or are empty, still give errors the predicates recognize by the
  // reply code.
  EXPECT_TRUE(IsConflict(ErrorFromResponse(409, "x")));
  EXPECT_TRUE(IsNotFound(ErrorFromResponse(404, "")));
}

TEST(ErrorFromStatus, KeepsDetailsAndCauses) {
  auto st = nlohmann::json::parse(R"({"kind":"Status","status":"Failure","reason":"Invalid","code":422,
    "message":"bad","details":{"name":"x","kind":"Foo","causes":[{"reason":"FieldValueInvalid","message":"m","field":"spec.a"}]}})");
  // The document carries its own code, 422, so the fallback of 500 is not used here.
  Error err = ErrorFromStatus(st, 500);
  EXPECT_TRUE(IsInvalid(err));
  EXPECT_TRUE(IsImmutableFieldError(err));
  const KubeStatus* s = AsStatus(err);
  ASSERT_TRUE(s && s->details);
  EXPECT_EQ(s->details->name, "x");
  ASSERT_EQ(s->details->causes.size(), 1u);
  EXPECT_EQ(s->details->causes[0].field, "spec.a");

  // An ERROR event whose object is no Status still gives an error.
  Error odd = ErrorFromStatus(nlohmann::json{{"kind", "Pod"}}, 500);
  EXPECT_TRUE(IsInternalError(odd));
}

}  // namespace
}  // namespace mv::kube::client
