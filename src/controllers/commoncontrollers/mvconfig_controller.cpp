#include "controllers/commoncontrollers/mvconfig_controller.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "com/json.h"
#include "com/strconv.h"
#include "com/log/redact.h"
#include "com/log/value.h"
#include "controllers/commoncontrollers/json_for_log.h"
#include "controllers/finders.h"
#include "controllers/sanitize.h"
#include "controllers/track_time.h"
#include "kube/builtin/core.h"
#include "packaging/credmint2/v1alpha1/secret_export.h"
#include "packaging/datapackaging/v1alpha1/package.h"
#include "packaging/packaging/v1alpha1/package_repository.h"
#include "runtime/builder.h"
#include "runtime/create_or_update.h"
#include "runtime/handler.h"

namespace mv::controllers::commoncontrollers {

namespace v1alpha1 = pellix::v1alpha1;
namespace pkgv1 = packaging::packaging::v1alpha1;
namespace datapkg = packaging::datapackaging::v1alpha1;
namespace plimctrl = packaging::plimctrl::v1alpha1;
namespace secrets = packaging::credmint2::v1alpha1;

namespace {

constexpr std::string_view kDockerConfigJSONKey = ".dockerconfigjson";

// The version caps by solution type.
const std::map<std::string, std::string, std::less<>>& VersionCaps() {
  static const std::map<std::string, std::string, std::less<>> kCaps = {
      {"MySQL", "1.10.1"},
      {"Postgres", "1.14.0"},
  };
  return kCaps;
}

// A version in the lenient form of image tags: an optional "v", a major
// number, optional ".minor" and ".patch" (missing ones are 0), an optional
// "-" pre-release and "+" build part.
struct LenientVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

Result<LenientVersion> ParseLenient(std::string_view s) {
  const std::string text(s);
  auto fail = [&text]() { return Err("invalid version " + com::Quote(text)); };
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  LenientVersion v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') break;
      s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return fail();
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, *parts[i]);
    if (ec != std::errc()) return fail();
    s.remove_prefix(n);
  }
  if (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && IsIdentChar(s[n])) ++n;
    if (n == 0) return fail();
    v.pre = std::string(s.substr(0, n));
    s.remove_prefix(n);
  }
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && IsIdentChar(s[n])) ++n;
    if (n == 0) return fail();
    s.remove_prefix(n);
  }
  if (!s.empty()) return fail();
  return v;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = s.find('.', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Pre-release identifiers in turn: numeric ones by value and below
// alphanumeric ones, which compare as text; a prefix ranks lower.
int ComparePre(std::string_view a, std::string_view b) {
  const auto ia = SplitDots(a), ib = SplitDots(b);
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    const bool na = AllDigits(ia[i]), nb = AllDigits(ib[i]);
    int c = 0;
    if (na && nb) {
      auto trim = [](std::string_view d) { return d.substr(std::min(d.find_first_not_of('0'), d.size() - 1)); };
      const auto ta = trim(ia[i]), tb = trim(ib[i]);
      c = ta.size() != tb.size() ? (ta.size() < tb.size() ? -1 : 1) : ta.compare(tb);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia[i].compare(ib[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ia.size() == ib.size()) return 0;
  return ia.size() < ib.size() ? -1 : 1;
}

int CompareLenient(const LenientVersion& a, const LenientVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return ComparePre(a.pre, b.pre);
}

log::RawJson ArtifactForLog(v1alpha1::Artifact artifact) {
  artifact.chart_repository = RedactedURL(artifact.chart_repository);
  artifact.default_chart_repository = RedactedURL(artifact.default_chart_repository);
  return JSONForLog(artifact);
}

}  // namespace

Result<bool> PkgrVersionValid(std::string_view image, std::string_view cap) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = image.find(':', start);
    parts.push_back(image.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2) return Err("failed to get the pkgr version from url " + std::string(image));
  auto version = ParseLenient(parts[1]);
  if (!version) return Err(version.error());
  auto limit = ParseLenient(cap);
  if (!limit) return Err(limit.error());
  return CompareLenient(*version, *limit) <= 0;
}

Result<bool> VerifyArtifactPkgrVersion(std::string_view solution_type, const v1alpha1::Artifact& artifact) {
  const auto& caps = VersionCaps();
  auto it = caps.find(solution_type);
  if (it == caps.end() || artifact.type != v1alpha1::kArtifactPackageRepository) return true;
  return PkgrVersionValid(artifact.image, it->second);
}

v1alpha1::MVConfig RedactMVConfig(const v1alpha1::MVConfig& cfg) {
  v1alpha1::MVConfig out = cfg;
  if (out.spec.docker_config) {
    for (auto& [host, entry] : out.spec.docker_config->auths) entry = v1alpha1::DockerConfigEntry{};
    for (auto& [name, value] : out.spec.docker_config->http_headers) value.clear();
  }
  for (auto& a : out.spec.artifacts) {
    a.chart_repository = RedactedURL(a.chart_repository);
    a.default_chart_repository = RedactedURL(a.default_chart_repository);
  }
  return out;
}

MVConfigReconciler::MVConfigReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                       std::string system_namespace, std::string registry_sec_name)
    : client_(client),
      system_namespace_(std::move(system_namespace)),
      registry_sec_name_(std::move(registry_sec_name)),
      logger_(log::Log.WithName("mvconfig")),
      drivers_(drivers) {
  SetChartIndexLimitsForTest({});
}

