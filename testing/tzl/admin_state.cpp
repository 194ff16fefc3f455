/*
 * Keeps JSON records in a vector scanned by "id", where Add and Remove may invalidate pointers
 * Find returned, and computes generated media bytes.
 */
#include "tzl/admin_state.h"

#include <algorithm>

namespace mv::testing::tzl {

nlohmann::json* RecordSet::Find(std::string_view id) {
  for (auto& r : records) {
    if (r.value("id", "") == id) return &r;
  }
  return nullptr;
}

nlohmann::json& RecordSet::Add(nlohmann::json record) {
  records.push_back(std::move(record));
  return records.back();
}

bool RecordSet::Remove(std::string_view id) {
  return std::erase_if(records, [&](const nlohmann::json& r) { return r.value("id", "") == id; }) > 0;
}

char GeneratedMediaByte(uint64_t offset) {
  // The offset / 251 term breaks the 256-byte cycle: offset 0 gives 0, offset 256 gives 1.
  return static_cast<char>((offset * 131 + offset / 251) % 256);
}

}  // namespace mv::testing::tzl
