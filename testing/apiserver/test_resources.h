// The resources the in-memory server's tests write, by group, version and
// resource.
#pragma once

#include "apiserver/discovery.h"

namespace mv::testing::apiserver {

inline const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource kSecrets{"", "v1", "secrets"};
inline const GroupVersionResource kServices{"", "v1", "services"};
inline const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
inline const GroupVersionResource kGadgets{"example.com", "v1", "gadgets"};
inline const GroupVersionResource kWidgets{"example.com", "v1", "widgets"};

}  // namespace mv::testing::apiserver
