// The fetch step of an application: where the package-installation
// controller gets files from. An AppFetch entry names one source (inline
// text, an image, an HTTP address, a git repository, a chart repository or
// an image bundle); nothing checks that only one is set, and an entry read
// with two keeps both. Package repositories name their source with the same
// source records.
//
// JSON: every member is left out when empty. Plain values: a copy is a deep
// copy, and keeps absent lists and maps apart from present empty ones.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "com/json.h"
#include "packaging/trellik/versions/v1alpha1/version_selection.h"

namespace mv::packaging::plimctrl::v1alpha1 {

namespace versions = ::mv::packaging::trellik::versions::v1alpha1;

// A secret in the object's own namespace.
struct AppFetchLocalRef {
  std::string name;
  bool operator==(const AppFetchLocalRef&) const = default;
};
MV_JSON_DECLARE(AppFetchLocalRef)

struct AppFetchInlineSourceRef {
  std::string directory_path;  // directoryPath
  std::string name;
  bool operator==(const AppFetchInlineSourceRef&) const = default;
};
MV_JSON_DECLARE(AppFetchInlineSourceRef)

struct AppFetchInlineSource {
  std::optional<AppFetchInlineSourceRef> secret_ref;      // secretRef
  std::optional<AppFetchInlineSourceRef> config_map_ref;  // configMapRef
  bool operator==(const AppFetchInlineSource&) const = default;
};
MV_JSON_DECLARE(AppFetchInlineSource)

struct AppFetchInline {
  std::optional<std::map<std::string, std::string>> paths;    // file path -> content
  std::optional<std::vector<AppFetchInlineSource>> paths_from;  // pathsFrom
  bool operator==(const AppFetchInline&) const = default;
};
MV_JSON_DECLARE(AppFetchInline)

struct AppFetchImage {
  std::string url;
  std::optional<versions::VersionSelection> tag_selection;  // tagSelection
  std::optional<AppFetchLocalRef> secret_ref;               // secretRef
  std::string sub_path;                                     // subPath
  bool operator==(const AppFetchImage&) const = default;
};
MV_JSON_DECLARE(AppFetchImage)

struct AppFetchHTTP {
  std::string url;
  std::string sha256;                          // digest of the download
  std::optional<AppFetchLocalRef> secret_ref;  // secretRef
  std::string sub_path;                        // subPath
  bool operator==(const AppFetchHTTP&) const = default;
};
MV_JSON_DECLARE(AppFetchHTTP)

struct AppFetchGit {
  std::string url;
  std::string ref;
  std::optional<versions::VersionSelection> ref_selection;  // refSelection
  std::optional<AppFetchLocalRef> secret_ref;               // secretRef
  std::string sub_path;                                     // subPath
  bool lfs_skip_smudge = false;                             // lfsSkipSmudge
  bool operator==(const AppFetchGit&) const = default;
};
MV_JSON_DECLARE(AppFetchGit)

struct AppFetchHelmChartRepo {
  std::string url;                             // the chart repository
  std::optional<AppFetchLocalRef> secret_ref;  // secretRef
  bool operator==(const AppFetchHelmChartRepo&) const = default;
};
MV_JSON_DECLARE(AppFetchHelmChartRepo)

struct AppFetchHelmChart {
  std::string name;     // chart name
  std::string version;  // chart version
  std::optional<AppFetchHelmChartRepo> repository;
  bool operator==(const AppFetchHelmChart&) const = default;
};
MV_JSON_DECLARE(AppFetchHelmChart)

struct AppFetchQimbundBundle {
  std::string image;  // image reference of the bundle
  std::optional<versions::VersionSelection> tag_selection;  // tagSelection
  std::optional<AppFetchLocalRef> secret_ref;               // secretRef
  bool operator==(const AppFetchQimbundBundle&) const = default;
};
MV_JSON_DECLARE(AppFetchQimbundBundle)

struct AppFetch {
  std::optional<AppFetchInline> inline_;                 // inline
  std::optional<AppFetchImage> image;
  std::optional<AppFetchHTTP> http;
  std::optional<AppFetchGit> git;
  std::optional<AppFetchHelmChart> helm_chart;           // helmChart
  std::optional<AppFetchQimbundBundle> qimbund_bundle;   // qimbundBundle
  std::string path;
  bool operator==(const AppFetch&) const = default;
};
MV_JSON_DECLARE(AppFetch)

}  // namespace mv::packaging::plimctrl::v1alpha1
