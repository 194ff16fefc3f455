// Records of the platform's legacy API: media (uploaded files such as
// images), their transfer links, and the pages of its query service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com/json.h"

namespace mv::tzlclient {

// The link relation of a media file's download address.
inline constexpr std::string_view kLinkRelDownloadDefault = "download:default";

struct Link {
  std::string ID;    // "id", left out when empty
  std::string Name;  // "name", left out when empty
  std::string Href;  // "href", always written
  std::string Rel;   // "rel", always written
  std::string Type;  // "type", left out when empty
  bool operator==(const Link&) const = default;
};
MV_JSON_DECLARE(Link)

struct File {
  std::string Name;        // "name", left out when empty
  std::vector<Link> Links;  // "link", left out when empty
  int64_t Size = 0;        // "size" in bytes, left out when 0
  bool operator==(const File&) const = default;
};
MV_JSON_DECLARE(File)

struct FilesList {
  std::vector<File> Files;  // "file", left out when empty
  bool operator==(const FilesList&) const = default;
};
MV_JSON_DECLARE(FilesList)

// A media item. The platform lists its files (with their download links)
// only once downloading has been enabled.
struct Media {
  std::string ID;                  // "id", left out when empty
  std::string Href;                // "href", left out when empty
  std::string Name;                // "name", left out when empty
  std::vector<Link> Links;         // "link", left out when empty
  std::optional<FilesList> Files;  // "files", left out when absent
  bool operator==(const Media&) const = default;
};
MV_JSON_DECLARE(Media)

// One page of the query service; every member is always written.
struct LegacyPage {
  int64_t Page = 0;                    // "page"
  int64_t PageSize = 0;                // "pageSize"
  int64_t Total = 0;                   // "total"
  std::vector<json::RawJSON> Records;  // "record", kept undecoded
};
MV_JSON_DECLARE(LegacyPage)

}  // namespace mv::tzlclient
