// What names one stored kind: its API kind, the entity types it lists and
// writes, its logger, and the typed object operations the shared steps need
// (make, check, assign, compare). Every member class of shape::Base that
// acts on objects of the kind reads it from here, so the kind is named once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apis/meta/group_version.h"
#include "com/strconv.h"
#include "kube/object.h"
#include "rde/adapter/watcher/watcher.h"

namespace mv::rde::adapter::shape {

struct Kind {
  meta::GroupVersionKind gvk;
  std::string list_type;   // the major version: "urn:pellix:type:zorvane:mvInstance:0.1"
  std::string write_type;  // the full version; empty for a kind never written
  std::string logger;      // "mvinstance"
  std::function<std::unique_ptr<kube::Object>()> new_object;
  std::function<bool(const kube::Object&)> is_kind;
  // dst = src, both of the kind.
  std::function<void(kube::Object&, const kube::Object&)> assign;
  watcher::EqualFunc equal;
};

// The kind of typed object T; `entity_name` is the type's name part
// ("mvInstance"), `version` its full version ("0.1.5", empty when never
// written). Entity types: "urn:pellix:type:zorvane:<entity_name>:<version>".
template <class T>
Kind KindOf(const meta::GroupVersionKind& gvk, std::string_view entity_name, std::string_view version) {
  const std::string base = "urn:pellix:type:zorvane:" + std::string(entity_name) + ":";
  std::string major(version.substr(0, version.rfind('.') == std::string_view::npos ? version.size() : version.rfind('.')));
  std::string logger = com::ToLower(entity_name);
  return Kind{
      .gvk = gvk,
      .list_type = base + (version.empty() ? "0.1" : major),
      .write_type = version.empty() ? "" : base + std::string(version),
      .logger = std::move(logger),
      .new_object = [] { return std::make_unique<T>(); },
      .is_kind = [](const kube::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; },
      .assign = [](kube::Object& d, const kube::Object& s) { static_cast<T&>(d) = static_cast<const T&>(s); },
      .equal = [](const kube::Object& a, const kube::Object& b) {
        return static_cast<const T&>(a) == static_cast<const T&>(b);
      },
  };
}

}  // namespace mv::rde::adapter::shape
