// The gateway operations against the fake gateway: paths, queries, media
// types and bodies as sent, results as decoded, and the errors callers test.
#include <gtest/gtest.h>

#include "infra/bxr/client/session.h"
#include "infra/bxr/client/test_support.h"

namespace mv::infra::bxr::client {
namespace {

using nlohmann::json;
using testing::bxr::Fault;
using testing::bxr::Reply;
namespace infra = bxrapis::api::infrastructure::v1alpha1;

constexpr const char* kNS = "ba7816-tenant-a";
// Ends in a slash, so that tests append just the last segment.
const std::string kClusterPath = std::string("/provider/namespaces/") + kNS + "/bexarhubs/MYSQL/clusters/shop/";

// Gives a test a gateway with one cluster, "shop" of type MYSQL in kNS, and an open session to it.
// Tests use other names or types to provoke ErrNotFound.
class OperationsTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    gw_->AddCluster(kNS, "MYSQL", "shop");
    session_ = Open();
    // A fatal failure in SetUp keeps the test body from running, so tests use session_ without
    // checking it.
    ASSERT_NE(session_, nullptr);
  }
  // Returns a copy of the newest request. With none recorded it returns an empty one, so a
  // comparison fails instead of reading past the end.
  testing::bxr::RecordedRequest Last() const {
    auto all = gw_->Requests();
    return all.empty() ? testing::bxr::RecordedRequest{} : all.back();
  }

  std::shared_ptr<BXRSession> session_;
};

TEST_F(OperationsTest, AdditionalEmailRecipients) {
  gw_->SetRecipients(kNS, "MYSQL", "shop", {"dba@example.com"});
  auto got = session_->GetDBClusterAdditionalEmailRecipients(ctx_, kNS, "MYSQL", "shop");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{"dba@example.com"});
  EXPECT_EQ(Last().path, kClusterPath + "additional-email-recipients");
  EXPECT_EQ(Last().Header("Accept"), "application/json, text/plain, */*");

  ASSERT_TRUE(session_->UpdateDBClusterAdditionalEmailRecipients(
      ctx_, kNS, "MYSQL", "shop", std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().Header("Accept"), "application/vnd.zorvane.kvl-v1+json");
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");
  // Read from the gateway's own state, which shows that the body arrived and was applied, not just
  // that the call succeeded.
  EXPECT_EQ(gw_->Recipients(kNS, "MYSQL", "shop"), json({"a@example.com", "b@example.com"}));

  // An unset list and an empty one must reach the gateway as different bodies, "null" and "[]".
  ASSERT_TRUE(session_->UpdateDBClusterAdditionalEmailRecipients(ctx_, kNS, "MYSQL", "shop", std::nullopt));
  EXPECT_EQ(Last().body, "null");
  ASSERT_TRUE(session_->UpdateDBClusterAdditionalEmailRecipients(ctx_, kNS, "MYSQL", "shop",
                                                                 std::vector<std::string>{}));
  EXPECT_EQ(Last().body, "[]");

  // The type is part of the address: "shop" exists under MYSQL, yet not under POSTGRES.
  auto unknown = session_->GetDBClusterAdditionalEmailRecipients(ctx_, kNS, "POSTGRES", "shop");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  EXPECT_TRUE(Is(session_->UpdateDBClusterAdditionalEmailRecipients(ctx_, kNS, "MYSQL", "gone", std::nullopt).error(),
                 ErrNotFound));
}

// A name is one path segment: "a/../b" cannot reach another resource.
TEST_F(OperationsTest, NamesStayInTheirSegment) {
  // Left unescaped, "x/../shop" could be folded to the existing cluster "shop" and succeed.
  // ErrNotFound shows that it was taken as one unknown name.
  auto r = session_->GetDBClusterAdditionalEmailRecipients(ctx_, kNS, "MYSQL", "x/../shop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_EQ(Last().path, std::string("/provider/namespaces/") + kNS +
                             "/bexarhubs/MYSQL/clusters/x%2F..%2Fshop/additional-email-recipients");
}

