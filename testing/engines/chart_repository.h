// ChartRepository is a chart repository for tests: an HTTP server on a
// loopback port that answers GET <base>/index.yaml with an index of the
// charts and versions set on it, in the order they were set.
//
//   ChartRepository repo;
//   ASSERT_TRUE(repo.Start());
//   repo.SetCharts({{"mysql-operator", "1.10.1"}, {"mysql-operator", "1.9.0"}});
//   std::string url = repo.url();      // "http://127.0.0.1:41234/charts"
//
// Faults for the reader's failure paths: a fixed status, a raw body in place
// of the index, and a delay before each reply (cut short by Stop).
//
// Start and Stop belong to one owner thread; the setters may be called from
// any thread while it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "com/error.h"

namespace httplib {
class Server;
}

namespace mv::testing::engines {

struct ChartVersion {
  std::string name;
  std::string version;
};

struct ChartRepositoryOptions {
  std::string address = "127.0.0.1";
  int port = 0;                      // 0: any free port
  std::string base_path = "/charts";  // the repository's URL path
};

class ChartRepository {
 public:
  explicit ChartRepository(ChartRepositoryOptions opts = {});
  ~ChartRepository();
  ChartRepository(const ChartRepository&) = delete;
  ChartRepository& operator=(const ChartRepository&) = delete;

  [[nodiscard]] Result<void> Start();
  // Stops listening and joins the server. Idempotent.
  void Stop();

  // The repository URL: scheme, address, port and base path, no trailing "/".
  std::string url() const;
  int port() const { return port_; }

  void SetCharts(std::vector<ChartVersion> charts);
  void AddChart(ChartVersion chart);

  // The index.yaml text the charts make now.
  std::string IndexYaml() const;

  // 0: the normal reply; otherwise every index request gets this status
  // (with a short text body).
  void SetStatusForTest(int status);
  // Replaces the index by this body (nullopt: the real index again).
  void SetBodyForTest(std::optional<std::string> body);
  // Each reply waits this long first (real time; Stop ends the wait).
  void SetDelayForTest(std::chrono::milliseconds delay);
  // Index requests answered so far.
  int64_t RequestsForTest() const { return requests_.load(); }

 private:
  const ChartRepositoryOptions opts_;  // constant after construction
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  int port_ = 0;
  std::atomic<int64_t> requests_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<ChartVersion> charts_;
  int status_ = 0;
  std::optional<std::string> body_;
  std::chrono::milliseconds delay_{0};
  bool stopping_ = false;
};

}  // namespace mv::testing::engines
