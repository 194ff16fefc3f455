// What the holder records cost a create and a poll (HolderRecords over an
// in-memory API server, testing/rdetest, the instance adapter over the fake
// TZL platform in this process):
// - 10,000 new names, each claimed on its own as a create claims it: the
//   requests and bytes written per claim, and its time (median, 99th
//   percentile);
// - the first list of 10,000 instances on a cluster without records: every
//   name claimed, its requests and bytes per name and its time;
// - a poll with those 10,000 records held: its requests to the API server
//   (the records are read through the cache: none) and to the platform, its
//   time (median), the records' read in it, and the same poll without
//   records;
// - the first list of 10,000 instances after an upgrade from the earlier
//   form (every name's record an entry of 16 ConfigMaps): each entry moved
//   to a record of its own, its requests and time per moved entry, and
//   whether any holder changed or an earlier ConfigMap stayed.
//
//   rde_claims_bench [--names 10000] [--polls 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "instance_content.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/adapter/shape/holder_records.h"
#include "rde/adapter/shape/tables.h"
#include "rdetest/holder_cluster.h"
#include "rdetest/platform.h"

namespace {

using namespace mv;
namespace shape = rde::adapter::shape;
using Clock = std::chrono::steady_clock;

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "rde_claims_bench: %s\n", what.c_str());
  std::exit(1);
}

