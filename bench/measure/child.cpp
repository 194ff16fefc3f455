/*
 * Forks and execs a program, reaps it with wait4 and turns its status and rusage into a ChildRun.
 * The same call can be served from a helper process: requests and results cross two pipes as raw
 * object bytes and length-prefixed strings, so both ends must put and get the fields in the same
 * order. The raw form works because the helper is a fork of the caller without an exec, with the
 * same type layouts. The helper handles one request at a time and ends when its input closes.
 */
#include "child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>

namespace mv::bench {

// An empty argv, a failed pipe or a failed fork gives back the default run: ok false, status -1,
// zero times.
ChildRun RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture) {
  ChildRun run;
  if (argv.empty()) return run;
  int pipe_fds[2] = {-1, -1};
  if (capture && pipe(pipe_fds) != 0) return run;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    // putenv keeps the pointer, not a copy; the strings stay alive in `env` until the exec. This
    // runs in the child, so the caller's environment is unchanged.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (capture) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    } else if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    execvp(args[0], args.data());
    // _exit, since exit would run the caller's atexit handlers and flush its stdio buffers a
    // second time. A failed exec thus shows as status 127.
    _exit(127);
  }
  if (capture) {
    // While this process held a write end, read would not report the end of the output.
    close(pipe_fds[1]);
    char buf[4096];
    // Drained before the wait: a child blocked on a full pipe would not exit.
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        run.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  // A child killed by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

namespace {

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// An input that ends before n bytes is a failure; this is how Serve learns that its caller has
// gone.
bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// T must be trivially copyable, since its bytes are sent as they lie in memory.
template <class T>
bool Put(int fd, const T& v) {
  return WriteAll(fd, &v, sizeof v);
}
template <class T>
bool Get(int fd, T& v) {
  return ReadAll(fd, &v, sizeof v);
}

bool PutText(int fd, const std::string& s) { return Put(fd, s.size()) && WriteAll(fd, s.data(), s.size()); }
bool GetText(int fd, std::string& s) {
  size_t n = 0;
  if (!Get(fd, n)) return false;
  s.resize(n);
  return ReadAll(fd, s.data(), n);
}

bool PutTexts(int fd, const std::vector<std::string>& v) {
  if (!Put(fd, v.size())) return false;
  for (const auto& s : v) {
    if (!PutText(fd, s)) return false;
  }
  return true;
}
bool GetTexts(int fd, std::vector<std::string>& v) {
  size_t n = 0;
  if (!Get(fd, n)) return false;
  v.resize(n);
  for (auto& s : v) {
    if (!GetText(fd, s)) return false;
  }
  return true;
}

// The launcher's loop: a request (argv, env, capture) in, a run out, until
// its input closes.
[[noreturn]] void Serve(int in, int out) {
  for (;;) {
    std::vector<std::string> argv, env;
    bool capture = false;
    if (!GetTexts(in, argv) || !GetTexts(in, env) || !Get(in, capture)) _exit(0);
    const ChildRun r = RunChild(argv, env, capture);
    if (!Put(out, r.ok) || !Put(out, r.status) || !Put(out, r.wall_s) || !Put(out, r.cpu_s) ||
        !Put(out, r.peak_rss_mb) || !PutText(out, r.out)) {
      _exit(1);
    }
  }
}

}  // namespace

std::optional<Launcher> Launcher::Start() {
  int down[2], up[2];
  if (pipe(down) != 0) return std::nullopt;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // With its own copy of this write end open, the launcher would not see its input close.
    close(down[1]);
    close(up[0]);
    Serve(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  return Launcher(pid, down[1], up[0]);
}

Launcher::Launcher(Launcher&& other) noexcept : pid_(other.pid_), to_(other.to_), from_(other.from_) {
  // The -1 makes the moved-from destructor return at once, so one object closes the pipes and
  // reaps the process.
  other.pid_ = other.to_ = other.from_ = -1;
}

Launcher::~Launcher() {
  if (pid_ < 0) return;
  close(to_);  // the launcher ends when its input closes
  close(from_);
  int status = 0;
  // Waiting before to_ is closed would hang, as the launcher would still be blocked reading its
  // next request.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

ChildRun Launcher::Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture) {
  ChildRun r;
  if (!PutTexts(to_, argv) || !PutTexts(to_, env) || !Put(to_, capture)) return r;
  if (!Get(from_, r.ok) || !Get(from_, r.status) || !Get(from_, r.wall_s) || !Get(from_, r.cpu_s) ||
      !Get(from_, r.peak_rss_mb) || !GetText(from_, r.out)) {
    // Drops the fields already read, so a broken pipe gives no half-filled run.
    return ChildRun{};
  }
  return r;
}

std::optional<double> Field(const std::string& text, const std::string& key) {
  const std::string needle = key + " ";
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    // The key must start a word: "ms" does not match inside "sync_ms 12.5".
    if (at != 0 && text[at - 1] != ' ' && text[at - 1] != '\n') continue;
    char* end = nullptr;
    const char* begin = text.c_str() + at + needle.size();
    const double v = std::strtod(begin, &end);
    // Without a number after the key, the search goes on to its next occurrence.
    if (end != begin) return v;
  }
  return std::nullopt;
}

std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5; {5, 1, 3} gives values[1] = 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace mv::bench
