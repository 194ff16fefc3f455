/*
 * Works out the CPU, memory and storage an instance asks for from the free-form JSON of its
 * resource. GetInstanceRequestedResource picks a calculator by solution type; the calculator reads
 * counts and quantity texts by dotted path, turns them into thousandths of a CPU and whole bytes,
 * and multiplies them with overflow checks. The BXR calculators take their sizes from the VM-class
 * map, which therefore has to know the class before they are called. An error at any step is
 * returned at once, so a caller never gets a partial sum.
 */
#include "telemetry/utils/requested_resource.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/unstructured.h"
#include "telemetry/utils/quantity.h"
#include "telemetry/utils/vm_class_map.h"

namespace mv::telemetry::utils {

namespace {

using nlohmann::json;
using v1alpha1_instance = pellix::v1alpha1::MVInstance;

// "spec.members" gives {"spec", "members"}. Each dot separates, so a key that itself contains a
// dot cannot be addressed, and an empty path gives one empty part.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (true) {
    const size_t dot = path.find('.');
    out.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    path.remove_prefix(dot + 1);
  }
}

Error NotFound(std::string_view path) { return Error::New(std::string(path) + " is not found"); }

// The checked arithmetic of the calculators: a count times a request, or a
// sum, beyond 64 bits is an error, never a wrapped figure.
Error OutOfRange() { return Error::New("requested resources are out of range"); }

// The builtin returns true when the exact product does not fit, and that result is then dropped.
Result<int64_t> Times(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return Err(OutOfRange());
  return out;
}

// One figure out of range fails the whole resource, even if the other two fit.
Result<ComputeResource> Times(int64_t n, const ComputeResource& r) {
  auto cpu = Times(n, r.cpu);
  auto memory = Times(n, r.memory);
  auto storage = Times(n, r.storage);
  if (!cpu || !memory || !storage) return Err(OutOfRange());
  return ComputeResource{.cpu = *cpu, .memory = *memory, .storage = *storage};
}

Result<ComputeResource> Plus(const ComputeResource& a, const ComputeResource& b) {
  ComputeResource out;
  if (__builtin_add_overflow(a.cpu, b.cpu, &out.cpu) || __builtin_add_overflow(a.memory, b.memory, &out.memory) ||
      __builtin_add_overflow(a.storage, b.storage, &out.storage)) {
    return Err(OutOfRange());
  }
  return out;
}

// Reads the value at `path` with `get`, applying the required/default rule.
template <class T, class Get>
Result<T> Read(const json& obj, std::string_view path, bool required, T fallback, Get get) {
  const std::vector<std::string> parts = SplitPath(path);
  auto v = get(obj, kube::FieldPath(parts));
  // An error from the reader is passed on even for an optional path; the fallback stands in for an
  // absent value only.
  if (!v) return Err(v.error());
  if (!v->has_value()) {
    if (required) return Err(NotFound(path));
    return fallback;
  }
  // The first star opens the Result, the second the optional inside it.
  return T(**v);
}

// An instance without a resource reads as JSON null. The null is static so that the returned
// reference outlives the call.
const json& Resource(const v1alpha1_instance& in) {
  static const json kNull;
  return in.spec.resource ? in.spec.resource->Content() : kNull;
}

// Looks at the first container only, in thousandths of a CPU. A container without a CPU request
// counts as "0", but a missing or empty container list is an error.
Result<int64_t> ContainerCPU(const json& obj, std::string_view list) {
  auto s = GetStrFromContainersObj(obj, list, 0, "resources.requests.cpu", false, "0");
  if (!s) return Err(s.error());
  return GetMilliValueFromStr(*s);
}

// The same rules as for the CPU, but in whole bytes: "1Gi" gives 1073741824.
Result<int64_t> ContainerMemory(const json& obj, std::string_view list) {
  auto s = GetStrFromContainersObj(obj, list, 0, "resources.requests.memory", false, "0");
  if (!s) return Err(s.error());
  return GetValueFromStr(*s);
}

// An absent request counts as 0, so an instance that states no CPU still gets a result instead of
// an error.
Result<int64_t> CPUAt(const json& obj, std::string_view path) {
  auto s = GetStringFromObj(obj, path, false, "0");
  if (!s) return Err(s.error());
  return GetMilliValueFromStr(*s);
}

