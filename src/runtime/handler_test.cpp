/*
 * Calls the event handlers directly with hand-made events and compares what lands in a work queue.
 * Drain empties that queue at each comparison, so the next one starts from nothing. The expected
 * lists are exact, so the order of requests and the absence of duplicates are checked as well.
 */
#include "runtime/handler.h"

#include <gtest/gtest.h>

#include "runtime/test_support.h"
#include "client/labels.h"
#include "kube/unstructured.h"

namespace mv::runtime {
namespace {

// The queued requests, in order, draining the queue.
std::vector<Request> Drain(WorkQueue& q) {
  std::vector<Request> out;
  while (q.Len() > 0) {
    auto r = q.Get();
    out.push_back(*r);
    q.Done(*r);
  }
  return out;
}

class HandlerTest : public ::testing::Test {
 protected:
  Context ctx_;
  WorkQueue queue_{WorkQueueOptions{.clock = std::make_shared<com::FakeClock>()}};
};

TEST_F(HandlerTest, EnqueueRequestForObjectUsesTheNewObjectOfAnUpdate) {
  EnqueueRequestForObject h;
  h.Create(ctx_, {Obj("ns", "a")}, queue_);
  EXPECT_EQ(Drain(queue_), (std::vector<Request>{{"ns", "a"}}));
  h.Update(ctx_, {Obj("ns", "old"), Obj("ns", "new")}, queue_);
  EXPECT_EQ(Drain(queue_), (std::vector<Request>{{"ns", "new"}}));
  h.Update(ctx_, {Obj("ns", "old"), nullptr}, queue_);
  EXPECT_EQ(Drain(queue_), (std::vector<Request>{{"ns", "old"}}));
  h.Delete(ctx_, {Obj("", "cluster-scoped"), true}, queue_);
  h.Generic(ctx_, {nullptr}, queue_);  // nothing, and no crash
  EXPECT_EQ(Drain(queue_), (std::vector<Request>{{"", "cluster-scoped"}}));
}

TEST_F(HandlerTest, MapFuncUnitesOldAndNewAndAddsEachRequestOnce) {
  EnqueueRequestsFromMapFunc h([](const Context&, const kube::Object& o) {
    const auto& l = o.GetMetadata().labels;
    std::vector<Request> out{{o.GetNamespace(), "shared"}};
    if (auto it = l.find("owner"); it != l.end()) out.push_back({o.GetNamespace(), it->second});
    return out;
  });
  // The old object maps to shared and x, the new one to shared and y: four results, but three
  // distinct requests, in the order they are first found.
  h.Update(ctx_, {Obj("ns", "a", 1, {{"owner", "x"}}), Obj("ns", "a", 2, {{"owner", "y"}})}, queue_);
  EXPECT_EQ(Drain(queue_), (std::vector<Request>{{"ns", "shared"}, {"ns", "x"}, {"ns", "y"}}));
  // With no object there is nothing to hand to the function, so the queue stays empty.
  h.Delete(ctx_, {nullptr}, queue_);
  EXPECT_EQ(Drain(queue_), std::vector<Request>{});
}

}  // namespace
}  // namespace mv::runtime
