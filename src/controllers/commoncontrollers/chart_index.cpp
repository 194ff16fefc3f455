#include "controllers/commoncontrollers/chart_index.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "com/http/url.h"
#include "com/yaml.h"

namespace mv::controllers::commoncontrollers {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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

}  // namespace

Result<std::unique_ptr<com::http::Client>> NewChartIndexClient(ChartIndexLimits limits) {
  return com::http::Client::New({.timeout = limits.timeout, .max_body_bytes = limits.max_body_bytes});
}

Result<std::string> ChartIndexURL(std::string_view repository_url) {
  auto u = com::http::ParseURL(repository_url);
  if (!u) return Err(u.error());
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/index.yaml";
  std::string out = u->scheme + "://" + u->host + path;
  if (!u->query.empty()) out += "?" + u->query;
  return out;
}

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
  auto resp = client.Do(ctx, {.method = "GET", .url = *url});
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
