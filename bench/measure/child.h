// Runs a program as a child and measures it the way the kernel accounts for
// it: wall time from fork to reaping, user + system CPU and peak resident
// memory from wait4's rusage (the child alone, whatever its runtime).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mv::bench {

struct ChildRun {
  bool ok = false;       // exited with status 0
  int status = -1;       // exit status, 128 + signal when killed
  double wall_s = 0;
  double cpu_s = 0;
  double peak_rss_mb = 0;
  std::string out;       // stdout when captured
};

// argv[0] is looked up in $PATH. `env` entries are added to the inherited
// environment. stdout is captured when `capture` is true, else discarded;
// stderr is inherited.
ChildRun RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture);

// Runs children from a small process of its own. The kernel carries a
// process's peak resident size across exec, so a child forked from a large
// process (one holding an API server and its objects) reports that size as
// its own peak. Start it while the calling process is still small.
class Launcher {
 public:
  // nullopt when the process cannot be made.
  static std::optional<Launcher> Start();
  Launcher(Launcher&& other) noexcept;
  Launcher& operator=(Launcher&&) = delete;
  ~Launcher();
  // As RunChild, in the launcher's process.
  ChildRun Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture);

 private:
  Launcher(int pid, int to, int from) : pid_(pid), to_(to), from_(from) {}
  int pid_ = -1, to_ = -1, from_ = -1;
};

// The number after `key` and a space in `text` ("sync_ms 12.5"), if any.
std::optional<double> Field(const std::string& text, const std::string& key);

// The median of the values (the mean of the two middle ones for an even
// count); nullopt for none.
std::optional<double> Median(std::vector<double> values);

}  // namespace mv::bench
