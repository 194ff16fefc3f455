// Child processes and their JSON logs, for tests that run the operator and
// the local cluster as programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mv::testing::proc {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& text);

// Polls `cond` every 20 ms for at most `limit`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The first executable `name` in a directory of $PATH; "" when there is none.
std::string FindInPath(const std::string& name);

// A loopback port nothing listens on (bound, then released).
int UnusedPort();

// A kubeconfig for an unauthenticated server URL.
std::string Kubeconfig(const std::string& server);

// A child process with stdout and stderr in `log` (or a pipe for stdout when
// `stdout_pipe` is given), and only the environment given, with the
// sanitizers' settings of this process added where not given. Killed when
// destroyed while running.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
             int* stdout_pipe = nullptr);
  void Signal(int sig) const;
  // The exit status (128 + signal when killed), or nullopt when the process
  // did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The user and system CPU seconds `pid` has used (/proc/<pid>/stat); 0 when
// it cannot be read.
double CPUSeconds(pid_t pid);
// A field of /proc/<pid>/status in kB ("VmHWM": peak resident memory,
// "VmRSS"); 0 when absent.
long StatusKB(pid_t pid, const std::string& field);

// Reads one line from `fd` (up to "\n" or the end) and closes it.
std::string ReadLineAndClose(int fd);

// The JSON lines of a log file; other lines are skipped.
std::vector<nlohmann::json> LogEntries(const fs::path& log);
// The first entry whose "msg" is `msg`.
std::optional<nlohmann::json> FindEntry(const fs::path& log, const std::string& msg);

}  // namespace mv::testing::proc
