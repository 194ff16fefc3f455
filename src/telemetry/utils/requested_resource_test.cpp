/*
 * Checks the requested-resource calculators and the VM-class map they share. The helpers build an
 * instance as JSON and convert it, so each case goes through the same field names a real resource
 * carries. Two table-driven tests then run GetInstanceRequestedResource for expected figures and
 * for expected errors, and the last one refills the map from a fake platform and computes an
 * instance from the result. The map is process-wide state, so every test sets or refills it before
 * its first calculation that needs a class.
 */
#include "telemetry/utils/requested_resource.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "rdetest/platform.h"
#include "telemetry/utils/vm_class_map.h"

namespace mv::telemetry::utils {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVInstance;

// The shift is done in 64 bits because products such as 60 * kGi (64424509440) do not fit a 32-bit
// int.
constexpr int64_t kGi = int64_t{1} << 30;

// Wraps a resource in the smallest MVInstance the tests need. The engine's own object sits under
// spec.resource, so a path like "spec.replicas" is read inside that object and not in the
// instance's spec. The name "db" shows up in the MongoDB type error expected below.
MVInstance Instance(const std::string& type, json resource, json additional = json::array()) {
  json obj = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
              {"kind", "MVInstance"},
              {"metadata", {{"name", "db"}}},
              {"spec", {{"solutionType", type}, {"resource", std::move(resource)}}}};
  // With the default empty list the key is left out altogether, so most cases also cover an
  // instance that has no additionalResources.
  if (!additional.empty()) obj["spec"]["additionalResources"] = std::move(additional);
  MVInstance in;
  auto r = mv::json::FromValue(obj, in);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in a
  // function that returns one. After a failed conversion the caller still gets the instance and
  // its test goes on.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return in;
}

// A list of one container with the given requests, in the shape the pod templates hold. The
// explicit json::array keeps the outer level a list, while the inner brace lists of key and value
// pairs become objects.
json Containers(const char* cpu, const char* memory) {
  return json::array({{{"name", "c"}, {"resources", {{"requests", {{"cpu", cpu}, {"memory", memory}}}}}}});
}

