/*
 * Turns two signals into one flag polled between sleeps; nothing clears it, so a later wait
 * returns at once.
 */
#include "fakemain/stop_signal.h"

#include <csignal>
#include <ctime>

namespace mv::testing::fakemain {
namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

void WaitForStopSignal() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) {
    struct timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace mv::testing::fakemain
