// A condition written into an entity's raw content against the fake
// platform: once per content, under the entity's own type, never over a
// tenant's newer write, never over a mask, and a failure logged once.
#include "rde/adapter/shape/condition_writer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logcapture/log_capture.h"
#include "rde/adapter/watcher/watcher.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;
using Outcome = ConditionWriter::Outcome;

// Under a version of its type the operator does not write.
constexpr const char* kType = "urn:pellix:type:zorvane:mvBackup:0.1.5";

// Counts the reads and writes, and lets a test act on either.
class CountingClient : public rdetest::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  Result<client::DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
    ++reads;
    auto r = ForwardingClient::GetDefinedEntity(ctx, id);
    if (after_read) after_read();
    return r;
  }
  Result<client::DefinedEntity> UpdateDefinedEntity(const Context& ctx, const client::DefinedEntity& de) override {
    ++writes;
    if (refuse_writes) return Err("the platform refused the write");
    return ForwardingClient::UpdateDefinedEntity(ctx, de);
  }
  int reads = 0;
  int writes = 0;
  bool refuse_writes = false;
  std::function<void()> after_read;
};

class ConditionWriterTest : public ::testing::Test {
 protected:
  ConditionWriterTest() : counting_(platform_.entities()), writer_(counting_, log::Logger(capture_)) {}

  // The entity as a list gives it.
  client::DefinedEntity Listed(const std::string& id) {
    auto listed = platform_.entities().ListDefinedEntities(Context::Background(), "urn:pellix:type:zorvane:mvBackup:0.1",
                                                           {});
    EXPECT_TRUE(listed.has_value());
    for (const auto& e : *listed) {
      if (e.ID == id) return e;
    }
    ADD_FAILURE() << "not listed: " << id;
    return {};
  }
  Outcome Write(const std::string& id, const meta::Condition& c) {
    return writer_.Write(Context::Background(), Listed(id), c);
  }
  std::string Add(json status) {
    json content = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                    {"kind", "MVBackup"},
                    {"metadata", {{"name", "b1"}}},
                    {"spec", {{"solutionType", 42}}}};
    if (!status.is_null()) content["status"] = std::move(status);
    return platform_.AddResolved(kType, content);
  }
  std::string StoredType(const std::string& id) {
    return platform_.fake().With([&](testing::tzl::State& s) { return s.entities.at(id).entity_type; });
  }
  int ErrorLines() const {
    int n = 0;
    for (const auto& l : capture_->Lines()) n += l.level == log::kErrorLevel;
    return n;
  }

  const meta::Condition refused_{.type = "ReconcileSucceeded", .status = "False", .reason = "InvalidContent",
                                 .message = "spec.solutionType: not a string"};
  rdetest::Platform platform_;
  std::shared_ptr<logcapture::LogCapture> capture_ = std::make_shared<logcapture::LogCapture>();
  CountingClient counting_;
  ConditionWriter writer_;
};

// The condition lands in the stored content under the entity's own type; a
// poll of what was written, or of the content tried last, costs nothing.
TEST_F(ConditionWriterTest, WritesOncePerContent) {
  const std::string id = Add(nullptr);
  const client::DefinedEntity before = Listed(id);
  EXPECT_EQ(Write(id, refused_), Outcome::kWritten);
  const json stored = platform_.Content(id);
  ASSERT_TRUE(stored["status"]["conditions"].is_array()) << stored.dump();
  ASSERT_EQ(stored["status"]["conditions"].size(), 1u);
  const json& c = stored["status"]["conditions"][0];
  EXPECT_EQ(c["type"], "ReconcileSucceeded");
  EXPECT_EQ(c["status"], "False");
  EXPECT_EQ(c["reason"], "InvalidContent");
  EXPECT_EQ(c["message"], "spec.solutionType: not a string");
  EXPECT_TRUE(c["lastTransitionTime"].is_string());
  EXPECT_EQ(stored["spec"]["solutionType"], 42);  // the tenant's content stays
  EXPECT_EQ(StoredType(id), kType);

  counting_.reads = counting_.writes = 0;
  EXPECT_EQ(Write(id, refused_), Outcome::kPresent);
  EXPECT_EQ(counting_.reads + counting_.writes, 0);
  // A list that lags behind the write: read, and left alone.
  EXPECT_EQ(writer_.Write(Context::Background(), before, refused_), Outcome::kChanged);
  EXPECT_EQ(counting_.writes, 0);
  EXPECT_EQ(writer_.Write(Context::Background(), before, refused_), Outcome::kTried);
  EXPECT_EQ(counting_.reads, 1);
  EXPECT_EQ(ErrorLines(), 0);
}