TEST(RequestedResource, Calculators) {
  // Only the two BXR cases look a class up; both use "small", so each copy counts 2000 millicores
  // and 8Gi.
  SetVMClassMapForTest({{"small", {.cpu = "2", .memory = "8Gi"}}});
  // The three roles are sized apart and summed. CPU: 2 shards * 3 mongods * 1000 + 2 mongos * 500
  // + 3 config servers * 250 = 7750. Memory: 6 * 2Gi + 2 * 1Gi + 3 * 1Gi = 17Gi.
  const json sharded = {
      {"spec",
       {{"type", "ShardedCluster"},
        {"shardCount", 2},
        {"mongodsPerShardCount", 3},
        {"mongosCount", 2},
        {"configServerCount", 3},
        {"shardPodSpec", {{"podTemplate", {{"spec", {{"containers", Containers("1", "2Gi")}}}}}}},
        {"mongosPodSpec", {{"podTemplate", {{"spec", {{"containers", Containers("500m", "1Gi")}}}}}}},
        {"configSrvPodSpec", {{"podTemplate", {{"spec", {{"containers", Containers("250m", "1Gi")}}}}}}}}}};
  // `want` lists millicores, bytes of memory and bytes of storage. High availability makes MySQL
  // count three copies, so 500m and 1Gi become 1500 and 3Gi. A request that is absent counts as
  // zero. In the Kafka case the main resource gives 3 * 1000 millicores and the additional one,
  // which has no replicas, adds its 2Gi once. BXR Postgres with 2 replicas counts 3 copies,
  // storage included: 3 * 20Gi = 60Gi.
  struct Case {
    const char* name;
    MVInstance in;
    ComputeResource want;
  } cases[] = {
      {"mysql with HA",
       Instance("MySQL", {{"spec",
                           {{"highAvailability", {{"enabled", true}}},
                            {"resources", {{"mysql", {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}}}}}}}}}),
       {1500, 3 * kGi, 0}},
      {"mysql without anything", Instance("MySQL", json::object()), {0, 0, 0}},
      {"postgres", Instance("Postgres", {{"spec", {{"resources", {{"data", {{"requests", {{"cpu", "2"}}}}}}}}}}),
       {2000, 0, 0}},
      {"quolm without replicas counts one",
       Instance("Quolm", {{"spec", {{"resources", {{"requests", {{"cpu", "1"}, {"memory", "1Gi"}}}}}}}}),
       {1000, kGi, 0}},
      {"mongodb community",
       Instance("MongoDB Community",
                {{"spec",
                  {{"members", 3},
                   {"statefulSet", {{"spec", {{"template", {{"spec", {{"containers", Containers("1", "1Gi")}}}}}}}}}}}}),
       {3000, 3 * kGi, 0}},
      {"mongodb sharded", Instance("MongoDB", sharded), {7750, 17 * kGi, 0}},
      {"mongodb replica set",
       Instance("MongoDB", {{"spec",
                             {{"type", "ReplicaSet"},
                              {"members", 2},
                              {"podSpec", {{"podTemplate", {{"spec", {{"containers", Containers("1", "1Gi")}}}}}}}}}}),
       {2000, 2 * kGi, 0}},
      {"kafka sums additional resources",
       Instance("Confluent Platform",
                {{"spec", {{"replicas", 3}, {"podTemplate", {{"resources", {{"requests", {{"cpu", "1"}}}}}}}}}},
                json::array({{{"spec", {{"podTemplate", {{"resources", {{"requests", {{"memory", "2Gi"}}}}}}}}}}})),
       {3000, 2 * kGi, 0}},
      {"bxr postgres counts replicas plus one",
       Instance("BXR Postgres",
                {{"spec", {{"replicas", 2}, {"storageSpace", "20Gi"}, {"vmClass", {{"name", "small"}}}}}}),
       {6000, 24 * kGi, 60 * kGi}},
      {"bxr mysql without members counts one",
       Instance("BXR MySQL", {{"spec", {{"storageSpace", "10Gi"}, {"vmClass", {{"name", "small"}}}}}}),
       {2000, 8 * kGi, 10 * kGi}},
  };
  for (const auto& c : cases) {
    auto got = GetInstanceRequestedResource(c.in);
    // Has to be fatal, because the next line dereferences the result. It also ends the test, so
    // the cases after a failing one do not run.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << got->cpu << " " << got->memory << " " << got->storage;
  }
}

