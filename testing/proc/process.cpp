/*
 * Runs real programs for tests and looks at them from outside. Process::Spawn starts a child and
 * keeps its pid; Signal, Wait and the destructor act on that pid until Wait reaps the child and
 * sets it to -1. The free functions find programs and ports, write configuration, and read logs
 * and /proc figures.
 */
#include "proc/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mv::testing::proc {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view p = path != nullptr ? path : "";
  while (true) {
    const size_t colon = p.find(':');
    const std::string dir(p.substr(0, colon));
    // An empty PATH entry is skipped, not taken as the current directory.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string_view::npos) return "";
    p.remove_prefix(colon + 1);
  }
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the kernel picks a free one and getsockname reads it back. The
  // socket is then closed to let the caller's program bind the port; nothing reserves it in
  // between.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Kubeconfig(const std::string& server) {
  return "apiVersion: v1\nkind: Config\n"
         "clusters:\n- name: local\n  cluster:\n    server: " + server + "\n"
         "users:\n- name: local\n  user: {}\n"
         "contexts:\n- name: local\n  context:\n    cluster: local\n    user: local\n"
         "current-context: local\n";
}

bool Process::Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
                    int* stdout_pipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (stdout_pipe != nullptr) {
    if (pipe(fds) != 0) return false;
    // Only stdout goes to the pipe here; stderr stays the test's own and `log` is not used.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicated, not opened a second time, so both streams share one file offset and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<std::string> a = args, e = env;
  // A sanitizer's settings (suppressions, exit code) reach every program the
  // test starts, not only the test itself.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    // A setting the caller passed in `env` wins over the test's own.
    const bool given = std::any_of(e.begin(), e.end(), [&](const std::string& v) { return v.starts_with(prefix); });
    if (const char* value = std::getenv(name); value != nullptr && !given) e.push_back(prefix + value);
  }
  // These arrays point into the strings of `a` and `e`, so they are built only once `e` is
  // complete: a later push_back could move the strings.
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  // a[0] is used as a path with no PATH search, so `args` must not be empty. The child's
  // environment is exactly `e`.
  const int rc = posix_spawn(&pid_, a[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_pipe != nullptr) {
    // While the parent held the write end open, a reader would never meet end of file. The read
    // end is the caller's to close, even when the spawn failed.
    close(fds[1]);
    *stdout_pipe = fds[0];
  }
  return rc == 0;
}

void Process::Signal(int sig) const {
  // kill() takes 0 and negative numbers as groups of processes, and pid_ is -1 after a reap.
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  std::optional<int> code;
  Eventually(
      [&] {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Once reaped, the pid may be given to another process, so it is forgotten before Signal
        // or the destructor can use it.
        pid_ = -1;
        // As a shell reports it: exit(3) gives 3, death by SIGKILL (9) gives 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

Process::~Process() {
  if (pid_ > 0) {
    // A child still running is killed and then reaped, so it neither outlives its Process nor
    // stays a zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ReadLineAndClose(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  return line;
}

std::vector<nlohmann::json> LogEntries(const fs::path& log) {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not a JSON object, such as plain text or a half-written last line, are
    // skipped.
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> FindEntry(const fs::path& log, const std::string& msg) {
  for (auto& e : LogEntries(log)) {
    if (e.value("msg", "") == msg) return e;
  }
  return std::nullopt;
}

double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may itself hold spaces or ')', so fields are counted from
  // the last ')'. Skipping it and the space after it lands on field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) {
      stime = std::atol(f.c_str());
      break;
    }
  }
  // utime and stime are in clock ticks: at 100 per second, 150 + 50 gives 2.0 seconds.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long StatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // atol skips the blanks and stops at the unit: "VmRSS:  1234 kB" gives 1234. The colon keeps a
    // longer field name from matching.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

}  // namespace mv::testing::proc
