/*
 * Runs an in-memory cluster and the operator as child processes and gives tests a client to the
 * cluster's API. StartCluster must come first: it makes the kubeconfig and the edited
 * configuration that StartOperator passes on, and the client that the object methods use. Startup
 * is followed through the processes' log files, whose ends go into the error messages. Objects
 * travel as JSON and are wrapped as unstructured objects for each call, so no typed structs are
 * needed.
 */
#include "e2e/cluster.h"

#include <signal.h>

#include "com/yaml.h"
#include "kube/client/client.h"
#include "kube/client/kubeconfig.h"
#include "kube/client/rest_config.h"
#include "kube/unstructured.h"
#include "main/startup.h"
#include "packaging/common/conversions.h"

namespace mv::testing::e2e {

namespace {

// Keeps the end of the log, where the reason for a failure usually stands: of 10000 bytes, the
// last 4000.
std::string Tail(const fs::path& log, size_t bytes = 4000) {
  std::string text = proc::ReadFile(log);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

Result<kube::Unstructured> FromJSON(const nlohmann::json& object) { return kube::Unstructured::FromTree(object); }

}  // namespace

Cluster::~Cluster() { Stop(); }

Result<void> Cluster::Start() {
  if (auto r = StartCluster(); !r) return r;
  return StartOperator();
}

Result<void> Cluster::StartCluster() {
  fs::create_directories(opts_.dir);
  kubeconfig_ = opts_.dir / "kubeconfig";
  cluster_log_ = opts_.dir / "cluster.log";
  operator_log_ = opts_.dir / "operator.log";
  // A file left by an earlier run in the same directory would satisfy the wait below at once and
  // point to a cluster that is gone.
  fs::remove(kubeconfig_);

  std::vector<std::string> args = {opts_.cluster_binary, "--port", "0", "--kubeconfig", kubeconfig_.string(),
                                   "--crds", opts_.crd_dir};
  args.insert(args.end(), opts_.cluster_args.begin(), opts_.cluster_args.end());
  if (!cluster_.Spawn(args, {}, cluster_log_)) return Err(Error::New("cannot start " + opts_.cluster_binary));
  if (!proc::Eventually([&] { return proc::ReadFile(cluster_log_).find("listening on") != std::string::npos; })) {
    return Err(Error::New("kube-memcluster did not start: " + Tail(cluster_log_)));
  }
  // Existence alone is not enough: the file can be there before its content is.
  if (!proc::Eventually([&] { return fs::exists(kubeconfig_) && fs::file_size(kubeconfig_) > 0; })) {
    return Err(Error::New("kube-memcluster wrote no kubeconfig"));
  }

  std::string config = proc::ReadFile(opts_.sample_config);
  // Port 0 lets the system pick free ports, so that runs side by side do not collide. Edits are
  // applied in order, each to the first match only, and a later one sees the result of those
  // before it. A text that is not found is an error, so a changed sample cannot silently turn an
  // edit into nothing.
  std::vector<std::pair<std::string, std::string>> edits = {{"127.0.0.1:8080", "127.0.0.1:0"},
                                                            {"127.0.0.1:8081", "127.0.0.1:0"}};
  edits.insert(edits.end(), opts_.config_edits.begin(), opts_.config_edits.end());
  for (const auto& [from, to] : edits) {
    const auto at = config.find(from);
    if (at == std::string::npos) return Err(Error::New("the sample configuration has no " + from));
    config.replace(at, from.size(), to);
  }
  config_file_ = opts_.dir / "operator-config.yaml";
  proc::WriteFile(config_file_, config);

  // The harness converts no packages: the registry is only AddToScheme's due.
  packaging::common::Conversions conversions;
  if (auto r = main::AddToScheme(scheme_, conversions); !r) return r;
  auto kc = kube::client::LoadKubeconfigFile(kubeconfig_.string());
  if (!kc) return Err(Wrap(kc.error(), "read kubeconfig"));
  auto rest = kube::client::ConfigFromKubeconfig(*kc);
  if (!rest) return Err(rest.error());
  // Raises the client's own throttle so that tests which poll in quick succession are not slowed
  // by it.
  rest->qps = 1000;
  rest->burst = 2000;
  auto c = kube::client::Client::New(*rest, {.scheme = &scheme_});
  if (!c) return Err(c.error());
  client_ = std::move(*c);
  return {};
}

// Takes a NAME=value entry and replaces earlier ones of that name. The '=' is part of the compared
// prefix: "A=1" removes "A=0" but leaves "AB=0". A running operator is not affected; the entry
// counts from the next StartOperator.
void Cluster::SetOperatorEnv(const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  std::erase_if(opts_.operator_env, [&](const std::string& e) { return e.starts_with(name); });
  opts_.operator_env.push_back(entry);
}

Result<void> Cluster::StartOperator(bool await_controllers) {
  // Moves the previous run's log away, so that the wait below cannot match its "Starting workers"
  // line. The second start renames operator.log to operator.1.log, the third to operator.2.log. A
  // failed rename is ignored.
  if (operator_runs_++ > 0) {
    std::error_code ec;
    fs::rename(operator_log_, opts_.dir / ("operator." + std::to_string(operator_runs_ - 1) + ".log"), ec);
  }
  std::vector<std::string> op_args = {opts_.operator_binary, "--config", config_file_.string(), "--kubeconfig",
                                      kubeconfig_.string()};
  op_args.insert(op_args.end(), opts_.operator_args.begin(), opts_.operator_args.end());
  if (!operator_.Spawn(op_args, opts_.operator_env, operator_log_)) {
    return Err(Error::New("cannot start " + opts_.operator_binary));
  }
  // Without the wait, success means only that the process was spawned, which suits a run that is
  // expected to exit early; WaitOperator then gives its exit code.
  if (await_controllers &&
      !proc::Eventually([&] { return proc::FindEntry(operator_log_, "Starting workers").has_value(); },
                        std::chrono::seconds(20))) {
    return Err(Error::New("the operator did not start its controllers: " + Tail(operator_log_)));
  }
  return {};
}

std::optional<int> Cluster::WaitOperator(std::chrono::milliseconds limit) { return operator_.Wait(limit); }

// The operator goes first, so that the API server still answers while it shuts down. The result is
// the operator's exit code, or empty when there was no operator process to stop.
std::optional<int> Cluster::Stop() {
  std::optional<int> code;
  if (operator_.pid() > 0) {
    operator_.Signal(SIGTERM);
    code = operator_.Wait();
  }
  if (cluster_.pid() > 0) {
    cluster_.Signal(SIGTERM);
    cluster_.Wait();
  }
  return code;
}

Result<void> Cluster::Create(const nlohmann::json& object) {
  auto u = FromJSON(object);
  if (!u) return Err(u.error());
  return client_->Create(ctx_, *u);
}

// Tries to create and falls back to an update only when the object exists. The update sends the
// given object whole: apart from the finalizers, fields that only the stored object has are not
// merged in.
Result<void> Cluster::Apply(const nlohmann::json& object) {
  auto u = FromJSON(object);
  if (!u) return Err(u.error());
  auto r = client_->Create(ctx_, *u);
  if (r || !IsAlreadyExists(r.error())) return r;
  const auto& meta = object["metadata"];
  // The operator writes the same objects (finalizers, status): a conflict
  // reads again, and finalizers it set are kept as an apply would.
  for (int attempt = 0;; ++attempt) {
    auto stored = Get(object.value("apiVersion", ""), object.value("kind", ""), meta.value("namespace", ""),
                      meta.value("name", ""));
    if (!stored) return Err(stored.error());
    // The object existed at the create but was deleted before this read.
    if (!*stored) return Err(Error::New("vanished while applying"));
    nlohmann::json next = object;
    const nlohmann::json& had = (**stored)["metadata"];
    // Ties the update to the version just read: if anyone writes in between, the server answers
    // with a conflict instead of losing that write.
    next["metadata"]["resourceVersion"] = had["resourceVersion"];
    // A finalizers field in the given object wins, even an empty list, which is how a test removes
    // them.
    if (!next["metadata"].contains("finalizers") && had.contains("finalizers"))
      next["metadata"]["finalizers"] = had["finalizers"];
    auto r = Update(next);
    // Only a conflict is tried again. Attempts count from 0 to 20, so after 21 updates the last
    // conflict is returned.
    if (r || !IsConflict(r.error()) || attempt == 20) return r;
  }
}

Result<void> Cluster::ApplyYaml(std::string_view yaml) {
  auto docs = com::ParseYamlDocuments(yaml);
  if (!docs) return Err(docs.error());
  for (const auto& doc : *docs) {
    // Skips documents without an object, such as an empty one between two separators. The first
    // failure ends the loop, and the documents before it stay applied.
    if (!doc.is_object()) continue;
    if (auto r = Apply(doc); !r) return r;
  }
  return {};
}

// Keeps absence apart from failure: a missing object is a success with an empty optional, and
// other errors are returned as errors.
Result<std::optional<nlohmann::json>> Cluster::Get(std::string_view api_version, std::string_view kind,
                                                   std::string_view ns, std::string_view name) {
  kube::Unstructured u;
  u.SetAPIVersion(api_version);
  u.SetKind(kind);
  auto r = client_->Get(ctx_, {.namespace_ = std::string(ns), .name = std::string(name)}, u);
  if (!r) {
    if (IsNotFound(r.error())) return std::optional<nlohmann::json>{};
    return Err(r.error());
  }
  return std::optional<nlohmann::json>(u.Content());
}

Result<std::vector<nlohmann::json>> Cluster::List(std::string_view api_version, std::string_view kind,
                                                  std::string_view ns) {
  auto gv = meta::ParseGroupVersion(api_version);
  if (!gv) return Err(gv.error());
  // Lists are requested by their own kind, formed by a suffix: "MVBackup" becomes "MVBackupList".
  kube::UnstructuredList list(meta::GroupVersionKind{gv->group, gv->version, std::string(kind) + "List"});
  runtime::ListOptions opts;
  opts.namespace_ = std::string(ns);
  if (auto r = client_->List(ctx_, list, opts); !r) return Err(r.error());
  std::vector<nlohmann::json> out;
  for (const auto& item : list.items) out.push_back(item.Content());
  return out;
}

Result<void> Cluster::Update(const nlohmann::json& object) {
  auto u = FromJSON(object);
  if (!u) return Err(u.error());
  return client_->Update(ctx_, *u);
}

Result<void> Cluster::UpdateStatus(const nlohmann::json& object) {
  auto u = FromJSON(object);
  if (!u) return Err(u.error());
  // Writes through the status subresource, as a controller would, rather than through the object
  // itself.
  return client_->Status().Update(ctx_, *u);
}

// An object that is already gone counts as deleted, so cleanup can be repeated. Success does not
// mean the object has vanished: one with finalizers stays until they are removed.
Result<void> Cluster::Delete(std::string_view api_version, std::string_view kind, std::string_view ns,
                             std::string_view name) {
  kube::Unstructured u;
  u.SetAPIVersion(api_version);
  u.SetKind(kind);
  u.GetMetadata().namespace_ = std::string(ns);
  u.GetMetadata().name = std::string(name);
  auto r = client_->Delete(ctx_, u);
  if (!r && IsNotFound(r.error())) return {};
  return r;
}

// Gives a copy of the first condition of that type, or JSON null when there is none. The shape is
// checked at each level because objects are often polled before a controller has written their
// status.
nlohmann::json FindCondition(const nlohmann::json& object, std::string_view type) {
  const auto status = object.find("status");
  if (status == object.end() || !status->is_object()) return nullptr;
  const auto conds = status->find("conditions");
  if (conds == status->end() || !conds->is_array()) return nullptr;
  for (const auto& c : *conds) {
    if (c.is_object() && c.value("type", "") == type) return c;
  }
  return nullptr;
}

std::string ConditionStatus(const nlohmann::json& object, std::string_view type) {
  auto c = FindCondition(object, type);
  // An absent condition gives an empty string, so a comparison with "True" or "False" simply
  // fails.
  return c.is_object() ? c.value("status", "") : "";
}

std::string AnnotationOf(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object() || !object.contains("metadata")) return "<none>";
  const nlohmann::json& md = object["metadata"];
  if (!md.contains("annotations") || !md["annotations"].contains(key)) return "<none>";
  return md["annotations"][key].get<std::string>();
}

std::string ControllerUID(const nlohmann::json& object) {
  nlohmann::json refs = nlohmann::json::parse(AnnotationOf(object, "tzl-mv-meta/owner-references"), nullptr, false);
  if (!refs.is_array()) return "";
  for (const nlohmann::json& r : refs) {
    if (r.value("controller", false)) return r.value("uid", "");
  }
  return "";
}

}  // namespace mv::testing::e2e
