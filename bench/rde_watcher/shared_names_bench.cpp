// What names that two owners' entities share cost the instance adapter with
// the holder records bound (HolderRecords over an in-memory API server, each
// start a process with a cache of its own, testing/rdetest), over the fake
// TZL platform (in this process): ann's 1,000 instances, and 500 of bob's
// beside them, either under names of his own or as namesakes of 500 of
// ann's, each a copy of hers dated earlier. Ann's engine resources of those
// 500 names are in the cluster, recorded to her entities (a cluster that ran
// before the records existed). The API server serves the main kinds of the
// tenant role's drivers, so the seed of a shared name reads one object per
// driver.
//
// For both sets, one line per figure with the ratio of the shared set's to
// the other's:
// - a poll after the first list: its platform requests and its requests to
//   the API server (the records' reads and writes, and the seed's reads of
//   cluster objects), and its time;
// - the first list on a cluster without records (each shared name seeded
//   once from the cluster objects, every name recorded);
// - a fresh start over the records (a new process: its cache synced and its
//   first list);
// - the time until an owner's edit shows: the next poll after it;
// - with --tell-all, the polls until every namesake is told why it is left
//   alone (the clean-up acts once per list: a poll each, about 500 polls)
//   and a poll after that.
// Then a stop during each part of a first list (the seed's reads, the
// records' writes, the platform's pages, telling a namesake), and the error
// lines each stop left.
//
// The seed's reads go through a client without the API reader's throttle
// unless --seed-qps gives one; the throttled time of those reads is printed
// beside them.
//
//   rde_shared_names_bench [--owned 1000] [--shared 500] [--polls 3] [--seed-qps Q] [--tell-all]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/owner_annotation.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "client/client.h"
#include "com/log/log.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/rest_config.h"
#include "kube/scheme.h"
#include "instance_content.h"
#include "kube/unstructured.h"
#include "logcapture/log_capture.h"
#include "maravels/maravels.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/adapter/shape/holders.h"
#include "rdetest/holder_cluster.h"
#include "rdetest/platform.h"
#include "runtime/api_server.h"

namespace {

using namespace mv;
using nlohmann::json;
namespace shape = rde::adapter::shape;

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kWorkloads = "ns";
const meta::GroupVersionKind kMySQL{"with.sql.morvik.zorvane.com", "v1", "MySQL"};

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The listing thread's CPU: the operator's side of a list (the platform and
// the API server run on threads of their own).
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "rde_shared_names_bench: %s\n", what.c_str());
  std::exit(1);
}

// The seed's reader: the cluster objects' reads, counted; `hook` runs before
// each (a stop in the middle of them).
class SeedReader final : public runtime::Reader {
 public:
  explicit SeedReader(runtime::Client& inner) : inner_(inner) {}
  std::atomic<int> reads{0};
  std::function<void(int)> hook;
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    const int n = ++reads;
    if (hook) hook(n);
    return inner_.Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    return inner_.List(ctx, list, opts);
  }

 private:
  runtime::Client& inner_;
};

// A store whose claims may begin with a stop.
class StoppingStore final : public shape::HolderStore {
 public:
  explicit StoppingStore(std::shared_ptr<shape::HolderStore> inner) : inner_(std::move(inner)) {}
  CancelFunc stop;
  Result<shape::Holders> Read(const Context& ctx, std::string_view table) override { return inner_->Read(ctx, table); }
  Claimed Claim(const Context& ctx, std::string_view table, const shape::Holders& wanted) override {
    if (stop) std::exchange(stop, nullptr)();
    return inner_->Claim(ctx, table, wanted);
  }
  Result<bool> Release(const Context& ctx, std::string_view table, const std::string& id,
                       const shape::HolderKey* only) override {
    return inner_->Release(ctx, table, id, only);
  }
  Result<std::string> Hand(const Context& ctx, std::string_view table, const shape::HolderKey& key, const std::string& from,
                           const std::string& to) override {
    return inner_->Hand(ctx, table, key, from, to);
  }
  Result<size_t> MoveEarlierForm(const Context& ctx, std::string_view table) override {
    return inner_->MoveEarlierForm(ctx, table);
  }

 private:
  std::shared_ptr<shape::HolderStore> inner_;
};

