// The certificate manager double: a Certificate becomes a TLS Secret signed
// by the test authority.
#include <utility>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/duration.h"
#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kCertificatesLog = log::Log.WithName("engines").WithName("certificates");
// Field manager for both the status writes and the Secret writes.
constexpr const char* kCertificatesManager = "certificate-manager";

// A missing path or a value that is not an array gives an empty list, and elements that are not
// strings are skipped.
std::vector<std::string> Strings(const json& obj, std::initializer_list<std::string_view> path) {
  std::vector<std::string> out;
  if (const auto* list = At(obj, path); list && list->is_array()) {
    for (const auto& e : *list) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// {"a", "b"} gives "a,b"; an empty list gives "", so the annotations built from it are still
// written, only empty.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// observedGeneration records which generation of the Certificate the condition speaks of.
json Ready(bool ready, const std::string& reason, const std::string& message, int64_t generation) {
  return {{"type", "Ready"},
          {"status", ready ? "True" : "False"},
          {"reason", reason},
          {"message", message},
          {"observedGeneration", generation}};
}

}  // namespace

// Issues in one or two steps, with progress kept in certificates_ under namespace and name. The
// first pass for a generation records a due time, reports "Issuing" and asks the reactor for
// another pass; the pass at or after the due time signs and writes the Secret. With a zero delay
// both happen in one call.
void Engines::ReconcileCertificate(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kCertificates, ns, name);
  if (!got) {
    // Only a confirmed absence drops the recorded attempt; any other read error leaves it as it
    // was.
    if (IsNotFound(got.error())) certificates_.erase(key);
    return;
  }
  json cert = std::move(*got);
  if (Deleting(cert)) return;  // its Secret stays, as a real manager leaves it
  const std::string uid = Text(cert, {"metadata", "uid"});
  Attempt& st = certificates_[key];
  // A different uid means the Certificate was recreated under the same name, so the old due time
  // and done flag must not carry over. A new map entry has an empty uid and is set up here too.
  if (st.uid != uid) st = Attempt{.uid = uid};
  const EngineDelays d = delays();
  const auto now = reactor_.Now();
  const int64_t generation = Integer(cert, {"metadata", "generation"}, 1);
  const std::string secret_name = Text(cert, {"spec", "secretName"});
  // The Certificate may vanish between the read and this write, so not-found is ignored and other
  // errors are only logged.
  auto set_status = [&](const std::function<void(json&)>& fn) {
    auto r = WriteStatus(store_, kCertificates, ns, name, uid, kCertificatesManager, fn);
    if (!r && !IsNotFound(r.error())) kCertificatesLog.Error(r.error(), "write certificate status", "name", name);
  };

  // The generation moves with the spec and not with status writes, so the status written here does
  // not start a new issue.
  const std::string fingerprint = std::to_string(generation);
  if (st.fingerprint == fingerprint && st.done) {
    // Issued already: only a Secret that went missing is issued again.
    auto secret = store_.Get(kSecrets, ns, secret_name);
    // A read that failed for another reason does not prove the Secret is gone, so nothing is
    // issued again.
    if (secret || !IsNotFound(secret.error())) return;
    // Clearing the fingerprint sends the code through the block below, so a reissue waits out the
    // delay like a first issue.
    st.fingerprint.clear();
  }
  if (st.fingerprint != fingerprint) {
    st.fingerprint = fingerprint;
    st.done = false;
    st.due = now + std::chrono::duration_cast<com::Clock::Duration>(d.certificate);
    if (d.certificate > std::chrono::nanoseconds::zero()) {
      set_status([&](json& s) {
        SetCondition(s["conditions"], Ready(false, "Issuing", "Issuing certificate as Secret does not exist", generation));
      });
      reactor_.AddAfter({kCertificateKey, ns, name}, d.certificate);
      return;
    }
  }
  // Other events can bring a pass early: with a delay of 2 s, one at 0.5 s ends here and the one
  // at 2 s goes on.
  if (st.done || now < st.due) return;
  // Set before the outcome is known, so a failure also counts as finished. A later pass starts
  // over only for a new generation or a Secret that is not found.
  st.done = true;

  if (secret_name.empty()) {
    set_status([&](json& s) { SetCondition(s["conditions"], Ready(false, "Invalid", "spec.secretName is required", generation)); });
    return;
  }
  IssueRequest req;
  req.common_name = Text(cert, {"spec", "commonName"});
  req.dns_names = Strings(cert, {"spec", "dnsNames"});
  req.ip_addresses = Strings(cert, {"spec", "ipAddresses"});
  req.is_ca = Flag(cert, {"spec", "isCA"});
  // Whole hours only, rounded down: 90 minutes gives 1 hour. Below one hour, or if the text does
  // not parse, the request keeps its default validity.
  if (auto dur = ParseDuration(Text(cert, {"spec", "duration"})); dur && dur->ns >= int64_t{3600} * 1'000'000'000) {
    req.validity = std::chrono::hours(dur->ns / (int64_t{3600} * 1'000'000'000));
  }
  auto issued = ca_->Issue(req);
  if (!issued) {
    set_status([&](json& s) { SetCondition(s["conditions"], Ready(false, "Failed", issued.error().Message(), generation)); });
    return;
  }
  const std::string issuer = Text(cert, {"spec", "issuerRef", "name"});
  const std::string issuer_kind = Text(cert, {"spec", "issuerRef", "kind"});
  apiserver::WriteOptions wo;
  wo.field_manager = kCertificatesManager;
  // The callback gets the current Secret, or null when there is none. Starting from a copy keeps
  // its type and foreign metadata.
  auto written = store_.Mutate(
      kSecrets, ns, secret_name,
      [&](const json* cur) -> Result<json> {
        json next = cur ? *cur
                        : json{{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", secret_name}}},
                               {"type", "kubernetes.io/tls"}};
        json& meta = next["metadata"];
        // Merged key by key before the manager's own annotations, so those win where a template
        // uses the same key.
        if (const auto* tmpl = At(cert, {"spec", "secretTemplate"}); tmpl && tmpl->is_object()) {
          for (const char* part : {"labels", "annotations"}) {
            if (const auto* m = At(*tmpl, {part}); m && m->is_object()) {
              for (const auto& [k, v] : m->items()) meta[part][k] = v;
            }
          }
        }
        json& ann = meta["annotations"];
        ann["cert-manager.io/certificate-name"] = name;
        ann["cert-manager.io/issuer-name"] = issuer;
        ann["cert-manager.io/issuer-kind"] = issuer_kind.empty() ? "Issuer" : issuer_kind;
        ann["cert-manager.io/issuer-group"] = "cert-manager.io";
        // Without a common name the first DNS name stands in for it.
        ann["cert-manager.io/common-name"] = req.common_name.empty() && !req.dns_names.empty() ? req.dns_names.front()
                                                                                               : req.common_name;
        ann["cert-manager.io/alt-names"] = Join(req.dns_names);
        ann["cert-manager.io/ip-sans"] = Join(req.ip_addresses);
        // Replaces the whole data map, so other keys of an existing Secret are dropped.
        next["data"] = {{"tls.crt", com::Base64Encode(issued->certificate_pem)},
                        {"tls.key", com::Base64Encode(issued->private_key_pem)},
                        {"ca.crt", com::Base64Encode(issued->ca_pem)}};
        // On a write, stringData overrides equal keys in data, so a leftover could hide the new
        // certificate.
        next.erase("stringData");
        return next;
      },
      wo, /*create_missing=*/true);
  if (!written) {
    set_status([&](json& s) { SetCondition(s["conditions"], Ready(false, "Failed", written.error().Message(), generation)); });
    return;
  }
  ++st.successes;
  const int64_t lifetime = issued->not_after - issued->not_before;
  set_status([&](json& s) {
    SetCondition(s["conditions"], Ready(true, "Ready", "Certificate is up to date and has not expired", generation));
    s["notBefore"] = Time::FromUnix(issued->not_before).RFC3339();
    s["notAfter"] = Time::FromUnix(issued->not_after).RFC3339();
    // Two thirds into the lifetime: a 90-day certificate shows day 60. The value is only reported;
    // this method sets no timer for it.
    s["renewalTime"] = Time::FromUnix(issued->not_before + lifetime * 2 / 3).RFC3339();
    // Counts on from the stored status: the first issue gives 1, the next 2.
    s["revision"] = Integer(s, {"revision"}, 0) + 1;
  });
}

}  // namespace mv::testing::engines
