// The current thread's call stack as text, for error entries: two lines per
// frame, the function, then a tab and "module(symbol+offset)", or
// "module+offset" for a function without a dynamic symbol (such as one with
// internal linkage; addr2line -e module offset resolves it). Function names
// need the program's symbols in its dynamic table, which linking with this
// library arranges.
#pragma once

#include <string>

namespace mv::log {

// The frames above the logging machinery: leading frames inside mv::log are
// left out.
std::string CurrentStackTrace();

}  // namespace mv::log
