#include "infra/bxr/client/utils/session.h"

#include <openssl/evp.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/log/log.h"
#include "com/strconv.h"
#include "com/yaml.h"
#include "kube/builtin/core.h"

namespace mv::infra::bxr::client::utils {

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

// What a JSON value is, by the decoder's names.
std::string_view KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// The member `key` of `obj` (keys already in their members' spelling) as
// the decoder takes it: absent or null leaves it unset, a map for a record
// and a text for a setting, anything else fails. The failure names the
// member and its kind, never its value: the generic decoder's text would
// quote a number, and that number may be the password.
Result<const nlohmann::json*> Member(const nlohmann::json& obj, std::string_view key, const std::string& path,
                                     bool record) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (record ? it->is_object() : it->is_string()) return &*it;
  return Err("the install values do not decode: " + path + " is a " + std::string(KindOf(*it)) + ", not " +
             (record ? "a map" : "a text"));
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
  Config cfg{.GracePeriod = kGracePeriod};
  if (tree.is_null()) return cfg;
  if (!tree.is_object()) {
    return Err("the install values do not decode: the document is a " + std::string(KindOf(tree)) + ", not a map");
  }
  const nlohmann::json* level = &tree;
  std::string path;
  for (std::string_view key : {"bxr", "authSecretGeneration", "create"}) {
    path += (path.empty() ? "" : ".") + std::string(key);
    auto next = Member(*level, key, path, /*record=*/true);
    if (!next) return Err(next.error());
    if (*next == nullptr) return cfg;
    level = *next;
  }
  for (auto [key, into] : {std::pair{"user", &cfg.User}, std::pair{"password", &cfg.Password},
                           std::pair{"endpoint", &cfg.Endpoint}, std::pair{"rootCA", &cfg.RootCA}}) {
    auto value = Member(*level, key, path + "." + key, /*record=*/false);
    if (!value) return Err(value.error());
    if (*value != nullptr) *into = (*value)->get<std::string>();
  }
  return cfg;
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
    // A read cut short by the stop is the caller's to end quietly.
    if (!ctx.Err()) logger.Error(r.error(), "Failed to get bxr co install values secret");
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
