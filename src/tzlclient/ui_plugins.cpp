// UI plug-ins and their upload.
#include <mutex>

#include "com/http/url.h"
#include "com/strconv.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

using com::http::PathSegmentEscape;

constexpr std::string_view kPlugins = "/cloudapi/extensions/ui";

// Only the id is escaped, so that it stays one path segment; `rest` is appended as it is because
// its slashes are separators. Id "42" with "/plugin" gives "/cloudapi/extensions/ui/42/plugin".
std::string PluginPath(const std::string& id, std::string_view rest = "") {
  return std::string(kPlugins) + "/" + PathSegmentEscape(id) + std::string(rest);
}

// "scheme://host:port" in lower case, the scheme's default port filled in,
// so that two spellings of one origin compare equal.
std::string Origin(std::string_view scheme, std::string_view host) {
  std::string out = com::ToLower(scheme) + "://" + com::ToLower(host);
  // The colons inside a bracketed IPv6 host are not port separators. In "[::1]" the last colon (2)
  // lies before the bracket (4), so there is no port; in "[::1]:8443" it lies after it (5), so
  // there is one.
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!has_port) out += com::EqualFold(scheme, "https") ? ":443" : ":80";
  return out;
}

}  // namespace

std::optional<std::string> UploadAddressFromLink(std::string_view link) {
  const size_t lt = link.find('<');
  const size_t gt = link.find('>');
  size_t start = 0;
  size_t end = link.size();
  if (lt != std::string_view::npos) {
    // An address opened and never closed, or closed before it opens, is no
    // address.
    if (gt == std::string_view::npos || gt < lt) return std::nullopt;
    start = lt + 1;
    end = gt;
  } else if (gt != std::string_view::npos) {
    end = gt;
  }
  // Reached by an empty link, by "<>" and by a link that starts with ">".
  if (start >= end) return std::nullopt;
  return std::string(link.substr(start, end - start));
}

Result<UIPlugin> Session::GetUIPlugin(const Context& ctx, const std::string& id) {
  return exchange<UIPlugin>(ctx, "GET", PluginPath(id));
}

Result<UIPlugin> Session::CreateUIPlugin(const Context& ctx, const UIPluginMetadata& uiMeta) {
  return exchange<UIPlugin>(ctx, "POST", kPlugins, uiMeta);
}

Result<std::vector<UIPlugin>> Session::ListUIPlugins(const Context& ctx, const FilterMap& filters) {
  // Built in every case, but passed on only when there are filters, so an unfiltered listing sends
  // no "filter" parameter.
  const com::http::Query query{{"filter", {BuildFiltersFromMap(filters)}}};
  return exchange<std::vector<UIPlugin>>(ctx, "GET", kPlugins, nullptr, filters.empty() ? nullptr : &query);
}

Result<void> Session::UpdateUIPlugin(const Context& ctx, const std::string& id, const UIPluginMetadata& uiMeta) {
  return exchange<void>(ctx, "PUT", PluginPath(id), uiMeta);
}

Result<void> Session::DeleteUIPlugin(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "DELETE", PluginPath(id));
}

Result<void> Session::PublishUIPluginToAllTenants(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "POST", PluginPath(id, "/tenants/publishAll"));
}

Result<void> Session::UnpublishUIPluginFromAllTenants(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "POST", PluginPath(id, "/tenants/unpublishAll"));
}

// Goes through doRequest and handleResponse instead of exchange because the result is in the
// reply's Link header, which needs the response itself. The address returned is meant for
// UploadUIPluginZipFile.
Result<std::string> Session::EnableUIPluginUpload(const Context& ctx, const std::string& id,
                                                  const UIPluginUploadSpec& body) {
  auto encoded = jsonBody(body);
  if (!encoded) return Err(encoded.error());
  auto resp = doRequest(ctx, "POST", PluginPath(id, "/plugin"), &*encoded, nullptr);
  if (!resp) return Err(resp.error());
  // A refusal carries no usable link: report the platform's error, not success.
  if (auto r = handleResponse(*resp, nullptr); !r) return Err(r.error());
  auto address = UploadAddressFromLink(resp->headers.Value("Link"));
  if (!address) return Err("failed to get zip transfer link from response header");
  return *address;
}

Result<void> Session::UploadUIPluginZipFile(const Context& ctx, const std::string& uploadUrl,
                                            const std::string& zipBytes) {
  // Parsed before anything is sent: a malformed address fails here, and the origin check below
  // needs its scheme and host.
  auto url = com::http::ParseURL(uploadUrl);
  if (!url) return Err(url.error());
  // Built by hand because `uploadUrl` is a complete address, not a path below the session's own
  // host.
  com::http::Request req{.method = "PUT", .url = uploadUrl, .body = zipBytes};
  req.headers.Set("Content-Type", "application/*+json");
  // The address comes from a reply header and may name any host: the
  // session's credentials go only to the session's own origin.
  if (Origin(url->scheme, url->host) == Origin(c_.scheme(), c_.host())) {
    // The shared lock covers only the reading of auth_ and is released before the transfer, so a
    // long upload does not hold up a change of credentials. Without credentials the request goes
    // out with no Authorization header.
    std::shared_lock<std::shared_mutex> l(authLock_);
    if (auth_) req.headers.Set("Authorization", auth_->Auth());
  }
  auto resp = c_.cli().RoundTrip(ctx, req);
  if (!resp) return Err(resp.error());
  // A completed round trip may still carry a refusal, so the status decides the result.
  return checkReplyStatus(*resp);
}

}  // namespace mv::tzlclient
