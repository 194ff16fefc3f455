// fake-collector: the telemetry collector double as a process, for local
// runs. Serves HTTP on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <ctime>

#include <CLI/CLI.hpp>

#include "collector/fake_collector.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Fake telemetry collector over HTTP"};
  int port = 0;
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)");
  CLI11_PARSE(app, argc, argv);
  auto c = mv::testing::collector::FakeCollector::Start(port);
  if (!c) {
    std::fprintf(stderr, "fake-collector: %s\n", c.error().Message().c_str());
    return 1;
  }
  std::printf("fake-collector listening on %s\n", (*c)->URL().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) {
    timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
