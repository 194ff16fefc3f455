// Transport discovery: the driver's answer, else the Services owned by the
// instance, with the certificate the instance was given for TLS.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/legacycontrollers/instance_status_json.h"
#include "controllers/legacycontrollers/instance_status_steps.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

namespace {

using nlohmann::json;

// The instance controller's logger: status discovery runs inside its passes.
const log::Logger& StatusLogger() {
  // The logger is built on the first call and shared by later calls; initialisation of a local
  // static is thread-safe in C++.
  static const log::Logger logger = log::Log.WithName("controller").WithName("mvinstance");
  return logger;
}

// The separator goes before each part except the first, so an empty list gives an empty string and
// a single part comes back unchanged.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// One way of reaching the engine through a Service.
struct Endpoint {
  // Either address or hostname may be empty: a headless Service gives hostnames only, and a load
  // balancer may report just one of the two. DiscoverTransport skips the empty ones when it
  // gathers the lists.
  std::string address;
  std::string hostname;
  std::string protocol;
  std::string app_protocol;
  int32_t port = 0;
};

// The Service belongs to the instance: the operator's owner annotation names
// the instance, or the engine operator made it for the main resource.
bool ServiceBelongsTo(const kube::Unstructured& service, const pellix::v1alpha1::MVInstance& instance,
                      const kube::Unstructured& current) {
  if (eventhandler::IsControlledBy(service, instance)) return true;
  for (const meta::OwnerReference& ref : service.GetMetadata().owner_references) {
    // The first reference marked as controller decides the answer, and later ones are not looked
    // at. An unset controller flag counts as false.
    if (ref.controller.value_or(false)) return ref.uid == current.GetMetadata().uid;
  }
  return false;
}

// The Services of the instance's namespace that may belong to the instance:
// all of them, or those the owner index names under the instance's or the
// main resource's UID (each once).
[[nodiscard]] Result<std::vector<kube::Unstructured>> CandidateServices(const Context& ctx, runtime::Client& client,
                                                                        const pellix::v1alpha1::MVInstance& instance,
                                                                        const kube::Unstructured& current,
                                                                        ServiceLookup lookup) {
  const std::string& ns = instance.metadata.namespace_;
  const meta::GroupVersionKind list_kind{"", "v1", "ServiceList"};
  // This path does no ownership check of its own: it returns every Service of the namespace, and
  // DiscoverTransport filters them with ServiceBelongsTo.
  if (lookup == ServiceLookup::kNamespace) {
    kube::UnstructuredList services(list_kind);
    if (auto r = client.List(ctx, services, {.namespace_ = ns}); !r) return Err(r.error());
    return std::move(services.items);
  }
  std::vector<kube::Unstructured> out;
  std::vector<std::string> uids = {instance.metadata.uid};
  // The main resource's UID is added only when it is set and differs from the instance's, so the
  // same query is not sent twice.
  if (const std::string& main = current.GetMetadata().uid; !main.empty() && main != instance.metadata.uid) {
    uids.push_back(main);
  }
  for (const std::string& uid : uids) {
    if (uid.empty()) continue;
    kube::UnstructuredList services(list_kind);
    // The field key must be the one IndexServicesByController registers, since the selector
    // matches against the UIDs that ServiceControllerUIDs extracted.
    if (auto r = client.List(ctx, services, {.namespace_ = ns, .fields = {{std::string(kServiceControllerUIDField), uid}}});
        !r) {
      return Err(r.error());
    }
    for (kube::Unstructured& s : services.items) {
      // A Service can be indexed under two UIDs and so turn up in both lists. Comparing names is
      // enough to spot it, because both lists come from one namespace.
      const bool seen = std::ranges::any_of(out, [&](const kube::Unstructured& o) { return o.GetName() == s.GetName(); });
      if (!seen) out.push_back(std::move(s));
    }
  }
  return out;
}

// The first port of the Service that serves the wanted protocol.
const json* WantedPort(const json& service, const std::pair<std::string, int32_t>& wanted) {
  for (const json& port : JSONArray(JSONObject(service, "spec"), "ports")) {
    if (!port.is_object()) continue;
    // Any one of the three matches is enough, and port order decides between candidates. With
    // wanted {"https", 8443}, a port named "https" with number 443 matches, and so does an unnamed
    // port 8443; whichever is listed first wins. A port without a number yields an empty optional,
    // which never equals the wanted number.
    if (Str(port, "appProtocol") == wanted.first || Str(port, "name") == wanted.first ||
        JSONInt(port, "port") == std::optional<int64_t>(wanted.second)) {
      // The pointer leads into the Service's own JSON tree, so it is valid only while that Service
      // is alive and unmodified.
      return &port;
    }
  }
  return nullptr;
}

// The two kinds are kept apart because DiscoverTransport uses the cluster endpoints only when
// there is no load balancer endpoint at all.
struct Endpoints {
  std::vector<Endpoint> load_balancer;
  std::vector<Endpoint> cluster;
};

// Adds the endpoints of one owned Service.
[[nodiscard]] Result<void> AddServiceEndpoints(const Context& ctx, runtime::Client& client,
                                               const kube::Unstructured& service,
                                               const std::pair<std::string, int32_t>& wanted, Endpoints& out) {
  const json& tree = service.Content();
  const json* port = WantedPort(tree, wanted);
  // A Service that does not serve the wanted protocol adds nothing and is no error. As this comes
  // first, a load balancer still waiting for its address does not stop discovery unless it has the
  // wanted port.
  if (port == nullptr) return {};
  const json& spec = JSONObject(tree, "spec");
  const std::string& name = service.GetMetadata().name;
  const std::string& ns = service.GetMetadata().namespace_;
  // Shared part of each endpoint of this Service. The number is the one the Service declares, not
  // the wanted one: a port matched by the name "https" with number 443 is recorded as 443.
  Endpoint base{
      .protocol = Str(*port, "protocol"),
      .app_protocol = wanted.first,
      .port = static_cast<int32_t>(JSONInt(*port, "port").value_or(0)),
  };

  if (Str(spec, "type") == "LoadBalancer") {
    const json& ingress = JSONArray(JSONObject(JSONObject(tree, "status"), "loadBalancer"), "ingress");
    Endpoint e = base;
    if (!ingress.empty()) {
      e.address = Str(ingress[0], "ip");
      e.hostname = Str(ingress[0], "hostname");
    }
    // The error ends the whole discovery, even if other Services already gave endpoints, so the
    // status is not filled with a cluster address while the external one is pending.
    if (e.address.empty() && e.hostname.empty()) {
      return Err("unable to get the external ip or host of the Service at the moment");
    }
    out.load_balancer.push_back(std::move(e));
    return {};
  }

  // A headless Service has no virtual IP, so its members are read from the Endpoints object, which
  // carries the same name as the Service.
  if (Str(spec, "clusterIP") == "None") {
    kube::Unstructured endpoints(meta::GroupVersionKind{"", "v1", "Endpoints"});
    if (auto r = client.Get(ctx, {.namespace_ = ns, .name = name}, endpoints); !r) {
      // The cluster writes a Service's Endpoints shortly after the Service:
      // none yet is a wait, not a fault.
      if (IsNotFound(r.error())) {
        return Err(runtime::WaitError("failed to get endpoints for service " + name + ": " + r.error().Message()));
      }
      return Err(Wrap(r.error(), "failed to get endpoints for service " + name));
    }
    for (const json& subset : JSONArray(endpoints.Content(), "subsets")) {
      for (const json& address : JSONArray(subset, "addresses")) {
        Endpoint e = base;
        // Per-member DNS name: hostname "db-0" behind Service "db" in namespace "prod" becomes
        // "db-0.db.prod". The address stays empty, so these members add nothing to the status IPs
        // or to the certificate.
        e.hostname = Str(address, "hostname") + "." + name + "." + ns;
        out.cluster.push_back(std::move(e));
      }
    }
    return {};
  }

  Endpoint e = base;
  e.address = Str(spec, "clusterIP");
  e.hostname = name + "." + ns;
  out.cluster.push_back(std::move(e));
  return {};
}

// Adds the addresses to the certificate's spec.ipAddresses and writes it
// when any was missing.
[[nodiscard]] Result<void> AddCertificateAddresses(const Context& ctx, runtime::Client& client,
                                                   kube::Unstructured& certificate,
                                                   const std::vector<std::string>& addresses) {
  // These references point into the caller's object, so the edits stay visible to the caller after
  // the return. A missing or wrongly typed node is replaced by an empty one before use.
  json& spec = certificate.MutableContent()["spec"];
  if (!spec.is_object()) spec = json::object();
  json& listed = spec["ipAddresses"];
  if (!listed.is_array()) listed = json::array();
  bool changed = false;
  for (const std::string& address : addresses) {
    // The search also covers addresses appended earlier in this loop, so a repeated input is added
    // once. Addresses already listed are never removed, even when they are no longer in use.
    if (std::find(listed.begin(), listed.end(), json(address)) != listed.end()) continue;
    listed.push_back(address);
    changed = true;
  }
  // Skipping the write when nothing is new keeps repeated passes from updating the Certificate
  // each time.
  if (!changed) return {};
  StatusLogger().Info("Updating certificate", "object", kube::NamespacedName(certificate));
  return client.Update(ctx, certificate);
}

}  // namespace

