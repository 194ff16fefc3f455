// AwaitObject waits, within a real-time bound, until an object of the store
// satisfies a test, for tests that drive the store and the doubles directly:
//
//   auto pkgi = AwaitObject(store, kInstalls, "mv-system", "tzl-mv-mysql-install",
//                           [](const nlohmann::json* o) { return o && HasCondition(*o, "ReconcileSucceeded"); });
//   ASSERT_TRUE(pkgi) << pkgi.error().Message();
//
// The test gets nullptr while the object is absent, so awaiting a deletion is
// `[](const nlohmann::json* o) { return o == nullptr; }`.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "apiserver/store.h"
#include "com/error.h"

namespace mv::testing::engines {

using ObjectTest = std::function<bool(const nlohmann::json* object)>;

// The object once `test` holds (null when it holds for an absent object);
// on timeout an error that shows the object as last seen.
[[nodiscard]] Result<nlohmann::json> AwaitObject(apiserver::Store& store, const apiserver::GroupVersionResource& gvr,
                                                 const std::string& ns, const std::string& name, const ObjectTest& test,
                                                 std::chrono::milliseconds bound = std::chrono::seconds(10));

// True when the object's status.conditions hold `type` with status "True".
bool HasCondition(const nlohmann::json& object, const std::string& type);

}  // namespace mv::testing::engines
