// The end of a fake server's program: it serves from its own threads until
// SIGINT or SIGTERM, then stops them and returns from main.
#pragma once

namespace mv::testing::fakemain {

// Catches SIGINT and SIGTERM from now on and returns once one arrived. The
// handler only sets a flag, which is looked at every 100 ms, so the servers'
// threads need not block the signals.
void WaitForStopSignal();

}  // namespace mv::testing::fakemain
