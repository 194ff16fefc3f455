// Shared pieces of this directory's tests: the package logger captured, and a
// fixture with a fake platform, a tenant user and a provider user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com/log/log.h"
#include "com/log/logger.h"
#include "logcapture/log_capture.h"
#include "tzl/fake_server.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

// The entity type the tests store their entities under.
inline constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

// Installs a package logger capturing every entry down to `max_verbosity`
// for the scope of the test.
class ScopedCapture {
 public:
  explicit ScopedCapture(int max_verbosity = 2)
      : sink_(std::make_shared<logcapture::LogCapture>(-max_verbosity)) {
    tzlclient::SetLogger(log::Logger(sink_));
  }
  ~ScopedCapture() { tzlclient::SetLogger(log::Logger()); }
  logcapture::LogCapture& sink() { return *sink_; }

 private:
  std::shared_ptr<logcapture::LogCapture> sink_;
};

class TZLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.With([&](testing::tzl::State& s) {
      acme_id_ = s.AddOrg("acme");
      ann_id_ = s.AddUser("acme", "ann", "ann-pass", "ann@acme.example");
      admin_id_ = s.AddUser("System", "admin", "admin-pass");
      acme_token_ = s.AddRefreshToken("acme", "ann");
      system_token_ = s.AddRefreshToken("System", "admin");
    });
  }

  Config BaseConfig() const { return Config{.URL = fake_.URL()}; }

  std::unique_ptr<Client> NewClient(Config cfg) {
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Client> NewClient() { return NewClient(BaseConfig()); }

  // A provider session and a tenant session by refresh token.
  std::unique_ptr<Session> Provider(const Client& c) {
    auto s = c.LoginOAuth(ctx_, system_token_, "system");
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Session> Tenant(const Client& c) {
    auto s = c.LoginOAuth(ctx_, acme_token_, "acme");
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // The last recorded request to a path starting with `prefix`.
  testing::tzl::RecordedRequest Last(std::string_view method, std::string_view prefix) const {
    auto all = fake_.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->method == method && it->path.starts_with(prefix)) return *it;
    }
    ADD_FAILURE() << "no " << method << " " << prefix;
    return {};
  }

  Context ctx_ = Context::Background();
  mutable testing::tzl::FakeServer fake_;
  std::string acme_id_, ann_id_, admin_id_, acme_token_, system_token_;
};

}  // namespace mv::tzlclient
