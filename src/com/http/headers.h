// Headers is an HTTP header list: names compare without regard to case (as the
// protocol says), entries keep the order and the spelling in which they were
// set or received, and a name may repeat (Add) or be made unique (Set).
//
//   Headers h;
//   h.Set("Content-Type", "application/json");
//   if (auto v = h.Get("content-type")) ...   // *v == "application/json"
//
// A plain value: not safe for concurrent writes; copies are independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::com::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every entry of `name` by one entry (at the first one's place,
  // else at the end).
  void Set(std::string_view name, std::string_view value);
  // Appends an entry, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every entry of `name`.
  void Del(std::string_view name);

  // The first value of `name`; nullopt when absent (an empty value is present).
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace mv::com::http
