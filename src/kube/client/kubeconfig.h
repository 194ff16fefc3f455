// Kubeconfig is the client configuration file in memory: named clusters,
// users and contexts, and the current context. Only what the client uses is
// read (server, certificate authority, client certificate and key, bearer
// token or token file, insecure-skip-tls-verify); other keys are ignored.
// Embedded data (*-data) is decoded from base64 while parsing; relative file
// paths are resolved against the directory of the file that names them, and
// the files themselves are read later, when a REST config is built.
//
// Plain values; parsing touches no shared state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"

namespace mv::kube::client {

struct KubeconfigCluster {
  std::string server;
  std::string certificate_authority;       // a file path
  std::string certificate_authority_data;  // PEM
  bool insecure_skip_tls_verify = false;
};

struct KubeconfigUser {
  std::string client_certificate;       // a file path
  std::string client_certificate_data;  // PEM
  std::string client_key;               // a file path
  std::string client_key_data;          // PEM
  std::string token;
  std::string token_file;               // tokenFile: re-read when it changes
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct Kubeconfig {
  std::string current_context;
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;
};

// Parses a kubeconfig document (YAML or JSON). `dir` resolves relative
// paths ("" leaves them as written). Malformed YAML, a section of the wrong
// shape or undecodable base64 is an error naming the entry.
[[nodiscard]] Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view dir = "");

// Reads and parses one file; errors name the path.
[[nodiscard]] Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// Merges several files' contents the way a KUBECONFIG list is read: for
// each name (and for current-context) the first file that sets it wins.
Kubeconfig MergeKubeconfigs(const std::vector<Kubeconfig>& configs);

}  // namespace mv::kube::client
