// An in-memory API server as the holder records see it, and operator
// processes over it: each Start is one process, with a cache of its own
// (running) and its HolderRecords, as a restart would have them; the
// records they write are the cluster's and outlive them.
//
//   rdetest::HolderCluster cluster;
//   adapter->SetHolders(cluster.Start());        // the first process
//   restarted->SetHolders(cluster.Start());      // a restart
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiserver/server.h"
#include "client/cache.h"
#include "client/client.h"
#include "com/context.h"
#include "kube/scheme.h"
#include "rde/adapter/shape/holder_records.h"

namespace mv::rdetest {

class HolderCluster {
 public:
  // The records live in `ns`.
  explicit HolderCluster(std::string ns = "tzl-mv-system");
  ~HolderCluster();
  HolderCluster(const HolderCluster&) = delete;
  HolderCluster& operator=(const HolderCluster&) = delete;

  // Runs before each write of a process reaches the server, in the writing
  // thread: a slow server, as one object's writes meet it.
  using WriteHook = std::function<void(const kube::Object&)>;
  // A new process's records: its own cache, bound and running. With
  // `writes` not negative, the process is killed after that many writes: a
  // write after them fails, and nothing more of it reaches the server.
  std::shared_ptr<rde::adapter::shape::HolderRecords> Start(int writes = -1, WriteHook before_write = nullptr);
  // The ConfigMaps the earlier version wrote for `holders` of `table`.
  void PutEarlierForm(std::string_view table, const rde::adapter::shape::Holders& holders);
  // The names of the earlier form's ConfigMaps the server holds, read live.
  std::vector<std::string> EarlierForm();
  // A client of the server's, reading live.
  runtime::Client& client() { return *client_; }
  // The requests the processes' records sent to the server so far (their
  // caches' lists and watches aside).
  int requests() const;
  // The bytes of the objects they created or updated so far.
  int64_t bytes_written() const;
  testing::apiserver::Server& server() { return server_; }
  const std::string& ns() const { return ns_; }

 private:
  struct Process {
    std::unique_ptr<runtime::Client> client;
    std::unique_ptr<runtime::Client> counted;  // over `client`
    std::unique_ptr<runtime::Cache> cache;
    CancelFunc stop;
    std::thread runner;
  };
  const std::string ns_;
  testing::apiserver::Server server_;
  kube::Scheme scheme_;
  std::unique_ptr<runtime::Client> client_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int64_t>> bytes_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace mv::rdetest
