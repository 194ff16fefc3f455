/*
 * Runs loggers against a capturing sink and checks the entries that arrive: their names, pairs,
 * levels and order. One group of tests hands the sink straight to a Logger; the RootLogger group
 * installs it with SetLogger and logs through loggers derived from Log, so it shares one
 * process-wide backend slot. Take() empties the capture as it reads it, so each batch of
 * expectations covers just the entries logged since the previous Take().
 */
#include "com/log/logger.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "com/log/log.h"
#include "logcapture/log_capture.h"

namespace mv::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Derived during this file's static initialisation, before any backend exists.
const Logger kStaticLogger = Log.WithName("static").WithValues("tu", "logger_test");

using Record = ::mv::logcapture::LogLine;

// Keeps what the logger writes at `level` and up (V(0) by default).
std::shared_ptr<::mv::logcapture::LogCapture> Recording(int level = kInfoLevel) {
  // Shared ownership lets a test go on reading the capture while loggers, or the installed
  // backend, hold it as their sink.
  return std::make_shared<::mv::logcapture::LogCapture>(level);
}

// A record's pairs as "key=json".
std::vector<std::string> Pairs(const Record& r) {
  // The values arrive already encoded, so a string keeps its quotes (name="db") while a number or
  // bool has none (generation=3).
  std::vector<std::string> out;
  for (const auto& [k, v] : r.pairs) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> Messages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

TEST(Logger, NamesJoinWithDots) {
  auto sink = Recording();
  const Logger root(sink);
  const Logger controller = root.WithName("controller");
  const Logger instance = controller.WithName("mvinstance");
  EXPECT_EQ(instance.Name(), "controller.mvinstance");
  EXPECT_EQ(controller.Name(), "controller");  // deriving leaves the parent alone
  EXPECT_EQ(instance.WithName("").Name(), "controller.mvinstance");

  instance.Info("Reconciling MVInstance");
  auto records = sink->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "controller.mvinstance");
}

TEST(Logger, ValuesComeOutermostFirstThenTheCallsOwn) {
  auto sink = Recording();
  const Logger parent = Logger(sink).WithValues("controller", "mvinstance");
  const Logger child = parent.WithValues("namespace", "ns", "name", "db");
  // The child's scope starts as a copy of the parent's values with its own appended, and the
  // call's pairs travel separately as fields, which gives the order checked below.
  child.Info("Updated MVInstance status", "generation", 3);
  parent.Info("parent");
  auto records = sink->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(Pairs(records[0]), ElementsAre(R"(controller="mvinstance")", R"(namespace="ns")", R"(name="db")",
                                            "generation=3"));
  EXPECT_THAT(Pairs(records[1]), ElementsAre(R"(controller="mvinstance")"));
}

TEST(Logger, VerbosityFiltersInfoButNotErrors) {
  auto sink = Recording(kDebugLevel);  // keeps V(0) and V(1)
  const Logger l(sink);
  EXPECT_TRUE(l.Enabled());
  EXPECT_TRUE(l.V(1).Enabled());
  // V(2) asks the sink about level -2, which is under its threshold of -1.
  EXPECT_FALSE(l.V(2).Enabled());
  EXPECT_FALSE(l.V(1).V(1).Enabled());  // levels add up
  EXPECT_TRUE(l.V(-3).Enabled());       // negative counts as 0
  EXPECT_EQ(l.V(-3).Verbosity(), 0);

  l.Info("v0");
  l.V(1).Info("v1");
  l.V(2).Info("v2");
  // An info entry from V(5) would have level -5 and be dropped; Error and Warn use their fixed
  // levels 2 and 1 instead.
  l.V(5).Error(Error::New("boom"), "error at any verbosity");
  l.V(5).Warn("warning at any verbosity");
  auto records = sink->Take();
  EXPECT_THAT(Messages(records), ElementsAre("v0", "v1", "error at any verbosity", "warning at any verbosity"));
  EXPECT_EQ(records[1].level, kDebugLevel);
  EXPECT_EQ(records[2].level, kErrorLevel);
  EXPECT_EQ(records[2].error, "boom");
  EXPECT_EQ(records[3].level, kWarnLevel);
}

TEST(Logger, FaultyPairsAreReportedNotFatal) {
  auto sink = Recording();
  const Logger l = Logger(sink).WithName("main");

  // ToFields pairs "a" with 1, then finds "dangling" at index 2 with nothing after it. Emit writes
  // the fault before the entry itself, hence the fault in records[0].
  l.Info("odd", "a", 1, "dangling");
  auto records = sink->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, kDPanicLevel);
  EXPECT_EQ(records[0].logger, "main");
  EXPECT_EQ(records[0].message, "odd number of arguments passed as key-value pairs for logging");
  EXPECT_THAT(Pairs(records[0]), ElementsAre(R"(ignored key="dangling")"));
  EXPECT_EQ(records[1].message, "odd");
  EXPECT_THAT(Pairs(records[1]), ElementsAre("a=1"));

  // Pairing stops at index 2, where the key is the number 2. The well-formed pair "c", 3 after it
  // is lost as well, and just a=1 survives.
  l.Error(Error::New("boom"), "bad key", "a", 1, 2, "x", "c", 3);
  records = sink->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "non-string key argument passed to logging, ignoring all later arguments");
  EXPECT_THAT(Pairs(records[0]), ElementsAre("invalid key=2"));
  EXPECT_THAT(Pairs(records[1]), ElementsAre("a=1"));
  EXPECT_EQ(records[1].error, "boom");

  // WithValues reports at once and keeps the valid pairs.
  const Logger with = l.WithValues("k", "v", "lonely");
  // The fault was written while deriving, before any call on `with`; the later Info therefore
  // yields a single entry.
  records = sink->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(Pairs(records[0]), ElementsAre(R"(ignored key="lonely")"));
  with.Info("later");
  records = sink->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(Pairs(records[0]), ElementsAre(R"(k="v")"));
}

