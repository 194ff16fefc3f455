#include "infra/bxr/client/utils/session.h"

#include <openssl/evp.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/json.h"
#include "com/log/log.h"
#include "com/strconv.h"
#include "com/yaml.h"
#include "kube/builtin/core.h"

namespace mv::infra::bxr::client::utils {

// The part of the install values that is read (bxrInstallValues).
namespace install_values {
struct bxrCreate {
  std::string user;
  std::string password;
  std::string endpoint;
  std::string rootCA;
};
struct bxrAuthSecretGeneration {
  bxrCreate create;
};
struct bxrSection {
  bxrAuthSecretGeneration authSecretGeneration;
};
struct bxrInstallValues {
  bxrSection bxr;
};
MV_JSON_DECLARE(bxrCreate)
MV_JSON_DECLARE(bxrAuthSecretGeneration)
MV_JSON_DECLARE(bxrSection)
MV_JSON_DECLARE(bxrInstallValues)
MV_JSON_DEFINE(bxrCreate,
               json::Field("user", &bxrCreate::user),
               json::Field("password", &bxrCreate::password),
               json::Field("endpoint", &bxrCreate::endpoint),
               json::Field("rootCA", &bxrCreate::rootCA))
MV_JSON_DEFINE(bxrAuthSecretGeneration, json::Field("create", &bxrAuthSecretGeneration::create))
MV_JSON_DEFINE(bxrSection, json::Field("authSecretGeneration", &bxrSection::authSecretGeneration))
MV_JSON_DEFINE(bxrInstallValues, json::Field("bxr", &bxrInstallValues::bxr))

}  // namespace install_values

namespace {

const log::Logger logger = log::Log.WithName("bxrclient");

constexpr Duration kGracePeriod = Duration::Seconds(300);

std::mutex globalBXRSessionLock;                  // guards globalBXRSession
std::shared_ptr<BXRSession> globalBXRSession;

// The keys that the records read, with their members' spelling, by JSON's
// rule: an exact match first, else the first key equal in any letter case.
void CanonicalKeys(nlohmann::json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return;
  for (std::string_view key : keys) {
    if (obj.contains(key)) continue;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (com::EqualFold(it.key(), key)) {
        nlohmann::json value = std::move(it.value());
        obj.erase(it);
        obj[std::string(key)] = std::move(value);
        break;
      }
    }
  }
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

Result<Config> ConfigFromInstallValues(std::string_view valuesYaml) {
  auto doc = com::ParseYaml(valuesYaml);
  // The parser's text may quote a value of the document, which holds the
  // password: only that the document does not parse is said.
  if (!doc) return Err("the install values are not a YAML document");
  nlohmann::json& tree = *doc;
  CanonicalKeys(tree, {"bxr"});
  if (tree.is_object() && tree.contains("bxr")) {
    nlohmann::json& bxr = tree["bxr"];
    CanonicalKeys(bxr, {"authSecretGeneration"});
    if (bxr.is_object() && bxr.contains("authSecretGeneration")) {
      nlohmann::json& gen = bxr["authSecretGeneration"];
      CanonicalKeys(gen, {"create"});
      if (gen.is_object() && gen.contains("create")) {
        CanonicalKeys(gen["create"], {"user", "password", "endpoint", "rootCA"});
      }
    }
  }
  install_values::bxrInstallValues values;
  if (auto r = json::Decode(json::Node(tree), values); !r) return Err(r.error());
  const install_values::bxrCreate& c = values.bxr.authSecretGeneration.create;
  return Config{.User = c.user,
                .Password = c.password,
                .Endpoint = c.endpoint,
                .RootCA = c.rootCA,
                .GracePeriod = kGracePeriod};
}

Result<std::shared_ptr<BXRSession>> GetBXRSessionByCOInfo(const Context& ctx, runtime::Client& cli,
                                                          const std::string& systemNamespace) {
  kube::builtin::Secret secret;
  if (auto r = cli.Get(ctx, {.namespace_ = systemNamespace, .name = std::string(kInstallValuesSecret)}, secret);
      !r) {
    if (IsNotFound(r.error())) {
      logger.V(1).Info("BXR CO is not installed, skip creating new BXR session.");
      return Err(ErrBXRCONotInstalled);
    }
    logger.Error(r.error(), "Failed to get bxr co install values secret");
    return Err(r.error());
  }
  std::string values;
  if (auto it = secret.data.find(std::string(kInstallValuesKey)); it != secret.data.end()) {
    values.assign(it->second.begin(), it->second.end());
  }
  auto cfg = ConfigFromInstallValues(values);
  if (!cfg) {
    logger.Error(cfg.error(), "Failed to unmarshal the bxr co install values");
    return Err(cfg.error());
  }

  std::lock_guard<std::mutex> l(globalBXRSessionLock);
  if (globalBXRSession && globalBXRSession->Cfg() == *cfg) {
    if (!globalBXRSession->IsValidToken().second) {
      if (auto token = globalBXRSession->GetToken(ctx); !token) return Err(token.error());
    }
    return globalBXRSession;
  }
  auto session = BXRSession::New(ctx, *cfg);
  if (!session) return Err(session.error());
  globalBXRSession = *session;
  return globalBXRSession;
}

Result<std::string> CalculateBXRGatewayNamespacePrefix(const Context& ctx, runtime::Client& k8sClient) {
  kube::builtin::ConfigMap cm;
  if (auto r = k8sClient.Get(
          ctx, {.namespace_ = std::string(kClusterInfoNamespace), .name = std::string(kClusterInfoConfigMap)}, cm);
      !r) {
    logger.Error(r.error(), "Failed to get bxr cluster id", "namespace", kClusterInfoNamespace, "configmap",
                 kClusterInfoConfigMap);
    return Err(r.error());
  }
  auto it = cm.data.find("uid");
  const std::string uid = it == cm.data.end() ? "" : it->second;
  return SHA256Hex(uid).substr(0, 6) + "-";
}

void ResetBXRSessionForTest() {
  std::lock_guard<std::mutex> l(globalBXRSessionLock);
  globalBXRSession.reset();
}

}  // namespace mv::infra::bxr::client::utils