Result<int64_t> MemoryAt(const json& obj, std::string_view path) {
  auto s = GetStringFromObj(obj, path, false, "0");
  if (!s) return Err(s.error());
  return GetValueFromStr(*s);
}

// MySQL and Postgres: one request, three members with high availability.
Result<ComputeResource> HighlyAvailable(const v1alpha1_instance& in, std::string_view cpu_path,
                                        std::string_view memory_path) {
  const json& r = Resource(in);
  auto ha = GetBoolFromObj(r, "spec.highAvailability.enabled", false, false);
  if (!ha) return Err(ha.error());
  auto cpu = CPUAt(r, cpu_path);
  if (!cpu) return Err(cpu.error());
  auto mem = MemoryAt(r, memory_path);
  if (!mem) return Err(mem.error());
  // With 500m and 1Gi, high availability gives 1500 thousandths and 3221225472 bytes; without it
  // the single request stands. Storage is not set.
  return Times(*ha ? 3 : 1, ComputeResource{.cpu = *cpu, .memory = *mem});
}

// count x request, the shape of Quolm and of each Confluent resource.
Result<ComputeResource> Replicated(const json& r, std::string_view cpu_path, std::string_view memory_path) {
  // An absent count means one replica, while an explicit 0 is kept and makes the whole request 0.
  auto n = GetIntFromObj(r, "spec.replicas", false, 1);
  if (!n) return Err(n.error());
  auto cpu = CPUAt(r, cpu_path);
  if (!cpu) return Err(cpu.error());
  auto mem = MemoryAt(r, memory_path);
  if (!mem) return Err(mem.error());
  return Times(*n, ComputeResource{.cpu = *cpu, .memory = *mem});
}

Result<ComputeResource> MySQL(const v1alpha1_instance& in) {
  return HighlyAvailable(in, "spec.resources.mysql.requests.cpu", "spec.resources.mysql.requests.memory");
}

Result<ComputeResource> Postgres(const v1alpha1_instance& in) {
  return HighlyAvailable(in, "spec.resources.data.requests.cpu", "spec.resources.data.requests.memory");
}

Result<ComputeResource> Quolm(const v1alpha1_instance& in) {
  return Replicated(Resource(in), "spec.resources.requests.cpu", "spec.resources.requests.memory");
}

// The member count may be absent and then is 1, but the container list may not: without it this
// fails, where MySQL and Postgres would report 0.
Result<ComputeResource> MongoDBCommunity(const v1alpha1_instance& in) {
  const json& r = Resource(in);
  auto n = GetIntFromObj(r, "spec.members", false, 1);
  if (!n) return Err(n.error());
  constexpr std::string_view kList = "spec.statefulSet.spec.template.spec.containers";
  auto cpu = ContainerCPU(r, kList);
  if (!cpu) return Err(cpu.error());
  auto mem = ContainerMemory(r, kList);
  if (!mem) return Err(mem.error());
  return Times(*n, ComputeResource{.cpu = *cpu, .memory = *mem});
}