// An empty optional means no certificate matched, which DiscoverTransport takes as plain, non-TLS
// transport; an error means the list call failed.
Result<std::optional<kube::Unstructured>> FindCertificate(const Context& ctx, runtime::Client& client,
                                                          const pellix::v1alpha1::MVInstance& instance) {
  kube::UnstructuredList certificates(meta::GroupVersionKind{"cert-manager.io", "v1", "CertificateList"});
  const std::string& ns = instance.metadata.namespace_;
  if (auto r = client.List(ctx, certificates,
                           {.namespace_ = ns, .labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}}});
      !r) {
    return Err(r.error());
  }
  const std::string& name = instance.metadata.name;
  // The DNS names by which a certificate is recognised. For instance "db" in "prod": "db",
  // "db.prod", "db.prod.svc" and "db.prod.svc.cluster.local". One match among its dnsNames is
  // enough.
  const std::vector<std::string> names = {name, name + "." + ns, name + "." + ns + ".svc",
                                          name + "." + ns + ".svc.cluster.local"};
  for (kube::Unstructured& certificate : certificates.items) {
    // The label only narrows the list; ownership is still checked, so another instance's
    // certificate is passed over.
    if (!eventhandler::IsControlledBy(certificate, instance)) continue;
    for (const json& dns : JSONArray(JSONObject(certificate.Content(), "spec"), "dnsNames")) {
      if (dns.is_string() && std::find(names.begin(), names.end(), dns.get<std::string>()) != names.end()) {
        return std::optional<kube::Unstructured>(std::move(certificate));
      }
    }
  }
  return std::optional<kube::Unstructured>();
}

