// The package-installation controller double: package installs and package
// repositories.
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "semver/range.h"
#include "semver/version.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kPackagingLog = log::Log.WithName("engines").WithName("packaging");
constexpr const char* kPackagingManager = "package-controller";
constexpr const char* kDowngradable = "packaging.lunex.dev/downgradable";

// Callers put the result into a fresh one-element array, so the list holds the current state alone
// and nothing is left of the previous one. SetCondition is not involved, hence no transition time.
json Condition(const std::string& type, const std::string& message = "") {
  json c = {{"type", type}, {"status", "True"}};
  if (!message.empty()) c["message"] = message;
  return c;
}

// The secrets an install reads: its values and its overlay files.
std::vector<std::string> SecretsOf(const json& pkgi) {
  std::vector<std::string> names;
  if (const auto* values = At(pkgi, {"spec", "values"}); values && values->is_array()) {
    for (const auto& v : *values) {
      if (auto n = Text(v, {"secretRef", "name"}); !n.empty()) names.push_back(n);
    }
  }
  if (const auto* ann = At(pkgi, {"metadata", "annotations"}); ann && ann->is_object()) {
    for (const auto& [k, v] : ann->items()) {
      // The secret's name is the annotation's value; the rest of the key after the prefix is
      // ignored. A secret named twice stays in the list twice, which costs InstallProblem a second
      // lookup.
      if (k.starts_with("ext.packaging.lunex.dev/qtl-paths-from-secret-name.") && v.is_string()) {
        names.push_back(v.get<std::string>());
      }
    }
  }
  return names;
}

}  // namespace

Result<std::string> Engines::SelectVersion(const json& pkgi) const {
  const std::string ref = Text(pkgi, {"spec", "packageRef", "refName"});
  if (ref.empty()) return Err("Expected package reference name to be non-empty");
  const json* selection = At(pkgi, {"spec", "packageRef", "versionSelection"});
  const std::string constraints = selection ? Text(*selection, {"constraints"}) : "";
  // The member's presence is what counts, so an empty object there already admits prereleases.
  const bool prereleases = selection && selection->is_object() && selection->contains("prereleases");
  std::optional<semver::Range> range;
  if (!constraints.empty()) {
    auto r = semver::ParseRange(constraints);
    if (!r) return Err("Parsing version constraints " + constraints + ": " + r.error().Message());
    range = *r;
  }
  auto list = store_.List(kPackages, Text(pkgi, {"metadata", "namespace"}));
  if (!list) return Err(Wrap(list.error(), "Listing packages"));
  size_t all = 0, released = 0, matching = 0;
  std::optional<semver::Version> best;
  std::string best_text;
  for (const auto& item : list->items) {
    if (Text(*item, {"spec", "refName"}) != ref) continue;
    ++all;
    const std::string text = Text(*item, {"spec", "version"});
    auto v = semver::Parse(text);
    // A version that does not parse still shows in the first count, but can never be chosen.
    if (!v) continue;
    if (!v->Pre.empty() && !prereleases) continue;
    ++released;
    if (range && !(*range)(*v)) continue;
    ++matching;
    // Versions are compared as semver, not as text, so 1.10.0 beats 1.9.0. Of two that compare
    // equal the first listed stays.
    if (!best || v->GT(*best)) {
      best = *v;
      best_text = text;
    }
  }
  if (!best) {
    // The counts show which filter emptied the list. They also reach the fingerprint in
    // ReconcileInstall through this text, so a package that changes a count starts a new attempt
    // even while none matches.
    return Err("Expected to find at least one version, but did not (details: all=" + std::to_string(all) +
               " -> after-prereleases-filter=" + std::to_string(released) +
               " -> after-constraints-filter=" + std::to_string(matching) + ")");
  }
  return best_text;
}

