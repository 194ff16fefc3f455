// What a poll of the instance adapter costs beside the entities it refuses:
// bob's many entities of names no cluster object can take. Their reading
// (the pages and their decoding) is the poll's; what the adapter does with
// each, met before, must cost no copy and no text of its content. The cost
// is the bytes the poll's own thread takes from the heap, counted by this
// program's operator new, less what the entity client's list took.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "logcapture/log_capture.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"

namespace {

// The bytes this thread took from the heap: the fake platform serves on a
// thread of its own, which is not counted.
thread_local int64_t t_taken = 0;

}  // namespace

void* operator new(std::size_t n) {
  t_taken += static_cast<int64_t>(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

// Counts what the lists' reading takes.
class ReadingClient final : public rdetest::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  Result<std::vector<client::DefinedEntity>> ListDefinedEntities(const Context& ctx, const std::string& type,
                                                                 const tzlclient::FilterMap& filters) override {
    const int64_t before = t_taken;
    auto r = ForwardingClient::ListDefinedEntities(ctx, type, filters);
    read += t_taken - before;
    return r;
  }
  int64_t read = 0;
};

json Instance(const std::string& name) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata",
           {{"name", name},
            {"creationTimestamp", "2026-01-01T00:00:00Z"},
            {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}},
          {"spec", {{"solutionType", "Engine"}}}};
}

// Bob's 40 entities of 64 KB each beside ann's instance, refused for their
// names (a poll's cheap first check) or for contents that do not convert:
// once told, a poll's work beyond reading them is far less than 64 KB per
// entity; a name refused costs no more already when it is met. Before, each
// poll copied and wrote out the content of each refused entity twice or
// more (the log's memory of it, the queue of conditions to tell), and
// copied and decoded each content that does not convert.
TEST(PollCost, RefusedEntitiesToldCostAPollNoMoreThanReadingThem) {
  constexpr int kRefused = 40;
  constexpr int64_t kBytes = 64 * 1024;
  struct Case {
    const char* name;
    std::function<json(int)> content;
    bool cheap_when_met;  // decided before the content is decoded
  };
  const std::vector<Case> cases = {
      {"names no cluster object can take", [](int i) { return Instance(std::to_string(i) + std::string(kBytes, 'x')); },
       true},
      {"contents that do not convert",
       [](int i) {
         json c = Instance("bad-" + std::to_string(i));
         c["spec"] = std::string(kBytes, 'x');
         return c;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::SetLogger(log::Logger(std::make_shared<logcapture::LogCapture>()));
    rdetest::Platform p;
    std::vector<std::string> his;
    for (int i = 0; i < kRefused; ++i) {
      his.push_back(p.AddResolved(kType, c.content(i)));
      p.fake().With([&](testing::tzl::State& s) { s.entities.at(his.back()).owner_id = p.bob_id(); });
    }
    const std::string ann = p.AddResolved(kType, Instance("orders"));
    ReadingClient reading(p.entities());
    auto a = mvinstance::New("c1", "", reading, Duration::Hours(1), "tzl-mv-workloads");
    const Context ctx = Context::Background();

    // The adapter's work in one poll: what its thread took, less the reading.
    auto poll = [&](const char* what) {
      SCOPED_TRACE(what);
      reading.read = 0;
      const int64_t before = t_taken;
      auto l = a->List(ctx, {});
      const int64_t work = t_taken - before - reading.read;
      EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
      if (l && (*l)->Items.size() == 1) {
        EXPECT_EQ((*l)->Items[0]->GetMetadata().uid, ann);
      } else if (l) {
        ADD_FAILURE() << (*l)->Items.size() << " served, not the owner's alone";
      }
      EXPECT_GT(reading.read, kRefused * kBytes) << "the pages were read";
      return work;
    };
    const int64_t bound = kRefused * kBytes / 8;
    poll("first");  // meets them: logs each, queues each to be told
    const int64_t queued = poll("queued, not told yet");
    if (c.cheap_when_met) EXPECT_LT(queued, bound);
    for (int sweep = 0; sweep < kRefused; ++sweep) a->Sweep(ctx);
    for (const std::string& id : his) {
      ASSERT_EQ(p.Content(id)["status"]["conditions"][0].value("reason", ""), "InvalidContent") << id;
    }
    const int64_t after = poll("the first after the telling, which wrote each");
    if (c.cheap_when_met) EXPECT_LT(after, bound);
    EXPECT_LT(poll("told"), bound);
    log::SetLogger(log::Logger());
  }
}

}  // namespace
}  // namespace mv::rde::adapter::shape
