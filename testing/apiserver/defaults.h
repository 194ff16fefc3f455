// Defaulting: what a cluster fills in on the objects it stores, per kind.
// Namespaces get the "kubernetes" finalizer, phase Active and their name
// label; Services a cluster IP and port defaults; Secrets their type and
// stringData folded into data; Pods phase Pending; Deployments one replica;
// CustomResourceDefinitions the cleanup finalizer and established status.
//
// Pure functions (the IP allocator is the caller's); safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/discovery.h"

namespace mv::testing::apiserver {

inline constexpr std::string_view kCRDCleanupFinalizer = "customresourcecleanup.apiextensions.k8s.io";

void DefaultOnCreate(const ResourceInfo& info, nlohmann::json& obj, const std::function<std::string()>& next_ip);
// `current` is the stored object the write replaces.
void DefaultOnUpdate(const ResourceInfo& info, nlohmann::json& obj, const nlohmann::json& current);

// An object's "metadata" member, or an empty object when it has none.
const nlohmann::json& Meta(const nlohmann::json& obj);
// True when the object's deletion has begun (its metadata has a deletionTimestamp).
bool Deleting(const nlohmann::json& obj);

std::string Base64Encode(std::string_view in);
// Standard or URL alphabet, padding optional; false on anything else.
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace mv::testing::apiserver