// The drivers' main kinds as definitions the API server serves.
void ServeMainKinds(testing::apiserver::Server& server) {
  const auto dir = std::filesystem::temp_directory_path() / ("rde_shared_names_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "crds.yaml");
  std::set<std::string> seen;
  for (const maravels::core::Solution* d : maravels::List()) {
    const meta::GroupVersionKind gvk = d->MainGVK();
    if (gvk.kind.empty() || !seen.insert(gvk.group + "/" + gvk.kind).second) continue;
    std::string plural = gvk.kind;
    std::transform(plural.begin(), plural.end(), plural.begin(), [](unsigned char c) { return std::tolower(c); });
    plural += "s";
    const json crd = {
        {"apiVersion", "apiextensions.k8s.io/v1"},
        {"kind", "CustomResourceDefinition"},
        {"metadata", {{"name", plural + "." + gvk.group}}},
        {"spec",
         {{"group", gvk.group},
          {"scope", "Namespaced"},
          {"names", {{"kind", gvk.kind}, {"listKind", gvk.kind + "List"}, {"plural", plural}, {"singular", plural}}},
          {"versions",
           {{{"name", gvk.version},
             {"served", true},
             {"storage", true},
             {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
    out << "---\n" << crd.dump() << "\n";
  }
  out.close();
  if (auto r = server.LoadCRDs((dir / "crds.yaml").string()); !r) Die("load CRDs: " + r.error().Message());
  std::filesystem::remove_all(dir);
}

// The platform, the cluster and what is in them.
struct World {
  World(int owned, int shared, bool namesakes, float seed_qps) {
    p.fake().With([](testing::tzl::State& s) { s.max_page_size = 128; });
    if (!kube::builtin::AddToScheme(scheme)) Die("scheme");
    auto c = runtime::NewUncachedClient({.host = holders.server().url(), .qps = -1}, {.scheme = &scheme});
    auto s = runtime::NewUncachedClient({.host = holders.server().url(), .qps = seed_qps}, {.scheme = &scheme});
    if (!c || !s) Die("cluster client");
    writer = std::move(*c);
    seeding = std::move(*s);
    seed = std::make_unique<SeedReader>(*seeding);
    records->Bind(*seed);
    ServeMainKinds(holders.server());
    kube::builtin::Namespace ns;
    ns.metadata.name = kWorkloads;
    if (auto r = writer->Create(Context::Background(), ns); !r) Die("namespace: " + r.error().Message());

    for (int i = 0; i < owned; ++i) {
      const std::string name = "db" + std::to_string(i);
      ann.push_back(p.AddResolved(kType, bench::InstanceContent(name, "2026-01-01T00:00:00Z")));
    }
    for (int i = 0; i < shared; ++i) {
      // The probe's namesake: the holder's content, dated earlier.
      const std::string name = namesakes ? "db" + std::to_string(i) : "bob" + std::to_string(i);
      const std::string id = p.AddResolved(kType, bench::InstanceContent(name, "2020-01-01T00:00:00Z"));
      p.fake().With([&](testing::tzl::State& st) { st.entities.at(id).owner_id = p.bob_id(); });
      bob.push_back(id);
      // Ann's engine resource of the name, made by an earlier version.
      kube::Unstructured mysql(kMySQL);
      auto& md = mysql.GetMetadata();
      md.namespace_ = kWorkloads;
      md.name = "db" + std::to_string(i);
      md.annotations[std::string(meta::kAnnotationOwnerReferences)] =
          json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                        {"kind", "MVInstance"},
                        {"name", md.name},
                        {"uid", ann[i]},
                        {"controller", true},
                        {"blockOwnerDeletion", false}}})
              .dump();
      if (auto r = writer->Create(Context::Background(), mysql); !r) Die("engine resource: " + r.error().Message());
    }
  }

  // A new process's adapter over the records the cluster keeps (`store`: a
  // store of its own over them).
  std::shared_ptr<rde::adapter::mvinstance::Client> Start(std::shared_ptr<shape::HolderStore> store = nullptr) {
    auto a = rde::adapter::mvinstance::New("c1", "", p.entities(), Duration::Seconds(3600), kWorkloads);
    a->SetHolders(store ? std::move(store) : holders.Start());
    a->SetNameRecords(records, rde::adapter::mvinstance::NamedObjects(maravels::Default(), kWorkloads));
    return a;
  }

  rdetest::Platform p;
  rdetest::HolderCluster holders;
  kube::Scheme scheme;
  std::unique_ptr<runtime::Client> writer;   // the program's own writes
  std::unique_ptr<runtime::Client> seeding;  // the seed's reads
  std::unique_ptr<SeedReader> seed;
  std::shared_ptr<shape::ClusterRecords> records = std::make_shared<shape::ClusterRecords>();
  std::vector<std::string> ann, bob;
};

// One list's cost.
struct Cost {
  double seconds = 0, cpu = 0;
  size_t pages = 0, reads = 0, writes = 0;  // platform: list pages, other reads, writes
  int records = 0, seed = 0;                // API server: the records' reads and writes, the seed's reads
  size_t items = 0;
  std::vector<rde::adapter::shape::ObjectPtr> listed;
  size_t platform() const { return pages + reads + writes; }
  int cluster() const { return records + seed; }
};

Cost List(World& w, rde::adapter::mvinstance::Client& a, const Context& ctx = Context::Background(),
          std::optional<Clock::time_point> from = std::nullopt) {
  w.p.fake().ClearRequests();
  const int records0 = w.holders.requests(), seed0 = w.seed->reads;
  const auto t0 = from.value_or(Clock::now());
  const double cpu0 = ThreadCPU();
  auto list = a.List(ctx, {});
  Cost c;
  c.seconds = Since(t0);
  c.cpu = ThreadCPU() - cpu0;
  if (!list) Die("list: " + list.error().Message());
  for (const auto& r : w.p.fake().Requests()) {
    if (r.method != "GET") ++c.writes;
    else if (r.path.find("/entities/types/") != std::string::npos) ++c.pages;
    else ++c.reads;
  }
  c.records = w.holders.requests() - records0;
  c.seed = w.seed->reads - seed0;
  c.items = (*list)->Items.size();
  c.listed = (*list)->Items;
  return c;
}

// The listed objects that differ from `before` (by uid).
size_t Changed(const std::vector<shape::ObjectPtr>& before, const std::vector<shape::ObjectPtr>& after) {
  std::map<std::string, const pellix::v1alpha1::MVInstance*> by_uid;
  for (const auto& o : before) by_uid[o->GetMetadata().uid] = dynamic_cast<const pellix::v1alpha1::MVInstance*>(o.get());
  size_t n = 0;
  for (const auto& o : after) {
    auto it = by_uid.find(o->GetMetadata().uid);
    n += it == by_uid.end() || !(*it->second == dynamic_cast<const pellix::v1alpha1::MVInstance&>(*o));
  }
  return n;
}

struct Figures {
  Cost first, poll, steady, fresh, edit;
  double poll_median = 0, steady_median = 0, poll_cpu = 0;
  int owner_holds = 0;   // shared names the owner's entity holds after the first list
  int told_polls = 0;    // polls until every namesake was told
  double told_seconds = 0;
  size_t told_requests = 0;
  bool all_told = false;
};

Figures Measure(int owned, int shared, bool namesakes, int polls, float seed_qps, bool telling) {
  World w(owned, shared, namesakes, seed_qps);
  Figures f;
  const auto t0 = Clock::now();
  auto a = w.Start();
  f.first = List(w, *a, Context::Background(), t0);
  std::set<std::string> held;
  for (const auto& o : f.first.listed) held.insert(o->GetMetadata().uid);
  for (int i = 0; i < shared && namesakes; ++i) f.owner_holds += held.contains(w.ann[i]) && !held.contains(w.bob[i]);

  // Polls, the median time and the last one's requests.
  auto poll = [&](Cost& last, double& median, double* cpu) {
    std::vector<double> times, cpus;
    for (int i = 0; i < polls; ++i) {
      last = List(w, *a);
      times.push_back(last.seconds);
      cpus.push_back(last.cpu);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpus.begin(), cpus.end());
    median = times[times.size() / 2];
    if (cpu) *cpu = cpus[cpus.size() / 2];
  };
  poll(f.poll, f.poll_median, &f.poll_cpu);

  if (telling) {
    // The clean-up acts once per list: one namesake told per poll.
    const auto t1 = Clock::now();
    for (int i = 0; namesakes && i < 2 * shared + 10; ++i) {
      const Cost c = List(w, *a);
      ++f.told_polls;
      f.told_requests += c.reads + c.writes;
      if (c.writes == 0) {
        f.all_told = true;
        break;
      }
    }
    f.told_seconds = Since(t1);
    poll(f.steady, f.steady_median, nullptr);
  }

  // A restart: a new process, its cache and its first list.
  const auto t2 = Clock::now();
  auto restarted = w.Start();
  f.fresh = List(w, *restarted, Context::Background(), t2);

  // The owner edits a shared name's instance; the next poll shows it.
  w.p.Edit(w.ann[0], [](json& c) { c["spec"]["resource"]["spec"]["members"] = 3; });
  f.edit = List(w, *restarted);
  if (Changed(f.fresh.listed, f.edit.listed) != 1) Die("the owner's edit did not show in the next poll");
  return f;
}

// The error lines a stop in one part of a first list leaves.
void Stops(int owned, int shared) {
  auto capture = std::make_shared<logcapture::LogCapture>(log::kWarnLevel);
  log::SetLogger(log::Logger(capture));
  auto report = [&](const char* what) {
    const auto lines = capture->Take();
    std::printf("  stop during %-34s %zu lines at warning or error level", what, lines.size());
    for (const auto& l : lines) std::printf("\n    %s", l.String().substr(0, 300).c_str());
    std::printf("\n");
  };
  {
    World w(owned, shared, true, -1);
    capture->Take();
    auto [ctx, stop] = WithCancel(Context::Background());
    w.seed->hook = [&, stop = stop](int n) {
      if (n == shared) stop();
    };
    auto a = w.Start();
    (void)a->List(ctx, {});
    report("the seed's reads:");
  }
  {
    World w(owned, shared, true, -1);
    capture->Take();
    auto [ctx, stop] = WithCancel(Context::Background());
    auto store = std::make_shared<StoppingStore>(w.holders.Start());
    store->stop = stop;
    auto a = w.Start(store);
    (void)a->List(ctx, {});
    report("the records' writes:");
  }
  {
    World w(owned, shared, true, -1);
    capture->Take();
    auto [ctx, stop] = WithCancel(Context::Background());
    int pages = 0;
    w.p.fake().Handle("GET", "/cloudapi/1\\.0\\.0/entities/types/.*", [&, stop = stop](testing::tzl::Call&) {
      if (++pages == 3) stop();
      return testing::tzl::Reply{.status = testing::tzl::FakeServer::kPass};
    });
    auto a = w.Start();
    (void)a->List(ctx, {});
    report("the platform's pages:");
  }
  {
    World w(owned, shared, true, -1);
    auto a = w.Start();
    (void)a->List(Context::Background(), {});
    capture->Take();
    auto [ctx, stop] = WithCancel(Context::Background());
    // Telling a namesake reads it for its ETag first.
    w.p.fake().Handle("GET", "/cloudapi/1\\.0\\.0/entities/urn:[^/]+", [stop = stop](testing::tzl::Call&) {
      stop();
      return testing::tzl::Reply{.status = testing::tzl::FakeServer::kPass};
    });
    (void)a->List(ctx, {});
    report("telling a namesake:");
  }
  log::SetLogger(log::Logger());
}

std::string Ratio(double shared, double none) {
  if (none <= 0) return shared <= 0 ? "x1.00" : "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "x%.2f", shared / none);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int owned = 1000, shared = 500, polls = 3;
  float seed_qps = -1;
  bool telling = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--owned" && i + 1 < argc) owned = std::atoi(argv[++i]);
    else if (a == "--shared" && i + 1 < argc) shared = std::atoi(argv[++i]);
    else if (a == "--polls" && i + 1 < argc) polls = std::atoi(argv[++i]);
    else if (a == "--seed-qps" && i + 1 < argc) seed_qps = std::strtof(argv[++i], nullptr);
    else if (a == "--tell-all") telling = true;
    else {
      std::fprintf(stderr,
                   "usage: rde_shared_names_bench [--owned N] [--shared M] [--polls P] [--seed-qps Q] [--tell-all]\n");
      return 2;
    }
  }
  if (shared > owned || polls < 1) return 2;
  // The tenant role's drivers, for the kinds a name's seed reads; their
  // client is never used here.
  kube::Scheme scheme;
  auto unused = runtime::NewUncachedClient({.host = "http://127.0.0.1:1"}, {.scheme = &scheme});
  if (!unused || !maravels::Register(**unused, {})) Die("drivers");

  const Figures none = Measure(owned, shared, false, polls, seed_qps, telling);
  const Figures both = Measure(owned, shared, true, polls, seed_qps, telling);

  std::printf("ann's %d instances and bob's %d: under names of his own | as namesakes of %d of ann's (dated earlier)\n",
              owned, shared, shared);
  auto line = [](const char* what, const std::string& a, const std::string& b, const std::string& ratio,
                 const std::string& more = "") {
    std::printf("  %-44s %10s | %-10s %7s  %s\n", what, a.c_str(), b.c_str(), ratio.c_str(), more.c_str());
  };
  auto n = [](double v) { return std::to_string(static_cast<long>(v)); };
  auto s = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", v);
    return std::string(buf);
  };
  auto parts = [&](const Cost& x, const Cost& y) {
    return "pages " + n(x.pages) + "|" + n(y.pages) + ", reads " + n(x.reads) + "|" + n(y.reads) + ", writes " +
           n(x.writes) + "|" + n(y.writes);
  };
  auto cluster = [&](const Cost& x, const Cost& y) {
    return "records " + n(x.records) + "|" + n(y.records) + ", seed reads " + n(x.seed) + "|" + n(y.seed);
  };
  line("poll after the first: platform requests", n(none.poll.platform()), n(both.poll.platform()),
       Ratio(both.poll.platform(), none.poll.platform()), parts(none.poll, both.poll));
  line("poll after the first: API server requests", n(none.poll.cluster()), n(both.poll.cluster()),
       Ratio(both.poll.cluster(), none.poll.cluster()), cluster(none.poll, both.poll));
  line("poll after the first: time (median)", s(none.poll_median), s(both.poll_median),
       Ratio(both.poll_median, none.poll_median), "items " + n(none.poll.items) + "|" + n(both.poll.items));
  line("poll after the first: operator CPU (median)", s(none.poll_cpu), s(both.poll_cpu),
       Ratio(both.poll_cpu, none.poll_cpu), "the listing thread's");
  if (telling) {
    line("namesakes told, one per list: polls", "-", n(both.told_polls) + (both.all_told ? "" : " (not all)"), "",
         n(both.told_requests) + " platform requests in " + s(both.told_seconds));
    line("poll, all told: platform requests", n(none.steady.platform()), n(both.steady.platform()),
         Ratio(both.steady.platform(), none.steady.platform()), parts(none.steady, both.steady));
    line("poll, all told: API server requests", n(none.steady.cluster()), n(both.steady.cluster()),
         Ratio(both.steady.cluster(), none.steady.cluster()), cluster(none.steady, both.steady));
    line("poll, all told: time (median)", s(none.steady_median), s(both.steady_median),
         Ratio(both.steady_median, none.steady_median));
  }
  line("first list, no records yet: time", s(none.first.seconds), s(both.first.seconds),
       Ratio(both.first.seconds, none.first.seconds));
  line("first list: platform requests", n(none.first.platform()), n(both.first.platform()),
       Ratio(both.first.platform(), none.first.platform()), parts(none.first, both.first));
  std::string throttled;
  if (seed_qps < 0 && both.first.seed > kube::client::kDefaultBurst) {
    throttled = "; at the API reader's " + n(kube::client::kDefaultQPS) + " QPS the seed's reads alone take " +
                s(double(both.first.seed - kube::client::kDefaultBurst) / kube::client::kDefaultQPS);
  }
  line("first list: API server requests", n(none.first.cluster()), n(both.first.cluster()),
       Ratio(both.first.cluster(), none.first.cluster()), cluster(none.first, both.first) + throttled);
  line("first list: shared names the owner holds", "-", n(both.owner_holds) + "/" + n(shared), "");
  line("fresh start (cache synced, first list): time", s(none.fresh.seconds), s(both.fresh.seconds),
       Ratio(both.fresh.seconds, none.fresh.seconds));
  line("fresh start: API server requests", n(none.fresh.cluster()), n(both.fresh.cluster()),
       Ratio(both.fresh.cluster(), none.fresh.cluster()), cluster(none.fresh, both.fresh));
  line("owner's edit shown by the next poll: time", s(none.edit.seconds), s(both.edit.seconds),
       Ratio(both.edit.seconds, none.edit.seconds));
  Stops(owned, shared);
  return 0;
}