void MVConfigReconciler::SetChartIndexLimitsForTest(ChartIndexLimits limits) {
  auto c = NewChartIndexClient(limits);
  if (c) {
    http_ = std::move(*c);
    http_error_.reset();
  } else {
    http_.reset();
    http_error_ = c.error();
  }
}

Result<void> MVConfigReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvconfig");
  auto by_annotation = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [](const Context&, const kube::Object& obj) -> std::vector<runtime::Request> {
        if (!kube::HasAnnotation(obj, kAnnotationMVConfigRef)) return {};
        return {runtime::Request{.namespace_ = "", .name = kube::Annotation(obj, kAnnotationMVConfigRef)}};
      });
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  return runtime::ControllerManagedBy(mgr)
      .For(std::make_unique<v1alpha1::MVConfig>())
      .Watches(std::make_unique<pkgv1::PackageRepository>(), by_annotation)
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        return req ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

Result<runtime::ReconcileResult> MVConfigReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  v1alpha1::MVConfig cfg;
  if (auto r = client_.Get(ctx, req.Key(), cfg); !r) {
    // Deleted since the event: nothing is left to do, and nothing went wrong.
    if (IsNotFound(r.error())) return runtime::ReconcileResult{};
    log.Error(r.error(), "Unable to fetch MVConfig");
    return Err(r.error());
  }
  const maravels::core::Solution* driver = drivers_.Get(cfg.spec.solution_type);
  if (driver == nullptr && cfg.spec.solution_type != kEssentials) return runtime::ReconcileResult{};

  log = log.WithValues("uid", cfg.metadata.uid, "solution type", cfg.spec.solution_type);
  log.V(1).Info("Requested MVConfig", "object", JSONForLog(RedactMVConfig(cfg)));
  auto done = TrackTime(log);
  auto r = reconcileMVConfig(ctx, log, cfg, driver);
  done();
  if (!r) return Err(r.error());
  return runtime::ReconcileResult{};
}

