/*
 * Finds and assembles the settings for reaching an API server. GetConfig picks one source, either
 * kubeconfig files or the in-cluster service account. Files are loaded, merged, and then resolved
 * from context to cluster and user by ConfigFromKubeconfig, which reads the certificate files into
 * memory. Throttling, timeout and user agent are left at their zero values, which RESTClient::New
 * turns into defaults. The environment comes in as a plain struct, so a caller can supply its own
 * instead of the process's.
 */
#include "kube/client/rest_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "com/log/log.h"
#include "kube/client/files.h"

namespace mv::kube::client {
namespace {

const log::Logger& RestConfigLogger() {
  static const log::Logger logger = log::Log.WithName("kubeclient");
  return logger;
}

// Unset and empty variables come out the same, and the lookup treats both as not given. The null
// test is needed because a std::string may not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Follows symbolic links; a directory or a pipe counts as not there.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Data wins over a file, as the kubeconfig format says.
Result<std::string> DataOrFile(const std::string& data, const std::string& file, std::string_view what) {
  // With both empty this returns "", which means not configured. When data is present the file is
  // not opened, so a stale path beside it does no harm.
  if (!data.empty() || file.empty()) return data;
  auto text = ReadConfigFile(file);
  if (!text) return Err(Wrap(text.error(), "read " + std::string(what)));
  return text;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart:
// "fd00::1" and "443" give "[fd00::1]:443".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// One file that cannot be loaded fails the whole list, so a broken file is not silently passed
// over in favour of later ones. Order matters, since the merge lets the first file win.
Result<RESTConfig> LoadFiles(const std::vector<std::string>& paths) {
  std::vector<Kubeconfig> configs;
  for (const std::string& path : paths) {
    auto cfg = LoadKubeconfigFile(path);
    if (!cfg) return Err(cfg.error());
    configs.push_back(std::move(*cfg));
  }
  return ConfigFromKubeconfig(MergeKubeconfigs(configs));
}

}  // namespace

ConfigEnvironment ConfigEnvironment::FromProcess() {
  ConfigEnvironment env;
  env.kubeconfig = Env("KUBECONFIG");
  env.service_host = Env("KUBERNETES_SERVICE_HOST");
  env.service_port = Env("KUBERNETES_SERVICE_PORT");
  env.home = Env("HOME");
  return env;
}

Result<RESTConfig> ConfigFromKubeconfig(const Kubeconfig& kubeconfig, std::string_view context) {
  const std::string name(context.empty() ? std::string_view(kubeconfig.current_context) : context);
  if (name.empty()) return Err("invalid configuration: no current context is set");
  auto ctx = kubeconfig.contexts.find(name);
  if (ctx == kubeconfig.contexts.end()) return Err("invalid configuration: context \"" + name + "\" does not exist");
  auto cluster = kubeconfig.clusters.find(ctx->second.cluster);
  if (cluster == kubeconfig.clusters.end()) {
    return Err("invalid configuration: cluster \"" + ctx->second.cluster + "\" of context \"" + name +
               "\" does not exist");
  }
  const KubeconfigCluster& c = cluster->second;
  if (c.server.empty()) return Err("invalid configuration: no server found for cluster \"" + cluster->first + "\"");
  // Stands in for a context that names no user, so `u` is never null and the config simply carries
  // no credentials. A context that names an unknown user is an error instead.
  static const KubeconfigUser kNoUser;
  const KubeconfigUser* u = &kNoUser;
  if (!ctx->second.user.empty()) {
    auto user = kubeconfig.users.find(ctx->second.user);
    if (user == kubeconfig.users.end()) {
      return Err("invalid configuration: user \"" + ctx->second.user + "\" of context \"" + name +
                 "\" does not exist");
    }
    u = &user->second;
  }

  RESTConfig cfg;
  cfg.host = c.server;
  cfg.namespace_ = ctx->second.namespace_;
  // Checked before any file is read; RESTClient::New repeats the check for configs built by hand.
  if (c.insecure_skip_tls_verify && (!c.certificate_authority.empty() || !c.certificate_authority_data.empty())) {
    return Err("invalid configuration: specifying a root certificates file with the insecure flag is not allowed");
  }
  cfg.tls.insecure = c.insecure_skip_tls_verify;
  auto ca = DataOrFile(c.certificate_authority_data, c.certificate_authority, "certificate-authority");
  if (!ca) return Err(ca.error());
  cfg.tls.ca_data = std::move(*ca);
  auto cert = DataOrFile(u->client_certificate_data, u->client_certificate, "client-certificate");
  if (!cert) return Err(cert.error());
  auto key = DataOrFile(u->client_key_data, u->client_key, "client-key");
  if (!key) return Err(key.error());
  // Compared after loading, so an empty certificate or key file counts as absent too.
  if (cert->empty() != key->empty()) {
    return Err("invalid configuration: user \"" + ctx->second.user +
               "\" needs both a client certificate and its key, or neither");
  }
  cfg.tls.cert_data = std::move(*cert);
  cfg.tls.key_data = std::move(*key);
  cfg.bearer_token = u->token;
  cfg.bearer_token_file = u->token_file;
  return cfg;
}

Result<RESTConfig> InClusterConfig(const ConfigEnvironment& env) {
  if (env.service_host.empty() || env.service_port.empty()) {
    return Err(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  const std::string token_file = env.service_account_dir + "/token";
  // Read here so that a missing token fails now, letting GetConfig move on to the next source. The
  // content also becomes the token that serves if the file later cannot be read.
  auto token = ReadConfigFile(token_file);
  if (!token) return Err(Wrap(token.error(), "unable to load in-cluster configuration"));
  RESTConfig cfg;
  cfg.host = "https://" + JoinHostPort(env.service_host, env.service_port);
  cfg.bearer_token = TrimSpace(*token);
  cfg.bearer_token_file = token_file;
  const std::string ca_file = env.service_account_dir + "/ca.crt";
  // On failure ca_data stays empty, which RESTClient::New takes as trusting the system's roots.
  if (auto ca = ReadConfigFile(ca_file); ca) {
    cfg.tls.ca_data = std::move(*ca);
  } else {
    RestConfigLogger().Error(ca.error(), "Expected to load root CA config, using the system's roots", "path", ca_file);
  }
  return cfg;
}

Result<RESTConfig> GetConfig(const std::string& kubeconfig_flag, const ConfigEnvironment& env) {
  // The option is one path and is not split at ":"; a missing file is an error here, not skipped.
  if (!kubeconfig_flag.empty()) return LoadFiles({kubeconfig_flag});
  if (!env.kubeconfig.empty()) {
    std::vector<std::string> paths;
    size_t start = 0;
    // The bound is inclusive so that the last piece is handled like the others: for "a:b" start
    // goes 0, 2, 4 and the loop ends as 4 exceeds the size 3. Empty pieces, as in "a::b", are
    // dropped.
    while (start <= env.kubeconfig.size()) {
      size_t end = env.kubeconfig.find(':', start);
      if (end == std::string::npos) end = env.kubeconfig.size();
      std::string path = env.kubeconfig.substr(start, end - start);
      // Missing files of the list are skipped, as the list form allows.
      if (!path.empty() && FileExists(path)) paths.push_back(std::move(path));
      start = end + 1;
    }
    // A KUBECONFIG that is set but leads to no file ends the search; the service account and home
    // directory are not tried.
    if (paths.empty()) return Err("no kubeconfig found in KUBECONFIG=" + env.kubeconfig);
    return LoadFiles(paths);
  }
  // One variable is enough to make the attempt, though InClusterConfig needs both; its failure is
  // only logged and the home directory comes next.
  if (!env.service_host.empty() || !env.service_port.empty()) {
    auto cfg = InClusterConfig(env);
    if (cfg) return cfg;
    RestConfigLogger().V(1).Info("In-cluster configuration unavailable", "reason", cfg.error().Message());
  }
  if (!env.home.empty()) {
    const std::string path = env.home + "/.kube/config";
    // Once the file exists, an error in it is returned as it is, not replaced by the general
    // message below.
    if (FileExists(path)) return LoadFiles({path});
  }
  return Err("could not locate a kubeconfig: no --kubeconfig, KUBECONFIG, in-cluster service account or "
             "~/.kube/config");
}

}  // namespace mv::kube::client
