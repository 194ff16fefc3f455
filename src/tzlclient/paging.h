// Pages, filters and the platform's date form.
//
// Every listing of the session fetches all pages of one path (64 records a
// page, pages from 1) and decodes the collected values once at the end with
// UnmarshalSlice. A filter is nothing, a map (each entry "key==value", or
// "key!=*" for the value kFilterNotExist, joined with ";": all must hold) or
// a text sent unchanged; the type admits no other kind of value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "com/error.h"
#include "com/json.h"

namespace mv::tzlclient {

// A map value that asks for the field's absence ("key!=*").
inline constexpr std::string_view kFilterNotExist = "__FilterNotExist";

using FilterMap = std::map<std::string, std::string>;

// The filter argument of a listing.
class Filters {
 public:
  Filters() = default;                                  // no "filter" parameter
  Filters(std::nullopt_t) {}                            // the same
  Filters(FilterMap m) : v_(std::move(m)) {}            // BuildFiltersFromMap, also when empty
  Filters(std::string text) : v_(std::move(text)) {}    // sent unchanged, also when empty
  Filters(const char* text) : v_(std::string(text)) {}

  // The value of the "filter" parameter; nullopt for none.
  std::optional<std::string> Param() const;

 private:
  std::variant<std::monostate, FilterMap, std::string> v_;
};

// The filter text of a map: entries in the map's order, joined with ";".
std::string BuildFiltersFromMap(const FilterMap& filters);

// One page of a listing as the platform returns it.
struct Page {
  int64_t PageNumber = 0;   // "page", from 1 (not used)
  int64_t PageSize = 0;     // "pageSize" (not used)
  int64_t PageCount = 0;    // "pageCount": pages of the whole result
  int64_t ResultTotal = 0;  // "resultTotal" (not used)
  std::vector<json::RawJSON> Values;  // "values", left out when empty; kept undecoded
};
MV_JSON_DECLARE(Page)

// The collected values of a listing decoded into their records (com/json.h).
using json::kNotSliceError;
using json::UnmarshalSlice;

// A point in time in the platform's layout: 2024-03-05T14:07:09.250Z or
// 2024-03-05T14:07:09.250+0530 (exactly three fraction digits, an offset
// without colon). It keeps the offset it was read with.
class Date {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;
  Date() = default;
  explicit Date(TimePoint t, int offset_minutes = 0) : t_(t), offset_minutes_(offset_minutes) {}

  [[nodiscard]] static Result<Date> Parse(std::string_view text);

  // The layout text without quotes.
  std::string String() const;
  // Whole seconds since 1970-01-01 00:00:00 UTC.
  int64_t Unix() const;
  TimePoint time() const { return t_; }
  int offset_minutes() const { return offset_minutes_; }

  bool operator==(const Date&) const = default;

 private:
  TimePoint t_{};
  int offset_minutes_ = 0;
};

// JSON form: the layout text as a JSON string. Reading strips every double
// quote at the start and end of the text first.
void EncodeJSON(json::Writer& w, const Date& d);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, Date& d);
inline bool IsEmptyJSON(const Date&) { return false; }

}  // namespace mv::tzlclient
