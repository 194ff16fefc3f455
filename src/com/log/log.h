// The program's root logger and the installation of its backend.
//
// Log is a delegating logger: it and every logger derived from it write to
// whatever backend SetLogger installed last, from the moment it is installed,
// also when they were derived before. Until start-up installs one, entries
// are discarded silently. Log is constant-initialised, so a package may derive
// its named logger during its own static initialisation, in any order:
//
//   namespace { const mv::log::Logger logger = mv::log::Log.WithName("metering"); }
//
// SetLogger is meant for start-up (and tests), but is safe to call from any
// thread at any time: each entry goes wholly to the old or to the new backend.
#pragma once

#include "com/log/logger.h"

namespace mv::log {

inline constinit const Logger Log{Logger::DelegatingTag{}};

// Installs `backend` (its sink, name, values and verbosity, onto which the
// delegating loggers' own are added). Logger{} installs a discarding backend.
// A delegating logger cannot be its own backend: passing one changes nothing.
void SetLogger(Logger backend);

}  // namespace mv::log
