// Legacy media and the query service.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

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

// A download may take the client's time limit plus one second per MiB: a
// large file at a fair rate is not cut off, and a stalled one still ends.
std::chrono::milliseconds MediaDownloadTimeout(Duration limit, uint64_t size) {
  constexpr uint64_t kMiB = 1u << 20;
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit.chrono()) +
         std::chrono::seconds((size + kMiB - 1) / kMiB);
}

}  // namespace

Result<Media> Session::GetMedia(const Context& ctx, const std::string& id) {
  return exchange<Media>(ctx, "GET", MediaPath(id));
}

Result<Task> Session::EnableMediaDownload(const Context& ctx, const std::string& id) {
  return exchange<Task>(ctx, "POST", MediaPath(id) + "/action/enableDownload");
}

Result<void> Session::DownloadMediaFile(const Context& ctx, const std::string& id, const std::string& destination) {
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

  const auto [href, listed] = DownloadLink(*media->Files);
  const uint64_t size = listed > 0 ? static_cast<uint64_t>(listed) : 0;
  auto path = TransferPath(href);
  if (!path) return Err(Wrap(path.error(), "invalid transfer URL"));

  const std::filesystem::path target(destination);
  std::filesystem::path partial = target;
  partial += ".part";
  auto failed = [&](mv::Error err) -> Result<void> {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return Err(std::move(err));
  };
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) return Err("failed to write media file " + destination + ": cannot open " + partial.string());

  // Only the path is taken: the download goes to the session's own host, so
  // the session's token never follows a link to another one. The listed
  // size bounds what is taken, whatever the platform sends.
  com::http::Request req = newRequest(ctx, "GET", *path, nullptr, nullptr, {withAccept("application/binary")});
  req.timeout = MediaDownloadTimeout(c_.timeout(), size);
  uint64_t received = 0;
  bool over = false;
  auto resp = c_.cli().RoundTripStream(ctx, req, [&](std::string_view chunk) {
    if (chunk.size() > size - received) {
      over = true;
      return false;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    received += chunk.size();
    return static_cast<bool>(out);
  });
  out.close();
  if (!resp) return failed(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    auto body = handleRawResponse(*resp);
    return failed(body ? mv::Error::New("bad status " + resp->Status()) : body.error());
  }
  if (over) {
    return failed(mv::Error::New("unexpected size of media file, expect " + std::to_string(size) + ", actual more than " +
                             std::to_string(size)));
  }
  if (!out) return failed(mv::Error::New("failed to write media file " + destination));
  if (received != size) {
    return failed(mv::Error::New("unexpected size of media file, expect " + std::to_string(size) + ", actual " +
                             std::to_string(received)));
  }
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) return failed(mv::Error::New("failed to write media file " + destination + ": " + ec.message()));
  return {};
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
