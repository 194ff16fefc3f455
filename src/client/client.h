// Client is how controllers read and write cluster objects, typed or
// schemaless (kube::Unstructured), without seeing HTTP:
//
//   MVProvisioning p;
//   if (auto r = client.Get(ctx, {.namespace_ = ns, .name = name}, p); !r) {
//     if (IsNotFound(r.error())) return {};            // gone: nothing to do
//     return Err(Wrap(r.error(), "failed to get MVProvisioning"));
//   }
//   p.status.engine_versions = versions;
//   if (auto r = client.Status().Update(ctx, p); !r) ...
//
// The kind of a typed object comes from the scheme (its type metadata may be
// empty); an Unstructured names its own. An object filled by a call holds
// what the server answered and nothing of what it held before; on an error
// it is left as it was.
//
// Every error from the server is a status error (IsNotFound, IsConflict,
// IsAlreadyExists, IsInvalid, IsGone ...); a kind the cluster does not serve
// is a no-match error (IsNoMatchError, client/errors.h).
//
// Implementations are safe to use from any number of threads at once; the
// objects handed in are not (each call reads and writes its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"
#include "client/watch.h"
#include "kube/object.h"

namespace mv::kube {
class Scheme;
}

namespace mv::runtime {

class RESTMapper;

// Names one object: namespace (empty for a cluster-scoped kind) and name.
struct ObjectKey {
  std::string namespace_;
  std::string name;

  // "namespace/name", or the name alone without namespace.
  std::string String() const;
  auto operator<=>(const ObjectKey&) const = default;
};

ObjectKey ObjectKeyFromObject(const kube::Object& obj);

// Deletion propagation policies.
inline constexpr std::string_view kDeletePropagationForeground = "Foreground";
inline constexpr std::string_view kDeletePropagationBackground = "Background";
inline constexpr std::string_view kDeletePropagationOrphan = "Orphan";

struct GetOptions {
  // "" reads the latest state; "0" lets the server answer from its cache.
  std::string resource_version;
};

struct ListOptions {
  // "" lists every namespace (and is the only choice for a cluster-scoped kind).
  std::string namespace_;
  // Label selection: every pair of `labels` must match, and so must the
  // selector text `label_selector` ("app=web,tier in (a,b)"); both may be set.
  std::map<std::string, std::string> labels;
  std::string label_selector;
  // Field selection, the same way ("metadata.name=x").
  std::map<std::string, std::string> fields;
  std::string field_selector;
  // Page size. List always follows the pages to the end; 0 asks for
  // everything in one reply.
  int64_t limit = 0;
  // List: "" the latest state, "0" any state the server holds. Watch: the
  // version to start after ("" or "0": every current object first, as ADDED).
  std::string resource_version;
  // Watch only: ask for BOOKMARK events.
  bool allow_watch_bookmarks = false;
  // Watch only: the server ends the watch after this long; 0: its default.
  int64_t timeout_seconds = 0;
};

struct CreateOptions {
  bool dry_run = false;       // validate and answer, but store nothing
  std::string field_manager;  // "" lets the server name the manager
};

struct UpdateOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct PatchOptions {
  bool dry_run = false;
  // Required for an apply patch; optional for the others.
  std::string field_manager;
  // Apply patches only: take fields owned by other managers instead of
  // failing with a conflict. Unset leaves the server's default (no force).
  std::optional<bool> force;
};

struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resource_version;
};

struct DeleteOptions {
  // "" leaves the kind's default; else kDeletePropagation*.
  std::string propagation_policy;
  // The delete fails with a conflict unless the stored object still has them.
  Preconditions preconditions;
  std::optional<int64_t> grace_period_seconds;
  bool dry_run = false;
};

struct DeleteAllOfOptions {
  ListOptions list;  // which objects; limit and the watch fields are ignored
  DeleteOptions delete_options;
};

using SubResourceUpdateOptions = UpdateOptions;
using SubResourcePatchOptions = PatchOptions;

enum class PatchType { kJSON, kMerge, kStrategicMerge, kApply };

// "application/json-patch+json", "application/merge-patch+json",
// "application/strategic-merge-patch+json", "application/apply-patch+yaml".
std::string_view PatchContentType(PatchType type);

// Patch is a patch type and the way to make its body from the object being
// patched. A plain value; copies are cheap.
class Patch {
 public:
  using DataFunc = std::function<Result<std::string>(const nlohmann::json& object)>;

  // A patch whose body is `data` whatever the object.
  static Patch Raw(PatchType type, std::string data);
  // Server-side apply of the object itself: the body is the object's JSON
  // (with apiVersion and kind). Needs PatchOptions::field_manager.
  static Patch Apply();
  // A JSON merge patch (RFC 7386) from `original` to the object patched:
  // members that changed, null for members removed. An object without
  // changes gives "{}".
  static Patch MergeFrom(const kube::Object& original);

  PatchType type() const { return type_; }
  // The body for `object`, the patched object's JSON form.
  [[nodiscard]] Result<std::string> Data(const nlohmann::json& object) const { return data_(object); }

