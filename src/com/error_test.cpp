/*
 * Pins down how error chains behave: identity and payloads survive wrapping, status classifiers
 * weigh reason against code, and the makers produce fixed texts and details. The tests build
 * errors in memory and need no server or shared fixture.
 */
#include "com/error.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(Error, WrapKeepsIdentityAndText) {
  const Error sentinel = Error::New("not ready");
  Error wrapped = Wrap(Wrap(sentinel, "check provisioning"), "failed to reconcile");
  EXPECT_EQ(wrapped.Message(), "failed to reconcile: check provisioning: not ready");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Identity runs from the outer link inwards only; an inner error knows nothing of what wraps it.
  EXPECT_FALSE(sentinel.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(Error::New("not ready")));  // same text, other identity
  ASSERT_TRUE(wrapped.Unwrap().has_value());
  EXPECT_EQ(wrapped.Unwrap()->Message(), "check provisioning: not ready");
  EXPECT_FALSE(sentinel.Unwrap().has_value());
}

TEST(Error, WithCauseKeepsChain) {
  Error inner = NewNotFound("secrets", "creds");
  // The message is free text here, so the classifier below can succeed only through the cause's
  // payload, not by reading the words.
  Error outer = Error::WithCause("read \"creds\" (secrets \"creds\" not found) again", inner);
  EXPECT_TRUE(IsNotFound(outer));
  EXPECT_TRUE(outer.Is(inner));
}

// A payload type unknown to the error code, showing that As works for types other than KubeStatus.
struct Custom {
  int value;
};

TEST(Error, AsFindsPayloadThroughWrapping) {
  Error e = Wrap(Error::WithPayload("custom", Custom{7}), "outer");
  ASSERT_NE(e.As<Custom>(), nullptr);
  EXPECT_EQ(e.As<Custom>()->value, 7);
  // A lookup for a type that no link carries must give null, not the payload of another type.
  EXPECT_EQ(e.As<KubeStatus>(), nullptr);
}

// Table of errors and the classifier applied to them. The pairs to keep are an unknown reason with
// 404, which falls back to the code, and the known reason "Conflict" with 404, which must not.
TEST(Error, StatusClassifiers) {
  struct Case {
    const char* name;
    Error err;
    bool (*test)(const Error&);
    bool want;
  };
  const Case cases[] = {
      {"not found by reason", NewNotFound("mvinstances.pellix.zorvane.com", "a"), IsNotFound, true},
      {"not found by code, unknown reason", StatusError({404, "Not Found", "gone", {}}), IsNotFound, true},
      {"known other reason with 404 code", StatusError({404, "Conflict", "x", {}}), IsNotFound, false},
      {"wrapped not found", Wrap(NewNotFound("secrets", "a"), "get"), IsNotFound, true},
      {"plain error", Error::New("404"), IsNotFound, false},
      {"conflict", NewConflict("mvbackups.pellix.zorvane.com", "b", "modified"), IsConflict, true},
      {"already exists", NewAlreadyExists("secrets", "a"), IsAlreadyExists, true},
      {"already exists is not conflict", NewAlreadyExists("secrets", "a"), IsConflict, false},
      {"forbidden", NewForbidden("secrets", "a", "no"), IsForbidden, true},
      {"forbidden by code", StatusError({403, "", "no", {}}), IsForbidden, true},
      {"invalid", NewInvalid("MVInstance", "a", {}), IsInvalid, true},
      {"bad request", NewBadRequest("bad"), IsBadRequest, true},
      {"gone", NewGone("too old"), IsGone, true},
      {"expired counts as gone", StatusError({410, "Expired", "x", {}}), IsGone, true},
  };
  // The case name is printed on failure, since the loop would otherwise hide which row broke.
  for (const auto& c : cases) EXPECT_EQ(c.test(c.err), c.want) << c.name;
}

TEST(Error, MakerTexts) {
  EXPECT_EQ(NewNotFound("mvinstances.pellix.zorvane.com", "db1").Message(),
            "mvinstances.pellix.zorvane.com \"db1\" not found");
  EXPECT_EQ(NewConflict("mvinstances.pellix.zorvane.com", "db1", "the object has been modified").Message(),
            "Operation cannot be fulfilled on mvinstances.pellix.zorvane.com \"db1\": the object has been modified");
  // Held in a named variable because AsStatus returns a pointer into the error's node; a temporary
  // would leave s dangling.
  const Error nf = NewNotFound("mvinstances.pellix.zorvane.com", "db1");
  const KubeStatus* s = AsStatus(nf);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  ASSERT_TRUE(s->details.has_value());
  EXPECT_EQ(s->details->kind, "mvinstances");
  EXPECT_EQ(s->details->group, "pellix.zorvane.com");
}

TEST(Result, ErrShorthands) {
  // The literal picks the const char* overload of Err, and the unexpected value converts to the
  // failure side of the Result.
  auto fail = []() -> Result<int> { return Err("boom"); };
  auto ok = []() -> Result<int> { return 3; };
  EXPECT_FALSE(fail().has_value());
  EXPECT_EQ(fail().error().Message(), "boom");
  EXPECT_EQ(*ok(), 3);
}

}  // namespace
}  // namespace mv