// Returns the first obstacle found, or nullopt when the version may be installed. Secrets come
// before the version check, so a missing secret is reported ahead of a refused downgrade.
std::optional<std::string> Engines::InstallProblem(const json& pkgi, const std::string& version) const {
  const std::string ns = Text(pkgi, {"metadata", "namespace"});
  for (const auto& name : SecretsOf(pkgi)) {
    auto got = store_.Get(kSecrets, ns, name);
    if (!got && IsNotFound(got.error())) return "Fetching resources: Secret \"" + name + "\" not found";
  }
  const std::string installed = Text(pkgi, {"status", "version"});
  // ReconcileInstall writes status.version on success alone, so this is the version in place. With
  // 1.2.0 there, a selected 1.1.0 is refused, while 1.2.0 or 1.3.0 passes. The annotation lifts
  // the check by being present, whatever its value, and so does a version that does not parse.
  if (!installed.empty() && !HasAnnotation(pkgi, kDowngradable)) {
    auto from = semver::Parse(installed);
    auto to = semver::Parse(version);
    if (from && to && to->LT(*from)) {
      return "Stopped installing matching version " + version + " since last attempted version " + installed +
             " is higher (hint: Use '" + kDowngradable + "' annotation to allow downgrade)";
    }
  }
  return std::nullopt;
}

// Stores what the package brings in order of need: namespace, definitions, then objects. Each new
// attempt of an install runs it again, so a namespace or definition that already exists counts as
// done. Any other error ends the call and leaves in place what was stored before it.
Result<void> Engines::InstallContents(const std::string& ref_name) {
  PackageContents contents;
  {
    // The contents are copied so that mu_ is not held during the store calls below.
    std::lock_guard l(mu_);
    auto it = contents_.find(ref_name);
    if (it == contents_.end()) return {};  // a package that brings no kinds
    contents = it->second;
  }
  apiserver::WriteOptions wo;
  wo.field_manager = kPackagingManager;
  if (!contents.system_namespace.empty()) {
    json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", contents.system_namespace}}}};
    auto created = store_.Create(kNamespaces, "", ns, wo);
    if (!created && !IsAlreadyExists(created.error())) return Err(Wrap(created.error(), "create namespace"));
  }
  for (const auto& k : contents.kinds) {
    auto created = store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k), wo);
    if (!created && !IsAlreadyExists(created.error())) return Err(Wrap(created.error(), "create " + k.CRDName()));
  }
  // The place matters: the definitions above are stored by now, and the objects below, which may
  // be of those kinds, are not.
  reactor_.EnsureWatches();
  for (const auto& obj : contents.objects) {
    auto info = ResourceOf(obj);
    if (!info) return Err(info.error());
    const std::string ns = Text(obj, {"metadata", "namespace"});
    // An install brings its objects to what the package says.
    auto r = store_.Mutate(
        **info, ns, Text(obj, {"metadata", "name"}),
        [&](const json* cur) -> Result<json> {
          if (!cur) return obj;
          json next = obj;
          // Keeping the stored metadata preserves the object's identity, such as its uid, and its
          // finalizers, while the other members return to the package's text.
          next["metadata"] = (*cur)["metadata"];
          return next;
        },
        wo, /*create_missing=*/true);
    if (!r) return Err(Wrap(r.error(), "create " + Text(obj, {"kind"}) + " " + ns + "/" + Text(obj, {"metadata", "name"})));
  }
  return {};
}

Result<apiserver::ResourceInfoPtr> Engines::ResourceOf(const json& obj) const {
  const std::string api_version = Text(obj, {"apiVersion"});
  // "apps/v1" splits into group "apps" and version "v1"; a plain "v1" has no slash and belongs to
  // the core group, whose name is empty.
  const size_t slash = api_version.find('/');
  const std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  const std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  auto info = store_.discovery().LookupKind(group, version, Text(obj, {"kind"}));
  if (!info) return Err("no resource serves " + api_version + " " + Text(obj, {"kind"}));
  return info;
}

