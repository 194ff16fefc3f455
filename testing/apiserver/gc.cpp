/*
 * Finishes deletions that the store leaves pending, one object at a time, on a worker thread.
 * OnEvent runs under the store's lock and only queues refs; Run pops them, and Reconcile reads the
 * object afresh and acts on its present state. The deletes and patches made there raise further
 * events, so a cascade moves on event by event and no pass blocks waiting for another object. The
 * queue, its duplicate set and the flags share mu_, which is taken after the store's lock and so
 * must not be held while calling store methods that lock.
 */
#include "apiserver/gc.h"

#include <nlohmann/json.hpp>

#include "apiserver/defaults.h"
#include "com/json_value.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// Both are ResourceInfo::StoreKey values, group + "/" + resource; the core group is empty, so its
// keys begin with the slash.
constexpr const char* kNamespaces = "/namespaces";
constexpr const char* kCRDs = "apiextensions.k8s.io/customresourcedefinitions";

using ::mv::json::Str;

bool HasFinalizer(const json& obj, std::string_view f) {
  const json& meta = Meta(obj);
  auto it = meta.find("finalizers");
  return it != meta.end() && it->is_array() && std::find(it->begin(), it->end(), f) != it->end();
}

// The result points into obj, or at a shared empty array when the field is missing or not an
// array: callers can loop without a check but must keep obj alive.
const json& OwnerRefs(const json& obj) {
  static const json empty = json::array();
  const json& meta = Meta(obj);
  auto it = meta.find("ownerReferences");
  return it != meta.end() && it->is_array() ? *it : empty;
}

// Must match ResourceInfo::StoreKey: group "example.com" and plural "widgets" give
// "example.com/widgets".
std::string CRDStoreKey(const json& crd) {
  const json spec = crd.value("spec", json::object());
  if (!spec.is_object()) return {};
  const json names = spec.value("names", json::object());
  return Str(spec, "group") + "/" + (names.is_object() ? Str(names, "plural") : "");
}

}  // namespace

Collector::Collector(Store& store) : store_(store) {}

Collector::~Collector() { Stop(); }

void Collector::Start() {
  store_.SetEventHook([this](const StoreEvent& e) { OnEvent(e); });
  worker_ = std::thread([this] { Run(); });
}

