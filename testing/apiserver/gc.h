// Collector plays the cluster's controllers that finish deletions:
// - the garbage collector: an object whose owners (ownerReferences) are all
//   gone is deleted; a dangling reference beside a live owner is dropped;
//   "foregroundDeletion" deletes an owner's dependents first and lets the
//   owner go once no dependent with blockOwnerDeletion is left; "orphan"
//   strips the owner's references from its dependents;
// - the namespace controller: a terminating namespace loses its contents,
//   then its "kubernetes" finalizer;
// - the definition cleanup: a deleted CustomResourceDefinition loses its
//   custom resources, then its cleanup finalizer.
//
// Like the real controllers it works asynchronously, on its own thread, from
// the store's events. Borrows the store, which must outlive it. Start and
// Stop are for one owner; WaitIdle may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "apiserver/store.h"

namespace mv::testing::apiserver {

class Collector {
 public:
  explicit Collector(Store& store);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void Start();
  // Joins the worker; pending work is dropped.
  void Stop();
  // Waits until no work is queued or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void OnEvent(const StoreEvent& e);  // under the store's lock: queue only
  bool Enqueue(const ObjectRef& ref);  // false if already queued
  void Run();
  void Reconcile(const ObjectRef& ref);
  void DeleteDependents(const nlohmann::json& owner, bool foreground_owner);
  void RemoveFinalizer(const ObjectRef& ref, std::string_view finalizer);
  void Patch(const ObjectRef& ref, const Store::Mutation& fn);

  Store& store_;  // borrowed

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<ObjectRef> queue_;
  std::set<ObjectRef> queued_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace mv::testing::apiserver
