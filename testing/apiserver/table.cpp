/*
 * Builds the JSON Table answer for a list of objects and works out which Table version an Accept
 * header asks for. TableOf writes the column definitions and then one row per object, both in the
 * same column order, so cell i belongs to definition i. A cell's value goes from the column's
 * path, parsed into steps, through a walk over the object, to a conversion by column type. A path
 * that cannot be parsed or finds nothing ends as a JSON null, not as an error.
 */
#include "apiserver/table.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "apiserver/discovery.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

constexpr const char* kNameDescription =
    "Name must be unique within a namespace. Is required when creating resources, although some resources may "
    "allow a client to request the generation of an appropriate name automatically.";
constexpr const char* kAgeDescription =
    "CreationTimestamp is a timestamp representing the server time when this object was created.";

// Each step of a simple JSONPath: a member, then an index or a filter.
struct Step {
  std::string member;  // empty: none (a path starting with a bracket)
  enum class Select { kNone, kIndex, kFilter } select = Select::kNone;
  size_t index = 0;
  std::string filter_path;   // the member path after "@."
  json filter_value;         // what it must equal
};

// "[?(@.type=="Ready")]" -> ("type", "Ready"); "[2]" -> 2; "[*]" -> 0.
bool ParseBracket(std::string_view in, Step& step) {
  // No index needs setting for the wildcard: ParsePath passes a step with no selection yet, whose
  // index is still 0.
  if (in == "*") {
    step.select = Step::Select::kIndex;
    return true;
  }
  if (in.starts_with("?(@.") && in.ends_with(")")) {
    // Drops the 4 characters of the opening and the closing parenthesis, 5 in all: the 18
    // characters of ?(@.type=="Ready") leave the 13 of type=="Ready". The two tests above
    // guarantee at least 5 characters, so the length cannot wrap below zero.
    std::string_view expr = in.substr(4, in.size() - 5);
    const size_t eq = expr.find("==");
    if (eq == std::string_view::npos) return false;
    step.select = Step::Select::kFilter;
    step.filter_path = std::string(expr.substr(0, eq));
    std::string_view v = expr.substr(eq + 2);
    // A literal in single or double quotes is taken as plain text, without escapes. An unquoted
    // one is read as JSON, so ==true compares with a boolean and ==3 with a number.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      step.filter_value = std::string(v.substr(1, v.size() - 2));
    } else {
      // With exceptions turned off, bad JSON comes back as a discarded value, which rejects the
      // path instead of throwing.
      step.filter_value = json::parse(v, nullptr, false);
      if (step.filter_value.is_discarded()) return false;
    }
    return true;
  }
  // Without this test "[]" would pass the digit loop untouched and count as index 0.
  if (in.empty()) return false;
  size_t n = 0;
  for (char c : in) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  step.select = Step::Select::kIndex;
  step.index = n;
  return true;
}

// Strips optional outer braces and splits the path into steps for Find to apply in order:
// ".spec.items[0].name" gives (spec), (items, index 0), (name). An unclosed or unreadable bracket
// gives nullopt; an empty path gives an empty list, for which Find returns the object itself.
std::optional<std::vector<Step>> ParsePath(std::string_view path) {
  if (path.starts_with("{") && path.ends_with("}")) path = path.substr(1, path.size() - 2);
  std::vector<Step> steps;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') ++i;
    Step step;
    while (i < path.size() && path[i] != '.' && path[i] != '[') step.member += path[i++];
    while (i < path.size() && path[i] == '[') {
      const size_t close = path.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      // A step holds one selection, so a second bracket in a row closes the current step and
      // starts one without a member: "a[0][1]" becomes (a, 0) and ("", 1). The reset also gives
      // the moved-from step a known state.
      if (step.select != Step::Select::kNone) {
        steps.push_back(std::move(step));
        step = Step{};
      }
      if (!ParseBracket(path.substr(i + 1, close - i - 1), step)) return std::nullopt;
      i = close + 1;
    }
    // A doubled or trailing dot leaves a step with neither member nor selection, which is dropped.
    if (!step.member.empty() || step.select != Step::Select::kNone) steps.push_back(std::move(step));
  }
  return steps;
}

