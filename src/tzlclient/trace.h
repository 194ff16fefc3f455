// The tracing transport: every HTTP exchange of the package passes through
// it and, at verbosity 2 of the package logger, is logged as "==> HTTP" (the
// request line and headers) and "<== HTTP" (the status line and headers),
// both under one random "traceID". Bodies are never dumped, so neither login
// credentials in a form nor entity content reach the log, and every
// credential header is masked, in whatever letter case its name is written.
#pragma once

#include <string>
#include <string_view>

#include "com/http/client.h"

namespace mv::tzlclient {

class TracingTransport final : public com::http::Transport {
 public:
  // Borrows `inner`, which must outlive this transport.
  explicit TracingTransport(com::http::Transport& inner) : inner_(inner) {}

  // Transport
  Result<com::http::Response> RoundTrip(const Context& ctx, const com::http::Request& req) override;
  Result<com::http::Response> RoundTripStream(const Context& ctx, const com::http::Request& req,
                                              const com::http::ChunkFunc& on_chunk) override;

 private:
  com::http::Transport& inner_;
};

// "GET /path?query HTTP/1.1\r\nHost: h\r\nName: value\r\n...\r\n"
std::string DumpRequest(const com::http::Request& req);
// "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n"
std::string DumpResponse(const com::http::Response& resp);

// Replaces, on each line, the text from the first credential header name
// ("Authorization", "X-Pellix-Authorization", "X-Zorvane-Pellix-Access-Token",
// "Cookie", "Set-Cookie"; any letter case) that is followed directly by ":"
// and at least one character, up to the line end, with that name and
// ": ******". Text before the name on the line stays, so a name that ends in
// one of these (such as Proxy-Authorization) keeps its full spelling.
std::string MaskDump(std::string_view dump);

}  // namespace mv::tzlclient
