/*
 * Maps an event of an owned object to requests for its owners. InjectScheme must succeed first,
 * because it resolves the one group and kind that Enqueue compares references with. The four event
 * methods only choose which objects to look at; Enqueue reads their recorded owners, keeps those
 * of the resolved kind and hands the distinct requests to the queue.
 */
#include "controllers/eventhandler/enqueue_owner.h"

#include <cxxabi.h>

#include <cstdlib>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "com/json.h"
#include "com/log/log.h"
#include "controllers/eventhandler/owner_references.h"
#include "kube/scheme.h"

namespace mv::controllers::eventhandler {
namespace {

const log::Logger logger = log::Log.WithName("eventhandler").WithName("EnqueueRequestForOwner");

// Gives a readable type name for messages. __cxa_demangle allocates its result with malloc, so it
// is copied and then freed; when demangling fails, the mangled name is used.
std::string TypeName(const kube::Object& obj) {
  const char* mangled = typeid(obj).name();
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && text != nullptr ? text : mangled;
  std::free(text);
  return out;
}

std::string KindsText(const std::vector<meta::GroupVersionKind>& kinds) {
  std::string out = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += " ";
    out += kinds[i].String();
  }
  return out + "]";
}

// Serves the log line only, so a reference that cannot be encoded is shown by its name instead of
// failing the event.
log::Value ReferenceValue(const meta::OwnerReference& ref) {
  auto text = json::Marshal(ref);
  return text ? log::Value(log::RawJson{std::move(*text)}) : log::Value(ref.name);
}

}  // namespace

EnqueueRequestForOwner::EnqueueRequestForOwner(Options opts)
    : owner_type_(std::move(opts.owner_type)), is_controller_(opts.is_controller), namespaced_(opts.namespaced) {}

Result<void> EnqueueRequestForOwner::InjectScheme(const kube::Scheme& scheme) {
  scheme_ = &scheme;
  if (owner_type_ == nullptr) return Err("EnqueueRequestForOwner has no OwnerType");
  auto kinds = scheme.ObjectKinds(*owner_type_);
  if (!kinds) {
    logger.Error(kinds.error(), "Could not get ObjectKinds for OwnerType", "owner type", TypeName(*owner_type_));
    return Err(kinds.error());
  }
  // Only one group and kind can be stored. A type registered as both v1alpha1 and v1beta1 yields
  // two entries and is refused, even when group and kind agree.
  if (kinds->size() != 1) {
    logger.Error(Error::New("expected exactly 1 kind"), "expected exactly 1 kind for OwnerType", "owner type",
                 TypeName(*owner_type_), "kinds", KindsText(*kinds));
    return Err("expected exactly 1 kind for OwnerType " + TypeName(*owner_type_) + ", but found " +
               KindsText(*kinds) + " kinds");
  }
  // The version is dropped here, so a reference recorded under another version of the same group
  // still matches.
  group_kind_ = kinds->front().GroupKind();
  return {};
}

Result<void> EnqueueRequestForOwner::InjectMapper(runtime::RESTMapper& mapper) {
  mapper_ = &mapper;
  return {};
}

void EnqueueRequestForOwner::Create(const Context&, const runtime::CreateEvent& ev, runtime::Queue& queue) {
  Enqueue({&ev.object}, queue);
}

void EnqueueRequestForOwner::Delete(const Context&, const runtime::DeleteEvent& ev, runtime::Queue& queue) {
  Enqueue({&ev.object}, queue);
}

void EnqueueRequestForOwner::Generic(const Context&, const runtime::GenericEvent& ev, runtime::Queue& queue) {
  Enqueue({&ev.object}, queue);
}

void EnqueueRequestForOwner::Update(const Context&, const runtime::UpdateEvent& ev, runtime::Queue& queue) {
  // Both states are scanned so that an owner named only in the old object also hears of the
  // change.
  Enqueue({&ev.object_old, &ev.object_new}, queue);
}

void EnqueueRequestForOwner::Enqueue(std::initializer_list<const runtime::ObjectPtr*> objects,
                                     runtime::Queue& queue) const {
  // The set spans all objects of the event, so an update whose old and new object name ns/db gives
  // one request.
  std::set<runtime::Request> requests;
  for (const runtime::ObjectPtr* ptr : objects) {
    // An event may lack an object; it is skipped and the others still count.
    if (*ptr == nullptr) continue;
    const kube::Object& obj = **ptr;
    std::vector<meta::OwnerReference> refs;
    if (is_controller_) {
      if (auto ref = GetControllerOf(obj)) refs.push_back(std::move(*ref));
    } else {
      refs = GetOwnerReferences(obj);
    }
    for (const auto& ref : refs) {
      auto gv = meta::ParseGroupVersion(ref.api_version);
      if (!gv) {
        // The rest of this object's references are not looked at.
        logger.Error(gv.error(), "Could not parse OwnerReference APIVersion", "api version", ref.api_version);
        // Leaves only this object's loop: requests gathered so far are kept, and an update's other
        // object is still scanned.
        break;
      }
      if (ref.kind != group_kind_.kind || gv->group != group_kind_.group) continue;
      // A reference holds no namespace of its own, so the owner is taken to live beside the owned
      // object; a cluster-scoped owner needs the empty one.
      runtime::Request req{.namespace_ = namespaced_ ? obj.GetNamespace() : std::string(), .name = ref.name};
      // The kind lookup and the JSON text serve only this message, so they are skipped when the
      // level is off.
      if (logger.V(1).Enabled()) {
        std::string gvk;
        if (scheme_ != nullptr) {
          if (auto k = scheme_->ObjectKind(obj)) gvk = k->String();
        }
        logger.V(1).Info("Enqueue", "requst", req.String(), "object", kube::NamespacedName(obj), "object GVK", gvk,
                         "owner", ReferenceValue(ref));
      }
      // Moves the request away, so this has to stay after the log call that prints it.
      requests.insert(std::move(req));
    }
  }
  for (const auto& req : requests) queue.Add(req);
}

}  // namespace mv::controllers::eventhandler
