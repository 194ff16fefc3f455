/*
 * Runs the session's entity, task and behavior calls against a fake platform and checks both what
 * they return and what they sent. A test first shapes the fake's state through With, for instance
 * the statuses a task will report, then makes the call and looks up the recorded requests with
 * Last or CountRequests. The polling tests use short real intervals, a fake clock or a cancel from
 * a second thread, so that none waits out a long timeout. The last test needs no platform and
 * checks the JSON form of an entity.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/clock.h"
#include "tzlclient/entity.h"
#include "tzlclient/test_support.h"

namespace mv::tzlclient {
namespace {

using namespace std::chrono_literals;
using testing::tzl::EntityRecord;
using testing::tzl::Fault;
using testing::tzl::State;
using testing::tzl::TaskRecord;

// FullEntityBehavior expects this text unchanged in the request path, colons included.
constexpr const char* kBehavior = "urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1";

class EntitiesTest : public TZLTest {
 protected:
  void SetUp() override {
    TZLTest::SetUp();
    client_ = NewClient();
    session_ = Provider(*client_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use session_ without
    // checking it.
    ASSERT_TRUE(session_);
  }

  DefinedEntity Entity(std::string name, nlohmann::json content) {
    DefinedEntity de;
    de.Name = std::move(name);
    de.Entity = JSONObject(std::move(content));
    return de;
  }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns a string. On failure the test goes on with an empty id.
  std::string Create(const std::string& name) {
    auto id = session_->CreateDefinedEntity(ctx_, kType, Entity(name, {{"metadata", {{"name", name}}}}));
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Declared before session_, so it is destroyed after the session that was made from it.
  std::unique_ptr<Client> client_;
  std::unique_ptr<Session> session_;
};

TEST_F(EntitiesTest, CreateReadsTheTaskOnceAndReturnsItsOwner) {
  // The creation task never reports success here, which shows that creating does not depend on its
  // status.
  fake_.With([](State& s) { s.creation_task_statuses = {"running"}; });
  // Drops the requests made so far, so the count of task reads below covers only Create.
  fake_.ClearRequests();
  const std::string id = Create("db1");
  EXPECT_TRUE(id.starts_with("urn:pellix:entity:zorvane:mvInstance:")) << id;
  auto post = Last("POST", "/cloudapi/1.0.0/entityTypes/");
  EXPECT_EQ(post.path, std::string("/cloudapi/1.0.0/entityTypes/") + kType);
  // Compares parsed documents, so the order of members in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(post.body),
            nlohmann::json::parse(R"({"name":"db1","entity":{"metadata":{"name":"db1"}}})"));
  EXPECT_EQ(fake_.CountRequests("GET", "/api/task/"), 1u) << "a running task is read once, not awaited";

  auto got = session_->GetDefinedEntity(ctx_, id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->EntityState, kEntityStatePreCreated);
  EXPECT_EQ(got->EntityType, kType);
  EXPECT_EQ(got->Entity.value()["metadata"]["name"], "db1");
  // The quotes are part of the ETag. The fake gives a new entity "1", and
  // UpdateSendsTheETagOfTheRead sees "2" after one write.
  EXPECT_EQ(got->ETag(), "\"1\"");
  ASSERT_TRUE(got->Org);
  EXPECT_EQ(got->Org->Name, "System");
}

TEST_F(EntitiesTest, CreateInATenantsContext) {
  auto id = session_->CreateDefinedEntityWithTenantContext(ctx_, kType, Entity("t", {}), acme_id_);
  ASSERT_TRUE(id) << id.error().Message();
  // The header carries the bare UUID, while the fake files the entity under the org's full URN, as
  // checked next.
  EXPECT_EQ(Last("POST", "/cloudapi/1.0.0/entityTypes/").Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"),
            URNToUUID(acme_id_));
  // The id is copied out inside With rather than kept as a reference into the fake's state.
  const std::string org = fake_.With([&](State& s) { return s.entities.at(*id).org_id; });
  EXPECT_EQ(org, acme_id_);

  ASSERT_TRUE(session_->CreateDefinedEntityWithTenantContext(ctx_, kType, Entity("u", {}), ""));
  EXPECT_EQ(Last("POST", "/cloudapi/1.0.0/entityTypes/").Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), "");
}

TEST_F(EntitiesTest, CreateEx) {
  auto id = session_->CreateDefinedEntityEx(ctx_, kType, Entity("x", {}), true, false);
  ASSERT_TRUE(id) << id.error().Message();
  auto post = Last("POST", "/cloudapi/1.0.0/entityTypes/");
  // The arguments above are resolveEntity, then invokeHooks; the query has them in alphabetical
  // order, so true belongs to resolveEntity.
  EXPECT_EQ(post.query, "invokeHooks=false&resolveEntity=true");
  auto got = session_->GetDefinedEntity(ctx_, *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->EntityState, kEntityStateResolved);
}

TEST_F(EntitiesTest, UpdateSendsTheETagOfTheRead) {
  const std::string id = Create("db1");
  auto read = session_->GetDefinedEntity(ctx_, id);
  ASSERT_TRUE(read);
  // Copying the record carries its ETag along, which is what the PUT sends as If-Match.
  DefinedEntity edit = *read;
  edit.Entity.value()["spec"] = {{"replicas", 3}};
  auto stored = session_->UpdateDefinedEntity(ctx_, edit);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(Last("PUT", "/cloudapi/1.0.0/entities/").Header("If-Match"), read->ETag());
  EXPECT_EQ(stored->ETag(), "\"2\"");
  EXPECT_EQ(stored->Entity.value()["spec"]["replicas"], 3);
  EXPECT_EQ(edit.ETag(), read->ETag()) << "the record passed in is not changed";

  // The same stale record again: someone changed the entity since.
  auto stale = session_->UpdateDefinedEntity(ctx_, edit);
  ASSERT_FALSE(stale);
  const Error* rec = AsPlatformError(stale.error());
  ASSERT_NE(rec, nullptr);
  // The record still holds ETag "1" while the entity is at "2" after the first update, so the
  // precondition fails.
  EXPECT_EQ(rec->MajorErrorCode, 412);
  EXPECT_EQ(rec->MinorErrorCode, "PRECONDITION_FAILED");
}

TEST_F(EntitiesTest, ListedEntitiesUpdateWithoutIfMatch) {
  const std::string id = Create("db1");
  auto list = session_->ListDefinedEntities(ctx_, "urn:pellix:type:zorvane:mvInstance:0.1", {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ETag(), "");
  // With no ETag there is no If-Match, so this write goes through without a check for changes made
  // in between.
  ASSERT_TRUE(session_->UpdateDefinedEntity(ctx_, (*list)[0]));
  auto put = Last("PUT", "/cloudapi/1.0.0/entities/");
  EXPECT_EQ(put.path, "/cloudapi/1.0.0/entities/" + id);
  EXPECT_EQ(put.Header("If-Match"), "");
}

TEST_F(EntitiesTest, ReplyWithoutETag) {
  const std::string id = Create("db1");
  // Replaces the fake's own reply for single entities. The path is a regular expression, hence the
  // escaped dots, and its group arrives as params[0].
  fake_.Handle("GET", "/cloudapi/1\\.0\\.0/entities/([^/]+)", [](testing::tzl::Call& c) {
    // Sends the same JSON body but sets no ETag on the reply.
    return testing::tzl::Reply::JSON(200, c.state.EntityJSON(c.state.entities.at(c.params[0])));
  });
  auto got = session_->GetDefinedEntity(ctx_, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ETag(), "");
  ASSERT_TRUE(session_->UpdateDefinedEntity(ctx_, *got));
  EXPECT_EQ(Last("PUT", "/cloudapi/1.0.0/entities/").Header("If-Match"), "");
}

TEST_F(EntitiesTest, ListPathsAndFormat) {
  // Registered as version 0.1.0 and asked for below as 0.1, which still finds the entity.
  fake_.With([](State& s) { s.interfaces["urn:pellix:interface:zorvane:mvObject:0.1.0"] = {kType}; });
  Create("db1");
  ASSERT_TRUE(session_->ListDefinedEntities(ctx_, "urn:pellix:type:zorvane:mvInstance:0.1", {}));
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/entities/").path, "/cloudapi/1.0.0/entities/types/zorvane/mvInstance/0.1");
  auto viaInterface = session_->ListDefinedEntities(ctx_, "urn:pellix:interface:zorvane:mvObject:0.1", {});
  ASSERT_TRUE(viaInterface);
  EXPECT_EQ(viaInterface->size(), 1u);
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/entities/").path,
            "/cloudapi/1.0.0/entities/interfaces/zorvane/mvObject/0.1");
  // A version without entities gives an empty list, not an error.
  auto other = session_->ListDefinedEntities(ctx_, "urn:pellix:type:zorvane:mvInstance:0.2", {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  fake_.ClearRequests();
  // Five and seven parts, one to either side of the six that are required.
  for (const char* bad : {"urn:pellix:type:zorvane:mvInstance", "urn:pellix:type:zorvane:mvInstance:0.1:x"}) {
    auto r = session_->ListDefinedEntities(ctx_, bad, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("invalid type or interface format: ") + bad);
  }
  // The format is checked before anything is sent.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(EntitiesTest, ResolveAndDelete) {
  fake_.With([](State& s) {
    // The returned text is the reason why resolving fails; nullopt lets the entity resolve.
    s.resolver = [](const EntityRecord& e) -> std::optional<std::string> {
      if (e.entity.contains("bad")) return "entity does not match the type's schema";
      return std::nullopt;
    };
  });
  const std::string good = Create("good");
  // Creation accepts content that will not resolve; the resolver's verdict shows only in the call
  // to ResolveDefinedEntity.
  auto bad = session_->CreateDefinedEntity(ctx_, kType, Entity("bad", {{"bad", true}}));
  ASSERT_TRUE(bad);
  auto r1 = session_->ResolveDefinedEntity(ctx_, good);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->EntityState, kEntityStateResolved);
  EXPECT_FALSE(r1->ETag().empty());
  auto r2 = session_->ResolveDefinedEntity(ctx_, *bad);
  // The request itself succeeds, and the failure is read from the entity's state and message.
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->EntityState, kEntityStateResolutionError);
  EXPECT_EQ(r2->Message, "entity does not match the type's schema");

  ASSERT_TRUE(session_->DeleteDefinedEntity(ctx_, good));
  auto gone = session_->GetDefinedEntity(ctx_, good);
  ASSERT_FALSE(gone);
  EXPECT_EQ(AsPlatformError(gone.error())->MajorErrorCode, 404);
  // Deleting an entity that is gone is reported as 404 rather than taken as done.
  auto again = session_->DeleteDefinedEntity(ctx_, good);
  ASSERT_FALSE(again);
  EXPECT_EQ(AsPlatformError(again.error())->MajorErrorCode, 404);
}

TEST_F(EntitiesTest, IdsStayInTheirPathSegment) {
  const std::string id = Create("db1");
  fake_.ClearRequests();
  auto r = session_->GetDefinedEntity(ctx_, "../../orgs");
  ASSERT_FALSE(r);
  EXPECT_EQ(Last("GET", "/cloudapi/").path, "/cloudapi/1.0.0/entities/..%2F..%2Forgs");
  // This id has no slash to escape, so the dots themselves must be encoded or the segment would
  // mean the parent path.
  auto up = session_->GetDefinedEntity(ctx_, "..");
  ASSERT_FALSE(up);
  EXPECT_EQ(Last("GET", "/cloudapi/").path, "/cloudapi/1.0.0/entities/%2E%2E");
  EXPECT_TRUE(session_->GetDefinedEntity(ctx_, id)) << "URNs keep their colons";
  EXPECT_EQ(Last("GET", "/cloudapi/").path, "/cloudapi/1.0.0/entities/" + id);
}

TEST_F(EntitiesTest, FullEntityBehavior) {
  const std::string id = Create("db1");
  fake_.ClearRequests();
  auto r = session_->InvokeDefinedEntityBehavior(ctx_, id, kBehavior, Duration::Seconds(3), Duration::Seconds(300));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(nlohmann::json::parse((*r)->ResultContent)["entity"]["metadata"]["name"], "db1");
  EXPECT_EQ(Last("POST", "/cloudapi/").path,
            "/cloudapi/1.0.0/entities/" + id + "/behaviors/" + kBehavior + "/invocations");
  EXPECT_EQ(Last("POST", "/cloudapi/").body, "");
  // One read is the wait's first poll, which already finds the task finished; the other fetches
  // the result.
  EXPECT_EQ(fake_.CountRequests("GET", "/api/task/"), 2u) << "a finished task costs two reads and no wait";
}

TEST_F(EntitiesTest, BehaviorOutcomes) {
  const std::string id = Create("db1");
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::optional<std::string> content;
    std::optional<nlohmann::json> error;
    // Compared with the end of the message, because a message without a record starts with a task
    // id that the table cannot know.
    std::string want_error;  // "" : success
    bool want_result;
  };
  const std::vector<Case> cases = {
      {"success without result", {"success"}, std::nullopt, std::nullopt, "", false},
      {"after two polls", {"queued", "running", "success"}, "{}", std::nullopt, "", true},
      {"error with record", {"running", "error"}, std::nullopt,
       testing::tzl::ErrorRecord(500, "TASK_FAILED", "behavior failed"), "[500 TASK_FAILED] behavior failed", false},
      {"canceled without record", {"canceled"}, std::nullopt, std::nullopt,
       "does not succeed, current status: canceled", false},
      {"aborted", {"aborted"}, std::nullopt, std::nullopt, "does not succeed, current status: aborted", false},
  };
  for (const auto& tc : cases) {
    fake_.With([&](State& s) {
      // The lambda refers to tc inside cases. That holds because each pass installs its own
      // behavior and invokes it before the next begins.
      s.behaviors["urn:test:behavior"] = [&tc](const EntityRecord&) {
        TaskRecord t;
        // The statuses are served in order to successive reads, and the last has to hold for later
        // ones: a lone "success" is read by the wait and again for the result.
        t.statuses = tc.statuses;
        t.result_content = tc.content;
        t.error = tc.error;
        return t;
      };
    });
    // The short interval keeps the case with three statuses, which needs two ticks, quick.
    auto r = session_->InvokeDefinedEntityBehavior(ctx_, id, "urn:test:behavior", Duration::Milliseconds(10),
                                                   Duration::Seconds(30));
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(r->has_value(), tc.want_result) << tc.name;
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().Message().ends_with(tc.want_error)) << tc.name << ": " << r.error().Message();
    // A record must arrive as a TaskError; without one the error is plain text that names the
    // task.
    if (tc.error) {
      ASSERT_NE(AsTaskError(r.error()), nullptr) << tc.name;
      EXPECT_EQ(AsTaskError(r.error())->Record.MinorErrorCode, "TASK_FAILED");
      EXPECT_EQ(AsPlatformError(r.error()), nullptr) << "a task error is not a refused request";
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("task ")) << r.error().Message();
    }
  }
}

TEST_F(EntitiesTest, TaskThatNeverEndsTimesOut) {
  const std::string id = Create("db1");
  fake_.With([](State& s) {
    s.behaviors["urn:test:slow"] = [](const EntityRecord&) {
      TaskRecord t;
      t.statuses = {"SUCCESS", "cancelled"};  // letter case and spelling count: still running
      return t;
    };
  });
  // On a fake clock: the first read happens at once, then nothing is due
  // before the deadline, which the test reaches after seeing that read.
  auto clock = std::make_shared<com::FakeClock>();
  Context ctx = WithClockForTest(Context::Background(), clock);
  // Set up after Create, so the replies counted below are only those of the calling thread.
  ScopedCapture logs(2);
  Result<std::optional<TaskResult>> r;
  std::thread caller([&] {
    // The interval is longer than the timeout, so the deadline at 300s comes before the first tick
    // at 400s.
    r = session_->InvokeDefinedEntityBehavior(ctx, id, "urn:test:slow", Duration::Seconds(400),
                                              Duration::Seconds(300));
  });
  // Replies seen: the invocation, then the first task read.
  ASSERT_TRUE(logs.sink().Await("<== HTTP", 2));
  // Waits until both the deadline and the tick are pending. Advancing the clock earlier could pass
  // the moment before the caller has begun to wait.
  ASSERT_TRUE(clock->WaitForPendingForTest(2));
  clock->AdvanceForTest(300s);
  // The thread writes r, so it must have ended before r is read.
  caller.join();
  ASSERT_FALSE(r);
  // Takes the last task in the map, since the creation of the entity left one there as well.
  const std::string task = fake_.With([](State& s) { return s.tasks.rbegin()->second.id; });
  // The timeout of 300 seconds prints as 5m0s, and the status is the one from the single read.
  EXPECT_EQ(r.error().Message(), "task " + URNToUUID(task) + " does not succeed in 5m0s, current status: SUCCESS");
}

TEST_F(EntitiesTest, PollsUntilTheDeadline) {
  const std::string id = Create("db1");
  fake_.With([](State& s) {
    s.behaviors["urn:test:slow"] = [](const EntityRecord&) {
      TaskRecord t;
      t.statuses = {"running"};
      return t;
    };
  });
  // Runs in real time: 300ms leaves room for about 15 polls at 20ms, and the count below asks for
  // only three, so a slow machine still passes.
  auto r = session_->InvokeDefinedEntityBehavior(ctx_, id, "urn:test:slow", Duration::Milliseconds(20),
                                                 Duration::Milliseconds(300));
  ASSERT_FALSE(r);
  // The deadline ends the wait, or a read that it cuts off, whichever the
  // wait meets first.
  EXPECT_TRUE(r.error().Message().ends_with(" does not succeed in 300ms, current status: running") ||
              r.error().Is(kDeadlineExceeded))
      << r.error().Message();
  EXPECT_GE(fake_.CountRequests("GET", "/api/task/"), 3u) << "polled at every tick";
}

TEST_F(EntitiesTest, CallerCancelEndsTheWait) {
  const std::string id = Create("db1");
  fake_.With([](State& s) {
    s.behaviors["urn:test:slow"] = [](const EntityRecord&) {
      TaskRecord t;
      t.statuses = {"running"};
      return t;
    };
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCapture logs(2);
  // Cancels only after the replies to the invocation and the first task read are logged, so the
  // cancel meets a wait that has begun.
  std::thread canceller([&, cancel = cancel] {
    if (logs.sink().Await("<== HTTP", 2)) cancel();
  });
  // The next tick would be a minute away, so a prompt return can only come from the cancel.
  auto r = session_->InvokeDefinedEntityBehavior(ctx, id, "urn:test:slow", Duration::Seconds(60),
                                                 Duration::Seconds(300));
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  // Either the deadline message or a read cut off by the cancel.
  const std::string& m = r.error().Message();
  // The first form names the full timeout although the cancel came long before it, because the
  // wait words both endings alike.
  EXPECT_TRUE(m.ends_with("does not succeed in 5m0s, current status: running") || r.error().Is(kCanceled)) << m;
}

TEST_F(EntitiesTest, GetTaskCutsTheURN) {
  const std::string id = Create("db1");
  // Create has left the only task so far, so the first in the map is the creation task, whose
  // owner is the entity.
  const std::string task = fake_.With([](State& s) { return s.tasks.begin()->second.id; });
  auto t = session_->GetTask(ctx_, task);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Status, "success");
  ASSERT_TRUE(t->Owner);
  EXPECT_EQ(t->Owner->ID, id);
  EXPECT_EQ(Last("GET", "/api/task/").path, "/api/task/" + URNToUUID(task));
}

TEST(EntityJSONTest, Form) {
  DefinedEntity de;
  de.Name = "";
  // Name and content are written even when empty or null; the other members are left out.
  EXPECT_EQ(json::Marshal(de).value(), R"({"name":"","entity":null})");
  de.ID = "urn:x";
  de.Entity = JSONObject(nlohmann::json::object());
  de.Owner = Reference{"u", ""};
  de.SetETag("\"7\"");
  // The ETag set above does not appear, and the owner's empty name is left out too.
  EXPECT_EQ(json::Marshal(de).value(), R"({"id":"urn:x","name":"","entity":{},"owner":{"id":"u"}})");
  DefinedEntity back;
  EXPECT_FALSE(json::Unmarshal(R"({"entity":[1]})", back)) << "content must be an object";
}

}  // namespace
}  // namespace mv::tzlclient
