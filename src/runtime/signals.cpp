// SetupSignalHandler (manager.h). The signal handler itself only writes one
// byte to a pipe (the one async-signal-safe way out) or, on the second
// signal, ends the process; a watcher thread turns the first byte into the
// context's cancellation. StopSignalHandler (or process exit) wakes and joins
// the watcher.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/manager.h"

namespace mv::runtime {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_signals{0};

void OnSignal(int) {
  if (g_signals.fetch_add(1) > 0) _exit(1);  // second signal: exit at once
  const char b = 's';
  [[maybe_unused]] auto n = write(g_pipe[1], &b, 1);
}

class SignalWatcher {
 public:
  SignalWatcher() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return;  // no pipe: the context never ends on a signal
    thread_ = std::thread([cancel] {
      char b = 0;
      while (true) {
        const ssize_t n = read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (b == 's') cancel();
    });
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  ~SignalWatcher() { Stop(); }
  const Context& context() const { return ctx_; }

  // Wakes and joins the thread (after the cancellation of a signal already
  // read has run), then gives the signals their default action back.
  void Stop() {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    const char b = 'q';
    [[maybe_unused]] auto n = write(g_pipe[1], &b, 1);
    thread_.join();
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
  }

 private:
  Context ctx_;
  std::mutex mu_;  // one Stop at a time
  std::thread thread_;
};

SignalWatcher& TheWatcher() {
  static SignalWatcher watcher;
  return watcher;
}

}  // namespace

Context SetupSignalHandler() { return TheWatcher().context(); }

void StopSignalHandler() { TheWatcher().Stop(); }

}  // namespace mv::runtime
