/*
 * Tests LogCapture through a log::Logger: pair order and text forms, level filtering, and waiting
 * for entries of another thread.
 */
#include "logcapture/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace mv::logcapture {
namespace {

TEST(LogCapture, KeepsPairsInOrderWithTheError) {
  auto capture = std::make_shared<LogCapture>();
  log::Logger logger = log::Logger(capture).WithName("ctl").WithValues("request", "ns/a");
  logger.Info("Reconcile done", "attempt", 2, "name", "a");
  logger.Error(Error::New("boom"), "Reconcile failed");

  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].logger, "ctl");
  // The WithValues pair comes before the call's own, and strings keep their JSON quotes, which
  // Text removes below.
  EXPECT_EQ(lines[0].pairs, (std::vector<std::pair<std::string, std::string>>{
                                {"request", "\"ns/a\""}, {"attempt", "2"}, {"name", "\"a\""}}));
  EXPECT_EQ(lines[0].Text("request"), "ns/a");
  EXPECT_EQ(lines[0].Text("attempt"), "2");
  EXPECT_EQ(lines[0].Text("absent"), "");
  EXPECT_EQ(lines[1].error, "boom");
  EXPECT_EQ(lines[1].String(), "Reconcile failed request=\"ns/a\" error=boom");
}

TEST(LogCapture, KeepsOnlyItsLevelAndUp) {
  auto capture = std::make_shared<LogCapture>(log::kInfoLevel);
  log::Logger logger(capture);
  logger.V(1).Info("detail");
  logger.Info("step");
  EXPECT_EQ(capture->Count("detail"), 0);
  EXPECT_EQ(capture->Count("step"), 1);
  // Take hands over the one kept entry and empties the capture, so Lines finds nothing after it.
  EXPECT_EQ(capture->Take().size(), 1u);
  EXPECT_TRUE(capture->Lines().empty());
}

TEST(LogCapture, AwaitSeesEntriesOfOtherThreadsAndGivesUpAtItsBound) {
  auto capture = std::make_shared<LogCapture>();
  log::Logger logger(capture);
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) logger.Info("tick", "i", i);
  });
  // A failed EXPECT goes on to join(); an ASSERT would return here and destroy a joinable thread,
  // which terminates the program.
  EXPECT_TRUE(capture->Await("tick", 3));
  writer.join();
  EXPECT_TRUE(capture->AwaitWhere([](const LogLine& l) { return l.Text("i") == "2"; }));
  // Only three ticks were logged, so this wait has to run out; 20 ms replaces the ten-second
  // default.
  EXPECT_FALSE(capture->Await("tick", 4, std::chrono::milliseconds(20)));

  std::ostringstream out;
  capture->Dump(out, 6);
  // Each line, such as "tick i=0", is cut to its first 6 characters, so the three come out alike.
  EXPECT_EQ(out.str(), "tick i\ntick i\ntick i\n");
}

}  // namespace
}  // namespace mv::logcapture
