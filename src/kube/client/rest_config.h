// RESTConfig is how to reach one API server: its address, TLS material,
// credentials and the client's throttling. GetConfig finds it the usual way:
//
//   1. the --kubeconfig option, when given (a failure there is final);
//   2. else the files of $KUBECONFIG (a ":" list, merged first-wins);
//   3. else the in-cluster service account (KUBERNETES_SERVICE_HOST/PORT,
//      the token and CA under /var/run/secrets/kubernetes.io/serviceaccount);
//   4. else ~/.kube/config.
//
// Files named by a kubeconfig (CA, client certificate and key) are read when
// the config is built; a token file is re-read by the client whenever it
// changes, so rotated service-account tokens are picked up.
//
// Plain values. The credentials they hold are secrets: never log a RESTConfig.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "com/error.h"
#include "kube/client/kubeconfig.h"

namespace mv::kube::client {

inline constexpr float kDefaultQPS = 20;
inline constexpr int kDefaultBurst = 30;
inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct TLSClientConfig {
  std::string ca_data;    // PEM bundle to trust; "" trusts the system's roots
  std::string cert_data;  // client certificate chain, PEM
  std::string key_data;   // its private key, PEM
  // Skips verification of the server's certificate; the client logs a
  // warning when it is set. Not allowed together with ca_data.
  bool insecure = false;
};

struct RESTConfig {
  // "https://host:port", optionally with a path prefix. Without a scheme,
  // https is meant when any TLS setting is present, else http.
  std::string host;
  TLSClientConfig tls;
  // Bearer credentials. A token file wins over the token and is re-read when
  // it changes; the token then only serves until the file can be read.
  std::string bearer_token;
  std::string bearer_token_file;
  // Client-side throttling of requests: qps 0 means kDefaultQPS, burst 0
  // kDefaultBurst; a negative qps turns throttling off.
  float qps = 0;
  int burst = 0;
  // Time limit of each request (watches excepted); 0: none.
  std::chrono::milliseconds timeout{0};
  // "" means "maravels-controller".
  std::string user_agent;
  // Largest reply body read; 0: the HTTP client's default (64 MiB).
  size_t max_body_bytes = 0;
  // The namespace the kubeconfig's context names ("" in cluster: callers
  // choose their own).
  std::string namespace_;
};

// Where GetConfig looks; FromProcess reads the environment.
struct ConfigEnvironment {
  std::string kubeconfig;    // $KUBECONFIG
  std::string service_host;  // $KUBERNETES_SERVICE_HOST
  std::string service_port;  // $KUBERNETES_SERVICE_PORT
  std::string home;          // $HOME
  std::string service_account_dir = std::string(kServiceAccountDir);

  static ConfigEnvironment FromProcess();
};

// The config of the kubeconfig's context `context` ("" for its current
// context). Fails when the context, its cluster or its user is missing, when
// the cluster has no server, when insecure-skip-tls-verify comes with a CA,
// and when a named file cannot be read.
[[nodiscard]] Result<RESTConfig> ConfigFromKubeconfig(const Kubeconfig& kubeconfig, std::string_view context = "");

// The in-cluster config: https to the service host and port, the service
// account's token file and CA. Fails without the two variables or without a
// readable token; an unreadable CA is logged and the system's roots are used.
[[nodiscard]] Result<RESTConfig> InClusterConfig(const ConfigEnvironment& env = ConfigEnvironment::FromProcess());

// The lookup order of the file comment. `kubeconfig_flag` is the
// --kubeconfig option ("" when not given).
[[nodiscard]] Result<RESTConfig> GetConfig(const std::string& kubeconfig_flag,
                                           const ConfigEnvironment& env = ConfigEnvironment::FromProcess());

}  // namespace mv::kube::client
