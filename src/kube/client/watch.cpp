/*
 * Reads a watch response on a background thread and turns it into events on a bounded channel.
 * Each chunk from the REST client goes through the framer, which returns completed JSON objects;
 * these are parsed, checked, decoded and sent in order. The reading thread and Stop share one
 * cancellable context, which is how a blocked read or send is brought to an end. At most one
 * stream-ending ERROR event is sent, and the channel is closed after it.
 */
#include "kube/client/watch.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "kube/client/errors.h"
#include "kube/unstructured.h"

namespace mv::kube::client {
namespace {

using runtime::WatchEvent;

bool KnownType(std::string_view t) {
  return t == runtime::kAdded || t == runtime::kModified || t == runtime::kDeleted || t == runtime::kBookmark ||
         t == runtime::kError;
}

WatchEvent ErrorEvent(Error err) {
  WatchEvent ev;
  ev.type = std::string(runtime::kError);
  ev.error = std::move(err);
  return ev;
}

// Shaped as an API status with code 500, so consumers can handle it like an error reported by the
// server.
Error DecodeFailure(std::string_view why) {
  return StatusError({.code = 500,
                      .reason = std::string(kReasonInternalError),
                      .message = "unable to decode an event from the watch stream: " + std::string(why)});
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

// Tracks nesting depth and string state across calls, so an object may be split anywhere, even
// between a backslash and the character it escapes. Between calls buf_ holds the unfinished
// object, and is empty when depth_ is 0.
Result<void> JSONStreamFramer::Feed(std::string_view chunk, std::vector<std::string>& out) {
  size_t start = 0;  // where the part of the object in progress begins within chunk
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (depth_ == 0) {
      if (IsSpace(c)) {
        start = i + 1;
        continue;
      }
      // Only a brace may open an event, so a top-level array such as [1,2] is refused at its first
      // character.
      if (c != '{') return Err(DecodeFailure("unexpected text between events"));
      depth_ = 1;
      start = i;
      continue;
    }
    if (in_string_) {
      // The character after a backslash is skipped whatever it is, so \" does not end the string.
      // Braces inside strings never reach the depth count.
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') in_string_ = false;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter. A mismatched pair such as {] is still cut out as a
      // frame, and it is the JSON parse in Run that rejects it.
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        // The limit applies to the whole object, not to the chunk: with a limit of 16, 10 buffered
        // bytes plus 8 new ones fail.
        if (buf_.size() + (i + 1 - start) > max_bytes_) return Err(DecodeFailure("event too large"));
        buf_.append(chunk.substr(start, i + 1 - start));
        out.push_back(std::move(buf_));
        // A moved-from string has unspecified content, so it is cleared before the next object
        // starts.
        buf_.clear();
        start = i + 1;
      }
    }
  }
  if (depth_ > 0) {
    // Checked for unfinished objects too, so an object that never closes cannot grow the buffer
    // past the limit.
    if (buf_.size() + (chunk.size() - start) > max_bytes_) return Err(DecodeFailure("event too large"));
    buf_.append(chunk.substr(start));
  }
  return {};
}

// A queue of 0 is raised to 1, so the channel has room for at least one event.
StreamWatcher::StreamWatcher(const Context& parent, size_t queue) : events_(queue == 0 ? 1 : queue) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::unique_ptr<StreamWatcher> StreamWatcher::Start(const Context& ctx, RESTClient& rest, RESTRequest req,
                                                    DecodeFunc decode, size_t queue) {
  std::unique_ptr<StreamWatcher> w(new StreamWatcher(ctx, queue));
  StreamWatcher* self = w.get();
  // The thread uses the raw pointer and the borrowed client. That holds because the destructor
  // joins it before any member is destroyed.
  self->thread_ = std::thread([self, &rest, req = std::move(req), decode = std::move(decode)] {
    self->Run(rest, req, decode);
  });
  return w;
}

StreamWatcher::~StreamWatcher() { Stop(); }

void StreamWatcher::Stop() {
  std::lock_guard l(stop_mu_);
  // Cancelling must precede the join, or Run could stay blocked on the stream or on a full queue.
  // A repeated call finds the thread no longer joinable and skips the join.
  cancel_();
  if (thread_.joinable()) thread_.join();
  events_.Close();
}

bool StreamWatcher::Emit(WatchEvent ev) { return events_.Send(ctx_, std::move(ev)).has_value(); }

void StreamWatcher::Run(RESTClient& rest, const RESTRequest& req, const DecodeFunc& decode) {
  JSONStreamFramer framer(rest.max_body_bytes());
  std::vector<std::string> frames;
  // Keeps the check after Stream from sending a second ERROR event when the callback itself ended
  // the stream.
  bool ended = false;  // an ERROR event went out, or the watch is being stopped

  auto on_chunk = [&](std::string_view chunk) -> bool {
    frames.clear();
    if (auto r = framer.Feed(chunk, frames); !r) {
      Emit(ErrorEvent(r.error()));
      ended = true;
      return false;
    }
    for (const std::string& frame : frames) {
      // Exceptions are off, so bad JSON comes back as a discarded value and becomes an ERROR event
      // instead of escaping the thread.
      nlohmann::json doc = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded() || !doc.is_object()) {
        Emit(ErrorEvent(DecodeFailure("not a JSON object")));
        ended = true;
        return false;
      }
      auto type_it = doc.find("type");
      auto obj_it = doc.find("object");
      const std::string* type = nullptr;
      if (type_it != doc.end() && type_it->is_string()) type = &type_it->get_ref<const std::string&>();
      if (type == nullptr || !KnownType(*type) || obj_it == doc.end() || !obj_it->is_object()) {
        Emit(ErrorEvent(DecodeFailure("an event needs a known type and an object")));
        ended = true;
        return false;
      }
      if (*type == runtime::kError) {
        Emit(ErrorEvent(ErrorFromStatus(*obj_it, 500)));
        ended = true;
        return false;
      }
      auto object = decode(*obj_it);
      WatchEvent ev;
      ev.type = *type;
      if (object) {
        ev.object = std::shared_ptr<const kube::Object>(std::move(*object));
      } else {
        // One object that does not fit the asked type must not end the
        // stream for every other: it comes as the schemaless object it is,
        // with the reason, for the consumer to leave out.
        auto raw = kube::Unstructured::FromTree(*obj_it);
        if (!raw) {
          Emit(ErrorEvent(DecodeFailure(object.error().Message())));
          ended = true;
          return false;
        }
        ev.object = std::make_shared<const kube::Unstructured>(std::move(*raw));
        ev.error = DecodeFailure(object.error().Message());
      }
      if (!Emit(std::move(ev))) {
        ended = true;
        return false;
      }
    }
    return true;
  };

  auto r = rest.Stream(ctx_, req, on_chunk);
  // A failure of our own stopping is no event; any other failure is.
  if (!r && !ended && !ctx_.Done()) Emit(ErrorEvent(r.error()));
  // Closing here tells the consumer that the watch is over even if nobody calls Stop, which closes
  // the channel as well.
  events_.Close();
}

}  // namespace mv::kube::client