// Adds up three groups: config servers, mongos routers, and shards times members per shard. With 3
// config servers, 2 routers and 2 shards of 3 members, each asking for 500m, that is 1500 + 1000 +
// 3000 = 5500 thousandths. Each count defaults to 1, but all three container lists must be
// present.
Result<ComputeResource> ShardedMongoDB(const json& r) {
  int64_t counts[4];
  const char* names[4] = {"spec.shardCount", "spec.mongodsPerShardCount", "spec.mongosCount",
                          "spec.configServerCount"};
  for (int i = 0; i < 4; ++i) {
    auto c = GetIntFromObj(r, names[i], false, 1);
    if (!c) return Err(c.error());
    counts[i] = *c;
  }
  // Unpacked by position, so these names must stay in the order of `names` above.
  const auto [shards, per_shard, mongos, config] = counts;
  constexpr std::string_view kConfig = "spec.configSrvPodSpec.podTemplate.spec.containers";
  constexpr std::string_view kShard = "spec.shardPodSpec.podTemplate.spec.containers";
  constexpr std::string_view kMongos = "spec.mongosPodSpec.podTemplate.spec.containers";
  int64_t cpu[3], mem[3];
  // The position here is the index into `cpu` and `mem` below: 0 for config servers, 1 for shards,
  // 2 for mongos.
  const std::string_view lists[3] = {kConfig, kShard, kMongos};
  for (int i = 0; i < 3; ++i) {
    auto c = ContainerCPU(r, lists[i]);
    if (!c) return Err(c.error());
    cpu[i] = *c;
  }
  for (int i = 0; i < 3; ++i) {
    auto m = ContainerMemory(r, lists[i]);
    if (!m) return Err(m.error());
    mem[i] = *m;
  }
  auto servers = Times(config, ComputeResource{.cpu = cpu[0], .memory = mem[0]});
  auto routers = Times(mongos, ComputeResource{.cpu = cpu[2], .memory = mem[2]});
  // Multiplied as a checked step of its own, because the product of the two counts can overflow
  // before any request is involved.
  auto members = Times(shards, per_shard);
  if (!servers || !routers || !members) return Err(OutOfRange());
  auto data = Times(*members, ComputeResource{.cpu = cpu[1], .memory = mem[1]});
  if (!data) return data;
  auto sum = Plus(*servers, *routers);
  if (!sum) return sum;
  return Plus(*sum, *data);
}

Result<ComputeResource> MongoDB(const v1alpha1_instance& in) {
  const json& r = Resource(in);
  // Required, since the type decides which counts and container lists are read; there is no
  // default to fall back on.
  auto type = GetStringFromObj(r, "spec.type", true, "");
  if (!type) return Err(type.error());
  constexpr std::string_view kList = "spec.podSpec.podTemplate.spec.containers";
  if (*type == "Standalone" || *type == "ReplicaSet") {
    // A Standalone instance keeps this 1 and its `spec.members` is not read at all.
    int64_t n = 1;
    if (*type == "ReplicaSet") {
      auto m = GetIntFromObj(r, "spec.members", false, 1);
      if (!m) return Err(m.error());
      n = *m;
    }
    auto cpu = ContainerCPU(r, kList);
    if (!cpu) return Err(cpu.error());
    auto mem = ContainerMemory(r, kList);
    if (!mem) return Err(mem.error());
    return Times(n, ComputeResource{.cpu = *cpu, .memory = *mem});
  }
  if (*type == "ShardedCluster") return ShardedMongoDB(r);
  return Err("type of MongoDB instance " + in.metadata.name + " is unknow: " + *type);
}

// The main resource and each additional one are sized alike, with their own replicas and the same
// paths. Three replicas of "1" plus an additional resource with two of "500m" give 3000 + 1000 =
// 4000 thousandths. One unreadable addition fails the whole sum.
Result<ComputeResource> Kafka(const v1alpha1_instance& in) {
  constexpr std::string_view kCPU = "spec.podTemplate.resources.requests.cpu";
  constexpr std::string_view kMemory = "spec.podTemplate.resources.requests.memory";
  auto sum = Replicated(Resource(in), kCPU, kMemory);
  if (!sum) return sum;
  for (const auto& extra : in.spec.additional_resources) {
    auto r = Replicated(extra.Content(), kCPU, kMemory);
    if (!r) return r;
    sum = Plus(*sum, *r);
    if (!sum) return sum;
  }
  return sum;
}

// nodes x the VM class's CPU and memory, nodes x the storage.
Result<ComputeResource> BXRNodes(const json& r, int64_t nodes) {
  // Storage and class name have no default, so a resource lacking either is an error and is not
  // counted as zero.
  auto storage = GetStringFromObj(r, "spec.storageSpace", true, "");
  if (!storage) return Err(storage.error());
  auto class_name = GetStringFromObj(r, "spec.vmClass.name", true, "");
  if (!class_name) return Err(class_name.error());
  // The size comes from outside the instance, so the same resource can fail at one time and
  // succeed at another, depending on which classes the map holds.
  auto vm = LookUpVMClass(*class_name);
  if (!vm) return Err("unknown vm class " + *class_name);
  auto cpu = GetMilliValueFromStr(vm->cpu);
  if (!cpu) return Err(cpu.error());
  auto mem = GetValueFromStr(vm->memory);
  if (!mem) return Err(mem.error());
  auto disk = GetValueFromStr(*storage);
  if (!disk) return Err(disk.error());
  return Times(nodes, ComputeResource{.cpu = *cpu, .memory = *mem, .storage = *disk});
}