// The condition takes the place of one of its type (its time kept while the
// status is the same); the others, and a status that is not an object, are
// the writer's to keep or replace as the table says.
TEST_F(ConditionWriterTest, PutsTheConditionInPlace) {
  struct Case {
    const char* what;
    json status;
    size_t conditions;
    const char* since;  // the lastTransitionTime expected; "" any
  };
  const json ready = {{"type", "Ready"}, {"status", "False"}, {"reason", "Pending"}, {"message", ""}};
  const json same = {{"type", "ReconcileSucceeded"}, {"status", "False"}, {"reason", "Other"},
                     {"message", "x"}, {"lastTransitionTime", "2024-01-02T03:04:05Z"}};
  const json flipped = {{"type", "ReconcileSucceeded"}, {"status", "True"}, {"reason", "UpToDate"},
                        {"message", ""}, {"lastTransitionTime", "2024-01-02T03:04:05Z"}};
  const std::vector<Case> cases = {
      {"a status of text", "broken", 1, ""},
      {"conditions of text", {{"phase", "Failed"}, {"conditions", "x"}}, 1, ""},
      {"another type beside", {{"conditions", json::array({ready})}}, 2, ""},
      {"its type, same status", {{"conditions", json::array({ready, same})}}, 2, "2024-01-02T03:04:05Z"},
      {"its type, another status", {{"conditions", json::array({flipped})}}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json content = {{"spec", {{"solutionType", 42}}}, {"status", c.status}};
    ASSERT_TRUE(ConditionWriter::PutCondition(content, refused_));
    const json& list = content["status"]["conditions"];
    ASSERT_EQ(list.size(), c.conditions) << content.dump();
    const json& put = list.back();
    EXPECT_EQ(put["reason"], "InvalidContent");
    if (*c.since != '\0') {
      EXPECT_EQ(put["lastTransitionTime"], c.since);
    } else {
      EXPECT_NE(put["lastTransitionTime"], "2024-01-02T03:04:05Z");
    }
    if (c.status.is_object() && c.status.contains("phase")) EXPECT_EQ(content["status"]["phase"], "Failed");
    EXPECT_FALSE(ConditionWriter::PutCondition(content, refused_));
  }
}

// A tenant's write after the list, or between the read and the write, wins:
// nothing is written over it, and the content it leaves is tried next.
TEST_F(ConditionWriterTest, TheTenantsNewerWriteWins) {
  for (bool between : {false, true}) {
    SCOPED_TRACE(between ? "between the read and the write" : "after the list");
    const std::string id = Add(nullptr);
    const client::DefinedEntity listed = Listed(id);
    auto edit = [&] { platform_.Edit(id, [](json& c) { c["spec"]["solutionType"] = 43; }); };
    if (between) counting_.after_read = edit;
    else edit();
    EXPECT_EQ(writer_.Write(Context::Background(), listed, refused_), Outcome::kChanged);
    counting_.after_read = nullptr;
    EXPECT_EQ(platform_.Content(id)["spec"]["solutionType"], 43);
    EXPECT_FALSE(platform_.Content(id).contains("status"));
    EXPECT_EQ(Write(id, refused_), Outcome::kWritten);
    EXPECT_EQ(platform_.Content(id)["spec"]["solutionType"], 43);
  }
  EXPECT_EQ(ErrorLines(), 0);
}

// A list masks the secure fields: the condition goes into the full form,
// so the stored secret stays. A content whose full form still holds the
// mask (a tenant's own text) is never written back; a refused write is one
// error line, and that content is not tried again.
TEST_F(ConditionWriterTest, MaskedContentIsWrittenInFullAndRefusedContentIsNotTriedAgain) {
  platform_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvBackup"] = {"/status/secret"}; });
  const std::string secure = Add({{"secret", "s3cr3t"}});
  ASSERT_EQ(Listed(secure).Entity.value()["status"]["secret"], "******");
  EXPECT_EQ(Write(secure, refused_), Outcome::kWritten);
  const json stored = platform_.Content(secure);
  EXPECT_EQ(stored["status"]["secret"], "s3cr3t");
  EXPECT_EQ(stored["status"]["conditions"][0]["reason"], refused_.reason);
  EXPECT_EQ(Write(secure, refused_), Outcome::kPresent);

  const std::string masked = Add({{"note", "******"}});
  EXPECT_EQ(Write(masked, refused_), Outcome::kMasked);
  EXPECT_EQ(counting_.writes, 1);
  EXPECT_EQ(Write(masked, refused_), Outcome::kTried);
  EXPECT_FALSE(platform_.Content(masked)["status"].contains("conditions"));

  const std::string id = Add(nullptr);
  counting_.refuse_writes = true;
  EXPECT_EQ(Write(id, refused_), Outcome::kFailed);
  EXPECT_EQ(Write(id, refused_), Outcome::kTried);
  EXPECT_EQ(counting_.writes, 2);
  EXPECT_EQ(ErrorLines(), 1);
  const auto lines = capture_->Find("Failed to write a status condition into the entity");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].stack_trace);
  EXPECT_EQ(lines[0].Text("id"), id);
  EXPECT_FALSE(platform_.Content(id).contains("status"));
}