void Collector::Stop() {
  // The hook goes first, so no new work is queued while the worker winds down. The destructor may
  // call Stop again: joinable() is then false.
  store_.SetEventHook(nullptr);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

bool Collector::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Run pops a ref before working on it, so an empty queue alone does not mean idle; busy_ covers
  // that gap. Stopping also ends the wait with true, even with refs still queued.
  return cv_.wait_for(lock, timeout, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

bool Collector::Enqueue(const ObjectRef& ref) {
  if (!queued_.insert(ref).second) return false;
  queue_.push_back(ref);
  return true;
}

void Collector::OnEvent(const StoreEvent& e) {
  const json& obj = *e.object;
  std::lock_guard lock(mu_);
  bool queued = false;
  if (e.type == EventType::kDeleted) {
    // Everything that waited for this object gets another look.
    for (const auto& d : store_.DependentsOfLocked(Str(Meta(obj), "uid"))) queued |= Enqueue(d);
    for (const auto& r : OwnerRefs(obj)) {
      // An owner in foreground deletion may have been waiting for this dependent to go.
      if (auto owner = store_.RefOfUidLocked(Str(r, "uid"))) queued |= Enqueue(*owner);
    }
    if (std::string ns = Str(Meta(obj), "namespace"); !ns.empty()) queued |= Enqueue({kNamespaces, "", ns});
    // Core keys such as "/configmaps" have the slash at 0 and are skipped. "example.com/widgets"
    // becomes "widgets.example.com"; if no such definition exists, Reconcile finds nothing and
    // returns.
    if (auto slash = e.ref.store_key.find('/'); slash != std::string::npos && slash > 0) {
      // A custom resource: its definition may be waiting for it.
      std::string group = e.ref.store_key.substr(0, slash);
      std::string plural = e.ref.store_key.substr(slash + 1);
      queued |= Enqueue({kCRDs, "", plural + "." + group});
    }
  } else if (Deleting(obj) || !OwnerRefs(obj).empty()) {
    queued |= Enqueue(e.ref);
  }
  // Most writes give the collector nothing to do: its thread sleeps on.
  if (queued) cv_.notify_all();
}

void Collector::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    ObjectRef ref = queue_.front();
    queue_.pop_front();
    // Erased before the work starts, so an event for the same object during Reconcile queues it
    // again instead of being taken for a duplicate.
    queued_.erase(ref);
    busy_ = true;
    // OnEvent takes mu_ while the store's lock is held; keeping mu_ through Reconcile would take
    // the two in the opposite order and could deadlock.
    lock.unlock();
    Reconcile(ref);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void Collector::Patch(const ObjectRef& ref, const Store::Mutation& fn) {
  ResourceInfoPtr info = store_.InfoFor(ref.store_key);
  if (!info) return;
  auto r = store_.Mutate(*info, ref.ns, ref.name, fn, WriteOptions{}, false);
  (void)r;  // the object may be gone already: nothing left to do
}

void Collector::RemoveFinalizer(const ObjectRef& ref, std::string_view finalizer) {
  Patch(ref, [&](const json* cur) -> Result<json> {
    // Filters the object as it is at mutation time, so finalizers set since the caller's read
    // survive.
    json next = *cur;
    json& fin = next["metadata"]["finalizers"];
    if (fin.is_array()) {
      json kept = json::array();
      for (const auto& f : fin) {
        if (f != finalizer) kept.push_back(f);
      }
      fin = std::move(kept);
    }
    return next;
  });
}

void Collector::DeleteDependents(const json& owner, bool foreground_owner) {
  const std::string uid = Str(Meta(owner), "uid");
  for (const auto& d : store_.DependentsOf(uid)) {
    ObjectPtr dep = store_.GetRef(d);
    ResourceInfoPtr info = store_.InfoFor(d.store_key);
    if (!dep || !info || Deleting(*dep)) continue;
    DeleteOptions opts;
    opts.propagation = "Background";
    for (const auto& r : OwnerRefs(*dep)) {
      // Foreground is passed down only through a blocking reference to this owner, so that
      // dependent in turn waits for its own blocking dependents.
      if (foreground_owner && Str(r, "uid") == uid && r.value("blockOwnerDeletion", false)) opts.propagation = "Foreground";
    }
    auto res = store_.Delete(*info, d.ns, d.name, opts);
    (void)res;
  }
}

void Collector::Reconcile(const ObjectRef& ref) {
  ObjectPtr obj = store_.GetRef(ref);
  if (!obj) return;
  const json& meta = Meta(*obj);
  const std::string uid = Str(meta, "uid");

  if (!Deleting(*obj) && !OwnerRefs(*obj).empty()) {
    bool any_solid = false;
    bool any_dangling = false;
    for (const auto& r : OwnerRefs(*obj)) {
      // An owner of a kind this server does not serve is left alone.
      if (store_.HasUid(Str(r, "uid"))) {
        any_solid = true;
      } else if (store_.KnowsKind(Str(r, "apiVersion"), Str(r, "kind"))) {
        any_dangling = true;
      } else {
        // Counts as live, since its absence here proves nothing.
        any_solid = true;
      }
    }
    // With owners a (gone) and b (live), both flags are set and only a's reference is dropped
    // below; with a alone, the object itself is deleted.
    if (!any_solid && any_dangling) {
      if (ResourceInfoPtr info = store_.InfoFor(ref.store_key)) {
        DeleteOptions opts;
        opts.propagation = "Background";
        auto r = store_.Delete(*info, ref.ns, ref.name, opts);
        (void)r;
      }
      return;
    }
    if (any_dangling) {
      // Mutations run under the store's lock: decide which owners stay first.
      std::set<std::string> dangling;
      for (const auto& r : OwnerRefs(*obj)) {
        if (!store_.HasUid(Str(r, "uid")) && store_.KnowsKind(Str(r, "apiVersion"), Str(r, "kind"))) {
          dangling.insert(Str(r, "uid"));
        }
      }
      Patch(ref, [&](const json* cur) -> Result<json> {
        json next = *cur;
        json kept = json::array();
        // Walks the current references, not the earlier snapshot, so one added in between is kept.
        for (const auto& r : OwnerRefs(*cur)) {
          if (!dangling.contains(Str(r, "uid"))) kept.push_back(r);
        }
        next["metadata"]["ownerReferences"] = std::move(kept);
        return next;
      });
    }
  }
  if (!Deleting(*obj)) return;

  if (HasFinalizer(*obj, "orphan")) {
    for (const auto& d : store_.DependentsOf(uid)) {
      Patch(d, [&](const json* cur) -> Result<json> {
        json next = *cur;
        json kept = json::array();
        for (const auto& r : OwnerRefs(*cur)) {
          if (Str(r, "uid") != uid) kept.push_back(r);
        }
        if (kept.empty()) {
          next["metadata"].erase("ownerReferences");
        } else {
          next["metadata"]["ownerReferences"] = std::move(kept);
        }
        return next;
      });
    }
    // Must follow the stripping: once its last finalizer goes the owner can vanish, and dependents
    // still naming it would be collected as dangling.
    RemoveFinalizer(ref, "orphan");
  }
  if (HasFinalizer(*obj, "foregroundDeletion")) {
    DeleteDependents(*obj, true);
    bool blocked = false;
    // Looks again after the deletes: a dependent held by its own finalizer is still listed. Its
    // final removal queues this owner again through OnEvent.
    for (const auto& d : store_.DependentsOf(uid)) {
      ObjectPtr dep = store_.GetRef(d);
      if (!dep) continue;
      for (const auto& r : OwnerRefs(*dep)) {
        if (Str(r, "uid") == uid && r.value("blockOwnerDeletion", false)) blocked = true;
      }
    }
    if (!blocked) RemoveFinalizer(ref, "foregroundDeletion");
  }
  if (ref.store_key == kNamespaces) {
    std::vector<ObjectRef> contents = store_.ObjectsInNamespace(ref.name);
    for (const auto& c : contents) {
      ObjectPtr o = store_.GetRef(c);
      ResourceInfoPtr info = store_.InfoFor(c.store_key);
      if (!o || !info || Deleting(*o)) continue;
      auto r = store_.Delete(*info, c.ns, c.name, DeleteOptions{});
      (void)r;
    }
    // Anything left is still terminating; its deleted event queues the namespace for another pass.
    if (store_.ObjectsInNamespace(ref.name).empty()) {
      auto r = store_.FinalizeNamespace(ref.name, json::array());
      (void)r;
    }
  }
  if (ref.store_key == kCRDs && HasFinalizer(*obj, kCRDCleanupFinalizer)) {
    const std::string key = CRDStoreKey(*obj);
    for (const auto& c : store_.ObjectsOf(key)) {
      ObjectPtr o = store_.GetRef(c);
      ResourceInfoPtr info = store_.InfoFor(c.store_key);
      if (!o || !info || Deleting(*o)) continue;
      auto r = store_.Delete(*info, c.ns, c.name, DeleteOptions{});
      (void)r;
    }
    // The definition stays until its last custom resource is gone, since InfoFor must still
    // resolve the key to delete them.
    if (store_.ObjectsOf(key).empty()) RemoveFinalizer(ref, kCRDCleanupFinalizer);
  }
}

}  // namespace mv::testing::apiserver