Result<void> MVConfigReconciler::reconcileMVConfig(const Context& ctx, const log::Logger& log,
                                                   const v1alpha1::MVConfig& cfg,
                                                   const maravels::core::Solution* driver) {
  kube::builtin::Secret secret;
  bool have_secret = true;
  if (auto r = client_.Get(ctx, {system_namespace_, registry_sec_name_}, secret); !r) {
    if (!IsNotFound(r.error())) return Err(Wrap(r.error(), "failed to get mv registry secret"));
    have_secret = false;
  }

  if (have_secret) {
    const auto& dc = cfg.spec.docker_config;
    if (dc && !dc->auths.empty()) {
      auto text = json::Marshal(*dc);
      if (!text) return Err(Wrap(text.error(), "failed to encode docker config"));
      const std::vector<uint8_t> want(text->begin(), text->end());
      auto it = secret.data.find(std::string(kDockerConfigJSONKey));
      if (it == secret.data.end() || it->second != want) {
        log.Info("Updating mv registry secret", "name", registry_sec_name_);
        secret.data[std::string(kDockerConfigJSONKey)] = want;
        if (auto r = client_.Update(ctx, secret); !r) {
          return Err(Wrap(r.error(), "failed to update mv registry secret"));
        }
      }
    }

    const std::string engine_ns = driver ? driver->SystemNamespace() : std::string();
    if (!engine_ns.empty()) {
      secrets::SecretExport exp;
      if (auto r = client_.Get(ctx, {system_namespace_, registry_sec_name_}, exp); !r) {
        return Err(Wrap(r.error(), "failed to get mv registry secretexport"));
      }
      std::vector<std::string> to = exp.spec.to_namespaces.value_or(std::vector<std::string>{});
      if (std::find(to.begin(), to.end(), engine_ns) == to.end()) {
        log.Info("Updating mv registry secretexport", "name", registry_sec_name_, "toNamespace", engine_ns);
        to.push_back(engine_ns);
        exp.spec.to_namespaces = std::move(to);
        if (auto r = client_.Update(ctx, exp); !r) {
          return Err(Wrap(r.error(), "failed to update mv registry secretexport"));
        }
      }
    }
  }

  std::set<std::string> wanted;
  for (const auto& artifact : cfg.spec.artifacts) {
    if (artifact.type == v1alpha1::kArtifactChartRepository) {
      // Packages are named after the driver's package; a configuration
      // without a driver has none to publish.
      if (driver == nullptr) {
        log.Info("Skip chart repository artifact of a configuration without driver", "name", artifact.name);
        continue;
      }
      if (auto r = syncChartRepo(ctx, log, cfg.metadata.name, driver->PackageRefName(), artifact); !r) return r;
    } else if (artifact.type == v1alpha1::kArtifactPackageRepository) {
      // Wanted even when skipped below: an existing repository stays.
      wanted.insert(Sanitize(artifact.name));
      auto within = VerifyArtifactPkgrVersion(cfg.spec.solution_type, artifact);
      if (!within) {
        log.Error(within.error(), "Failed to parse pkgr url version", "name", artifact.name, "artifact",
                  ArtifactForLog(artifact));
        continue;
      }
      if (!*within) {
        log.Info("Warning: The pkgr url version is not supported", "name", artifact.name, "artifact",
                 ArtifactForLog(artifact));
        continue;
      }
      if (auto r = syncPackageRepo(ctx, log, cfg.metadata.name, artifact); !r) return r;
    }
  }
  return removePackageRepos(ctx, log, wanted, cfg.metadata.name);
}

Result<void> MVConfigReconciler::syncPackageRepo(const Context& ctx, const log::Logger& log,
                                                 const std::string& cfg_name, const v1alpha1::Artifact& artifact) {
  pkgv1::PackageRepository repo;
  repo.metadata.namespace_ = system_namespace_;
  repo.metadata.name = Sanitize(artifact.name);
  auto op = runtime::CreateOrUpdate(ctx, client_, repo, [&]() -> Result<void> {
    repo.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    repo.metadata.annotations[std::string(kAnnotationMVConfigRef)] = cfg_name;
    repo.spec.fetch =
        pkgv1::PackageRepositoryFetch{.qimbund_bundle = plimctrl::AppFetchQimbundBundle{.image = artifact.image}};
    return {};
  });
  if (!op) return Err(Wrap(op.error(), "failed to create or update PackageRepository"));
  if (*op != runtime::OperationResult::kNone) {
    log.Info("CreateOrUpdated PackageRepository", "repo name", repo.metadata.name, "repo namespace",
             repo.metadata.namespace_, "repo image", artifact.image, "OperationResult",
             runtime::OperationResultName(*op));
  }
  return {};
}

