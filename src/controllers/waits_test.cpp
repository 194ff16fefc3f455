#include "controllers/waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "logcapture/log_capture.h"
#include "runtime/reconcile.h"

namespace mv::controllers {
namespace {

using namespace std::chrono_literals;

// A bound declared as the controllers declare theirs: 15 min until a test
// sets one, and a non-positive one (a test's tear-down) restores 15 min.
constinit WaitBound kBoundOfThisTest;

TEST(WaitBound, DefaultUntilATestSetsOne) {
  EXPECT_EQ(kBoundOfThisTest.Get(), 15min);
  Waits waits(kBoundOfThisTest);
  kBoundOfThisTest.SetForTest(2s);
  EXPECT_EQ(waits.bound(), 2s) << "a wait reads the bound it borrows at each call";
  for (const std::chrono::nanoseconds restore : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    kBoundOfThisTest.SetForTest(1s);
    kBoundOfThisTest.SetForTest(restore);
    EXPECT_EQ(kBoundOfThisTest.Get(), 15min) << restore.count();
  }
}

// A wait past its bound writes one error line, with the wait as its error
// and the bound, and no stack trace: the wait is a known state.
TEST(LogOverdue, WritesOneErrorLineWithoutAStackTrace) {
  auto sink = std::make_shared<logcapture::LogCapture>();
  const log::Logger logger = log::Logger(sink).WithName("waits");
  WaitBound bound;
  bound.SetForTest(1s);
  Waits waits(bound);
  const Time start = Time::Now();
  const Error wait = runtime::WaitError("waiting for the archive");
  for (const Time now : {start, start.Add(Duration::From(2s)), start.Add(Duration::From(3s))}) {
    LogOverdue(logger, waits.Wait("ns/a", "uid-1", start, now), wait, "The archive is overdue", waits.bound(),
               "request", "ns/a");
  }
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "The archive is overdue");
  EXPECT_EQ(lines[0].level, log::kErrorLevel);
  EXPECT_FALSE(lines[0].stack_trace) << lines[0].String();
  EXPECT_EQ(lines[0].error, "waiting for the archive");
  EXPECT_EQ(lines[0].Text("bound"), "1s");
  EXPECT_EQ(lines[0].Text("request"), "ns/a");
}

// A deletion under way is a wait, whose text names the subject.
TEST(StillExistsWhenDeleting, IsAWait) {
  const Error err = StillExistsWhenDeleting("MySQLBackupSchedule/tenant/nightly");
  EXPECT_TRUE(runtime::IsWaitError(err));
  EXPECT_EQ(err.Message(), "resource MySQLBackupSchedule/tenant/nightly still exists when deleting, retry next time");
}

}  // namespace
}  // namespace mv::controllers
