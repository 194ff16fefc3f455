// The watch stream: the server writes one JSON event after another
// ({"type": "ADDED", "object": {...}}); StreamWatcher reads them on a thread
// of its own and sends them, decoded, on its result channel, a bounded queue
// (a consumer that falls behind slows the stream down; nothing is dropped).
//
// How a watch ends (the channel is closed after it): the server closes the
// stream (no event: the caller watches again from the last resourceVersion
// it saw), the server sends an ERROR event (its Status becomes the event's
// error; a too-old version is IsGone), the request fails (an ERROR event with
// that failure, e.g. the status of a refused request), an event does not
// decode (an ERROR event), or Stop / the end of the context given to Start
// (no event). A change event whose object is JSON but does not decode into
// the asked type does not end it: the event carries the object as a
// kube::Unstructured and the decode failure as its error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/watch.h"
#include "com/channel.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/client/rest_client.h"
#include "kube/object.h"

namespace mv::kube::client {

// JSONStreamFramer cuts a byte stream into its top-level JSON objects,
// whatever the chunking and with or without newlines between them.
class JSONStreamFramer {
 public:
  // An object longer than `max_bytes` is an error.
  explicit JSONStreamFramer(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Adds a chunk and appends every object it completes to `out`. An error
  // (text outside an object, an oversized object) is final.
  [[nodiscard]] Result<void> Feed(std::string_view chunk, std::vector<std::string>& out);

 private:
  const size_t max_bytes_;
  std::string buf_;    // the object in progress
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

class StreamWatcher final : public runtime::WatchInterface {
 public:
  // Makes the event's object from its JSON form.
  using DecodeFunc = std::function<Result<std::unique_ptr<kube::Object>>(const nlohmann::json& object)>;

  // Starts the request on a new thread. Borrows `rest`, which must outlive
  // the watcher. `queue` bounds the events read ahead of the consumer.
  static std::unique_ptr<StreamWatcher> Start(const Context& ctx, RESTClient& rest, RESTRequest req,
                                              DecodeFunc decode, size_t queue = 100);
  // Stops and joins the reading thread.
  ~StreamWatcher() override;

  // runtime::WatchInterface
  void Stop() override;
  com::Channel<runtime::WatchEvent>& ResultChan() override { return events_; }

 private:
  StreamWatcher(const Context& parent, size_t queue);
  void Run(RESTClient& rest, const RESTRequest& req, const DecodeFunc& decode);
  // Queues an event; false when the watch is ending.
  bool Emit(runtime::WatchEvent ev);

  Context ctx_;  // constant after construction; ends the stream
  CancelFunc cancel_;
  com::Channel<runtime::WatchEvent> events_;  // does its own locking
  std::thread thread_;                        // joined by Stop
  std::mutex stop_mu_;                        // serialises Stop
};

}  // namespace mv::kube::client
