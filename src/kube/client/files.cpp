/*
 * Reads a whole configuration file into memory under a size limit, and trims surrounding blanks
 * from text.
 */
#include "kube/client/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace mv::kube::client {

Result<std::string> ReadConfigFile(const std::string& path, size_t max_bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Err("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0) {
      // Checked before the append, so the result stays within the limit; a file of exactly
      // max_bytes is accepted.
      if (out.size() + n > max_bytes) return Err("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes");
      out.append(buf, n);
    }
    // A short read means end of file or an error, and ferror tells which.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return Err("read " + path + ": " + std::strerror(errno));
      break;
    }
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  const size_t end = s.find_last_not_of(kSpace);
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace mv::kube::client
