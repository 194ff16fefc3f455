/*
 * Keeps headers in one flat vector and finds them by a case-insensitive scan from the front, so
 * order and duplicates survive and a lookup costs time linear in the list.
 */
#include "com/http/headers.h"

#include <algorithm>

#include "com/strconv.h"

namespace mv::com::http {

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return EqualFold(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The new spelling of the name replaces the old one too.
  first->first = std::string(name);
  first->second = std::string(value);
  // Starts after the kept entry: with A:1, B:2, a:3, setting A to 9 leaves A:9, B:2.
  auto rest = std::remove_if(first + 1, entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
  entries_.erase(rest, entries_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    // The view points into the stored entry, so changing the list may invalidate it; Value returns
    // a copy instead.
    if (EqualFold(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const {
  auto v = Get(name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace mv::com::http