// Follows dot-separated keys through nested objects for Find's filters. It gives null once a key
// is missing or a value on the way is not an object.
const json* Member(const json* node, std::string_view dotted) {
  size_t start = 0;
  while (node != nullptr && start <= dotted.size()) {
    const size_t dot = dotted.find('.', start);
    const std::string key(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    node = it == node->end() ? nullptr : &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node;
}

// The first value the path finds in `obj`, as a definition's column takes it.
const json* Find(const json& obj, const std::vector<Step>& steps) {
  // The result points into obj without a copy, so it must not outlive obj.
  const json* node = &obj;
  for (const Step& step : steps) {
    if (!step.member.empty()) {
      if (!node->is_object()) return nullptr;
      auto it = node->find(step.member);
      if (it == node->end()) return nullptr;
      node = &*it;
    }
    switch (step.select) {
      case Step::Select::kNone:
        break;
      case Step::Select::kIndex:
        if (!node->is_array() || step.index >= node->size()) return nullptr;
        node = &(*node)[step.index];
        break;
      case Step::Select::kFilter: {
        if (!node->is_array()) return nullptr;
        const json* match = nullptr;
        for (const json& item : *node) {
          const json* v = Member(&item, step.filter_path);
          // This is JSON equality, so the string "3" does not match the number 3. The first
          // matching element wins.
          if (v != nullptr && *v == step.filter_value) {
            match = &item;
            break;
          }
        }
        if (match == nullptr) return nullptr;
        node = match;
        break;
      }
    }
  }
  return node;
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::tm tm{};
  const std::string& s = v->get_ref<const std::string&>();
  // "2024-01-01T00:00:00Z" has exactly 20 characters, the shortest length accepted. All six fields
  // must be read; what follows the seconds is not parsed.
  if (s.size() < 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0. timegm takes the
  // fields as UTC, where mktime would apply the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Age(const json* timestamp, std::chrono::system_clock::time_point now) {
  auto t = ParseTime(timestamp);
  if (!t) return "<unknown>";
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *t));
}

// A column's cell, typed as the server types it.
json Cell(const PrinterColumn& col, const json& obj, std::chrono::system_clock::time_point now) {
  auto steps = ParsePath(col.json_path);
  const json* v = steps ? Find(obj, *steps) : nullptr;
  // One test covers a path that did not parse, a value not found and an explicit null.
  if (v == nullptr || v->is_null()) return nullptr;
  // A string that is no readable time still gives a cell, "<unknown>"; a value of another kind
  // gives null.
  if (col.type == "date") return v->is_string() ? json(Age(v, now)) : json(nullptr);
  // The conversion cuts off a fraction, so 2.7 becomes 2.
  if (col.type == "integer") return v->is_number() ? json(v->get<int64_t>()) : json(nullptr);
  if (col.type == "number") return v->is_number() ? *v : json(nullptr);
  if (col.type == "boolean") return v->is_boolean() ? *v : json(nullptr);
  // string: as kubectl's JSONPath prints a value.
  if (v->is_string()) return *v;
  // Other values become compact JSON text, such as "true" or an array with its brackets. Column
  // types not named above end here too.
  return v->dump();
}

json Column(const PrinterColumn& c) {
  return {{"name", c.name},
          {"type", c.type},
          {"format", c.format},
          {"description", c.description},
          {"priority", c.priority}};
}

}  // namespace

