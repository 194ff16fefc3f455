/*
 * Checks the steps adapters share: turning platform errors into API status errors, hashing
 * objects, filling metadata, and refusing unsupported operations. Errors are built as the platform
 * client would deliver them, wrapped in context, then converted and inspected through their
 * status. The hash and metadata tests work on plain values in memory, so no test here needs a
 * running service.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/instance.h"
#include "rde/adapter/adapter.h"
#include "rde/adapter/steps.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter {
namespace {

using nlohmann::json;
// Group and kind reappear in the details of each converted error.
const meta::GroupKind kGK{"pellix.zorvane.com", "MVInstance"};

// The wrap adds an outer message, so the conversion has to look through it to find the platform
// record. "failed to update" does not show up in the resulting status message.
Error Platform(int code) { return Wrap(tzlclient::ToError({"", "refused", code, "SOME_MINOR"}), "failed to update"); }

// The same code can mean different things depending on what the caller was doing. In this table
// 403 and 412 are the codes whose reason changes with the access; 599 has no known reason, yet
// still becomes a status error with its code kept.
TEST(FromTZLErrorTest, PlatformRecordsBecomeStatusErrors) {
  struct Case {
    int code;
    Access access;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {400, Access::kRead, "BadRequest"},
      {401, Access::kRead, "Unauthorized"},
      // What the session cannot see is as good as absent...
      {403, Access::kRead, "NotFound"},
      // ...but a refused write is no success, and a refused read a whole
      // list depends on is no absence of the kind.
      {403, Access::kWrite, "Forbidden"},
      {403, Access::kList, "Forbidden"},
      {404, Access::kList, "NotFound"},
      {404, Access::kWrite, "NotFound"},
      {409, Access::kWrite, "Conflict"},
      {412, Access::kRead, "PreconditionFailed"},
      // A stale ETag: the controller retries from a fresh read.
      {412, Access::kWrite, "Conflict"},
      {500, Access::kRead, "InternalServerError"},
      {503, Access::kRead, "ServiceUnavailable"},
      {599, Access::kRead, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code));
    Error err = FromTZLError(kGK, "urn:x:1", "db1", Platform(c.code), c.access);
    const KubeStatus* st = AsStatus(err);
    // The status is read through this pointer below, so a missing one must end the test.
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->reason, c.reason);
    EXPECT_EQ(st->message, "[" + std::to_string(c.code) + " SOME_MINOR] refused, entity: [urn:x:1 db1]");
    ASSERT_TRUE(st->details.has_value());
    EXPECT_EQ(st->details->uid, "urn:x:1");
    EXPECT_EQ(st->details->kind, "MVInstance");
    EXPECT_EQ(st->details->group, "pellix.zorvane.com");
  }
  EXPECT_TRUE(IsForbidden(FromTZLError(kGK, "", "db1", Platform(403), Access::kWrite)));
  // Without an access argument the error is treated as one from a read: 403 becomes NotFound, as
  // in the table's read row.
  EXPECT_TRUE(IsNotFound(FromTZLError(kGK, "", "db1", Platform(403))));
  // An empty id still leaves its separating space, hence "[ db1]".
  EXPECT_EQ(AsStatus(FromTZLError(kGK, "", "db1", Platform(500)))->message,
            "[500 SOME_MINOR] refused, entity: [ db1]");

  // No error in gives no error out, so callers may pass a result through unconditionally.
  EXPECT_FALSE(FromTZLError(kGK, "", "", std::nullopt).has_value());
  const Error plain = Error::New("connection refused");
  EXPECT_TRUE(FromTZLError(kGK, "", "", plain).Is(plain)) << "errors of other origins pass unchanged";
  // A failed task also carries code 500, but it is not the answer to a request and must not turn
  // into a status error.
  const Error task = tzlclient::ToTaskError({"", "task failed", 500, "X"});
  EXPECT_EQ(AsStatus(FromTZLError(kGK, "", "", task)), nullptr);
}

// The hash has to stay equal for the same content however it was serialised, and has to change
// with any real difference.
TEST(ObjectHashTest, TheHashIgnoresItsOwnAnnotationAndMemberOrderOnly) {
  const json base = json::parse(R"({"metadata":{"name":"a","annotations":{"x":"1"}},"spec":{"list":[1,2],"n":1}})");
  const std::string h = ComputeObjectHash(base);
  EXPECT_FALSE(h.empty());
  EXPECT_LE(h.size(), 10u);

  json with_hash = base;
  // The hash is stored in the object it describes. If this annotation counted, storing the hash
  // would change it.
  with_hash["metadata"]["annotations"]["tzl-mv-meta/object-hash"] = "whatever";
  EXPECT_EQ(ComputeObjectHash(with_hash), h);
  EXPECT_EQ(with_hash["metadata"]["annotations"]["tzl-mv-meta/object-hash"], "whatever") << "the input is unchanged";
  EXPECT_EQ(ComputeObjectHash(json::parse(R"({"spec":{"n":1.0,"list":[1,2]},"metadata":{"annotations":{"x":"1"},"name":"a"}})")),
            h)
      << "member order and 1 vs 1.0 do not matter";

  // Each variant differs from the base in one point: an annotation's value, the order of a list, a
  // number turned into a string, and an added null member.
  for (const char* other : {R"({"metadata":{"name":"a","annotations":{"x":"2"}},"spec":{"list":[1,2],"n":1}})",
                            R"({"metadata":{"name":"a","annotations":{"x":"1"}},"spec":{"list":[2,1],"n":1}})",
                            R"({"metadata":{"name":"a","annotations":{"x":"1"}},"spec":{"list":[1,2],"n":"1"}})",
                            R"({"metadata":{"name":"a","annotations":{"x":"1"}},"spec":{"list":[1,2],"n":1,"m":null}})"}) {
    EXPECT_NE(ComputeObjectHash(json::parse(other)), h) << other;
  }
  // Letters only from the fixed alphabet.
  for (char c : h) EXPECT_NE(std::string_view("bcdfghjklmnpqrstvwxz2456789").find(c), std::string_view::npos);
}

TEST(MetaStepsTest, SetMetaFillsAFirstWriteAndStripsReadSideAnnotations) {
  pellix::v1alpha1::MVInstance inst;
  // Of the eight annotations two remain. "tzl-mv-meta-internalx" goes as well, so the internal
  // prefix is matched without a following slash.
  inst.metadata.annotations = {{"tzl-mv-meta-internal/published-orgs", "o"}, {"tzl-mv-meta-internalx", "y"},
                               {"tzl-mv-meta/org-id", "o"},           {"tzl-mv-meta/org-name", "n"},
                               {"tzl-mv-meta/entity-owner-id", "u"},  {"tzl-mv-meta/entity-owner-name", "n"},
                               {"tzl-mv-meta/conflict", "true"},      {"tzl-mv-meta/object-hash", "h"}};
  SetMeta(inst);
  EXPECT_EQ(inst.type_meta.kind, "MVInstance");
  EXPECT_EQ(inst.type_meta.api_version, "pellix.zorvane.com/v1alpha1");
  EXPECT_FALSE(inst.metadata.creation_timestamp.IsZero());
  EXPECT_EQ(inst.metadata.annotations,
            (std::map<std::string, std::string>{{"tzl-mv-meta/conflict", "true"}, {"tzl-mv-meta/object-hash", "h"}}));

  pellix::v1alpha1::MVInstance old;
  // A creation time already set marks the object as stored before, so SetMeta leaves its type and
  // time alone.
  old.metadata.creation_timestamp = Time::FromUnix(1000);
  SetMeta(old);
  EXPECT_TRUE(old.type_meta.kind.empty()) << "an object already stored keeps its type metadata";
  EXPECT_EQ(old.metadata.creation_timestamp, Time::FromUnix(1000));

  // An empty last argument adds no annotation of its own, so the cluster id is the sole entry.
  SetClusterRef(old, "c1", "");
  EXPECT_EQ(old.metadata.annotations, (std::map<std::string, std::string>{{"tzl-mv-meta/cluster-id", "c1"}}));
  // Here an empty id is written as an empty value, and at() would throw if the key were absent.
  SetInfraRef(old, "");
  EXPECT_EQ(old.metadata.annotations.at("tzl-mv-meta/infra-id"), "");
}

TEST(UnimplementedClientTest, EverythingIsNotSupportedAndNoStatusError) {
  UnimplementedClient u;
  pellix::v1alpha1::MVInstance inst;
  const Context ctx = Context::Background();
  // The three writes share one check because they return the same result type.
  for (auto r : {u.Create(ctx, inst), u.Update(ctx, inst), u.Delete(ctx, inst)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kNotSupported));
    // Were the refusal classed as NotFound or Conflict, a caller could take it for a missing
    // object or retry it.
    EXPECT_FALSE(IsNotFound(r.error()) || IsConflict(r.error()));
  }
  // List and Watch have result types of their own, so they are checked apart from the writes.
  EXPECT_FALSE(u.List(ctx, {}).has_value());
  EXPECT_FALSE(u.Watch(ctx, {}).has_value());
}

}  // namespace
}  // namespace mv::rde::adapter
