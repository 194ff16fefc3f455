// The watch contract every source of change events shares: the API-server
// client's watches, the lister/watchers an informer runs (the API server's
// and the entity store's) and the test doubles. A watch is a producer that
// sends WatchEvents, in order, on its result channel and closes the channel
// when it is over.
//
//   auto w = client.Watch(ctx, list, {.resource_version = rv});
//   while (auto ev = (*w)->ResultChan().Recv(ctx)) {
//     if (ev->type == kError) ...           // the last event of the watch
//   }                                       // closed: the watch is over
//
// Event types, as the watch protocol names them:
// - "ADDED", "MODIFIED", "DELETED" carry the object.
// - "BOOKMARK" carries only the kind and a resourceVersion to resume from;
//   whoever asked for bookmarks consumes them.
// - "ERROR" ends the watch. An informer reads only its object (a Status
//   document); the API-server client also decodes the status into `error`
//   (IsGone when the requested resourceVersion left the server's history).
// Deletions can be missed by a watch that ends and resumes: clean-up that
// must happen belongs behind a finalizer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "com/channel.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::runtime {

inline constexpr std::string_view kAdded = "ADDED";
inline constexpr std::string_view kModified = "MODIFIED";
inline constexpr std::string_view kDeleted = "DELETED";
inline constexpr std::string_view kBookmark = "BOOKMARK";
inline constexpr std::string_view kError = "ERROR";

struct WatchEvent {
  std::string type;
  // The object: a kube::Object for the three change types and bookmarks, a
  // Status document for "ERROR" when the source has one; null when the event
  // carries none. Shared and immutable: copy before changing.
  std::shared_ptr<const kube::RuntimeObject> object;
  // "ERROR": the failure the event reports, when the source decoded it. A
  // change event: why its object did not decode into the watched type (the
  // object is then the kube::Unstructured it is); consumers leave it out.
  std::optional<Error> error;
};

class WatchInterface {
 public:
  // Destroying a watch stops it and waits for whatever task it runs, so no
  // producer outlives its watch.
  virtual ~WatchInterface() = default;

  // Asks the producer to end; it then closes the result channel. Idempotent,
  // any thread.
  virtual void Stop() = 0;

  // The events, in order; the producer closes it when the watch is over.
  // Valid as long as the watch.
  virtual com::Channel<WatchEvent>& ResultChan() = 0;
};

}  // namespace mv::runtime
