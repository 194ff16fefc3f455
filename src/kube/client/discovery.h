// Discovery reads which groups, versions and resources the API server serves,
// from its discovery documents (/api, /apis and one resource list per group
// version). The REST mapper builds on the interface; DiscoveryClient is the
// one over a RESTClient.
//
// Safe from any thread (the client keeps no state of its own).
#pragma once

#include <string>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::kube::client {

class RESTClient;

// One served group; the core group has the empty name.
struct APIGroup {
  std::string name;
  std::vector<std::string> versions;  // the preferred version first
};

// One served resource of a group version. Subresources are listed as
// "resource/subresource".
struct APIResource {
  std::string name;  // plural
  std::string singular_name;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

class DiscoveryInterface {
 public:
  virtual ~DiscoveryInterface() = default;
  // Every served group, the core group first.
  [[nodiscard]] virtual Result<std::vector<APIGroup>> ServerGroups(const Context& ctx) = 0;
  // The resources of one group version; NotFound when it is not served.
  [[nodiscard]] virtual Result<std::vector<APIResource>> ServerResourcesForGroupVersion(
      const Context& ctx, const meta::GroupVersion& gv) = 0;
};

class DiscoveryClient final : public DiscoveryInterface {
 public:
  // Borrows `rest`, which must outlive this client.
  explicit DiscoveryClient(RESTClient& rest) : rest_(rest) {}

  // DiscoveryInterface
  Result<std::vector<APIGroup>> ServerGroups(const Context& ctx) override;
  Result<std::vector<APIResource>> ServerResourcesForGroupVersion(const Context& ctx,
                                                                  const meta::GroupVersion& gv) override;

 private:
  RESTClient& rest_;
};

}  // namespace mv::kube::client
