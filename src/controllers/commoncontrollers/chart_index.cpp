#include "controllers/commoncontrollers/chart_index.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/http/url.h"
#include "com/strconv.h"
#include "com/yaml.h"

namespace mv::controllers::commoncontrollers {

namespace {

using com::EqualFold;

// The member whose key equals `key` in any letter case; an exact match wins.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<std::string> TextMember(const nlohmann::json& entry, std::string_view key, std::string_view chart) {
  const nlohmann::json* v = Member(entry, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Err("chart index: " + std::string(key) + " of an entry of " + std::string(chart) + " is not a string");
  }
  return v->get<std::string>();
}

// Where the "user:password@" of a URL's authority sits: its offset and
// length (with the "@"), length 0 without one. The authority ends at the
// first "/", "?" or "#"; its last "@" ends the credentials.
std::pair<size_t, size_t> UserInfoSpan(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {0, 0};
  const size_t start = scheme_end + 3;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {start, 0};
  return {start, at + 1};
}

std::string UserInfo(std::string_view url) {
  const auto [at, n] = UserInfoSpan(url);
  return std::string(url.substr(at, n));
}

// %XX escapes decoded; a malformed one stays as written.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<com::http::Client>> NewChartIndexClient(ChartIndexLimits limits) {
  return com::http::Client::New({.timeout = limits.timeout, .max_body_bytes = limits.max_body_bytes});
}

Result<std::string> RepositoryURL(std::string_view repository_url) {
  auto u = com::http::ParseURL(repository_url);
  if (!u) return Err(u.error());
  std::string out = u->scheme + "://" + UserInfo(repository_url) + u->host + u->path;
  if (!u->query.empty()) out += "?" + u->query;
  return out;
}

Result<std::string> ChartIndexURL(std::string_view repository_url) {
  auto u = com::http::ParseURL(repository_url);
  if (!u) return Err(u.error());
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/index.yaml";
  std::string out = u->scheme + "://" + UserInfo(repository_url) + u->host + path;
  if (!u->query.empty()) out += "?" + u->query;
  return out;
}

std::string RedactedURL(std::string_view url) { return com::http::URLWithoutUserInfo(url); }

Result<ChartIndex> ParseChartIndex(std::string_view text) {
  auto doc = com::ParseYaml(text);
  if (!doc) return Err(Wrap(doc.error(), "chart index"));
  ChartIndex index;
  if (doc->is_null()) return index;
  if (!doc->is_object()) return Err("chart index: not a map");
  const nlohmann::json* entries = Member(*doc, "entries");
  if (entries == nullptr || entries->is_null()) return index;
  if (!entries->is_object()) return Err("chart index: entries is not a map");
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    std::vector<ChartEntry>& list = index[it.key()];
    if (it->is_null()) continue;
    if (!it->is_array()) return Err("chart index: entries of " + it.key() + " are not a list");
    for (const auto& e : *it) {
      if (!e.is_object()) return Err("chart index: an entry of " + it.key() + " is not a map");
      auto name = TextMember(e, "name", it.key());
      if (!name) return Err(name.error());
      auto version = TextMember(e, "version", it.key());
      if (!version) return Err(version.error());
      list.push_back({std::move(*name), std::move(*version)});
    }
  }
  return index;
}

Result<std::vector<ChartEntry>> GetHelmCharts(const Context& ctx, const com::http::Client& client,
                                              std::string_view repository_url, std::string_view chart_name) {
  auto url = ChartIndexURL(repository_url);
  if (!url) return Err(url.error());
  com::http::Request req{.method = "GET", .url = *url};
  if (const auto [at, n] = UserInfoSpan(*url); n > 0) {
    const std::string_view info = std::string_view(*url).substr(at, n - 1);
    const size_t colon = info.find(':');
    const std::string user = PercentDecode(info.substr(0, colon));
    const std::string password = colon == std::string_view::npos ? "" : PercentDecode(info.substr(colon + 1));
    req.headers.Set("Authorization", "Basic " + com::Base64Encode(user + ":" + password));
    req.url.erase(at, n);
  }
  auto resp = client.Do(ctx, req);
  if (!resp) return Err(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Err("get helm repo index: bad status " + resp->Status());
  }
  auto index = ParseChartIndex(resp->body);
  if (!index) return Err(index.error());
  auto it = index->find(std::string(chart_name));
  if (it == index->end()) return std::vector<ChartEntry>{};
  return it->second;
}

}  // namespace mv::controllers::commoncontrollers
