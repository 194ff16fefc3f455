// Shared pieces of this directory's tests: a log sink that keeps entries, and
// a fixture with a fake platform, a tenant user and a provider user.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/log/log.h"
#include "com/log/logger.h"
#include "tzl/fake_server.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

// Keeps every entry down to `max_verbosity`, with its pairs as JSON texts.
class CaptureSink final : public log::Sink {
 public:
  struct Line {
    int level;
    std::string message;
    std::map<std::string, std::string> values;  // context and fields; strings unquoted
    std::string error;
  };

  explicit CaptureSink(int max_verbosity = 2) : max_verbosity_(max_verbosity) {}

  bool Enabled(int level) const override { return level >= -max_verbosity_; }
  void Write(const log::Entry& e) override {
    if (!Enabled(e.level)) return;
    Line line{e.level, std::string(e.message), {}, e.error ? e.error->Message() : ""};
    auto add = [&](const log::Field& f) {
      if (const std::string* s = f.value.AsString()) {
        line.values[f.key] = *s;
      } else {
        std::string out;
        log::AppendJson(out, f.value);
        line.values[f.key] = out;
      }
    };
    for (const auto& f : e.context) add(f);
    for (const auto& f : e.fields) add(f);
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::vector<Line> With(std::string_view message) const {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  // Waits (bounded) until `n` entries with `message` exist.
  bool WaitFor(std::string_view message, size_t n) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const auto& line : lines_) k += line.message == message;
      return k >= n;
    });
  }

 private:
  const int max_verbosity_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Installs a capturing package logger for the scope of the test.
class ScopedCapture {
 public:
  explicit ScopedCapture(int max_verbosity = 2) : sink_(std::make_shared<CaptureSink>(max_verbosity)) {
    tzlclient::SetLogger(log::Logger(sink_));
  }
  ~ScopedCapture() { tzlclient::SetLogger(log::Logger()); }
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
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