TEST(RequestedResource, Failures) {
  // Starts from an empty map, so that the class "gone" is unknown whatever an earlier test left
  // behind.
  SetVMClassMapForTest({});
  // `want` is a part of the message, so context around it may change freely. The BXR MySQL case
  // without storageSpace names an unknown class as well, which pins that the missing storage is
  // the error reported.
  struct Case {
    MVInstance in;
    const char* want;
  } cases[] = {
      {Instance("Bexar Hub", json::object()), "unknown solution type Bexar Hub"},
      {Instance("MongoDB", {{"spec", {{"members", 1}}}}), "spec.type is not found"},
      {Instance("MongoDB", {{"spec", {{"type", "Sharded"}}}}), "type of MongoDB instance db is unknow: Sharded"},
      {Instance("MongoDB Community", {{"spec", {{"statefulSet", {{"spec", {{"template", {{"spec", {{"containers", json::array()}}}}}}}}}}}}),
       "spec.statefulSet.spec.template.spec.containers is not found"},
      {Instance("BXR MySQL", {{"spec", {{"storageSpace", "1Gi"}, {"vmClass", {{"name", "gone"}}}}}}),
       "unknown vm class gone"},
      {Instance("BXR MySQL", {{"spec", {{"vmClass", {{"name", "gone"}}}}}}), "spec.storageSpace is not found"},
      {Instance("MySQL", {{"spec", {{"resources", {{"mysql", {{"requests", {{"cpu", "lots"}}}}}}}}}}), "lots"},
  };
  for (const auto& c : cases) {
    auto got = GetInstanceRequestedResource(c.in);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
  // A count times a request beyond 64 bits is an error, not a wrapped figure.
  SetVMClassMapForTest({{"huge", {.cpu = "2", .memory = "4Ei"}}});
  // 4Ei is 2^62 bytes: one still fits a signed 64-bit integer, two make 2^63 and do not.
  const json big = {{"requests", {{"cpu", "1"}, {"memory", "4Ei"}}}};
  // Each entry overflows at a different step. Quolm with 4 replicas reaches 2^64, which would wrap
  // to a harmless-looking 0. The two Confluent resources fit one by one and overflow when added.
  // The sharded MongoDB requests nothing, so there the product of the counts, 2^32 * 2^32, has to
  // be caught by itself. BXR Postgres with INT64_MAX replicas already overflows on the extra copy.
  const MVInstance overflows[] = {
      Instance("MySQL", {{"spec", {{"highAvailability", {{"enabled", true}}}, {"resources", {{"mysql", big}}}}}}),
      Instance("Quolm", {{"spec", {{"replicas", 4}, {"resources", big}}}}),
      Instance("Quolm", {{"spec", {{"replicas", int64_t{1} << 62}, {"resources", {{"requests", {{"cpu", "4"}}}}}}}}),
      Instance("Confluent Platform", {{"spec", {{"replicas", 1}, {"podTemplate", {{"resources", big}}}}}},
               json::array({{{"spec", {{"replicas", 1}, {"podTemplate", {{"resources", big}}}}}}})),
      Instance("MongoDB Community",
               {{"spec", {{"members", 3}, {"statefulSet", {{"spec", {{"template", {{"spec", {{"containers", Containers("1", "4Ei")}}}}}}}}}}}}),
      Instance("MongoDB", {{"spec", {{"type", "ReplicaSet"}, {"members", 3}, {"podSpec", {{"podTemplate", {{"spec", {{"containers", Containers("1", "4Ei")}}}}}}}}}}),
      Instance("MongoDB", {{"spec",
                            {{"type", "ShardedCluster"},
                             {"shardCount", int64_t{1} << 32},
                             {"mongodsPerShardCount", int64_t{1} << 32},
                             {"configSrvPodSpec", {{"podTemplate", {{"spec", {{"containers", Containers("0", "0")}}}}}}},
                             {"shardPodSpec", {{"podTemplate", {{"spec", {{"containers", Containers("0", "0")}}}}}}},
                             {"mongosPodSpec", {{"podTemplate", {{"spec", {{"containers", Containers("0", "0")}}}}}}}}}}),
      Instance("BXR MySQL", {{"spec", {{"members", 2}, {"storageSpace", "1Gi"}, {"vmClass", {{"name", "huge"}}}}}}),
      Instance("BXR Postgres", {{"spec", {{"replicas", INT64_MAX}, {"storageSpace", "1Gi"}, {"vmClass", {{"name", "huge"}}}}}}),
  };
  for (const MVInstance& in : overflows) {
    auto got = GetInstanceRequestedResource(in);
    // The streamed text is evaluated only when the assertion fails, which is when `got` does hold
    // a value to print.
    ASSERT_FALSE(got.has_value()) << in.spec.solution_type << " gave " << got->cpu << " " << got->memory << " "
                                  << got->storage;
    EXPECT_NE(got.error().Message().find("out of range"), std::string::npos) << got.error().Message();
  }
  // Drops "huge" only after the loop: the calculators look the class up when they run, not when
  // the instances above are built.
  SetVMClassMapForTest({});
  // An integer stored as text is a type error of the reader.
  EXPECT_FALSE(GetInstanceRequestedResource(Instance("Quolm", {{"spec", {{"replicas", "3"}}}})).has_value());
}

// Policies as the infrastructure syncer mirrors them.
json Policy(const std::string& name, const std::string& infra, json classes) {
  // SyncVMClassMap lists by the infra-id annotation and reads the classes from status.vmClasses,
  // so these two places decide whether and how a policy counts.
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInfrastructurePolicy"},
          {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/infra-id", infra}}}}},
          {"status", {{"vmClasses", std::move(classes)}}}};
}

// Covers the filters of a refill: infrastructure, owning organisation, and the order of listing
// between policies that name the same class.
TEST(VMClassMap, RefillsFromThisInfrastructuresOwnPolicies) {
  rdetest::Platform p;
  // The entities carry version 0.1.1 while the sync lists the type as 0.1, so the listing has to
  // match the longer version too.
  const std::string type = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1";
  // The provider's session sees every organisation's entities. Its mirrors
  // live in its own organisation; listed before them, another
  // infrastructure's policy and a tenant's look-alike of this one (acme's,
  // posted by ann).
  const auto add = [&](json content, bool own, bool listed_first = false) {
    const std::string id = p.AddResolved(type, std::move(content));
    p.fake().With([&](testing::tzl::State& s) {
      // The sync compares the entity's organisation with that of the session, here "System"; an
      // entity left without this step is skipped.
      if (own) s.entities.at(id).org_id = s.FindOrgByName("System")->id;
      if (listed_first) {
        // Moves the id to the front. The erase must come first, as it removes every equal id and
        // would take out a newly inserted one as well.
        std::erase(s.entity_order, id);
        s.entity_order.insert(s.entity_order.begin(), id);
      }
    });
  };
  // "small" has a bare memory number and "large" one with a unit, to cover both ways the sync
  // reads memory: "8" becomes "8Gi" and "32Gi" stays. After all four calls the listing order is
  // look-alike, other, first, second.
  add(Policy("first", "infra-a",
             json::array({{{"name", "small"}, {"cpu", "2"}, {"memory", "8"}},
                          {{"name", "large"}, {"cpu", "8"}, {"memory", "32Gi"}}})),
      true);
  // Names "small" again with other sizes. It is listed after "first", so its 4 and 16 must not
  // replace the entry.
  add(Policy("second", "infra-a", json::array({{{"name", "small"}, {"cpu", "4"}, {"memory", "16"}}})), true);
  add(Policy("other", "infra-b", json::array({{{"name", "tiny"}, {"cpu", "1"}, {"memory", "1"}}})), true, true);
  // Has the right annotation and is resolved, so the listing returns it, and ahead of the others.
  // The organisation check alone keeps its "small" of 64 and 512 from winning as the first one
  // listed.
  add(Policy("look-alike", "infra-a",
             json::array({{{"name", "small"}, {"cpu", "64"}, {"memory", "512"}},
                          {{"name", "rogue"}, {"cpu", "1"}, {"memory", "1"}}})),
      false, true);
  ASSERT_TRUE(SyncVMClassMap(Context::Background(), p.provider(), "infra-a").has_value());
  // The parentheses around VMClass{...} are needed: without them the preprocessor takes the comma
  // between the members as separating macro arguments.
  EXPECT_EQ(LookUpVMClass("small"), (VMClass{.cpu = "2", .memory = "8Gi"})) << "the first own policy wins";
  EXPECT_EQ(LookUpVMClass("large"), (VMClass{.cpu = "8", .memory = "32Gi"})) << "a unit is kept, not doubled";
  EXPECT_FALSE(LookUpVMClass("tiny").has_value()) << "another infrastructure's class";
  EXPECT_FALSE(LookUpVMClass("rogue").has_value()) << "a class of a tenant's look-alike";

  // Ties the refilled map to a calculation: no members are given, so one copy of "large" is
  // counted and memory is 32Gi.
  const MVInstance in = Instance("BXR MySQL", {{"spec", {{"storageSpace", "1Gi"}, {"vmClass", {{"name", "large"}}}}}});
  auto got = GetInstanceRequestedResource(in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->memory, 32 * kGi);

  // A refill in which the class is gone: the instance no longer computes.
  ASSERT_TRUE(SyncVMClassMap(Context::Background(), p.provider(), "infra-b").has_value());
  // The refill for infra-b clears the map before filling it, leaving "tiny" alone. The same
  // instance, unchanged, now fails on its class "large" instead of using the earlier figures.
  EXPECT_FALSE(GetInstanceRequestedResource(in).has_value());
}

}  // namespace
}  // namespace mv::telemetry::utils
