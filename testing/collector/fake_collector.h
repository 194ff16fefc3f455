// FakeCollector plays the telemetry collector over plain HTTP on 127.0.0.1
// (a port the system picks unless one is given):
//
//   POST /sc/api/collectors/tzl-maravels.v0/batch   one record, a JSON object;
//                                                   200 with "{}" unless told
//                                                   otherwise
//   GET  /fake/records                              what was received, as a
//                                                   JSON array of the bodies
//                                                   that parsed (for local runs)
//
// Every batch request is recorded when it arrives, also one whose reply is
// held or failed. Replies can be made to fail (any status and body) and to be
// held for a while, as a collector that has gone silent; a held reply is
// released early when the collector stops.
//
//   auto c = FakeCollector::Start();
//   (*c)->SetReply(500, "collector down");
//   (*c)->SetDelay(std::chrono::seconds(60));
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/error.h"
#include "httpfake/recorded_request.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mv::testing::collector {

inline constexpr std::string_view kBatchPath = "/sc/api/collectors/tzl-maravels.v0/batch";

class FakeCollector {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeCollector>> Start(int port = 0);
  // Releases held replies and stops serving.
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  // "http://127.0.0.1:<port>": the base URL the operator is configured with.
  std::string URL() const;

  // The batch requests received, in order of arrival.
  std::vector<httpfake::RecordedRequest> Requests() const;
  // Their bodies that parse as JSON objects, in order of arrival.
  std::vector<nlohmann::json> Records() const;
  size_t Count() const;

  // Later replies carry this status and body (200 and "{}" at start).
  void SetReply(int status, std::string body);
  // Later replies wait `d` before they are sent (0: at once).
  void SetDelay(std::chrono::milliseconds d);
  // Forgets what was received and answers 200 at once again.
  void Reset();

 private:
  FakeCollector() = default;
  void Serve(const httplib::Request& req, httplib::Response& res);

  int port_ = 0;                             // constant after Start
  std::unique_ptr<httplib::Server> srv_;     // constant after Start
  std::unique_ptr<std::thread> thread_;      // the listener, joined by the destructor
  mutable std::mutex mu_;                    // guards the fields below
  std::condition_variable stop_cv_;          // wakes held replies when stopping
  bool stopping_ = false;
  std::vector<httpfake::RecordedRequest> requests_;
  int status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
};

}  // namespace mv::testing::collector