// Removes what InstallContents stored, in the reverse order, so the objects go while their kinds
// are still defined. Failures are logged and passed over, and nothing is returned, so the caller
// releases the finalizer in either case.
void Engines::UninstallContents(const json& pkgi) {
  const std::string ref = Text(pkgi, {"spec", "packageRef", "refName"});
  const std::string uid = Text(pkgi, {"metadata", "uid"});
  // Another install of the same package still needs what was installed.
  if (auto all = store_.List(kInstalls, ""); all) {
    for (const auto& other : all->items) {
      // Another install holds the contents only after a first success, which gives it a
      // status.version, and while it is not being deleted itself. Two installs deleted together
      // thus do not keep the contents alive for each other.
      if (Text(*other, {"metadata", "uid"}) == uid || Deleting(*other)) continue;
      if (Text(*other, {"spec", "packageRef", "refName"}) == ref && !Text(*other, {"status", "version"}).empty()) {
        return;
      }
    }
  }
  PackageContents contents;
  {
    std::lock_guard l(mu_);
    auto it = contents_.find(ref);
    if (it == contents_.end()) return;
    contents = it->second;
  }
  for (const auto& obj : contents.objects) {
    auto info = ResourceOf(obj);
    if (!info) continue;
    auto r = store_.Delete(**info, Text(obj, {"metadata", "namespace"}), Text(obj, {"metadata", "name"}), {});
    if (!r && !IsNotFound(r.error())) kPackagingLog.Error(r.error(), "delete object", "name", Text(obj, {"metadata", "name"}));
  }
  for (const auto& k : contents.kinds) {
    auto r = store_.Delete(kDefinitions, "", k.CRDName());
    if (!r && !IsNotFound(r.error())) kPackagingLog.Error(r.error(), "delete definition", "name", k.CRDName());
  }
  if (!contents.system_namespace.empty()) {
    auto r = store_.Delete(kNamespaces, "", contents.system_namespace);
    if (!r && !IsNotFound(r.error())) kPackagingLog.Error(r.error(), "delete namespace", "name", contents.system_namespace);
  }
}

