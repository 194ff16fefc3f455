// URL building for status links: path joining and query setting.
#include <string>
#include <string_view>
#include <vector>

#include "com/http/url.h"
#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {

namespace {

// Keeps empty pieces: "/a//b" split on '/' gives "", "a", "" and "b", and an empty input gives one
// empty piece, so callers skip them. The views point into the text behind `s`, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Adds one segment the way path joining does: empty and "." segments vanish,
// ".." removes the last one.
void Push(std::vector<std::string>& segments, std::string_view raw, std::string escaped) {
  if (raw.empty() || raw == ".") return;
  if (raw == "..") {
    // A ".." with nothing left to remove is dropped, so a path cannot climb above the root: base
    // "/a" joined with "../../b" gives "/b".
    if (!segments.empty()) segments.pop_back();
    return;
  }
  segments.push_back(std::move(escaped));
}

std::string Assemble(const com::http::URL& url) {
  std::string out = url.scheme + "://" + url.host + url.path;
  if (!url.query.empty()) out += "?" + url.query;
  return out;
}

}  // namespace

Result<std::string> JoinURLPath(std::string_view base, const std::vector<std::string>& elements) {
  auto url = com::http::ParseURL(base);
  if (!url) return Err(url.error());
  // Without elements the base path is not rebuilt, so its empty and dot segments stay as parsed.
  if (elements.empty()) return Assemble(*url);
  std::vector<std::string> segments;
  // The base path is already in its escaped form; the elements are raw text.
  for (std::string_view seg : Split(url->path, '/')) Push(segments, seg, std::string(seg));
  for (const std::string& element : elements) {
    for (std::string_view seg : Split(element, '/')) Push(segments, seg, com::http::PathSegmentEscape(seg));
  }
  std::string path;
  for (const std::string& seg : segments) path += "/" + seg;
  // Splitting loses a trailing slash, so it is put back when the last element has one: "/x" with
  // "y/" gives "/x/y/". A path with no segments left becomes "/".
  if (path.empty() || (!elements.back().empty() && elements.back().back() == '/')) path += "/";
  url->path = std::move(path);
  return Assemble(*url);
}

Result<std::string> SetURLQueryParameter(std::string_view text, const std::string& key, const std::string& value) {
  auto url = com::http::ParseURL(text);
  if (!url) return Err(url.error());
  com::http::Query query;
  if (!url->query.empty()) {
    for (std::string_view pair : Split(url->query, '&')) {
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      auto k = com::http::QueryUnescape(pair.substr(0, eq));
      if (!k) return Err(k.error());
      // A pair without '=' is a key with an empty value.
      auto v = com::http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!v) return Err(v.error());
      query[*k].push_back(*v);
    }
  }
  // Replaces all earlier values of the key: "a=1&b=2&a=3" with a set to 4 keeps b=2 and a single
  // a=4.
  query[key] = {value};
  url->query = com::http::EncodeQuery(query);
  return Assemble(*url);
}

}  // namespace mv::controllers::legacycontrollers
