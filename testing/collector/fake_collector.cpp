/*
 * Runs an HTTP server on a background thread that records the POSTs to one path and answers them
 * with a status, body and delay that can be changed while it runs. Start binds the port before the
 * listener thread exists, so the URL is settled when it returns. Requests of the routed methods go
 * through Serve on the server's worker threads, which share the recorded list and the reply
 * settings with the public methods under one mutex. Shutdown has to wake the held replies before
 * it stops the server and joins the thread.
 */
#include "collector/fake_collector.h"

#include <httplib.h>

#include <utility>

namespace mv::testing::collector {

using nlohmann::json;

Result<std::unique_ptr<FakeCollector>> FakeCollector::Start(int port) {
  std::unique_ptr<FakeCollector> c(new FakeCollector());
  auto srv = std::make_unique<httplib::Server>();
  // Held replies each keep a worker; enough for a few passes of records.
  srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle kept-alive connection occupies a worker too, so it is dropped after two seconds.
  srv->set_keep_alive_timeout(2);
  // The handlers and the thread hold the raw pointer because the unique_ptr moves to the caller;
  // the object itself stays where it is.
  FakeCollector* self = c.get();
  auto serve = [self](const httplib::Request& req, httplib::Response& res) { self->Serve(req, res); };
  srv->Get(".*", serve);
  srv->Post(".*", serve);
  srv->Put(".*", serve);
  if (port == 0) {
    c->port_ = srv->bind_to_any_port("127.0.0.1");
  } else if (srv->bind_to_port("127.0.0.1", port)) {
    c->port_ = port;
  }
  // One check covers both ways to bind: bind_to_any_port gives a negative number on failure, and a
  // failed bind_to_port leaves port_ at 0.
  if (c->port_ <= 0) return Err("fake collector: cannot bind 127.0.0.1:" + std::to_string(port));
  c->srv_ = std::move(srv);
  c->thread_ = std::make_unique<std::thread>([self] { self->srv_->listen_after_bind(); });
  // Stopping a server that is not yet running has no effect in httplib, so a collector destroyed
  // at once could otherwise wait for its listener forever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c->srv_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return c;
}

FakeCollector::~FakeCollector() {
  {
    // Set under the lock so that a reply about to wait cannot check the flag, miss the
    // notification and sleep for its full delay.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (srv_) srv_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

std::string FakeCollector::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<httpfake::RecordedRequest> FakeCollector::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<json> FakeCollector::Records() const {
  std::vector<json> out;
  // Works on a copy, so no lock is held while parsing. A body that is not a JSON object is
  // skipped, so the result can be shorter than Count().
  for (const auto& r : Requests()) {
    json j = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

size_t FakeCollector::Count() const {
  std::lock_guard l(mu_);
  return requests_.size();
}

void FakeCollector::SetReply(int status, std::string body) {
  std::lock_guard l(mu_);
  status_ = status;
  body_ = std::move(body);
}

void FakeCollector::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  delay_ = d;
}

void FakeCollector::Reset() {
  std::lock_guard l(mu_);
  requests_.clear();
  status_ = 200;
  body_ = "{}";
  delay_ = std::chrono::milliseconds(0);
}

void FakeCollector::Serve(const httplib::Request& req, httplib::Response& res) {
  const httpfake::RecordedRequest rec = httpfake::Record(req);
  // Answered before mu_ is taken below: Records() locks it through Requests(), and the mutex is
  // not recursive.
  if (rec.method == "GET" && rec.path == "/fake/records") {
    json all = json::array();
    for (json& r : Records()) all.push_back(std::move(r));
    res.set_content(all.dump(), "application/json");
    return;
  }
  if (rec.path != kBatchPath) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return;
  }
  if (rec.method != "POST") {
    res.status = 405;
    return;
  }
  std::unique_lock l(mu_);
  requests_.push_back(rec);
  // Copied before the wait, which releases mu_: a SetReply or Reset in the meantime affects later
  // requests, not this one.
  const int status = status_;
  const std::string body = body_;
  // A silent collector: the reply waits, unless the collector stops first.
  if (delay_.count() > 0) stop_cv_.wait_for(l, delay_, [this] { return stopping_; });
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace mv::testing::collector