TEST(Logger, DefaultLoggerDiscards) {
  const Logger l;
  EXPECT_FALSE(l.Enabled());
  // The odd argument is a fault here too, but with no sink to resolve there is nowhere to report
  // it, and deriving must still work.
  l.WithName("x").WithValues("a", 1, "odd").Info("nothing");
  l.Error(Error::New("boom"), "nothing");
}

// The tests below change the process-wide backend and put the discarding one back.
class RootLogger : public ::testing::Test {
 protected:
  // Logger() is not delegating, so SetLogger accepts it. Its null sink makes delegating loggers
  // discard again, and the swap releases the backend's hold on the test's capture.
  void TearDown() override { SetLogger(Logger()); }
};

TEST_F(RootLogger, LoggersDerivedBeforeSetLoggerWriteThroughTheLaterBackend) {
  // Fixes the starting state, so the test does not depend on what was installed earlier in the
  // process.
  SetLogger(Logger());
  const Logger setup = Log.WithName("setup").WithValues("phase", "preflight");
  EXPECT_FALSE(setup.Enabled());
  setup.Info("discarded");  // no backend: nothing to see, nothing breaks

  auto first = Recording();
  SetLogger(Logger(first));
  EXPECT_TRUE(setup.Enabled());
  setup.Info("Registered cluster");
  kStaticLogger.Info("from static init");
  auto records = first->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "setup");
  EXPECT_EQ(records[0].message, "Registered cluster");
  EXPECT_THAT(Pairs(records[0]), ElementsAre(R"(phase="preflight")"));
  EXPECT_EQ(records[1].logger, "static");
  EXPECT_THAT(Pairs(records[1]), ElementsAre(R"(tu="logger_test")"));

  // A second backend takes over for the same derived loggers.
  auto second = Recording();
  SetLogger(Logger(second));
  setup.Info("moved");
  // The earlier Take() emptied the first capture, so anything found here would have been written
  // after the switch.
  EXPECT_THAT(first->Take(), IsEmpty());
  EXPECT_THAT(Messages(second->Take()), ElementsAre("moved"));
}

TEST_F(RootLogger, BackendNameValuesAndVerbosityComeFirst) {
  auto sink = Recording(kDebugLevel);
  SetLogger(Logger(sink).WithName("op").WithValues("pod", "p-1"));
  const Logger main = Log.WithName("main").WithValues("version", "1.0");
  main.Info("Build info", "k", true);
  main.Error(Error::New("boom"), "Unable to start manager");
  auto records = sink->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "op.main");
  EXPECT_THAT(Pairs(records[0]), ElementsAre(R"(pod="p-1")", R"(version="1.0")", "k=true"));
  EXPECT_EQ(records[1].error, "boom");

  SetLogger(Logger(sink).V(1));  // a backend at V(1): the root's V(0) is debug
  EXPECT_TRUE(Log.Enabled());
  // Verbosities add up across the backend and the logger: 1 + 1 gives level -2, under the sink's
  // -1, while Log itself gives -1 and passes.
  EXPECT_FALSE(Log.V(1).Enabled());
  Log.Info("debug now");
  records = sink->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kDebugLevel);
  // Installing a backend replaces the former one whole, so neither the name "op" nor the pod value
  // lingers.
  EXPECT_EQ(records[0].logger, "");
}

TEST_F(RootLogger, DelegatingLoggerCannotBeItsOwnBackend) {
  auto sink = Recording();
  SetLogger(Logger(sink));
  // WithName copies the delegating flag along with the rest, so a derived logger is refused just
  // as Log would be, and the backend installed above stays.
  SetLogger(Log.WithName("loop"));  // ignored: would delegate to itself
  Log.Info("still here");
  EXPECT_THAT(Messages(sink->Take()), ElementsAre("still here"));
}

// Info looks up the backend twice, once in Enabled and again in Emit, so a swap may fall between
// the two. Nothing is lost because both captures accept level 0; swapping in a discarding backend
// would break the count.
TEST_F(RootLogger, SwappingBackendsWhileLoggingLosesNothing) {
  auto a = Recording();
  auto b = Recording();
  SetLogger(Logger(a));
  const Logger worker = Log.WithName("worker");
  constexpr int kThreads = 4, kPerThread = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) worker.Info("tick", "i", i);
      // Counted after the thread's last entry, so the loop below keeps swapping for as long as any
      // worker is still logging.
      done.fetch_add(1);
    });
  }
  for (int i = 0; done.load() < kThreads; ++i) SetLogger(Logger(i % 2 == 0 ? b : a));
  // Joining comes before Take(), so no entry can arrive after the captures have been read.
  for (auto& th : threads) th.join();
  auto ra = a->Take(), rb = b->Take();
  // How the 4 * 500 = 2000 entries split between the captures depends on timing; just their sum is
  // fixed.
  EXPECT_EQ(ra.size() + rb.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto* records : {&ra, &rb}) {
    for (const auto& r : *records) {
      ASSERT_EQ(r.logger, "worker");
      ASSERT_EQ(r.pairs.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace mv::log