TEST_F(OperationsTest, AlertsOfEveryPageNewestFirst) {
  std::vector<testing::bxr::Alert> alerts;
  // 70 alerts are six more than a page of 64 holds, which forces a second request. Timestamps rise
  // with i, so newest first means a69 at the front and a0 at the back; odd numbers are CRITICAL,
  // hence a69 is too.
  for (int i = 0; i < 70; ++i) {
    alerts.push_back({.id = "a" + std::to_string(i), .level = i % 2 ? "CRITICAL" : "WARNING",
                      .updated = 1'700'000'000 + i, .message = "disk"});
  }
  // Newer than the other 70, so it would come first if the default levels let it through.
  alerts.push_back({.id = "info", .level = "INFO", .updated = 1'800'000'000});
  gw_->AddAlerts(kNS, "MYSQL", "shop", alerts);

  // Drops what was recorded so far, so that the count of two requests below covers this call
  // alone.
  gw_->ClearRequests();
  auto got = session_->GetDBClusterAlerts(ctx_, kNS, "MYSQL", "shop", {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 70u);
  EXPECT_EQ(got->front().ID, "a69");
  EXPECT_EQ(got->back().ID, "a0");
  EXPECT_EQ(got->front().AlertLevel, "CRITICAL");
  ASSERT_TRUE(got->front().UpdatedTimestamp.has_value());
  // The base 1'700'000'000 plus 69, the index of the newest alert.
  EXPECT_EQ(got->front().UpdatedTimestamp->Unix(), 1'700'000'069);
  const auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].path, kClusterPath + "alerts");
    // Pages are numbered from 0, so the loop index is the expected value.
    EXPECT_EQ(requests[i].Param("page"), std::to_string(i));
    EXPECT_EQ(requests[i].Param("size"), "64");
    EXPECT_EQ(requests[i].Param("sort"), "updatedTimestamp,DESC");
    EXPECT_EQ(requests[i].Param("alert-levels"), "WARNING,CRITICAL");
    EXPECT_EQ(requests[i].Header("Accept"), "application/vnd.zorvane.kvl-v1+json");
  }

  auto critical_first = session_->GetDBClusterAlerts(ctx_, kNS, "MYSQL", "shop", {"CRITICAL", "WARNING"});
  ASSERT_TRUE(critical_first);
  // The levels are sent in the caller's order, neither sorted nor replaced by the default.
  EXPECT_EQ(Last().Param("alert-levels"), "CRITICAL,WARNING");
  auto info = session_->GetDBClusterAlerts(ctx_, kNS, "MYSQL", "shop", {"INFO"});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ(info->front().ID, "info");

  gw_->InjectFault(Fault::ServerError(502).On("GET", kClusterPath + "alerts"));
  auto failed = session_->GetDBClusterAlerts(ctx_, kNS, "MYSQL", "shop", {});
  ASSERT_FALSE(failed);
  // The code appears twice because the message has the number and then the full status text. What
  // follows "details" is left out of the comparison and printed on failure.
  EXPECT_TRUE(failed.error().Message().starts_with("bad status 502 502 Bad Gateway, details "))
      << failed.error().Message();
}

TEST(AlertJSON, FractionsReadWholeSecondsWritten) {
  Alert a;
  // Covers two things at once: the unknown member "extra" is ignored, and the fraction .750 is
  // accepted.
  ASSERT_TRUE(mv::json::Unmarshal(R"({"id":"1","updatedTimestamp":"2026-03-01T10:00:00.750Z","extra":1})", a));
  ASSERT_TRUE(a.UpdatedTimestamp.has_value());
  // The fraction is cut off, not rounded: 10:00:00.750 is written as 10:00:00. A failed Marshal
  // would compare as "" and fail the test.
  EXPECT_EQ(mv::json::Marshal(a).value_or(""), R"({"id":"1","updatedTimestamp":"2026-03-01T10:00:00Z"})");
  Alert none;
  ASSERT_TRUE(mv::json::Unmarshal(R"({"updatedTimestamp":null})", none));
  EXPECT_FALSE(none.UpdatedTimestamp.has_value());
  EXPECT_EQ(mv::json::Marshal(none).value_or(""), "{}");
}

TEST_F(OperationsTest, DataServicePolicies) {
  // Asked for before it exists, which must give ErrNotFound rather than an empty policy.
  auto missing = session_->GetBexarHubPolicy(ctx_, "bxr-system", "tzl-mv-mysql-all");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound)) << missing.error().Message();

  infra::BexarHubPolicy policy;
  policy.metadata.namespace_ = "bxr-system";
  policy.metadata.name = "tzl-mv-mysql-all";
  policy.metadata.labels["bxr.zorvane.com/created-in"] = "tzl";
  policy.spec.service_type = std::string(infra::kBexarHubTypeMySQL);
  policy.spec.mysql_policy.emplace();
  auto created = session_->CreateBexarHubPolicy(ctx_, policy);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Last().path,
            "/apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/bxr-system/bexarhubpolicies");
  // The test did not set kind or API version; Create wrote them into the caller's record.
  EXPECT_EQ(policy.type_meta.kind, "BexarHubPolicy");
  EXPECT_EQ(policy.type_meta.api_version, "infrastructure.bexarhubs.zorvane.com/v1alpha1");
  EXPECT_TRUE(policy.metadata.resource_version.empty()) << "the caller's record is not refreshed";
  EXPECT_EQ(created->metadata.resource_version, "1");
  EXPECT_EQ(created->spec, policy.spec);

  // Starts from the returned record, so the update carries the resource version "1" that the
  // gateway assigned.
  infra::BexarHubPolicy stored = *created;
  stored.spec.description = "every MySQL cluster";
  auto updated = session_->UpdateBexarHubPolicy(ctx_, stored);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().path,
            "/apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/bxr-system/bexarhubpolicies/"
            "tzl-mv-mysql-all");
  auto got = session_->GetBexarHubPolicy(ctx_, "bxr-system", "tzl-mv-mysql-all");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->spec.description, "every MySQL cluster");
  // Compares whole records: what Update returned must be what a later Get reads.
  EXPECT_EQ(*got, *updated);

  // The type metadata is set even when the request fails.
  infra::BexarHubPolicy again;
  // Same namespace and name as the policy stored above, so the gateway answers 409.
  again.metadata = policy.metadata;
  auto conflict = session_->CreateBexarHubPolicy(ctx_, again);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Message().starts_with("bad status 409 409 Conflict, details "))
      << conflict.error().Message();
  EXPECT_EQ(again.type_meta.kind, "BexarHubPolicy");
}

TEST_F(OperationsTest, MailServerSettingsByStatus) {
  auto none = session_->CheckSMTPSettings(ctx_);
  ASSERT_TRUE(none);
  // Not configured is a successful result holding false, not an error.
  EXPECT_FALSE(*none);
  EXPECT_EQ(Last().Header("Accept"), "text/plain, */*");
  gw_->SetSMTPConfigured(true);
  // An error would become false here and fail the comparison.
  EXPECT_EQ(session_->CheckSMTPSettings(ctx_).value_or(false), true);

  // 200 is a success in HTTP terms but neither of the two statuses that CheckSMTPSettings
  // understands, so it must be reported as an error and not as a yes.
  gw_->InjectFault(Fault{.reply = Reply::JSON(200, json::object())}.On("HEAD", "/provider/smtp-settings"));
  auto odd = session_->CheckSMTPSettings(ctx_);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "unknown response status code 200");
}

}  // namespace
}  // namespace mv::infra::bxr::client