// Gives at most two UIDs: the controller reported by GetControllerOf and the first native
// controller reference. Both are needed so that the index finds Services owned in either of the
// ways ServiceBelongsTo accepts.
std::vector<std::string> ServiceControllerUIDs(const kube::Object& service) {
  std::vector<std::string> uids;
  if (auto ref = eventhandler::GetControllerOf(service); ref && !ref->uid.empty()) uids.push_back(ref->uid);
  for (const meta::OwnerReference& ref : service.GetMetadata().owner_references) {
    if (!ref.controller.value_or(false)) continue;
    if (!ref.uid.empty() && (uids.empty() || uids.front() != ref.uid)) uids.push_back(ref.uid);
    // Stops at the first controller reference, as ServiceBelongsTo does, so that index and check
    // agree.
    break;
  }
  return uids;
}

Result<void> IndexServicesByController(const Context& ctx, runtime::Cache& cache) {
  return cache.IndexField(ctx, kube::Unstructured(meta::GroupVersionKind{"", "v1", "Service"}),
                          std::string(kServiceControllerUIDField), ServiceControllerUIDs);
}

Result<void> DiscoverTransport(const Context& ctx, runtime::Client& client, const maravels::legacy::Solution& driver,
                               pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current,
                               ServiceLookup lookup) {
  auto given = driver.Transport(ctx, current);
  if (!given) return Err(Wrap(given.error(), "failed to get solution transport"));
  // An answer from the driver replaces the whole transport status and ends discovery before any
  // Service or certificate is read.
  if (*given) {
    const maravels::core::Transport& t = **given;
    instance.status.transport = pellix::v1alpha1::TransportStatus{
        .ip = t.ip,
        .hostname = t.hostname,
        .protocol = t.protocol,
        .app_protocol = t.app_protocol,
        .port = t.port,
        .ca_bundle = t.ca_bundle,
    };
    return {};
  }

  const std::string& ns = instance.metadata.namespace_;
  auto services = CandidateServices(ctx, client, instance, current, lookup);
  if (!services) return Err(Wrap(services.error(), "failed to list Service"));
  // With no candidates the transport status is left as it was, not cleared; the same holds below
  // when no endpoint is chosen.
  if (services->empty()) return {};
  // List order is not relied on. The first endpoint supplies protocol and port, and the joined
  // strings follow this order, so sorting by name keeps the status steady between passes.
  std::stable_sort(services->begin(), services->end(), [](const kube::Unstructured& a, const kube::Unstructured& b) {
    return a.GetMetadata().name < b.GetMetadata().name;
  });

  // The certificate has to be looked up before the ports, since its presence decides whether the
  // secure or the plain protocol is wanted.
  auto certificate = FindCertificate(ctx, client, instance);
  if (!certificate) return Err(certificate.error());
  const std::pair<std::string, int32_t> wanted =
      *certificate ? driver.AppProtocolSecure() : driver.AppProtocol();

  Endpoints endpoints;
  for (const kube::Unstructured& service : *services) {
    if (!ServiceBelongsTo(service, instance, current)) continue;
    if (auto r = AddServiceEndpoints(ctx, client, service, wanted, endpoints); !r) return r;
  }
  const std::vector<Endpoint>& chosen = endpoints.load_balancer.empty() ? endpoints.cluster : endpoints.load_balancer;
  if (chosen.empty()) return {};

  std::vector<std::string> addresses;
  std::vector<std::string> hostnames;
  // Empty values are dropped separately, so the two lists can differ in length and their positions
  // need not correspond.
  for (const Endpoint& e : chosen) {
    if (!e.address.empty()) addresses.push_back(e.address);
    if (!e.hostname.empty()) hostnames.push_back(e.hostname);
  }

  std::vector<uint8_t> ca_bundle;
  if (*certificate) {
    kube::Unstructured& cert = **certificate;
    // The certificate gets the addresses before its CA is read, and a failure in either step
    // returns before the status is touched.
    if (auto r = AddCertificateAddresses(ctx, client, cert, addresses); !r) return r;
    kube::builtin::Secret secret;
    const std::string secret_name = Str(JSONObject(cert.Content(), "spec"), "secretName");
    if (auto r = client.Get(ctx, {.namespace_ = ns, .name = secret_name}, secret); !r) return r;
    ca_bundle = BuildCABundleFromSecret(secret);
  }

  const Endpoint& first = chosen.front();
  instance.status.transport = pellix::v1alpha1::TransportStatus{
      .ip = Join(addresses, ","),
      .hostname = Join(hostnames, ","),
      .protocol = first.protocol,
      .app_protocol = first.app_protocol,
      .port = first.port,
      .ca_bundle = std::move(ca_bundle),
  };

  auto domains = driver.ExternalDomains(current);
  if (!domains) return Err(Wrap(domains.error(), "failed to retrieve external connectivity domains"));
  // External domains replace the discovered hostnames rather than join them; the IPs, port and CA
  // bundle stay. This must follow the assignment above, which would otherwise overwrite it.
  if (!domains->empty()) instance.status.transport->hostname = Join(*domains, ",");
  return {};
}

}  // namespace mv::controllers::legacycontrollers
