// Fingerprints of the certificates TLS servers present: the SHA-256 digest
// of the leaf's DER form as 32 lower-case hexadecimal pairs joined by ":".
// The preflight compares those of the cluster's API endpoints with those of
// the cluster's own Kubernetes service.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {
class Client;
}

namespace mv::setup {

// The fingerprint of the leaf certificate presented by the TLS server at
// `host` (a name, an IPv4 address, or an IPv6 address with or without
// brackets) and `port`, over TLS 1.2 or newer, the chain verified against
// the PEM bundle in file `ca_file` alone and the certificate for `host`.
// Connecting and the handshake share `timeout`; the connection is closed
// before returning.
[[nodiscard]] Result<std::string> ServerFingerprint(const std::string& host, int port, const std::string& ca_file,
                                                    std::chrono::milliseconds timeout);

// The fingerprints of the addresses of the Endpoints "kubernetes" in
// namespace "default" (each subset's first port; a subset without a port is
// an error). Addresses that cannot be read are logged and skipped.
[[nodiscard]] Result<std::set<std::string>> KubernetesServiceFingerprints(const Context& ctx, runtime::Client& reader,
                                                                          const std::string& ca_file,
                                                                          std::chrono::milliseconds timeout);

}  // namespace mv::setup
