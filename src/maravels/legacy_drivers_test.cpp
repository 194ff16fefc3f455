// The constant answers of every in-cluster driver, one row a driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kube/client/client.h"
#include "kube/scheme.h"
#include "maravels/legacy/confluentplatform/confluentplatform.h"
#include "maravels/legacy/mongodb/mongodb.h"
#include "maravels/legacy/mongodbcommunity/mongodbcommunity.h"
#include "maravels/legacy/mysql/mysql.h"
#include "maravels/legacy/postgres/postgres.h"
#include "maravels/legacy/quolm/quolm.h"

namespace mv::maravels {
namespace {

using Protocol = std::pair<std::string, int32_t>;

// One row of expected answers for a driver. The rows use designated initializers, which must
// follow the order of these fields, and a field a row leaves out keeps its default: the MongoDB
// row names no backup field, so it expects an empty label, no backup object and no restore into an
// existing resource.
struct DriverConstants {
  // A plain function pointer, so each driver's New must have exactly this signature and return the
  // base class pointer; a New returning a pointer to its own class would not convert.
  std::unique_ptr<legacy::Solution> (*make)(runtime::Client&, const core::Config&);
  std::string type;
  meta::GroupVersionKind main_gvk;
  std::string system_namespace;
  std::string package_ref_name;
  Protocol app_protocol;
  Protocol app_protocol_secure;
  std::string deletion_propagation;
  std::string backup_from_schedule_label;  // empty: no schedules
  // Whether BuildBackup returns an object at all; its content is not compared.
  bool builds_backups = false;
  bool can_restore_main_resource = false;
  std::string cluster_role_name;  // the template's placeholder stays
};

TEST(LegacyDrivers, Constants) {
  // The client options hold a pointer to this scheme, and static storage keeps it alive longer
  // than the client.
  static kube::Scheme scheme;
  auto client = kube::client::Client::New({.host = "http://127.0.0.1:1"},  // never dialled
                                          {.scheme = &scheme});
  // ASSERT rather than EXPECT: the loop dereferences client, so the test must stop here when New
  // failed.
  ASSERT_TRUE(client) << client.error().Message();
  core::Config config;
  config.image_pull_secret = std::string(core::kImagePullSecret);

  // Only Quolm changes protocol and port under TLS, from amqp 5672 to amqps 5671; the other rows
  // expect the same pair both ways.
  const DriverConstants drivers[] = {
      {.make = legacy::mysql::New,
       .type = "MySQL",
       .main_gvk = {"with.sql.morvik.zorvane.com", "v1", "MySQL"},
       .system_namespace = "mysql-system",
       .package_ref_name = "mysql-operator.with.sql.morvik.zorvane.com",
       .app_protocol = {"mysql", 3306},
       .app_protocol_secure = {"mysql", 3306},
       .deletion_propagation = "Foreground",
       .backup_from_schedule_label = "with.sql.morvik.zorvane.com/scheduled-from",
       .builds_backups = true,
       .cluster_role_name = "{{.Name}}-role"},
      {.make = legacy::postgres::New,
       .type = "Postgres",
       .main_gvk = {"sql.morvik.zorvane.com", "v1", "Postgres"},
       .system_namespace = "postgres-system",
       .package_ref_name = "postgres-operator.sql.morvik.zorvane.com",
       .app_protocol = {"postgresql", 5432},
       .app_protocol_secure = {"postgresql", 5432},
       .deletion_propagation = "Foreground",
       .backup_from_schedule_label = "sql.morvik.zorvane.com/scheduled-from",
       .builds_backups = true,
       .can_restore_main_resource = true,
       .cluster_role_name = "{{.Name}}-role"},
      {.make = legacy::mongodb::New,
       .type = "MongoDB",
       .main_gvk = {"mongodb.com", "v1", "MongoDB"},
       .system_namespace = "mongodb-system",
       .package_ref_name = "enterprise-operator.mongodb.github.io",
       .app_protocol = {"mongodb", 27017},
       .app_protocol_secure = {"mongodb", 27017},
       .deletion_propagation = "Background",
       .cluster_role_name = "<<.Name>>-role"},
      {.make = legacy::mongodbcommunity::New,
       .type = "MongoDB Community",
       .main_gvk = {"mongodbcommunity.mongodb.com", "v1", "MongoDBCommunity"},
       .system_namespace = "mongodb-community-system",
       .package_ref_name = "community-operator.mongodb.github.io",
       .app_protocol = {"mongodb", 27017},
       .app_protocol_secure = {"mongodb", 27017},
       .deletion_propagation = "Background",
       .cluster_role_name = "<<.Name>>-role"},
      {.make = legacy::quolm::New,
       .type = "Quolm",
       .main_gvk = {"quolm.com", "v1beta1", "QuolmoCluster"},
       .system_namespace = "quolm-system",
       .package_ref_name = "quolm.morvik.zorvane.com",
       .app_protocol = {"amqp", 5672},
       .app_protocol_secure = {"amqps", 5671},
       .deletion_propagation = "Foreground",
       .cluster_role_name = "{{.Name}}-role"},
      {.make = legacy::confluentplatform::New,
       .type = "Confluent Platform",
       .main_gvk = {"platform.confluent.io", "v1beta1", "Kafka"},
       .system_namespace = "confluent-platform-system",
       .package_ref_name = "confluent-for-kubernetes.packages.confluent.io",
       .app_protocol = {"TCP", 9092},
       .app_protocol_secure = {"TCP", 9092},
       .deletion_propagation = "Foreground",
       .cluster_role_name = "<<.Name>>-role"},
  };
  // The EXPECT checks let the loop go on after a mismatch, so one run reports the wrong answers of
  // every row.
  for (const auto& want : drivers) {
    // Puts the driver's type into failure messages, since the same checks run for each row.
    SCOPED_TRACE(want.type);
    // The driver keeps a reference to the client, so it must go first: d ends with each pass,
    // while client lives until the test returns.
    const std::unique_ptr<legacy::Solution> d = want.make(**client, config);
    EXPECT_EQ(d->Type(), want.type);
    EXPECT_TRUE(d->BaseType().empty());
    EXPECT_EQ(d->MainGVK(), want.main_gvk);
    EXPECT_EQ(d->SystemNamespace(), want.system_namespace);
    EXPECT_EQ(d->PackageRefName(), want.package_ref_name);
    EXPECT_EQ(d->AppProtocol(), want.app_protocol);
    EXPECT_EQ(d->AppProtocolSecure(), want.app_protocol_secure);
    EXPECT_EQ(d->DeletionPropagation(), want.deletion_propagation);
    EXPECT_EQ(d->BackupFromScheduleLabel(), want.backup_from_schedule_label);
    // Builders do not fail on an empty config, so has_value tells only whether the engine has
    // backups: true for MySQL and Postgres, false for the other four.
    EXPECT_EQ(d->BuildBackup({"team", "b"}, {}).has_value(), want.builds_backups);
    EXPECT_EQ(d->CanRestoreMainResource(), want.can_restore_main_resource);
    // The name is compared as raw template text, before the placeholder is filled in. The
    // delimiters differ by driver: {{.Name}} for MySQL, Postgres and Quolm, <<.Name>> for both
    // MongoDB drivers and Confluent Platform.
    EXPECT_EQ(d->ClusterRole().metadata.name, want.cluster_role_name);
  }
}

}  // namespace
}  // namespace mv::maravels