// Takes one install a step further per call, based on the stored object and the Attempt kept in
// installs_. A step with a delay notes its due time, asks the reactor for another pass and
// returns; a pass that comes too early changes nothing. The usual path is to add the finalizer,
// write "Reconciling", and after the delay install the contents and write the outcome. installs_
// is used without mu_, so calls must not overlap.
void Engines::ReconcileInstall(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kInstalls, ns, name);
  if (!got) {
    // Only a confirmed absence drops the bookkeeping; after another read error the attempt's state
    // is still needed.
    if (IsNotFound(got.error())) installs_.erase(key);
    return;
  }
  json pkgi = std::move(*got);
  const std::string uid = Text(pkgi, {"metadata", "uid"});
  Attempt& st = installs_[key];
  // A different uid means the install was recreated under the same name, and the old fingerprint,
  // retry count and deletion time must not carry over.
  if (st.uid != uid) st = Attempt{.uid = uid};
  const EngineDelays d = delays();
  const auto now = reactor_.Now();
  const WorkKey self{kInstallKey, ns, name};

  if (Deleting(pkgi)) {
    if (!HasFinalizer(pkgi, kInstallFinalizer)) return;
    // Deletion takes at least two passes, even with a zero delay: the first sets the time and
    // shows "Deleting", a later one removes the contents. The time is set once, so further events
    // do not push it back.
    if (!st.delete_at) {
      st.delete_at = now + std::chrono::duration_cast<com::Clock::Duration>(d.uninstall);
      (void)WriteStatus(store_, kInstalls, ns, name, uid, kPackagingManager, [](json& s) {
        s["conditions"] = json::array({Condition("Deleting")});
        s["friendlyDescription"] = "Deleting";
      });
      reactor_.AddAfter(self, d.uninstall);
      return;
    }
    if (now < *st.delete_at) return;
    // An install that never succeeded has no status.version and removes nothing. With noopDelete
    // the contents stay and just the finalizer is released.
    if (!Flag(pkgi, {"spec", "noopDelete"}) && !Text(pkgi, {"status", "version"}).empty()) UninstallContents(pkgi);
    // The finalizer goes last, since the object may vanish once it is released. If this write
    // fails, the entry keeps its past delete_at, and the next pass repeats the removal without a
    // new wait.
    if (auto r = SetFinalizer(store_, kInstalls, ns, name, uid, kInstallFinalizer, false, kPackagingManager); !r) {
      if (!IsNotFound(r.error())) kPackagingLog.Error(r.error(), "release install", "name", name, "namespace", ns);
      return;
    }
    // st refers to this entry and must not be used after the erase.
    installs_.erase(key);
    return;
  }
  // The finalizer must be stored before anything is installed, because the deletion branch above
  // does nothing without it. pkgi is older than the stored object from here on, which WriteStatus
  // tolerates, as it edits the stored one.
  if (!HasFinalizer(pkgi, kInstallFinalizer)) {
    if (auto r = SetFinalizer(store_, kInstalls, ns, name, uid, kInstallFinalizer, true, kPackagingManager); !r) {
      if (!IsNotFound(r.error())) kPackagingLog.Error(r.error(), "hold install", "name", name, "namespace", ns);
      return;
    }
  }
  // This check follows the deletion branch, so a paused install can still be deleted. It leaves st
  // alone, so an attempt under way is picked up from its old fingerprint and due time.
  if (Flag(pkgi, {"spec", "paused"}) || Flag(pkgi, {"spec", "canceled"})) {
    (void)WriteStatus(store_, kInstalls, ns, name, uid, kPackagingManager,
                      [](json& s) { s["friendlyDescription"] = "Canceled/paused"; });
    return;
  }

  // A retry works through the fingerprint: raising retries turns "3|1.2.0|0|0" into "3|1.2.0|0|1",
  // which no longer matches below and so starts a new attempt. Clearing retry_at keeps one expiry
  // from counting twice.
  if (st.done && st.failed && st.retry_at && now >= *st.retry_at) {
    ++st.retries;
    st.retry_at.reset();
  }
  const std::string ref = Text(pkgi, {"spec", "packageRef", "refName"});
  const int64_t generation = Integer(pkgi, {"metadata", "generation"}, 1);
  auto selected = SelectVersion(pkgi);
  int epoch;
  {
    std::lock_guard l(mu_);
    epoch = package_epochs_[ref];
  }
  // Everything that should trigger a new attempt goes in here: the object's generation, the
  // selected version or the reason there is none, the package's epoch and the retry count. The "!"
  // keeps an error text apart from a version.
  const std::string fingerprint = std::to_string(generation) + "|" +
                                  (selected ? *selected : "!" + selected.error().Message()) + "|" +
                                  std::to_string(epoch) + "|" + std::to_string(st.retries);
  // A change during the delay lands here too and restarts the wait, so the outcome is decided for
  // the latest input only.
  if (fingerprint != st.fingerprint) {
    st.fingerprint = fingerprint;
    st.done = false;
    st.failed = false;
    st.retry_at.reset();
    st.due = now + std::chrono::duration_cast<com::Clock::Duration>(d.install);
    const std::string attempted = selected ? *selected : "";
    auto r = WriteStatus(store_, kInstalls, ns, name, uid, kPackagingManager, [&](json& s) {
      s["observedGeneration"] = generation;
      s["conditions"] = json::array({Condition("Reconciling")});
      s["friendlyDescription"] = "Reconciling";
      s["usefulErrorMessage"] = "";
      // With no version selected, the one from an earlier attempt stays in the status.
      if (!attempted.empty()) s["lastAttemptedVersion"] = attempted;
    });
    if (!r && !IsNotFound(r.error())) kPackagingLog.Error(r.error(), "write install status", "name", name);
    reactor_.AddAfter(self, d.install);
    return;
  }
  // Passes caused by other events end here, whether the outcome is already written or the delay
  // still runs. Without this check each of them would install again.
  if (st.done || now < st.due) return;

  // The attempt's delay has passed: decide its outcome.
  std::optional<std::string> failure;
  {
    std::lock_guard l(mu_);
    // fail_next_ is spent on the first attempt that gets here, of whichever install, while an
    // entry in install_errors_ fails every attempt of its package until it is removed.
    if (fail_next_) {
      failure = std::move(*fail_next_);
      fail_next_.reset();
    } else if (auto it = install_errors_.find(ref); it != install_errors_.end()) {
      failure = it->second;
    }
  }
  if (!failure && !selected) failure = selected.error().Message();
  // selected is safe to dereference here, because a failed selection has already set failure in
  // the line above.
  if (!failure) failure = InstallProblem(pkgi, *selected);
  if (!failure) {
    if (auto r = InstallContents(ref); !r) failure = "Deploying: " + r.error().Message();
  }
  st.done = true;
  st.failed = failure.has_value();
  auto r = WriteStatus(store_, kInstalls, ns, name, uid, kPackagingManager, [&](json& s) {
    s["observedGeneration"] = generation;
    if (failure) {
      s["conditions"] = json::array({Condition("ReconcileFailed", *failure)});
      s["friendlyDescription"] = "Reconcile failed: " + *failure;
      s["usefulErrorMessage"] = *failure;
    } else {
      s["conditions"] = json::array({Condition("ReconcileSucceeded")});
      s["friendlyDescription"] = "Reconcile succeeded";
      s["usefulErrorMessage"] = "";
      // A failed attempt leaves version untouched. The downgrade check and UninstallContents rely
      // on it to tell what is in place.
      s["version"] = *selected;
      s["lastAttemptedVersion"] = *selected;
    }
  });
  if (!r && !IsNotFound(r.error())) kPackagingLog.Error(r.error(), "write install status", "name", name);
  // A zero retry delay means no automatic retry: the install stays failed until its fingerprint
  // changes for another reason.
  if (failure && d.retry > std::chrono::nanoseconds::zero()) {
    st.retry_at = now + std::chrono::duration_cast<com::Clock::Duration>(d.retry);
    reactor_.AddAfter(self, d.retry);
  }
}

