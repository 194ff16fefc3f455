/*
 * Serves a YAML chart index over HTTP from a thread of its own. Start binds the port, hands the
 * accept loop to that thread and waits for it to run; Stop wakes delayed replies, ends the loop
 * and joins. The setters and the request handler share the charts and faults under mu_, and each
 * request reads them anew, so a change shows in later replies.
 */
#include "engines/chart_repository.h"

#include <csignal>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "com/time.h"
#include "com/yaml.h"

namespace mv::testing::engines {

using nlohmann::json;

ChartRepository::ChartRepository(ChartRepositoryOptions opts) : opts_(std::move(opts)) {}

ChartRepository::~ChartRepository() { Stop(); }

// The base path is normalised as in Start, so "charts/" gives "/charts" and "/" gives nothing. The
// port is known only after a successful Start.
std::string ChartRepository::url() const {
  std::string base = opts_.base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');
  return "http://" + opts_.address + ":" + std::to_string(port_) + base;
}

Result<void> ChartRepository::Start() {
  if (http_) return Err("chart repository already started");
  // Process-wide: writing to a connection the client has closed would otherwise end the process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard l(mu_);
    stopping_ = false;
  }
  http_ = std::make_unique<httplib::Server>();
  http_->set_tcp_nodelay(true);
  std::string base = opts_.base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');
  // Exact path, so no request text reaches a pattern.
  http_->Get(base + "/index.yaml", [this](const httplib::Request&, httplib::Response& res) {
    // Counted before the delay and the faults, so failed replies count too.
    ++requests_;
    std::unique_lock l(mu_);
    // The wait releases mu_, so setters and Stop can get in; status and body are read afterwards
    // and reflect changes made meanwhile.
    if (delay_.count() > 0) cv_.wait_for(l, delay_, [&] { return stopping_; });
    if (status_ != 0) {
      res.status = status_;
      res.set_content("status " + std::to_string(status_) + "\n", "text/plain");
      return;
    }
    // Copied so the lock can go first: IndexYaml takes mu_ itself and would deadlock if it were
    // still held.
    std::optional<std::string> body = body_;
    l.unlock();
    res.set_content(body ? *body : IndexYaml(), "application/x-yaml");
  });
  port_ = opts_.port == 0 ? http_->bind_to_any_port(opts_.address)
                          : (http_->bind_to_port(opts_.address, opts_.port) ? opts_.port : -1);
  if (port_ <= 0) {
    // Dropping the server lets a failed Start be tried again.
    http_.reset();
    return Err("cannot bind " + opts_.address + ":" + std::to_string(opts_.port));
  }
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost.
  for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void ChartRepository::Stop() {
  if (!http_) return;
  {
    std::lock_guard l(mu_);
    // Must come before the join, or a reply still waiting out its delay would hold Stop up.
    stopping_ = true;
    cv_.notify_all();
  }
  http_->stop();
  // The thread uses http_, so it has to end before the server is destroyed.
  if (listener_.joinable()) listener_.join();
  http_.reset();
}

void ChartRepository::SetCharts(std::vector<ChartVersion> charts) {
  std::lock_guard l(mu_);
  charts_ = std::move(charts);
}

void ChartRepository::AddChart(ChartVersion chart) {
  std::lock_guard l(mu_);
  charts_.push_back(std::move(chart));
}

std::string ChartRepository::IndexYaml() const {
  std::vector<ChartVersion> charts;
  {
    std::lock_guard l(mu_);
    charts = charts_;
  }
  const std::string now = Time::Now().RFC3339();
  json entries = json::object();
  for (const auto& c : charts) {
    json& list = entries[c.name];
    // The first version of a name finds null here. Versions keep the order of charts_, while the
    // names come out sorted, as json objects order their keys.
    if (list.is_null()) list = json::array();
    list.push_back({{"apiVersion", "v2"},
                    {"name", c.name},
                    {"version", c.version},
                    {"appVersion", c.version},
                    {"created", now},
                    {"urls", {url() + "/" + c.name + "-" + c.version + ".tgz"}}});
  }
  return com::ToYaml(json{{"apiVersion", "v1"}, {"entries", entries}, {"generated", now}});
}

void ChartRepository::SetStatusForTest(int status) {
  std::lock_guard l(mu_);
  status_ = status;
}

void ChartRepository::SetBodyForTest(std::optional<std::string> body) {
  std::lock_guard l(mu_);
  body_ = std::move(body);
}

void ChartRepository::SetDelayForTest(std::chrono::milliseconds delay) {
  std::lock_guard l(mu_);
  delay_ = delay;
}

}  // namespace mv::testing::engines
