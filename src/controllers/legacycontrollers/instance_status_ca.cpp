// CA bundles out of TLS Secrets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/base64.h"
#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

struct PEMBlock {
  std::string type;
  std::string_view rest;  // everything after the block's END line
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line starting at `pos` (without its line ending) and where the next one starts.
std::string_view LineAt(std::string_view s, size_t pos, size_t& next) {
  const size_t nl = s.find('\n', pos);
  next = nl == std::string_view::npos ? s.size() : nl + 1;
  std::string_view line = s.substr(pos, (nl == std::string_view::npos ? s.size() : nl) - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decodes the block whose BEGIN line starts at `pos`; nullopt when it is not
// a well-formed block (unterminated, wrong END type, body not base64).
std::optional<PEMBlock> DecodeBlockAt(std::string_view s, size_t pos) {
  size_t next = 0;
  std::string_view begin = LineAt(s, pos, next);
  while (!begin.empty() && IsBlank(begin.back())) begin.remove_suffix(1);
  if (begin.size() < kBegin.size() + kDashes.size() || !begin.ends_with(kDashes)) return std::nullopt;
  const std::string type(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));

  std::string body;
  bool headers = false;
  bool first = true;
  while (next < s.size()) {
    const size_t line_start = next;
    std::string_view line = LineAt(s, line_start, next);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.starts_with(kEnd)) {
      if (line != std::string(kEnd) + type + std::string(kDashes)) return std::nullopt;
      if (headers) return std::nullopt;  // headers never closed by a blank line
      auto decoded = com::Base64Decode(body);
      if (!decoded) return std::nullopt;
      return PEMBlock{.type = type, .rest = s.substr(next)};
    }
    // Encapsulated headers ("Proc-Type: ...") come first and end at a blank line.
    if (first && line.find(':') != std::string_view::npos) headers = true;
    first = false;
    if (headers) {
      if (line.empty()) headers = false;
      continue;
    }
    for (char c : line) {
      if (!IsBlank(c)) body.push_back(c);
    }
  }
  return std::nullopt;
}

// The first well-formed PEM block of `s`; a malformed one is passed over.
std::optional<PEMBlock> FirstPEMBlock(std::string_view s) {
  size_t pos = 0;
  while ((pos = s.find(kBegin, pos)) != std::string_view::npos) {
    if (pos == 0 || s[pos - 1] == '\n') {
      if (std::optional<PEMBlock> block = DecodeBlockAt(s, pos)) return block;
    }
    pos += kBegin.size();
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> BuildCABundleFromSecret(const kube::builtin::Secret& secret) {
  std::string data;
  if (auto it = secret.data.find("tls.crt"); it != secret.data.end()) data.append(it->second.begin(), it->second.end());
  if (auto it = secret.data.find("ca.crt"); it != secret.data.end()) data.append(it->second.begin(), it->second.end());
  std::optional<PEMBlock> block = FirstPEMBlock(data);
  if (!block || block->type != "CERTIFICATE") return {};
  return std::vector<uint8_t>(block->rest.begin(), block->rest.end());
}

}  // namespace mv::controllers::legacycontrollers