// Makes the packages owned by the repository match the offers: first it creates or updates one
// package per offer, then it deletes owned packages that are no longer offered. An error returns
// at once and leaves the rest for a later attempt, which can start over because each step may be
// repeated.
Result<void> Engines::SyncPackages(const json& repo, const std::vector<PackageOffer>& offers) {
  const std::string ns = Text(repo, {"metadata", "namespace"});
  const std::string uid = Text(repo, {"metadata", "uid"});
  const std::string ref_annotation = ns + "/" + Text(repo, {"metadata", "name"});
  apiserver::WriteOptions wo;
  wo.field_manager = kPackagingManager;
  std::set<std::string> wanted;
  for (const auto& offer : offers) {
    // An offer of "db.example.com" at 1.2.0 is stored as "db.example.com.1.2.0", so each version
    // is an object of its own and two versions never overwrite each other.
    const std::string name = offer.ref_name + "." + offer.version;
    wanted.insert(name);
    json pkg = {{"apiVersion", "data.packaging.lunex.dev/v1alpha1"},
                {"kind", "Package"},
                {"metadata",
                 {{"name", name},
                  {"namespace", ns},
                  {"annotations", {{kRepositoryRefAnnotation, ref_annotation}}},
                  {"ownerReferences", json::array({ControllerRef(repo)})}}},
                {"spec",
                 {{"refName", offer.ref_name},
                  {"version", offer.version},
                  {"releasedAt", nullptr},
                  {"template",
                   {{"spec",
                     {{"fetch",
                       json::array({{{"qimbundBundle",
                                      {{"image", "registry.local/packages/" + offer.ref_name + ":" + offer.version}}}}})},
                      {"template", json::array({{{"qtl", {{"paths", json::array({"config/"})}}}}})},
                      {"deploy", json::array({{{"plim", json::object()}}})}}}}},
                  {"valuesSchema", {{"openAPIv3", nullptr}}}}}};
    auto r = store_.Mutate(
        kPackages, ns, name,
        [&](const json* cur) -> Result<json> {
          // A package of that name from elsewhere (a chart index) stays as it is.
          if (cur && !OwnedBy(*cur, uid)) return *cur;
          if (!cur) return pkg;
          json next = *cur;
          // Only these two metadata members are replaced, each as a whole; uid, labels and the
          // rest stay as stored.
          next["metadata"]["annotations"] = pkg["metadata"]["annotations"];
          next["metadata"]["ownerReferences"] = pkg["metadata"]["ownerReferences"];
          next["spec"] = pkg["spec"];
          return next;
        },
        wo, /*create_missing=*/true);
    if (!r) return Err(Wrap(r.error(), "Creating package " + name));
  }
  auto list = store_.List(kPackages, ns);
  if (!list) return Err(Wrap(list.error(), "Listing packages"));
  for (const auto& item : list->items) {
    const std::string name = Text(*item, {"metadata", "name"});
    // Ownership is tested by uid, so packages of other repositories, or made by hand, survive even
    // though they share the namespace.
    if (!OwnedBy(*item, uid) || wanted.contains(name)) continue;
    auto r = store_.Delete(kPackages, ns, name);
    if (!r && !IsNotFound(r.error())) return Err(Wrap(r.error(), "Deleting package " + name));
  }
  return {};
}

