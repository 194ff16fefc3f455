// Legacy media and the query service.
#include "com/http/url.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

std::string MediaPath(const std::string& id) { return "/api/media/" + com::http::PathSegmentEscape(URNToUUID(id)); }

// The first "download:default" link over the files in order: its address
// and its file's size; empty and 0 when none qualifies.
std::pair<std::string, int64_t> DownloadLink(const FilesList& files) {
  for (const File& f : files.Files) {
    for (const Link& l : f.Links) {
      if (l.Rel == kLinkRelDownloadDefault) return {l.Href, f.Size};
    }
  }
  return {"", 0};
}

// The path of a transfer address: an absolute URL, or a path from the root.
Result<std::string> TransferPath(const std::string& href) {
  if (href.starts_with('/')) return href.substr(0, href.find_first_of("?#"));
  auto url = com::http::ParseURL(href);
  if (!url) return Err(url.error());
  return url->path;
}

}  // namespace

Result<Media> Session::GetMedia(const Context& ctx, const std::string& id) {
  return exchange<Media>(ctx, "GET", MediaPath(id));
}

Result<Task> Session::EnableMediaDownload(const Context& ctx, const std::string& id) {
  return exchange<Task>(ctx, "POST", MediaPath(id) + "/action/enableDownload");
}

Result<std::string> Session::DownloadMediaFile(const Context& ctx, const std::string& id) {
  auto media = GetMedia(ctx, id);
  if (!media) return Err(media.error());
  if (!media->Files) {
    auto task = EnableMediaDownload(ctx, id);
    if (!task) return Err(task.error());
    if (auto r = waitForTaskSuccess(ctx, task->ID, Duration::Seconds(1), Duration::Seconds(180)); !r) {
      return Err(Wrap(r.error(), "enable media download task failed"));
    }
    media = GetMedia(ctx, id);
    if (!media) return Err(media.error());
  }
  if (!media->Files || media->Files->Files.empty()) return Err("no transfer file found for media " + id);

  const auto [href, size] = DownloadLink(*media->Files);
  auto path = TransferPath(href);
  if (!path) return Err(Wrap(path.error(), "invalid transfer URL"));
  // Only the path is taken: the download goes to the session's own host, so
  // the session's token never follows a link to another one.
  auto resp = doRequest(ctx, "GET", *path, nullptr, nullptr, {withAccept("application/binary")});
  if (!resp) return Err(resp.error());
  auto body = handleRawResponse(*resp);
  if (!body) return Err(body.error());
  if (static_cast<int64_t>(body->size()) != size) {
    return Err("unexpected size of media file, expect " + std::to_string(size) + ", actual " +
               std::to_string(body->size()));
  }
  return body;
}

Result<std::vector<json::RawJSON>> Session::queryRecords(const Context& ctx,
                                                         const std::map<std::string, std::string>& params) {
  com::http::Query query{{"pageSize", {"128"}}, {"page", {"1"}}};
  for (const auto& [key, value] : params) query[key] = {value};
  auto page = exchange<LegacyPage>(ctx, "GET", "/api/query", nullptr, &query);
  if (!page) return Err(page.error());
  return std::move(page->Records);
}

}  // namespace mv::tzlclient