void MVConfigReconciler::buildPackageFromChart(datapkg::Package& pkg, const std::string& pkg_ref_name,
                                               const std::string& cfg_name, const std::string& repo_url,
                                               const ChartEntry& entry) const {
  pkg.type_meta.api_version = "data.packaging.lunex.dev/v1alpha1";
  pkg.type_meta.kind = "Package";
  pkg.metadata.namespace_ = system_namespace_;
  pkg.metadata.name = pkg_ref_name + "." + entry.version;
  pkg.metadata.labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  pkg.metadata.annotations = {{std::string(kAnnotationMVConfigRef), cfg_name}};
  pkg.spec = datapkg::PackageSpec{};
  pkg.spec.ref_name = pkg_ref_name;
  pkg.spec.version = entry.version;

  plimctrl::AppSpec app;
  app.fetch = std::vector<plimctrl::AppFetch>{plimctrl::AppFetch{
      .helm_chart = plimctrl::AppFetchHelmChart{.name = entry.name,
                                                .version = entry.version,
                                                .repository = plimctrl::AppFetchHelmChartRepo{.url = repo_url}}}};
  app.template_ = std::vector<plimctrl::AppTemplate>{
      plimctrl::AppTemplate{.helm_template = plimctrl::AppTemplateHelmTemplate{}},
      plimctrl::AppTemplate{
          .qtl = plimctrl::AppTemplateQtl{.ignore_unknown_comments = true, .paths = std::vector<std::string>{"-"}}},
  };
  app.deploy = std::vector<plimctrl::AppDeploy>{plimctrl::AppDeploy{.plim = plimctrl::AppDeployPlim{}}};
  pkg.spec.template_.spec = std::move(app);
}

Result<void> MVConfigReconciler::syncChartRepo(const Context& ctx, const log::Logger& log, const std::string& cfg_name,
                                               const std::string& pkg_ref_name, const v1alpha1::Artifact& artifact) {
  auto repo_url = RepositoryURL(artifact.chart_repository);
  if (!repo_url) return Err(repo_url.error());
  if (!http_) return Err(Wrap(*http_error_, "chart index client"));
  auto entries = GetHelmCharts(ctx, *http_, artifact.chart_repository, artifact.package_name);
  if (!entries) return Err(entries.error());
  if (entries->empty()) return Err("no charts found in the repository " + RedactedURL(artifact.chart_repository));

  for (const ChartEntry& entry : *entries) {
    datapkg::Package pkg;
    buildPackageFromChart(pkg, pkg_ref_name, cfg_name, *repo_url, entry);
    auto op = runtime::CreateOrUpdate(ctx, client_, pkg, [&]() -> Result<void> {
      buildPackageFromChart(pkg, pkg_ref_name, cfg_name, *repo_url, entry);
      return {};
    });
    if (!op) {
      return Err(Error::WithCause(
          "failed to create or update Package:" + pkg.metadata.name + ",err is " + op.error().Message(), op.error()));
    }
    if (*op != runtime::OperationResult::kNone) {
      log.Info("CreateOrUpdated Package", "pkg name", pkg.metadata.name, "repo namespace", pkg.metadata.namespace_,
               "pkg url", RedactedURL(artifact.chart_repository), "OperationResult", runtime::OperationResultName(*op));
    }
  }
  return {};
}

Result<void> MVConfigReconciler::removePackageRepos(const Context& ctx, const log::Logger& log,
                                                    const std::set<std::string>& wanted, const std::string& cfg_name) {
  pkgv1::PackageRepositoryList list;
  runtime::ListOptions opts;
  opts.namespace_ = system_namespace_;
  opts.labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  if (auto r = client_.List(ctx, list, opts); !r) return Err(Wrap(r.error(), "failed to list PackageRepository"));
  for (const auto& repo : list.items.value_or(std::vector<pkgv1::PackageRepository>{})) {
    if (!kube::HasAnnotation(repo, kAnnotationMVConfigRef) || kube::Annotation(repo, kAnnotationMVConfigRef) != cfg_name ||
        wanted.contains(repo.metadata.name)) {
      continue;
    }
    log.Info("remove old PackageRepository", "repo name", repo.metadata.name, "repo namespace",
             repo.metadata.namespace_);
    if (repo.metadata.deletion_timestamp) continue;
    if (auto r = client_.Delete(ctx, repo); !r) {
      return Err(Wrap(r.error(), "failed to remove old PackageRepository"));
    }
  }
  return {};
}

}  // namespace mv::controllers::commoncontrollers