std::optional<std::string> TableVersion(std::string_view accept) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start <= accept.size()) {
    const size_t comma = accept.find(',', start);
    std::string_view part = accept.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string compact;
    for (char c : part) {
      // Spaces are removed so that "; as=Table" matches like ";as=Table".
      if (c != ' ') compact += c;
    }
    if (compact.find(";as=Table") != std::string::npos && compact.find(";g=meta.k8s.io") != std::string::npos) {
      // Requiring a semicolon or the end of the part after "v1" keeps "v1beta1" from matching.
      // Returning at once, while v1beta1 is merely noted, lets v1 win even when it comes later.
      if (compact.find(";v=v1;") != std::string::npos || compact.ends_with(";v=v1")) return std::string("v1");
      if (compact.find(";v=v1beta1") != std::string::npos) found = "v1beta1";
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return found;
}

std::string HumanDuration(std::chrono::seconds d) {
  const long long seconds = d.count();
  // One second in the future is tolerated and shown as "0s"; anything earlier than that is
  // invalid.
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return std::to_string(seconds) + "s";
  const long long minutes = seconds / 60;
  if (minutes < 10) {
    const long long s = seconds % 60;
    return std::to_string(minutes) + "m" + (s == 0 ? "" : std::to_string(s) + "s");
  }
  if (minutes < 60 * 3) return std::to_string(minutes) + "m";
  const long long hours = minutes / 60;
  // From 3 to 8 hours the minutes are kept: 245 minutes give "4h5m", and a zero remainder is left
  // out.
  if (hours < 8) {
    const long long m = minutes % 60;
    return std::to_string(hours) + "h" + (m == 0 ? "" : std::to_string(m) + "m");
  }
  if (hours < 48) return std::to_string(hours) + "h";
  if (hours < 24 * 8) {
    const long long h = hours % 24;
    return std::to_string(hours / 24) + "d" + (h == 0 ? "" : std::to_string(h) + "h");
  }
  // A year counts as 365 days, so 729 days print as "729d" and 730 as "2y".
  if (hours < 24 * 365 * 2) return std::to_string(hours / 24) + "d";
  if (hours < 24 * 365 * 8) {
    const long long days = (hours / 24) % 365;
    return std::to_string(hours / 24 / 365) + "y" + (days == 0 ? "" : std::to_string(days) + "d");
  }
  return std::to_string(hours / 24 / 365) + "y";
}

std::vector<PrinterColumn> PrinterColumnsOf(const json& crd_version) {
  std::vector<PrinterColumn> out;
  auto cols = crd_version.find("additionalPrinterColumns");
  if (cols == crd_version.end() || !cols->is_array()) return out;
  for (const json& c : *cols) {
    // value() throws on anything but an object, so other entries are skipped. It also throws when
    // a member is present with the wrong type; the defaults serve absent members.
    if (!c.is_object()) continue;
    out.push_back({.name = c.value("name", ""),
                   .type = c.value("type", "string"),
                   .format = c.value("format", ""),
                   .description = c.value("description", ""),
                   .priority = c.value("priority", 0),
                   .json_path = c.value("jsonPath", "")});
  }
  return out;
}

json TableOf(const ResourceInfo& info, const std::vector<const json*>& objects, const TableOptions& opts) {
  // A definition without columns of its own gets the server's Age.
  std::vector<PrinterColumn> columns = info.printer_columns;
  // columns is a copy, so adding the fallback leaves info unchanged.
  if (columns.empty()) {
    columns.push_back({.name = "Age", .type = "date", .description = kAgeDescription,
                       .json_path = ".metadata.creationTimestamp"});
  }
  json defs = json::array({Column({.name = "Name", .type = "string", .format = "name", .description = kNameDescription})});
  for (const auto& c : columns) defs.push_back(Column(c));

  const std::string meta_version = "meta.k8s.io/" + opts.version;
  json rows = json::array();
  for (const json* obj : objects) {
    // The const operator[] needs an existing key, hence the contains test. The conditional yields
    // a temporary, which this reference keeps alive for the loop body.
    const json& metadata = obj->contains("metadata") ? (*obj)["metadata"] : json::object();
    json cells = json::array({metadata.value("name", "")});
    for (const auto& c : columns) cells.push_back(Cell(c, *obj, opts.now));
    json row = {{"cells", std::move(cells)}};
    if (opts.include == "Object") {
      // The copy keeps the caller's object as it was while apiVersion is rewritten to the one info
      // serves.
      json whole = *obj;
      whole["apiVersion"] = info.ApiVersion();
      // Any value other than "Object" and "None", even an empty one, gets the metadata form.
      row["object"] = std::move(whole);
    } else if (opts.include != "None") {
      row["object"] = {{"kind", "PartialObjectMetadata"}, {"apiVersion", meta_version}, {"metadata", metadata}};
    }
    rows.push_back(std::move(row));
  }
  json list_meta = {{"resourceVersion", opts.resource_version}};
  // Without a token opts.remaining is ignored and neither member appears.
  if (!opts.continue_token.empty()) {
    list_meta["continue"] = opts.continue_token;
    list_meta["remainingItemCount"] = opts.remaining;
  }
  return {{"kind", "Table"},
          {"apiVersion", meta_version},
          {"metadata", std::move(list_meta)},
          {"columnDefinitions", std::move(defs)},
          {"rows", std::move(rows)}};
}

}  // namespace mv::testing::apiserver
