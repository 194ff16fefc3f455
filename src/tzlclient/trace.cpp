/*
 * Wraps another transport so that an exchange leaves a request entry before sending and a response
 * entry after it. Both round-trip methods pass their real call as a closure to Traced, which
 * decides whether to log and returns the result unchanged. Messages are first dumped to text and
 * then masked line by line, so the dump functions themselves return credentials in the clear.
 */
#include "tzlclient/trace.h"

#include <uuid/uuid.h>

#include <array>

#include "com/http/url.h"
#include "com/strconv.h"
#include "tzlclient/client.h"

namespace mv::tzlclient {

namespace {

constexpr std::array<std::string_view, 5> kCredentialHeaders = {
    "Authorization", "X-Pellix-Authorization", "X-Zorvane-Pellix-Access-Token", "Cookie", "Set-Cookie"};

std::string NewTraceID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Masks one line (without its line end).
std::string MaskLine(std::string_view line) {
  // The leftmost match wins, so "Set-Cookie: a=b" matches at 0 before "Cookie" could match at 4.
  // In "Proxy-Authorization: x" the name matches at 6 with its colon at 19, giving
  // "Proxy-Authorization: ******".
  for (size_t pos = 0; pos < line.size(); ++pos) {
    for (std::string_view name : kCredentialHeaders) {
      const size_t colon = pos + name.size();
      // At least one character after the colon.
      if (colon + 1 >= line.size() || line[colon] != ':') continue;
      if (!com::EqualFold(line.substr(pos, name.size()), name)) continue;
      return std::string(line.substr(0, colon)) + ": ******";
    }
  }
  return std::string(line);
}

void AppendHeaders(std::string& out, const com::http::Headers& headers) {
  for (const auto& [name, value] : headers.entries()) out += name + ": " + value + "\r\n";
}

}  // namespace

std::string MaskDump(std::string_view dump) {
  std::string out;
  out.reserve(dump.size());
  while (!dump.empty()) {
    size_t nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    std::string_view end = nl == std::string_view::npos ? "" : "\n";
    // The CR comes off before masking and goes back with the line end. Left on, it would be
    // swallowed by the mask, and would count as the character after the colon in an empty
    // "Cookie:" line.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      end = nl == std::string_view::npos ? "\r" : "\r\n";
    }
    out += MaskLine(line);
    out += end;
    if (nl == std::string_view::npos) break;
    dump.remove_prefix(nl + 1);
  }
  return out;
}

// A URL that does not parse still gives a dump, with target "/" and an empty Host.
std::string DumpRequest(const com::http::Request& req) {
  std::string target = "/";
  std::string host;
  if (auto u = com::http::ParseURL(req.url)) {
    host = u->host;
    target = u->path.empty() ? "/" : u->path;
    if (!u->query.empty()) target += "?" + u->query;
  }
  std::string out = req.method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  AppendHeaders(out, req.headers);
  out += "\r\n";
  return out;
}

std::string DumpResponse(const com::http::Response& resp) {
  std::string out = "HTTP/1.1 " + resp.Status() + "\r\n";
  AppendHeaders(out, resp.headers);
  out += "\r\n";
  return out;
}

namespace {

// One exchange through `send`, traced at verbosity 2.
template <class Send>
Result<com::http::Response> Traced(const com::http::Request& req, const Send& send) {
  const log::Logger base = PackageLogger();
  // Checked first so that untraced calls pay for neither a trace ID nor a dump.
  if (!base.V(2).Enabled()) return send();
  const log::Logger logger = base.WithValues("traceID", NewTraceID()).V(2);
  logger.Info("==> HTTP", "request", MaskDump(DumpRequest(req)));
  auto resp = send();
  // A failed exchange leaves only its "==> HTTP" entry; the error itself goes back to the caller.
  if (resp) logger.Info("<== HTTP", "response", MaskDump(DumpResponse(*resp)));
  return resp;
}

}  // namespace

Result<com::http::Response> TracingTransport::RoundTrip(const Context& ctx, const com::http::Request& req) {
  return Traced(req, [&] { return inner_.RoundTrip(ctx, req); });
}

// Chunks go straight to the caller's callback and are not logged.
Result<com::http::Response> TracingTransport::RoundTripStream(const Context& ctx, const com::http::Request& req,
                                                              const com::http::ChunkFunc& on_chunk) {
  return Traced(req, [&] { return inner_.RoundTripStream(ctx, req, on_chunk); });
}

}  // namespace mv::tzlclient