// A note removed is removed once, from the full form of a masked content,
// also from the very content its own write left; the other conditions stay.
TEST_F(ConditionWriterTest, RemovesTheConditionsOfReasonsOnceAndInFull) {
  platform_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvBackup"] = {"/status/secret"}; });
  const std::string id =
      Add({{"secret", "s3cr3t"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}, {"reason", "Up"}}}}});
  ASSERT_EQ(Write(id, refused_), Outcome::kWritten);
  const std::set<std::string_view> reasons{"InvalidContent"};
  auto remove = [&] { return writer_.Remove(Context::Background(), Listed(id), reasons); };
  counting_.writes = 0;
  EXPECT_EQ(remove(), Outcome::kWritten);
  const json stored = platform_.Content(id);
  EXPECT_EQ(stored["status"]["secret"], "s3cr3t") << "written in full, not over the mask";
  ASSERT_EQ(stored["status"]["conditions"].size(), 1u);
  EXPECT_EQ(stored["status"]["conditions"][0]["reason"], "Up");
  EXPECT_EQ(remove(), Outcome::kPresent);
  EXPECT_EQ(counting_.writes, 1);
}

// A full form whose read is under way holds no call up: it is written by a
// later one, under the ETag of the read made before the full form's read
// began. A new secret meanwhile (which a masked read does not show) fails
// that ETag, so the older full form never replaces it.
TEST_F(ConditionWriterTest, AFullFormReadUnderWayIsWrittenLaterAndNeverOverANewerSecret) {
  platform_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvBackup"] = {"/status/secret"}; });
  for (const bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "the secret changes meanwhile" : "nothing changes meanwhile");
    const std::string id = Add({{"secret", "s3cr3t"}});
    const json full = platform_.Content(id);
    bool done = false;
    writer_.SetFullContent([&](const Context&, const client::DefinedEntity&) -> Result<json> {
      if (!done) return Err(watcher::PendingError(std::chrono::steady_clock::now(), "still running"));
      return full;
    });
    EXPECT_EQ(Write(id, refused_), Outcome::kPending);
    EXPECT_EQ(Write(id, refused_), Outcome::kPending) << "tried again, not remembered as tried";
    if (rotated) platform_.Edit(id, [](json& c) { c["status"]["secret"] = "n3w"; });
    done = true;
    const Outcome second = Write(id, refused_);
    const json stored = platform_.Content(id);
    if (rotated) {
      EXPECT_EQ(second, Outcome::kChanged);
      EXPECT_EQ(stored["status"]["secret"], "n3w");
      EXPECT_FALSE(stored["status"].contains("conditions"));
    } else {
      EXPECT_EQ(second, Outcome::kWritten);
      EXPECT_EQ(stored["status"]["secret"], "s3cr3t");
      EXPECT_EQ(stored["status"]["conditions"][0]["reason"], refused_.reason);
    }
  }
  EXPECT_EQ(ErrorLines(), 0);
}

// A stop that cuts the read or the write short is no failure of the
// content: nothing is logged, and the next try writes it.
TEST_F(ConditionWriterTest, AStopIsNoFailure) {
  const std::string id = Add(nullptr);
  for (const bool in_write : {false, true}) {
    SCOPED_TRACE(in_write ? "the write" : "the read");
    auto [ctx, stop] = WithCancel(Context::Background());
    if (in_write) counting_.after_read = [stop = stop] { stop(); };
    else stop();
    EXPECT_EQ(writer_.Write(ctx, Listed(id), refused_), Outcome::kFailed);
    counting_.after_read = nullptr;
    EXPECT_EQ(ErrorLines(), 0);
    EXPECT_FALSE(platform_.Content(id).contains("status"));
  }
  EXPECT_EQ(Write(id, refused_), Outcome::kWritten);
}

// Queued tells go off the caller's path; one whose entity was deleted
// meanwhile is gone, not a failure: no line, and the others are told.
TEST_F(ConditionWriterTest, AQueuedTellOfADeletedEntityIsNoFailure) {
  const std::string gone = Add(nullptr);
  const std::string kept = Add(nullptr);
  writer_.Queue(Listed(gone), refused_);
  writer_.Queue(Listed(kept), refused_);
  ASSERT_TRUE(platform_.entities().DeleteDefinedEntity(Context::Background(), gone));
  writer_.TellQueued(Context::Background(), 2);
  EXPECT_EQ(ErrorLines(), 0);
  ASSERT_TRUE(platform_.Content(kept)["status"]["conditions"].is_array()) << platform_.Content(kept).dump();
  EXPECT_EQ(platform_.Content(kept)["status"]["conditions"][0]["reason"], "InvalidContent");
}

}  // namespace
}  // namespace mv::rde::adapter::shape
