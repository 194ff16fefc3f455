// The fixture of the doubles' tests: a store with its garbage collector and
// the doubles on a fake clock, so that every delay passes only when a test
// advances it.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiserver/gc.h"
#include "apiserver/store.h"
#include "com/clock.h"
#include "com/context.h"
#include "engines/await.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

class EnginesTest : public ::testing::Test {
 protected:
  // Delays that tests advance by hand.
  static EngineDelays TestDelays() {
    EngineDelays d;
    d.install = std::chrono::seconds(5);
    d.uninstall = std::chrono::seconds(0);
    d.repository = std::chrono::seconds(0);
    d.retry = std::chrono::seconds(30);
    d.mysql_ready = std::chrono::seconds(10);
    d.mysql_delete = std::chrono::seconds(0);
    d.certificate = std::chrono::seconds(0);
    d.community_ready = d.quolm_ready = d.kafka_ready = std::chrono::seconds(10);
    d.probe = std::chrono::seconds(20);
    return d;
  }

  void SetUp() override {
    collector_.Start();
    clock_ = std::make_shared<com::FakeClock>();
    ctx_ = WithClockForTest(Context::Background(), clock_);
    EnginesOptions opts;
    opts.delays = TestDelays();
    engines_ = std::make_unique<Engines>(store_, opts);
    ASSERT_TRUE(engines_->Start(ctx_));
  }

  void TearDown() override {
    engines_->Stop();
    collector_.Stop();
  }

  void CreateNamespace(const std::string& name) {
    auto r = store_.Create(kNamespaces, "", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
    ASSERT_TRUE(r || IsAlreadyExists(r.error())) << r.error().Message();
  }

  // Waits until the doubles have scheduled `n` delays, then lets `d` pass.
  void Advance(std::chrono::nanoseconds d, size_t n = 1) {
    ASSERT_TRUE(clock_->WaitForPendingForTest(n)) << "nothing waits on the clock";
    clock_->AdvanceForTest(std::chrono::duration_cast<com::Clock::Duration>(d));
  }

  apiserver::Store store_;
  apiserver::Collector collector_{store_};
  std::shared_ptr<com::FakeClock> clock_;
  Context ctx_;
  std::unique_ptr<Engines> engines_;
};

}  // namespace mv::testing::engines
