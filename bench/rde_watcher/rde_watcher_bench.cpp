// The polling watcher's cost per interval over N instance entities of the
// fake TZL platform (in this process): for each interval, the wall time of
// the list and its comparison, the platform requests it made, the CPU time of
// the watcher's thread (the operator's side: requests, decoding, conversion,
// comparison) and the heap's peak during it (the whole process, so the fake
// server's encoding of the pages is included). Each size runs twice: with
// resolved entities only, and with M unresolved ones of a tenant in the same
// scope beside them (entities still being created, or whose schema was
// refused), which a poll need not read; the first interval also looks for
// the leftovers of late creates, which the lists do every few minutes.
//
//   rde_watcher_bench [--entities 1000,10000] [--unresolved 1280] [--intervals 3]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/instance.h"
#include "heap_counter.h"
#include "instance_content.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/client/client.h"
#include "tzl/fake_server.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace {

using namespace mv;
using nlohmann::json;

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

int Run(int entities, int unresolved, int intervals) {
  testing::tzl::FakeServer fake;
  std::string token;
  fake.With([&](testing::tzl::State& s) {
    const std::string org = s.AddOrg("acme");
    const std::string user = s.AddUser("acme", "ann", "pw");
    s.GiveOperatorRights(user);
    const std::string tenant = s.AddUser("acme", "bob", "pw");
    token = s.AddRefreshToken("acme", "ann");
    s.max_page_size = 128;
    for (int i = 0; i < unresolved; ++i) {
      const std::string name = "draft" + std::to_string(i);
      const std::string id = s.AddEntity("urn:pellix:type:zorvane:mvInstance:0.1.5", name,
                                         {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                          {"kind", "MVInstance"},
                                          {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}}},
                                         org);
      auto& e = s.entities.at(id);
      e.owner_id = tenant;
      // Half still being created, half refused by the type's schema.
      if (i % 2 == 1) e.state = "RESOLUTION_ERROR";
    }
    for (int i = 0; i < entities; ++i) {
      const std::string name = "db" + std::to_string(i);
      json content = bench::InstanceContent(name, "2026-01-01T00:00:00Z");
      const std::string id = s.AddEntity("urn:pellix:type:zorvane:mvInstance:0.1.5", name, std::move(content), org);
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = user;
    }
  });
  auto client = tzlclient::New({.URL = fake.URL()});
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  auto session = (*client)->LoginOAuth(ctx, token, "acme");
  if (!session) {
    std::fprintf(stderr, "login: %s\n", session.error().Message().c_str());
    return 1;
  }
  auto entities_client = rde::client::NewSessionClient(**session);
  auto adapter = rde::adapter::mvinstance::New("c1", "", *entities_client, Duration::Seconds(3600), "ns");
  std::vector<rde::adapter::shape::ObjectPtr> previous;

  std::printf("entities %d, unresolved beside them %d\n", entities, unresolved);
  for (int i = 0; i < intervals; ++i) {
    // One interval's work, as the watcher's loop does it: list, convert,
    // compare with what it recorded (here: the previous list, in order).
    fake.ClearRequests();
    bench::PeakScope heap;
    const double cpu0 = ThreadCPU();
    const auto t0 = std::chrono::steady_clock::now();
    auto list = adapter->List(ctx, {});
    if (!list) {
      std::fprintf(stderr, "list: %s\n", list.error().Message().c_str());
      return 1;
    }
    size_t changed = 0;
    for (size_t k = 0; k < (*list)->Items.size(); ++k) {
      if (k < previous.size()) {
        // The watcher's comparison: the kind's own equality.
        changed += !(dynamic_cast<const pellix::v1alpha1::MVInstance&>(*previous[k]) ==
                     dynamic_cast<const pellix::v1alpha1::MVInstance&>(*(*list)->Items[k]));
      }
    }
    previous = (*list)->Items;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ThreadCPU() - cpu0;
    std::printf("  interval %d: %.3f s, %zu requests, operator CPU %.3f s, heap peak %.1f MiB, %zu items, %zu changed\n",
                i + 1, wall, fake.CountRequests("GET", "/cloudapi/1.0.0/entities/"), cpu,
                heap.Peak() / (1024.0 * 1024.0), (*list)->Items.size(), changed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000};
  int unresolved = 1280;
  int intervals = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--entities") == 0) sizes = ParseList(argv[i + 1]);
    if (std::strcmp(argv[i], "--unresolved") == 0) unresolved = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--intervals") == 0) intervals = std::atoi(argv[i + 1]);
  }
  for (int n : sizes) {
    for (int m : {0, unresolved}) {
      if (int rc = Run(n, m, intervals); rc != 0) return rc;
    }
  }
  return 0;
}
