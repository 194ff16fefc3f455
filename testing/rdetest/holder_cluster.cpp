#include "rdetest/holder_cluster.h"

#include <cstdlib>

#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "runtime/api_server.h"
#include "runtimetest/forwarding_client.h"

namespace mv::rdetest {

namespace {

class Counting final : public runtimetest::ForwardingClient {
 public:
  Counting(runtime::Client& inner, std::shared_ptr<std::atomic<int>> n, std::shared_ptr<std::atomic<int64_t>> bytes)
      : Forwarding(inner), n_(std::move(n)), bytes_(std::move(bytes)) {}
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    ++*n_;
    return Forwarding::Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    ++*n_;
    return Forwarding::List(ctx, list, opts);
  }
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    ++*n_;
    Count(obj);
    return Forwarding::Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    ++*n_;
    Count(obj);
    return Forwarding::Update(ctx, obj, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    ++*n_;
    return Forwarding::Delete(ctx, obj, opts);
  }

 private:
  void Count(const kube::Object& obj) {
    if (auto v = obj.ToValue()) *bytes_ += static_cast<int64_t>(v->dump().size());
  }
  std::shared_ptr<std::atomic<int>> n_;
  std::shared_ptr<std::atomic<int64_t>> bytes_;
};

}  // namespace

int HolderCluster::requests() const { return requests_->load(); }

int64_t HolderCluster::bytes_written() const { return bytes_->load(); }

HolderCluster::HolderCluster(std::string ns) : ns_(std::move(ns)) {
  if (!server_.Start() || !kube::builtin::AddToScheme(scheme_)) std::abort();
  auto c = runtime::NewUncachedClient({.host = server_.url()}, {.scheme = &scheme_});
  if (!c) std::abort();
  client_ = std::move(*c);
  kube::builtin::Namespace system;
  system.metadata.name = ns_;
  if (!client_->Create(Context::Background(), system)) std::abort();
}

HolderCluster::~HolderCluster() {
  for (auto& p : processes_) {
    p->stop();
    p->runner.join();
  }
  server_.Stop();
}

std::shared_ptr<rde::adapter::shape::HolderRecords> HolderCluster::Start() {
  auto p = std::make_unique<Process>();
  // Unthrottled: a test's thousands of claims are no load the records
  // should wait out in it.
  kube::client::RESTConfig rest{.host = server_.url()};
  rest.qps = -1;
  auto c = runtime::NewUncachedClient(rest, {.scheme = &scheme_});
  auto cache = runtime::NewCache(rest, {.scheme = &scheme_});
  if (!c || !cache) std::abort();
  p->client = std::move(*c);
  p->counted = std::make_unique<Counting>(*p->client, requests_, bytes_);
  p->cache = std::move(*cache);
  auto [ctx, stop] = WithCancel(Context::Background());
  p->stop = stop;
  p->runner = std::thread([cache = p->cache.get(), ctx] { (void)cache->Start(ctx); });
  auto records = std::make_shared<rde::adapter::shape::HolderRecords>(ns_);
  records->Bind(*p->cache, *p->counted);
  processes_.push_back(std::move(p));
  return records;
}

}  // namespace mv::rdetest
