// Registry holds registered collectors and gathers their families, ready for
// the text exposition format. The manager serves one (runtime/metrics.h);
// the informer library gives each informer a private one that nothing
// serves.
//
//   Registry registry;
//   if (auto r = registry.Register(depth); !r) log.Error(r.error(), "registering queue_depth gauge");
//   std::string page = WriteText(registry.Gather());
//
// Registration rules: a collector is identified by its full name and constant
// labels; registering a second one with the same identity fails with
// kAlreadyRegistered; collectors sharing a name must agree on help, type and
// label names. Invalid metric or label names fail too.
//
// A registry borrows its collectors: each must outlive its registration
// (Unregister it first). Every method may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "com/error.h"
#include "metrics/collector.h"

namespace mv::metrics {

inline const Error kAlreadyRegistered = Error::New("duplicate metrics collector registration attempted");

class Registerer {
 public:
  virtual ~Registerer() = default;
  [[nodiscard]] virtual Result<void> Register(const Collector& c) = 0;
  // True when a collector with c's identity was registered and now is not.
  virtual bool Unregister(const Collector& c) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Every registered family, ordered by name; families that share a name are
  // merged. Families without samples are left out.
  virtual std::vector<MetricFamily> Gather() const = 0;
};

class Registry final : public Registerer, public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registerer
  [[nodiscard]] Result<void> Register(const Collector& c) override;
  bool Unregister(const Collector& c) override;

  // Gatherer
  std::vector<MetricFamily> Gather() const override;

 private:
  mutable std::mutex mu_;                  // guards collectors_
  std::vector<const Collector*> collectors_;  // in registration order
};

// The Prometheus text exposition format (version 0.0.4) of `families`.
std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace mv::metrics
