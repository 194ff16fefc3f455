// The tests' fixture: a fake gateway with one account, the session settings
// that name it, and every log line of the process captured as JSON text.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bxr/fake_gateway.h"
#include "com/log/encoder.h"
#include "com/log/log.h"
#include "infra/bxr/client/session.h"

namespace mv::infra::bxr::client {

inline constexpr const char* kTestUser = "ops@bxr.local";
inline constexpr const char* kTestPassword = "Pa55-w0rd-never-logged";

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLogger(log::Logger(std::make_shared<log::EncoderSink>(log::EncoderSettings{.level = -5}, logs_)));
    auto gw = testing::bxr::FakeGateway::Start({.user = kTestUser, .password = kTestPassword});
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
  }
  void TearDown() override { log::SetLogger(log::Logger()); }

  Config Settings() const {
    return {.User = kTestUser,
            .Password = kTestPassword,
            .Endpoint = gw_->URL(),
            .RootCA = gw_->CACertificatePEM(),
            .GracePeriod = Duration::Seconds(300)};
  }
  std::shared_ptr<BXRSession> Open(BXRSession::WallClock now = {}) {
    auto s = BXRSession::New(ctx_, Settings(), std::move(now));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  std::string Logs() const { return logs_.str(); }

  Context ctx_ = Context::Background();
  std::unique_ptr<testing::bxr::FakeGateway> gw_;

 private:
  std::ostringstream logs_;  // written by the sink under its own lock; read once a test's calls are done
};

}  // namespace mv::infra::bxr::client