 private:
  Patch(PatchType type, DataFunc data) : type_(type), data_(std::move(data)) {}

  PatchType type_;
  DataFunc data_;
};

// The JSON merge patch that turns `from` into `to` (objects recurse, any
// other change is a replacement, a removed member is null).
nlohmann::json CreateMergePatch(const nlohmann::json& from, const nlohmann::json& to);

class Reader {
 public:
  virtual ~Reader() = default;

  // Fills `obj` with the stored object of its kind named by `key`. NotFound
  // when there is none; `obj` is then untouched.
  [[nodiscard]] virtual Result<void> Get(const Context& ctx, const ObjectKey& key, kube::Object& obj,
                                         const GetOptions& opts = {}) = 0;
  // Fills `list` with the objects of its item kind (a typed list, or an
  // UnstructuredList naming its list kind) that the options select. The
  // list's metadata is the first page's, without a continue token.
  [[nodiscard]] virtual Result<void> List(const Context& ctx, kube::ObjectList& list,
                                          const ListOptions& opts = {}) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Stores `obj` and fills it with what the server stored (uid,
  // resourceVersion, defaults). AlreadyExists when the name is taken.
  [[nodiscard]] virtual Result<void> Create(const Context& ctx, kube::Object& obj, const CreateOptions& opts = {}) = 0;
  // Replaces the stored object (status excepted where the kind has a status
  // subresource) and fills `obj` with the result. Conflict when its
  // resourceVersion is not the stored one; NotFound when absent.
  [[nodiscard]] virtual Result<void> Update(const Context& ctx, kube::Object& obj, const UpdateOptions& opts = {}) = 0;
  // Patches the stored object named by `obj` and fills `obj` with the
  // result. An apply patch creates the object when absent; a conflict with
  // another manager's fields is a Conflict unless forced.
  [[nodiscard]] virtual Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                                           const PatchOptions& opts = {}) = 0;
  // Asks for the deletion of the object named by `obj` (which is not
  // changed). An object with finalizers stays, with a deletion timestamp,
  // until they are removed. NotFound when absent.
  [[nodiscard]] virtual Result<void> Delete(const Context& ctx, const kube::Object& obj,
                                            const DeleteOptions& opts = {}) = 0;
  // Deletes every object of the kind of `obj` that the options select.
  [[nodiscard]] virtual Result<void> DeleteAllOf(const Context& ctx, const kube::Object& obj,
                                                 const DeleteAllOfOptions& opts = {}) = 0;
};

// Writes the status subresource. For a kind without one the server answers
// NotFound.
class SubResourceWriter {
 public:
  virtual ~SubResourceWriter() = default;

  [[nodiscard]] virtual Result<void> Update(const Context& ctx, kube::Object& obj,
                                            const SubResourceUpdateOptions& opts = {}) = 0;
  [[nodiscard]] virtual Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                                           const SubResourcePatchOptions& opts = {}) = 0;
};

class Client : public Reader, public Writer {
 public:
  // The status writer; it lives as long as the client.
  virtual SubResourceWriter& Status() = 0;

  // The scheme and mapper the client resolves kinds with; they outlive it.
  virtual const kube::Scheme& scheme() const = 0;
  virtual RESTMapper& rest_mapper() = 0;

  // The kind of `obj` (through the scheme for a typed object).
  [[nodiscard]] virtual Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject& obj) const = 0;
  // Whether the kind of `obj` is namespaced (may read discovery); a no-match
  // error when the cluster does not serve it.
  [[nodiscard]] virtual Result<bool> IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) = 0;
};

// A Client that can also watch.
class WithWatch : public Client {
 public:
  // Opens a watch of the item kind of `list` (which is not changed) with the
  // selection of `opts`. A failure the server answers with (410 for a too-old
  // version included) arrives as the watch's ERROR event, with the decoded
  // status in its error; an ERROR event is the last one. The watch must be
  // destroyed before the client.
  [[nodiscard]] virtual Result<std::unique_ptr<WatchInterface>> Watch(const Context& ctx,
                                                                      const kube::ObjectList& list,
                                                                      const ListOptions& opts = {}) = 0;

  // One page of a listing of the item kind of `page`, with the selection and
  // page size of `opts`: the first one when `continue_token` is "", else the
  // one the token names (a page of the first one's snapshot). The page's
  // items replace what `page` held; its ListMeta holds the listing's
  // resourceVersion and the next page's token ("" after the last).
  //
  // `next`, when set, is called once with that token as soon as it is known:
  // before the items are decoded when the reply shows it, so that the next
  // page can be asked for meanwhile. Errors are List's; after one, `page` is
  // unspecified (`next` may have been called).
  //
  // This implementation lists everything through List, as a first page
  // after which nothing follows.
  [[nodiscard]] virtual Result<void> ListPage(const Context& ctx, kube::ObjectList& page, const ListOptions& opts,
                                              const std::string& continue_token,
                                              const std::function<void(const std::string&)>& next = {});
};

}  // namespace mv::runtime
