/*
 * Polls the store rather than watching it: AwaitObject reads one object, hands it to the caller's
 * test and sleeps 5 ms between tries. HasCondition is a ready-made check for such tests.
 */
#include "engines/await.h"

#include <thread>

#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

Result<json> AwaitObject(apiserver::Store& store, const apiserver::GroupVersionResource& gvr, const std::string& ns,
                         const std::string& name, const ObjectTest& test, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto got = store.Get(gvr, ns, name);
    // Not found is a state to test, passed on as nullptr; another read error ends the wait at
    // once.
    if (!got && !IsNotFound(got.error())) return Err(got.error());
    const json* obj = got ? &*got : nullptr;
    // Tested before the deadline is looked at, so even a zero bound gives the test one try. `obj`
    // points into this round's `got`, hence the copy.
    if (test(obj)) return obj ? *obj : json();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err("timed out waiting for " + gvr.resource + " " + ns + "/" + name +
                 (obj ? ", last seen: " + obj->dump() : ", absent"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HasCondition(const json& object, const std::string& type) {
  const auto* conds = At(object, {"status", "conditions"});
  if (!conds || !conds->is_array()) return false;
  for (const auto& c : *conds) {
    if (Text(c, {"type"}) == type && Text(c, {"status"}) == "True") return true;
  }
  return false;
}

}  // namespace mv::testing::engines
