/*
 * Parses kubeconfig text into named clusters, users and contexts, and merges several such configs.
 * ParseKubeconfig turns the YAML into a JSON tree, and ForEachNamed walks each of the three lists,
 * handing every entry's body to a lambda that reads it through Members and stores the record. The
 * first error ends the parse, so no partial config is returned. Certificate, key and token files
 * are not opened here; their paths are just resolved against the kubeconfig's directory.
 */
#include "kube/client/kubeconfig.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/yaml.h"
#include "kube/client/files.h"

namespace mv::kube::client {
namespace {

using nlohmann::json;

// With dir "/etc/kube", "ca.crt" becomes "/etc/kube/ca.crt". An empty path stays empty, so an
// unset member does not turn into the directory itself.
std::string Resolve(std::string_view dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out + path;
}

// Reads the members of one entry, keeping the first error: absent or null
// members read as empty, members of another type are errors.
class Members {
 public:
  // Both arguments are held by reference and must outlive this object.
  Members(const json& obj, const std::string& where) : obj_(obj), where_(where) {}

  // A member of the wrong type also returns empty text, so callers must check Done() before they
  // use what they read.
  std::string Text(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return "";
    if (!it->is_string()) {
      Fail(std::string(key) + " must be a string");
      return "";
    }
    return it->get<std::string>();
  }
  bool Flag(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      Fail(std::string(key) + " must be a boolean");
      return false;
    }
    return it->get<bool>();
  }
  // Base64 text, decoded.
  std::string Data(const char* key) {
    std::string text = Text(key);
    // Empty covers a failed Text() too, whose error is already recorded.
    if (text.empty()) return text;
    auto decoded = com::Base64Decode(text);
    if (!decoded) {
      Fail(std::string(key) + ": " + decoded.error().Message());
      return "";
    }
    return std::move(*decoded);
  }
  Result<void> Done() const {
    if (err_) return Err(*err_);
    return {};
  }

 private:
  void Fail(const std::string& why) {
    // Later errors are dropped, so the message names the first bad member in reading order.
    if (!err_) err_ = Error::New(where_ + ": " + why);
  }

  const json& obj_;
  const std::string& where_;
  std::optional<Error> err_;
};

// Walks a list of {name, <field>: {...}} entries.
template <class F>
Result<void> ForEachNamed(const json& doc, const char* list_key, const char* field, F&& fn) {
  auto it = doc.find(list_key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return Err(std::string(list_key) + " must be a list");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    // Errors name the entry by index until its name is known, as in users[0], and by name after
    // that, as in users "admin".
    std::string where = std::string(list_key) + "[" + std::to_string(i) + "]";
    if (!entry.is_object()) return Err(where + " must be a map");
    Members m(entry, where);
    const std::string name = m.Text("name");
    if (auto r = m.Done(); !r) return r;
    if (name.empty()) return Err(where + ": name is empty");
    where = std::string(list_key) + " \"" + name + "\"";
    // An entry whose body is absent or null is still passed to fn, with an empty map, so it is
    // recorded with its members empty.
    static const json kEmpty = json::object();
    const json* body = &kEmpty;
    if (auto b = entry.find(field); b != entry.end() && !b->is_null()) {
      if (!b->is_object()) return Err(where + ": " + field + " must be a map");
      body = &*b;
    }
    if (auto r = fn(name, *body, where); !r) return r;
  }
  return {};
}

}  // namespace

Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view dir) {
  auto parsed = com::ParseYaml(text);
  if (!parsed) return Err(Wrap(parsed.error(), "parse kubeconfig"));
  const json& doc = *parsed;
  Kubeconfig cfg;
  // A null document is a valid, empty config, not an error.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return Err("parse kubeconfig: the document is not a map");

  // Members keeps a reference to this string, so it has to be a named variable; a temporary would
  // be gone before the first read.
  const std::string where = "kubeconfig";
  Members top(doc, where);
  cfg.current_context = top.Text("current-context");
  if (auto r = top.Done(); !r) return Err(Wrap(r.error(), "parse kubeconfig"));

  auto clusters = ForEachNamed(doc, "clusters", "cluster", [&](const std::string& name, const json& c,
                                                               const std::string& where) -> Result<void> {
    Members m(c, where);
    KubeconfigCluster cluster;
    cluster.server = m.Text("server");
    cluster.certificate_authority = Resolve(dir, m.Text("certificate-authority"));
    cluster.certificate_authority_data = m.Data("certificate-authority-data");
    cluster.insecure_skip_tls_verify = m.Flag("insecure-skip-tls-verify");
    // Must come before the emplace, so that a record with a misread member is not stored.
    if (auto r = m.Done(); !r) return r;
    // A name listed twice keeps its first entry, since emplace does not overwrite.
    cfg.clusters.emplace(name, std::move(cluster));
    return {};
  });
  if (!clusters) return Err(Wrap(clusters.error(), "parse kubeconfig"));

  auto users = ForEachNamed(doc, "users", "user", [&](const std::string& name, const json& u,
                                                      const std::string& where) -> Result<void> {
    Members m(u, where);
    KubeconfigUser user;
    user.client_certificate = Resolve(dir, m.Text("client-certificate"));
    user.client_certificate_data = m.Data("client-certificate-data");
    user.client_key = Resolve(dir, m.Text("client-key"));
    user.client_key_data = m.Data("client-key-data");
    user.token = m.Text("token");
    user.token_file = Resolve(dir, m.Text("tokenFile"));
    if (auto r = m.Done(); !r) return r;
    cfg.users.emplace(name, std::move(user));
    return {};
  });
  if (!users) return Err(Wrap(users.error(), "parse kubeconfig"));

  // A context holds the names of its cluster and user. They are not looked up here, so a context
  // may name an entry that this config lacks.
  auto contexts = ForEachNamed(doc, "contexts", "context", [&](const std::string& name, const json& c,
                                                               const std::string& where) -> Result<void> {
    Members m(c, where);
    KubeconfigContext context;
    context.cluster = m.Text("cluster");
    context.user = m.Text("user");
    context.namespace_ = m.Text("namespace");
    if (auto r = m.Done(); !r) return r;
    cfg.contexts.emplace(name, std::move(context));
    return {};
  });
  if (!contexts) return Err(Wrap(contexts.error(), "parse kubeconfig"));
  return cfg;
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto text = ReadConfigFile(path);
  // Read errors already name the path; parse errors do not, so those are wrapped with it below.
  if (!text) return Err(text.error());
  std::string dir;
  // "/etc/kube/config" gives "/etc/kube" and "/config" gives "/". A bare "config" leaves dir
  // empty, so relative paths inside it stay as written.
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash == 0 ? 1 : slash);
  auto cfg = ParseKubeconfig(*text, dir);
  if (!cfg) return Err(Wrap(cfg.error(), path));
  return cfg;
}

// Earlier configs take precedence. Entries are taken whole, not member by member: if two configs
// define the user "admin", the first one's record is kept and nothing from the second fills its
// empty members.
Kubeconfig MergeKubeconfigs(const std::vector<Kubeconfig>& configs) {
  Kubeconfig out;
  for (const Kubeconfig& c : configs) {
    // The first non-empty current context wins, even if a later config defines the context it
    // names.
    if (out.current_context.empty()) out.current_context = c.current_context;
    // emplace keeps an entry that an earlier file set.
    for (const auto& [k, v] : c.clusters) out.clusters.emplace(k, v);
    for (const auto& [k, v] : c.users) out.users.emplace(k, v);
    for (const auto& [k, v] : c.contexts) out.contexts.emplace(k, v);
  }
  return out;
}

}  // namespace mv::kube::client
