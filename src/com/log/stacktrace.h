// The current thread's call stack as text, for error entries: two lines per
// frame, the function's demangled name, then a tab and "module+offset"
// (`addr2line -e module offset` gives the source line). Functions are named
// from the module's dynamic symbols, else from its full symbol table (those
// of internal linkage); a frame without a name is left out.
#pragma once

#include <string>

namespace mv::log {

// The frames above the logging machinery: leading frames inside mv::log are
// left out.
std::string CurrentStackTrace();

}  // namespace mv::log