Result<ComputeResource> BXRMySQL(const v1alpha1_instance& in) {
  const json& r = Resource(in);
  auto members = GetIntFromObj(r, "spec.members", false, 1);
  if (!members) return Err(members.error());
  return BXRNodes(r, *members);
}

Result<ComputeResource> BXRPostgres(const v1alpha1_instance& in) {
  const json& r = Resource(in);
  // The count excludes one node, hence the default of 0 and the addition below: no replicas give 1
  // node, 2 replicas give 3.
  auto replicas = GetIntFromObj(r, "spec.replicas", false, 0);
  if (!replicas) return Err(replicas.error());
  int64_t nodes = 0;
  // Checked because a replica count of INT64_MAX would already overflow here, before Times could
  // notice.
  if (__builtin_add_overflow(*replicas, 1, &nodes)) return Err(OutOfRange());
  return BXRNodes(r, nodes);
}

using Calculator = Result<ComputeResource> (*)(const v1alpha1_instance&);

// Built once on first use and only read afterwards; C++ makes the initialisation of a local static
// thread-safe. Keys match exactly, capitals and spaces included, so "mysql" finds nothing. A new
// solution type needs its calculator entered here.
const std::map<std::string, Calculator, std::less<>>& Calculators() {
  static const std::map<std::string, Calculator, std::less<>> kTable = {
      {"MySQL", &MySQL},           {"Postgres", &Postgres},         {"Quolm", &Quolm},
      {"MongoDB Community", &MongoDBCommunity}, {"MongoDB", &MongoDB}, {"Confluent Platform", &Kafka},
      {"BXR MySQL", &BXRMySQL},    {"BXR Postgres", &BXRPostgres},
  };
  return kTable;
}

}  // namespace

Result<bool> GetBoolFromObj(const json& obj, std::string_view path, bool required, bool fallback) {
  return Read<bool>(obj, path, required, fallback,
                    [](const json& o, const kube::FieldPath& p) { return kube::NestedBool(o, p); });
}

Result<int64_t> GetIntFromObj(const json& obj, std::string_view path, bool required, int64_t fallback) {
  return Read<int64_t>(obj, path, required, fallback,
                       [](const json& o, const kube::FieldPath& p) { return kube::NestedInt64(o, p); });
}

Result<std::string> GetStringFromObj(const json& obj, std::string_view path, bool required,
                                     std::string_view fallback) {
  return Read<std::string>(obj, path, required, std::string(fallback),
                           [](const json& o, const kube::FieldPath& p) { return kube::NestedString(o, p); });
}

// `required` and `fallback` apply only to the value inside the container. A list that is absent,
// or too short for `index`, is an error in either case, and that error names the list and not the
// inner path.
Result<std::string> GetStrFromContainersObj(const json& obj, std::string_view list, size_t index,
                                            std::string_view inner, bool required, std::string_view fallback) {
  const std::vector<std::string> parts = SplitPath(list);
  auto containers = kube::NestedSlice(obj, kube::FieldPath(parts));
  if (!containers) return Err(containers.error());
  if (!containers->has_value() || (*containers)->size() <= index) return Err(NotFound(list));
  return GetStringFromObj((**containers)[index], inner, required, fallback);
}

Result<ComputeResource> GetInstanceRequestedResource(const v1alpha1_instance& instance) {
  const auto& table = Calculators();
  auto it = table.find(instance.spec.solution_type);
  // A type without a calculator is an error here and not a zero, so the caller decides what to
  // report; the telemetry tests expect such an instance to be sent with 0 cores.
  if (it == table.end()) return Err("unknown solution type " + instance.spec.solution_type);
  return it->second(instance);
}

}  // namespace mv::telemetry::utils
