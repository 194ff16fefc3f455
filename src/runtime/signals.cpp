// SetupSignalHandler (manager.h). The signal handler itself only writes one
// byte to a pipe (the one async-signal-safe way out) or, on the second
// signal, ends the process; a watcher thread turns the first byte into the
// context's cancellation. The watcher is woken and joined at process exit.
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
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    const char b = 'q';
    [[maybe_unused]] auto n = write(g_pipe[1], &b, 1);
    thread_.join();
  }
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  std::thread thread_;
};

}  // namespace

Context SetupSignalHandler() {
  static SignalWatcher watcher;
  return watcher.context();
}

}  // namespace mv::runtime
