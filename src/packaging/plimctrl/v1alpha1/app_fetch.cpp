/*
 * Binds the fetch records to their JSON keys, building from the small references up to AppFetch.
 * One secret reference record serves the image, HTTP, git, chart repository and bundle sources, so
 * a change to its keys reaches all of them. The inline record is also used by the qtl template
 * step, and its keys change there too. The version selections bring their JSON form from the
 * trellik header.
 */
#include "packaging/plimctrl/v1alpha1/app_fetch.h"

namespace mv::packaging::plimctrl::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// A member added to a header struct needs a Field here as well: without one it still takes part in
// copies and in ==, but is lost in JSON. With kOmitEmpty, an lfsSkipSmudge of false or a url of ""
// reads the same as a missing key and is gone after a round trip. For a chart the secret sits one
// level down, in repository, while path in AppFetch stands beside the sources. For example, a git
// entry with url "u" and ref "main" becomes {"git":{"url":"u","ref":"main"}}.
MV_JSON_DEFINE(AppFetchLocalRef,
               Field("name", &AppFetchLocalRef::name, kOmitEmpty))

MV_JSON_DEFINE(AppFetchInlineSourceRef,
               Field("directoryPath", &AppFetchInlineSourceRef::directory_path, kOmitEmpty),
               Field("name", &AppFetchInlineSourceRef::name, kOmitEmpty))

MV_JSON_DEFINE(AppFetchInlineSource,
               Field("secretRef", &AppFetchInlineSource::secret_ref, kOmitEmpty),
               Field("configMapRef", &AppFetchInlineSource::config_map_ref, kOmitEmpty))

MV_JSON_DEFINE(AppFetchInline,
               Field("paths", &AppFetchInline::paths, kOmitEmpty),
               Field("pathsFrom", &AppFetchInline::paths_from, kOmitEmpty))

MV_JSON_DEFINE(AppFetchImage,
               Field("url", &AppFetchImage::url, kOmitEmpty),
               Field("tagSelection", &AppFetchImage::tag_selection, kOmitEmpty),
               Field("secretRef", &AppFetchImage::secret_ref, kOmitEmpty),
               Field("subPath", &AppFetchImage::sub_path, kOmitEmpty))

MV_JSON_DEFINE(AppFetchHTTP,
               Field("url", &AppFetchHTTP::url, kOmitEmpty),
               Field("sha256", &AppFetchHTTP::sha256, kOmitEmpty),
               Field("secretRef", &AppFetchHTTP::secret_ref, kOmitEmpty),
               Field("subPath", &AppFetchHTTP::sub_path, kOmitEmpty))

MV_JSON_DEFINE(AppFetchGit,
               Field("url", &AppFetchGit::url, kOmitEmpty),
               Field("ref", &AppFetchGit::ref, kOmitEmpty),
               Field("refSelection", &AppFetchGit::ref_selection, kOmitEmpty),
               Field("secretRef", &AppFetchGit::secret_ref, kOmitEmpty),
               Field("subPath", &AppFetchGit::sub_path, kOmitEmpty),
               Field("lfsSkipSmudge", &AppFetchGit::lfs_skip_smudge, kOmitEmpty))

MV_JSON_DEFINE(AppFetchHelmChartRepo,
               Field("url", &AppFetchHelmChartRepo::url, kOmitEmpty),
               Field("secretRef", &AppFetchHelmChartRepo::secret_ref, kOmitEmpty))

MV_JSON_DEFINE(AppFetchHelmChart,
               Field("name", &AppFetchHelmChart::name, kOmitEmpty),
               Field("version", &AppFetchHelmChart::version, kOmitEmpty),
               Field("repository", &AppFetchHelmChart::repository, kOmitEmpty))

MV_JSON_DEFINE(AppFetchQimbundBundle,
               Field("image", &AppFetchQimbundBundle::image, kOmitEmpty),
               Field("tagSelection", &AppFetchQimbundBundle::tag_selection, kOmitEmpty),
               Field("secretRef", &AppFetchQimbundBundle::secret_ref, kOmitEmpty))

MV_JSON_DEFINE(AppFetch,
               Field("inline", &AppFetch::inline_, kOmitEmpty),
               Field("image", &AppFetch::image, kOmitEmpty),
               Field("http", &AppFetch::http, kOmitEmpty),
               Field("git", &AppFetch::git, kOmitEmpty),
               Field("helmChart", &AppFetch::helm_chart, kOmitEmpty),
               Field("qimbundBundle", &AppFetch::qimbund_bundle, kOmitEmpty),
               Field("path", &AppFetch::path, kOmitEmpty))

}  // namespace mv::packaging::plimctrl::v1alpha1
