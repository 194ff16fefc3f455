/*
 * Turns a Reply into a cpp-httplib response: status and headers first, then the body, streamed
 * from a callback or set whole.
 */
#include "httpfake/reply.h"

#include <httplib.h>

#include <algorithm>

namespace mv::testing::httpfake {

Reply Reply::JSON(int status, const nlohmann::json& body) { return Reply{status, body.dump(), "application/json", {}}; }

void Send(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.stream) {
    static constexpr size_t kPiece = 1u << 20;
    res.set_content_provider(
        reply.stream_size, reply.content_type,
        [stream = std::move(reply.stream)](size_t offset, size_t length, httplib::DataSink& sink) {
          // Called again with a growing offset until stream_size bytes are sent; the cap keeps
          // each piece at 1 MiB (1u << 20) or less.
          const std::string piece = stream(offset, std::min(length, kPiece));
          return sink.write(piece.data(), piece.size());
        });
    return;
  }
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace mv::testing::httpfake