// Works like ReconcileInstall, with its own Attempt in repositories_: a new fingerprint shows
// "Reconciling" and sets a due time, and a later pass syncs the packages and writes the outcome. A
// failure schedules no retry here; a new attempt needs a changed generation, image or epoch.
void Engines::ReconcileRepository(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kRepositories, ns, name);
  if (!got) {
    if (IsNotFound(got.error())) repositories_.erase(key);
    return;
  }
  json repo = std::move(*got);
  const std::string uid = Text(repo, {"metadata", "uid"});
  Attempt& st = repositories_[key];
  if (st.uid != uid) st = Attempt{.uid = uid};
  // Its packages go with it through their owner references.
  if (Deleting(repo)) return;
  if (Flag(repo, {"spec", "paused"})) return;
  const EngineDelays d = delays();
  const auto now = reactor_.Now();
  const int64_t generation = Integer(repo, {"metadata", "generation"}, 1);
  const std::string image = Text(repo, {"spec", "fetch", "qimbundBundle", "image"});
  std::optional<std::vector<PackageOffer>> offers;
  int epoch;
  {
    std::lock_guard l(mu_);
    epoch = repository_epoch_;
    auto it = repository_packages_.find(image);
    // An image without an entry of its own falls back to the "*" entry. An empty image gets no
    // offers even when "*" exists, so it fails below with its own message.
    if (it == repository_packages_.end()) it = repository_packages_.find("*");
    if (!image.empty() && it != repository_packages_.end()) offers = it->second;
  }
  // The offers are not part of the fingerprint, so a change to them shows up here only through the
  // epoch, read under the same lock.
  const std::string fingerprint = std::to_string(generation) + "|" + image + "|" + std::to_string(epoch);
  if (fingerprint != st.fingerprint) {
    st.fingerprint = fingerprint;
    st.done = false;
    st.due = now + std::chrono::duration_cast<com::Clock::Duration>(d.repository);
    (void)WriteStatus(store_, kRepositories, ns, name, uid, kPackagingManager, [&](json& s) {
      s["observedGeneration"] = generation;
      s["conditions"] = json::array({Condition("Reconciling")});
      s["friendlyDescription"] = "Reconciling";
      s["usefulErrorMessage"] = "";
    });
    // Even without a delay the packages follow in a pass of their own, after
    // "Reconciling" is visible.
    reactor_.AddAfter({kRepositoryKey, ns, name}, d.repository);
    return;
  }
  if (st.done || now < st.due) return;

  std::optional<std::string> failure;
  if (image.empty()) {
    failure = "Fetching resources: expected a bundle image to fetch";
  } else if (!offers) {
    // Missing offers differ from an empty list: the first is a failure, while the second succeeds
    // and deletes every package the repository owns.
    failure = "Fetching resources: image \"" + image + "\" not found";
  } else if (auto r = SyncPackages(repo, *offers); !r) {
    failure = r.error().Message();
  }
  st.done = true;
  // The counters measure unbroken runs, so each outcome resets the other: success, success,
  // failure ends with successes 0 and failures 1. A recreated repository starts again from a fresh
  // Attempt.
  if (failure) {
    ++st.failures;
    st.successes = 0;
  } else {
    ++st.successes;
    st.failures = 0;
  }
  (void)WriteStatus(store_, kRepositories, ns, name, uid, kPackagingManager, [&](json& s) {
    s["observedGeneration"] = generation;
    s["conditions"] = json::array({failure ? Condition("ReconcileFailed", *failure) : Condition("ReconcileSucceeded")});
    s["friendlyDescription"] = failure ? "Reconcile failed: " + *failure : std::string("Reconcile succeeded");
    s["usefulErrorMessage"] = failure ? *failure : "";
    s["consecutiveReconcileSuccesses"] = st.successes;
    s["consecutiveReconcileFailures"] = st.failures;
  });
}

}  // namespace mv::testing::engines