double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int names = 10000, polls = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--names") == 0) names = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--polls") == 0) polls = std::atoi(argv[i + 1]);
    else Die(std::string("unknown flag ") + argv[i]);
  }
  if (names < 1 || polls < 1) Die("--names and --polls must be at least 1");
  const Context ctx = Context::Background();

  {
    rdetest::HolderCluster cluster;
    auto records = cluster.Start();
    if (auto r = records->Read(ctx, shape::tables::kMVInstance); !r) Die("read: " + r.error().Message());
    std::vector<double> times;
    times.reserve(names);
    int64_t first_bytes = 0, last_bytes = 0;
    const int requests0 = cluster.requests();
    const int64_t bytes0 = cluster.bytes_written();
    for (int i = 0; i < names; ++i) {
      // A name of 253 characters, the longest a kind's objects take.
      std::string name = std::to_string(i) + "-";
      name += std::string(253 - name.size(), 'n');
      const int64_t before = cluster.bytes_written();
      const auto t0 = Clock::now();
      shape::HolderStore::Claimed c =
          records->Claim(ctx, shape::tables::kMVInstance, {{{"", name}, "urn:pellix:entity:zorvane:mvInstance:" + std::to_string(i)}});
      times.push_back(Since(t0));
      (i == 0 ? first_bytes : last_bytes) = cluster.bytes_written() - before;
      if (!c.failed.empty()) Die("claim " + std::to_string(i) + ": " + c.failed.front().second.Message());
    }
    std::printf("claims: %d new names of 253 characters, one claim each\n", names);
    std::printf("  requests per claim     %.2f\n", static_cast<double>(cluster.requests() - requests0) / names);
    std::printf("  bytes written per claim %.0f (the first claim %lld, the last %lld)\n",
                static_cast<double>(cluster.bytes_written() - bytes0) / names, static_cast<long long>(first_bytes),
                static_cast<long long>(last_bytes));
    std::printf("  time per claim         median %.3f ms, p99 %.3f ms\n", At(times, 0.5) * 1e3, At(times, 0.99) * 1e3);
  }

  {
    rdetest::Platform p;
    p.fake().With([](testing::tzl::State& s) { s.max_page_size = 128; });
    for (int i = 0; i < names; ++i) {
      p.AddResolved(kType, bench::InstanceContent("db" + std::to_string(i), "2026-01-01T00:00:00Z"));
    }
    rdetest::HolderCluster cluster;
    auto a = rde::adapter::mvinstance::New("c1", "", p.entities(), Duration::Seconds(3600), "ns");
    a->SetHolders(cluster.Start());
    const int requests0 = cluster.requests();
    const int64_t bytes0 = cluster.bytes_written();
    auto t0 = Clock::now();
    auto first = a->List(ctx, {});
    const double first_seconds = Since(t0);
    if (!first) Die("first list: " + first.error().Message());
    if ((*first)->Items.size() != static_cast<size_t>(names)) Die("first list: not every instance given out");
    std::printf("first list of %d instances without records: %.2f s, %.2f requests and %.0f bytes per name\n", names,
                first_seconds, static_cast<double>(cluster.requests() - requests0) / names,
                static_cast<double>(cluster.bytes_written() - bytes0) / names);

    // The cache follows the writes a moment later.
    auto read = cluster.Start();
    for (int i = 0; i < 1000; ++i) {
      auto r = read->Read(ctx, shape::tables::kMVInstance);
      if (r && r->size() == static_cast<size_t>(names)) break;
    }
    std::vector<double> times;
    int cluster_requests = 0;
    size_t platform_requests = 0;
    for (int i = 0; i < polls; ++i) {
      p.fake().ClearRequests();
      const int r0 = cluster.requests();
      t0 = Clock::now();
      auto l = a->List(ctx, {});
      times.push_back(Since(t0));
      if (!l || (*l)->Items.size() != static_cast<size_t>(names)) Die("poll: not every instance given out");
      cluster_requests = cluster.requests() - r0;
      platform_requests = p.fake().Requests().size();
    }
    std::printf("poll with %d records held: %d API server requests, %zu platform requests, median %.3f s\n", names,
                cluster_requests, platform_requests, At(times, 0.5));
    t0 = Clock::now();
    if (auto r = read->Read(ctx, shape::tables::kMVInstance); !r) Die("read: " + r.error().Message());
    std::printf("  of which the records' read through the cache %.3f s\n", Since(t0));
    // The same poll without records: what the platform's lists cost alone.
    auto bare = rde::adapter::mvinstance::New("c1", "", p.entities(), Duration::Seconds(3600), "ns");
    t0 = Clock::now();
    if (auto l = bare->List(ctx, {}); !l) Die("list: " + l.error().Message());
    std::printf("  the same poll without records %.3f s\n", Since(t0));
  }

  {
    rdetest::Platform p;
    p.fake().With([](testing::tzl::State& s) { s.max_page_size = 128; });
    shape::Holders earlier;
    for (int i = 0; i < names; ++i) {
      const std::string name = "db" + std::to_string(i);
      earlier[{"", name}] = p.AddResolved(kType, bench::InstanceContent(name, "2026-01-01T00:00:00Z"));
    }
    rdetest::HolderCluster cluster;
    cluster.PutEarlierForm(shape::tables::kMVInstance, earlier);
    auto a = rde::adapter::mvinstance::New("c1", "", p.entities(), Duration::Seconds(3600), "ns");
    a->SetHolders(cluster.Start());
    const int requests0 = cluster.requests();
    const auto t0 = Clock::now();
    auto first = a->List(ctx, {});
    const double list_seconds = Since(t0);
    if (!first) Die("first list after the upgrade: " + first.error().Message());
    if ((*first)->Items.size() != static_cast<size_t>(names)) Die("first list after the upgrade: not every instance given out");
    // The move is the leader's upkeep, off the lists.
    const auto t1 = Clock::now();
    a->Sweep(ctx);
    const double seconds = Since(t1);
    auto read = cluster.Start()->Read(ctx, shape::tables::kMVInstance);
    if (!read) Die("read: " + read.error().Message());
    if (*read != earlier) Die("a holder changed in the move");
    if (!cluster.EarlierForm().empty()) Die("an earlier ConfigMap stayed");
    std::printf("first list of %d instances after an upgrade from the earlier form: %.2f s; the move in the upkeep %.2f s, "
                "per moved entry %.2f requests, %.3f ms; no holder changed, no earlier ConfigMap left\n",
                names, list_seconds, seconds, static_cast<double>(cluster.requests() - requests0) / names,
                seconds * 1e3 / names);
  }
  return 0;
}
