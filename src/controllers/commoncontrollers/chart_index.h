// The chart index of a chart repository: the YAML document "index.yaml" at
// the repository's address, of which only "entries" is read (chart name to
// its list of {name, version}; keys in any letter case).
//
//   auto client = NewChartIndexClient();
//   auto charts = GetHelmCharts(ctx, **client, "https://charts.example.com/stable", "mysql-operator");
//   if (!charts) return Err(charts.error());   // transport, "bad status", decode
//   for (const ChartEntry& e : *charts) ...       // in index order; empty when the chart is absent
//
// The fetch is bounded: a total time limit and a cap on the body, so a slow
// or endless repository cannot hold the configuration controller's only
// worker or exhaust its memory. Functions are free of shared state; the
// client may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/context.h"
#include "com/error.h"
#include "com/http/client.h"

namespace mv::controllers::commoncontrollers {

// One version of a chart as the index lists it.
struct ChartEntry {
  std::string name;
  std::string version;
  bool operator==(const ChartEntry&) const = default;
};

// Chart name to its entries, in index order.
using ChartIndex = std::map<std::string, std::vector<ChartEntry>>;

inline constexpr std::chrono::seconds kChartIndexTimeout{30};
inline constexpr size_t kChartIndexMaxBytes = 16 * 1024 * 1024;

struct ChartIndexLimits {
  std::chrono::milliseconds timeout = kChartIndexTimeout;  // the whole exchange
  size_t max_body_bytes = kChartIndexMaxBytes;
};

// The HTTP client of index fetches: system trust store, the limits above.
[[nodiscard]] Result<std::unique_ptr<com::http::Client>> NewChartIndexClient(ChartIndexLimits limits = {});

// The repository's address written back as text: scheme, the credentials
// it carries ("user:password@", which the fetch sends as basic
// authentication), host, path and query. A text that is not an absolute URL
// is an error.
[[nodiscard]] Result<std::string> RepositoryURL(std::string_view repository_url);

// The address of the repository's index: its path joined with "index.yaml"
// (a trailing "/" makes no difference; credentials and a query stay). A text
// that is not an absolute URL is an error.
[[nodiscard]] Result<std::string> ChartIndexURL(std::string_view repository_url);

// The address for logs and error texts: without its credentials (a user
// name may be a token).
std::string RedactedURL(std::string_view url);

// Decodes an index document. Not YAML, "entries" not a map of lists, or an
// entry whose name or version is not text: an error. No "entries": empty.
[[nodiscard]] Result<ChartIndex> ParseChartIndex(std::string_view text);

// GETs the repository's index bound to ctx and returns the entries of
// `chart_name` (empty when the index does not list it). Credentials of the
// URL go as basic authentication, never into an error text. A status
// outside 2xx fails with "get helm repo index: bad status <status line>".
[[nodiscard]] Result<std::vector<ChartEntry>> GetHelmCharts(const Context& ctx, const com::http::Client& client,
                                                            std::string_view repository_url,
                                                            std::string_view chart_name);

}  // namespace mv::controllers::commoncontrollers
