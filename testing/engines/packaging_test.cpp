/*
 * Exercises the packaging side of the engine doubles: a repository turns into packages, an install
 * picks one of them by version, and a finished install puts its kinds and objects into the store.
 * The tests write objects to the store, then wait through AwaitObject for the status or the
 * removal that the engines answer with. A test either steps through the install and retry delays
 * with Advance, or sets them to zero and waits for the end state alone. SetUp has to succeed
 * first, since the installs select from the packages of the repository it creates.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds the repository, its packages, the installs and their secrets. What an install brings goes
// elsewhere, such as into mysql-system.
constexpr const char* kPackagingNs = "mv-system";
// Links an offer to a repository: what SetRepositoryPackages registers under this string reaches
// the repository whose spec names the same image, so both must use the same spelling.
constexpr const char* kRepoImage = "registry.local/mysql-repo:1.10.1";

// The same content serves as overlay and as values, because no test reads it back; what counts is
// that a secret exists under the name an install refers to.
json Secret(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}}},
          {"stringData", {{"values.yml", "imagePullSecretName: pull\n"}}}};
}

// A package install as the drivers' templates render it.
json Install(const std::string& name, const std::string& constraints, const std::string& ref = kMySQLPackage) {
  // Both secret names must match the ones SetUp creates: the overlay is reached through an
  // annotation, the values through the spec. The downgradable annotation counts by its presence,
  // and MissingSecretOrDowngradeFails erases it to have a lower version refused.
  return {{"apiVersion", "packaging.lunex.dev/v1alpha1"},
          {"kind", "PackageInstall"},
          {"metadata",
           {{"name", name},
            {"annotations",
             {{"packaging.lunex.dev/downgradable", ""},
              {"ext.packaging.lunex.dev/qtl-paths-from-secret-name.0", "tzl-mv-mysql-install-overlay"}}}}},
          {"spec",
           {{"serviceAccountName", "installer"},
            {"packageRef", {{"refName", ref}, {"versionSelection", {{"constraints", constraints}}}}},
            {"values", json::array({{{"secretRef", {{"name", "tzl-mv-mysql-install-values"}}}}})}}}};
}

// The predicates are handed a null pointer while the object does not exist, so the null check
// comes first and an absent object counts as not there yet.
bool Succeeded(const json* o) { return o && HasCondition(*o, "ReconcileSucceeded"); }
bool Failed(const json* o) { return o && HasCondition(*o, "ReconcileFailed"); }
bool Reconciling(const json* o) { return o && HasCondition(*o, "Reconciling"); }

class PackagingTest : public EnginesTest {
 protected:
  // The base set-up comes first because everything after it works on store_ and engines_. A failed
  // ASSERT here keeps the test body from running at all.
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kPackagingNs);
    ASSERT_TRUE(store_.Create(kSecrets, kPackagingNs, Secret("tzl-mv-mysql-install-overlay")));
    ASSERT_TRUE(store_.Create(kSecrets, kPackagingNs, Secret("tzl-mv-mysql-install-values")));
    // Registered before the repository exists, so that its first reconcile already finds an offer;
    // an image without one fails. The three MySQL versions give the selection something to decide:
    // an older one, a newer one, and a prerelease that is newer still.
    engines_->SetRepositoryPackages(kRepoImage, {{kMySQLPackage, "1.9.0"},
                                                 {kMySQLPackage, "1.10.1"},
                                                 {kMySQLPackage, "1.11.0-rc.1"},
                                                 {"other.example.com", "2.0.0"}});
    json repo = {{"apiVersion", "packaging.lunex.dev/v1alpha1"},
                 {"kind", "PackageRepository"},
                 {"metadata", {{"name", "mysql-repo"}}},
                 {"spec", {{"fetch", {{"qimbundBundle", {{"image", kRepoImage}}}}}}}};
    ASSERT_TRUE(store_.Create(kRepositories, kPackagingNs, repo));
    // Once this returns the packages are in the store, so a test can read one or create an install
    // without a wait of its own.
    ASSERT_TRUE(AwaitObject(store_, kRepositories, kPackagingNs, "mysql-repo", Succeeded));
  }

  // A predicate that accepts null waits for the install to be gone. That outcome counts as success
  // too, so ASSERT_TRUE fits both uses.
  Result<json> Await(const std::string& name, const ObjectTest& test) {
    return AwaitObject(store_, kInstalls, kPackagingNs, name, test);
  }
  // Asks whether the store knows the kind, not whether a MySQL object exists, so it follows the
  // definitions that an install brings and removes.
  bool MySQLServed() { return store_.Resolve(kMySQLs).has_value(); }
};

TEST_F(PackagingTest, RepositoryOffersItsPackagesAndTakesThemAlong) {
  // A package object is named after its refName and version, joined by a dot.
  auto pkg = store_.Get(kPackages, kPackagingNs, std::string(kMySQLPackage) + ".1.10.1");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ((*pkg)["spec"]["refName"], kMySQLPackage);
  EXPECT_EQ((*pkg)["spec"]["version"], "1.10.1");
  EXPECT_EQ((*pkg)["metadata"]["annotations"][kRepositoryRefAnnotation], std::string(kPackagingNs) + "/mysql-repo");
  auto repo = store_.Get(kRepositories, kPackagingNs, "mysql-repo");
  ASSERT_TRUE(repo);
  // Only one reconcile is expected by now: the offer was in place before the repository was
  // created and has not changed since.
  EXPECT_EQ((*repo)["status"]["consecutiveReconcileSuccesses"], 1);

  // A narrower offer removes the packages no longer offered; a package of
  // the same name that another writer made is left alone.
  json foreign = {{"apiVersion", "data.packaging.lunex.dev/v1alpha1"},
                  {"kind", "Package"},
                  {"metadata", {{"name", "other.example.com.3.0.0"}}},
                  {"spec", {{"refName", "other.example.com"}, {"version", "3.0.0"}}}};
  // The name is the one the repository would itself give version 3.0.0 of this package, and the
  // next offer includes that version, so the two collide on purpose.
  ASSERT_TRUE(store_.Create(kPackages, kPackagingNs, foreign));
  engines_->SetRepositoryPackages(kRepoImage, {{kMySQLPackage, "1.10.1"}, {"other.example.com", "3.0.0"}});
  // The new offer drops 1.9.0, and its removal shows that the repository has acted on the change.
  // Checking the foreign package before that would prove nothing.
  ASSERT_TRUE(AwaitObject(store_, kPackages, kPackagingNs, std::string(kMySQLPackage) + ".1.9.0",
                          [](const json* o) { return o == nullptr; }));
  auto kept = store_.Get(kPackages, kPackagingNs, "other.example.com.3.0.0");
  ASSERT_TRUE(kept);
  // The copy of the repository read earlier still serves here, because an object keeps its uid
  // through updates.
  EXPECT_FALSE(OwnedBy(*kept, (*repo)["metadata"]["uid"].get<std::string>()));

  ASSERT_TRUE(store_.Delete(kRepositories, kPackagingNs, "mysql-repo"));
  // Waiting for an owned package to go first gives the last check its meaning: the cleanup has
  // run, and the package without the repository as owner outlived it.
  ASSERT_TRUE(AwaitObject(store_, kPackages, kPackagingNs, std::string(kMySQLPackage) + ".1.10.1",
                          [](const json* o) { return o == nullptr; }));
  EXPECT_TRUE(store_.Get(kPackages, kPackagingNs, "other.example.com.3.0.0"));
}

TEST_F(PackagingTest, RepositoryOfAnUnknownImageFails) {
  json repo = {{"apiVersion", "packaging.lunex.dev/v1alpha1"},
               {"kind", "PackageRepository"},
               {"metadata", {{"name", "nowhere"}}},
               {"spec", {{"fetch", {{"qimbundBundle", {{"image", "registry.local/nowhere:1"}}}}}}}};
  ASSERT_TRUE(store_.Create(kRepositories, kPackagingNs, repo));
  auto got = AwaitObject(store_, kRepositories, kPackagingNs, "nowhere", Failed);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE((*got)["status"]["usefulErrorMessage"].get<std::string>().find("registry.local/nowhere:1"),
            std::string::npos);

  // "*" offers for every image without an entry of its own.
  engines_->SetRepositoryPackages("*", {{"any.example.com", "1.0.0"}});
  // The repository object is not touched in between, so the changed offer alone has to bring it
  // from failed to succeeded.
  ASSERT_TRUE(AwaitObject(store_, kRepositories, kPackagingNs, "nowhere", Succeeded));
  EXPECT_TRUE(store_.Get(kPackages, kPackagingNs, "any.example.com.1.0.0"));
}

TEST_F(PackagingTest, InstallReportsReconcilingThenServesThePackageKinds) {
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("tzl-mv-mysql-install", "1.10.1")));
  // The default install delay is kept in this test, so the state before the end of the install can
  // be observed until Advance moves past it.
  auto reconciling = Await("tzl-mv-mysql-install", Reconciling);
  ASSERT_TRUE(reconciling) << reconciling.error().Message();
  EXPECT_EQ((*reconciling)["status"]["usefulErrorMessage"], "");
  // The finalizer has to be there before anything is installed; otherwise a delete arriving midway
  // would drop the install without its cleanup.
  EXPECT_TRUE(HasFinalizer(*reconciling, kInstallFinalizer));
  EXPECT_FALSE(MySQLServed()) << "kinds are served only once the install succeeds";

  Advance(TestDelays().install);
  auto done = Await("tzl-mv-mysql-install", Succeeded);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)["status"]["version"], "1.10.1");
  EXPECT_EQ((*done)["status"]["observedGeneration"], 1);
  // The success condition replaces Reconciling instead of being added next to it.
  EXPECT_EQ((*done)["status"]["conditions"].size(), 1u);
  EXPECT_TRUE(MySQLServed());
  for (const char* plural : {"mysqlbackups", "mysqlbackuplocations", "mysqlbackupschedules", "mysqlrestores"}) {
    EXPECT_TRUE(store_.Resolve({kMySQLGroup, "v1", plural})) << plural;
  }
  auto versions = store_.Resolve(kMySQLVersions);
  ASSERT_TRUE(versions);
  // Versions belong to the whole cluster, unlike the MySQL resources that refer to a namespace.
  EXPECT_FALSE((*versions)->namespaced);
  EXPECT_TRUE(store_.Get(kNamespaces, "", "mysql-system"));

  // Deleting the install removes what it installed, then lets it go.
  ASSERT_TRUE(store_.Delete(kInstalls, kPackagingNs, "tzl-mv-mysql-install"));
  ASSERT_TRUE(Await("tzl-mv-mysql-install", [](const json* o) { return o == nullptr; }));
  // The definition is what makes the store serve the kind, so its removal is awaited before
  // MySQLServed is asked.
  ASSERT_TRUE(AwaitObject(store_, kDefinitions, "", "mysqls.with.sql.morvik.zorvane.com",
                          [](const json* o) { return o == nullptr; }));
  EXPECT_FALSE(MySQLServed());
  ASSERT_TRUE(AwaitObject(store_, kNamespaces, "", "mysql-system", [](const json* o) { return o == nullptr; }));
}

// One row of the selection table. The name doubles as the install's name, so it must be unique and
// valid as an object name. A non-null version means the install must succeed with it, and the
// message is then ignored.
struct SelectionCase {
  const char* name;
  json version_selection;
  const char* ref;
  const char* version;  // nullptr: the install fails
  const char* message;  // part of the failure's message
};

TEST_F(PackagingTest, InstallPicksTheNewestMatchingPackage) {
  // With 1.9.0, 1.10.1 and 1.11.0-rc.1 on offer, ">=1.9.0" drops the prerelease and picks 1.10.1,
  // as versions compare by number and not as text. An empty prereleases object is enough to let
  // 1.11.0-rc.1 win. For "<1.9.0" the counts run 3, then 2 without the prerelease, then 0.
  const SelectionCase cases[] = {
      {"exact", {{"constraints", "1.9.0"}}, kMySQLPackage, "1.9.0", ""},
      {"range-skips-prerelease", {{"constraints", ">=1.9.0"}}, kMySQLPackage, "1.10.1", ""},
      {"prereleases-allowed", {{"constraints", ">=1.9.0"}, {"prereleases", json::object()}}, kMySQLPackage,
       "1.11.0-rc.1", ""},
      {"no-constraints", json::object(), kMySQLPackage, "1.10.1", ""},
      {"none-matches", {{"constraints", "<1.9.0"}}, kMySQLPackage, nullptr,
       "Expected to find at least one version, but did not (details: all=3 -> after-prereleases-filter=2 -> "
       "after-constraints-filter=0)"},
      {"unknown-package", {{"constraints", "1.0.0"}}, "missing.example.com", nullptr,
       "(details: all=0 -> after-prereleases-filter=0 -> after-constraints-filter=0)"},
      {"bad-range", {{"constraints", ">=1.x.y"}}, kMySQLPackage, nullptr, "Parsing version constraints >=1.x.y"},
  };
  auto d = TestDelays();
  // Without a delay the installs finish with no call to Advance.
  d.install = 0s;
  engines_->SetDelays(d);
  for (const auto& c : cases) {
    json pkgi = Install(c.name, "", c.ref);
    // Replaces the whole selection, including the empty constraints passed above, so a row can
    // leave constraints out or add prereleases.
    pkgi["spec"]["packageRef"]["versionSelection"] = c.version_selection;
    ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, pkgi)) << c.name;
    // Either outcome ends the wait, so a wrong one is reported below with its status instead of as
    // a wait that ran out.
    auto got = Await(c.name, [](const json* o) { return Succeeded(o) || Failed(o); });
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    if (c.version) {
      EXPECT_TRUE(Succeeded(&*got)) << c.name << ": " << (*got)["status"].dump();
      EXPECT_EQ((*got)["status"]["version"], c.version) << c.name;
    } else {
      EXPECT_TRUE(Failed(&*got)) << c.name;
      EXPECT_NE((*got)["status"]["usefulErrorMessage"].get<std::string>().find(c.message), std::string::npos)
          << c.name << ": " << (*got)["status"]["usefulErrorMessage"];
      // The condition must carry the same text as the status field, for readers that look at only
      // one of them.
      EXPECT_EQ((*got)["status"]["conditions"][0]["message"], (*got)["status"]["usefulErrorMessage"]) << c.name;
    }
  }
}

TEST_F(PackagingTest, FailureSwitchesAndRetries) {
  // Armed before the install is created, since it applies to the next attempt.
  engines_->FailNextInstall("the package could not be deployed");
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("once", "1.10.1")));
  Advance(TestDelays().install);
  auto failed = Await("once", Failed);
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ((*failed)["status"]["usefulErrorMessage"], "the package could not be deployed");
  // The friendly description is the error with a fixed prefix.
  EXPECT_EQ((*failed)["status"]["friendlyDescription"], "Reconcile failed: the package could not be deployed");
  EXPECT_FALSE(MySQLServed());

  // The failure was for one attempt: the retry succeeds.
  Advance(TestDelays().retry);
  // A retry takes two steps: the retry delay leads to a new attempt, which is Reconciling again,
  // and the install delay then ends it.
  ASSERT_TRUE(Await("once", Reconciling));
  Advance(TestDelays().install);
  ASSERT_TRUE(Await("once", Succeeded));

  // A package's error holds until cleared, and clearing it tries again at once.
  engines_->SetInstallError(kMySQLPackage, "engine operator refused");
  // The spec is unchanged, so setting the error must itself start another attempt on an install
  // that had already succeeded.
  Advance(TestDelays().install);
  // Matching the message tells this failure from the one-off failure earlier in the test.
  auto sticky = Await("once", [](const json* o) {
    return Failed(o) && (*o)["status"]["usefulErrorMessage"] == "engine operator refused";
  });
  ASSERT_TRUE(sticky) << sticky.error().Message();
  EXPECT_EQ((*sticky)["status"]["version"], "1.10.1") << "the last installed version stays";
  Advance(TestDelays().retry);
  Advance(TestDelays().install);
  ASSERT_TRUE(Await("once", [](const json* o) {
    return Failed(o) && (*o)["status"]["usefulErrorMessage"] == "engine operator refused";
  }));
  engines_->SetInstallError(kMySQLPackage, "");
  // No retry delay is passed before this wait, which is what shows that clearing the error starts
  // the attempt at once.
  ASSERT_TRUE(Await("once", Reconciling));
  Advance(TestDelays().install, 2);
  ASSERT_TRUE(Await("once", Succeeded));
}

TEST_F(PackagingTest, MissingSecretOrDowngradeFails) {
  auto d = TestDelays();
  d.install = 0s;
  d.retry = 0s;
  engines_->SetDelays(d);
  json pkgi = Install("no-values", "1.10.1");
  // Only the values reference is changed; the overlay secret still exists, so the error can name
  // just this one.
  pkgi["spec"]["values"][0]["secretRef"]["name"] = "absent-values";
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, pkgi));
  auto got = Await("no-values", Failed);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["status"]["usefulErrorMessage"], "Fetching resources: Secret \"absent-values\" not found");

  json down = Install("down", "1.10.1");
  down["metadata"]["annotations"].erase("packaging.lunex.dev/downgradable");
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, down));
  // The higher version has to be installed first, because a downgrade is judged against what is
  // already there.
  ASSERT_TRUE(Await("down", Succeeded));
  auto lower = store_.Mutate(kInstalls, kPackagingNs, "down", [](const json* cur) -> Result<json> {
    // The install was just seen in the store, so there is a current object to copy.
    json next = *cur;
    next["spec"]["packageRef"]["versionSelection"]["constraints"] = "1.9.0";
    return next;
  });
  ASSERT_TRUE(lower);
  auto refused = Await("down", Failed);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_NE((*refused)["status"]["usefulErrorMessage"].get<std::string>().find("downgradable"), std::string::npos);
  // Creation gave generation 1 and the changed constraint gives 2, so this failure belongs to the
  // lowered spec and not to the first one.
  EXPECT_EQ((*refused)["status"]["observedGeneration"], 2);
}

TEST_F(PackagingTest, KindsStayWhileAnotherInstallOfThePackageHoldsThem) {
  auto d = TestDelays();
  d.install = 0s;
  engines_->SetDelays(d);
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("first", "1.10.1")));
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("second", "1.10.1")));
  ASSERT_TRUE(Await("first", Succeeded));
  // Both installs must be complete before one goes, or the kinds could still be served merely
  // because the second had yet to install them.
  ASSERT_TRUE(Await("second", Succeeded));
  ASSERT_TRUE(store_.Delete(kInstalls, kPackagingNs, "first"));
  ASSERT_TRUE(Await("first", [](const json* o) { return o == nullptr; }));
  // An install goes only after its cleanup, so kinds still served at this point were kept for the
  // second install.
  EXPECT_TRUE(MySQLServed());
  ASSERT_TRUE(store_.Delete(kInstalls, kPackagingNs, "second"));
  ASSERT_TRUE(Await("second", [](const json* o) { return o == nullptr; }));
  ASSERT_TRUE(AwaitObject(store_, kDefinitions, "", "mysqls.with.sql.morvik.zorvane.com",
                          [](const json* o) { return o == nullptr; }));
}

TEST_F(PackagingTest, NewMatchingPackageUpgradesTheInstall) {
  auto d = TestDelays();
  d.install = 0s;
  engines_->SetDelays(d);
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("up", ">=1.9.0")));
  ASSERT_TRUE(Await("up", [](const json* o) { return Succeeded(o) && (*o)["status"]["version"] == "1.10.1"; }));
  engines_->SetRepositoryPackages(kRepoImage, {{kMySQLPackage, "1.10.1"}, {kMySQLPackage, "1.10.2"}});
  // The version is part of the condition because the install already counts as succeeded at
  // 1.10.1. Its spec stays the same: the new offer, which still matches ">=1.9.0", has to set off
  // the upgrade.
  auto up = Await("up", [](const json* o) { return Succeeded(o) && (*o)["status"]["version"] == "1.10.2"; });
  ASSERT_TRUE(up) << up.error().Message();
}

// A package's objects come with its install, as the package declares them,
// and go with it.
TEST_F(PackagingTest, InstallCreatesThePackageObjects) {
  auto d = TestDelays();
  d.install = 0s;
  engines_->SetDelays(d);
  engines_->SetRepositoryPackages(kRepoImage, {{kQuolmPackage, "1.14.0"}});
  // This offer replaces the one from SetUp on a repository that already exists, so the install
  // must wait until the new package has appeared.
  ASSERT_TRUE(AwaitObject(store_, kPackages, kPackagingNs, std::string(kQuolmPackage) + ".1.14.0",
                          [](const json* o) { return o != nullptr; }));
  const std::string tagged = "registry.local/quolm/server:3.12.1";
  struct Case {
    const char* name;
    std::optional<std::string> image;
  };
  // The optional tells a package without a default image from one with it: with nullopt the
  // operator's container must have no env at all.
  const Case cases[] = {{"digest", kQuolmDefaultImage}, {"tag only", tagged}, {"absent", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the install is created, since the install deploys what the package declares.
    engines_->SetPackageContents(kQuolmPackage, QuolmPackageContents(c.image));
    ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("quolm", "1.14.0", kQuolmPackage)));
    ASSERT_TRUE(Await("quolm", Succeeded));
    auto deployment = store_.Get(kDeployments, "quolm-system", "quolm-cluster-operator");
    ASSERT_TRUE(deployment) << deployment.error().Message();
    const json& container = (*deployment)["spec"]["template"]["spec"]["containers"][0];
    if (c.image) {
      EXPECT_EQ(container["env"], (json::array({{{"name", "DEFAULT_QUOLM_IMAGE"}, {"value", *c.image}}})));
    } else {
      EXPECT_FALSE(container.contains("env"));
    }
    ASSERT_TRUE(store_.Delete(kInstalls, kPackagingNs, "quolm"));
    ASSERT_TRUE(Await("quolm", [](const json* o) { return o == nullptr; }));
    // Each case reuses the same install, deployment and namespace names. Without these waits the
    // next case could read the deployment of the one before.
    ASSERT_TRUE(AwaitObject(store_, kDeployments, "quolm-system", "quolm-cluster-operator",
                            [](const json* o) { return o == nullptr; }));
    ASSERT_TRUE(AwaitObject(store_, kNamespaces, "", "quolm-system", [](const json* o) { return o == nullptr; }));
  }
}

// The consumption operator's install serves the BXR's kinds and leaves the
// cluster's name on the BXR and the BXR's releases behind it.
TEST_F(PackagingTest, TheConsumptionOperatorBringsTheBXR) {
  auto d = TestDelays();
  d.install = 0s;
  engines_->SetDelays(d);
  engines_->SetRepositoryPackages(kRepoImage, {{kConsumptionOperatorPackage, "1.4.0"}});
  ASSERT_TRUE(AwaitObject(store_, kPackages, kPackagingNs, std::string(kConsumptionOperatorPackage) + ".1.4.0",
                          [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(store_.Create(kInstalls, kPackagingNs, Install("bxr", "1.4.0", kConsumptionOperatorPackage)));
  ASSERT_TRUE(Await("bxr", Succeeded));
  for (const char* crd : {"mysqlclusters.databases.bexarhubs.zorvane.com", "bxrsystemconfigs.system.bexarhubs.zorvane.com",
                          "bexarhubversions.releases.bexarhubs.zorvane.com"}) {
    EXPECT_TRUE(store_.Get(kDefinitions, "", crd)) << crd;
  }
  auto info = store_.Get({"", "v1", "configmaps"}, kBXRSystemNamespace, "bxr-consumption-cluster-info");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)["data"]["uid"], kBXRConsumptionClusterUID);
  auto versions = store_.List({kBXRReleasesGroup, "v1alpha2", "bexarhubversions"}, "");
  ASSERT_TRUE(versions) << versions.error().Message();
  // Fatal, because the next check indexes the first item. That check also relies on the order List
  // returns, so a version listed ahead of 8.0.36 would change what it compares.
  ASSERT_EQ(versions->items.size(), DefaultBexarHubVersions().size());
  EXPECT_EQ((*versions->items[0])["spec"],
            json({{"approval", "Enabled"}, {"serviceType", "zorvane-sql-mysql"}, {"version", "8.0.36+zorvane.1.0"}}));

  ASSERT_TRUE(store_.Delete(kInstalls, kPackagingNs, "bxr"));
  ASSERT_TRUE(AwaitObject(store_, kDefinitions, "", "mysqlclusters.databases.bexarhubs.zorvane.com",
                          [](const json* o) { return o == nullptr; }));
}

}  // namespace
}  // namespace mv::testing::engines
