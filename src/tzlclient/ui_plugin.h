// UI plug-ins: extensions of the platform's portal, described by their
// metadata and uploaded as a zip archive in two steps (EnableUIPluginUpload
// announces the archive and yields a transfer address, UploadUIPluginZipFile
// sends it there).
#pragma once

#include <cstdint>
#include <string>

#include "com/json.h"

namespace mv::tzlclient {

// Every member of these records is left out when empty or false.

struct UIPluginMetadata {
  std::string PluginName;       // "pluginName"
  std::string Vendor;           // "vendor"
  std::string Description;      // "description"
  std::string Version;          // "version"
  std::string License;          // "license"
  std::string Link;             // "link"
  bool TenantScoped = false;    // "tenant_scoped"
  bool ProviderScoped = false;  // "provider_scoped"
  bool Enabled = false;         // "enabled"
  bool operator==(const UIPluginMetadata&) const = default;
};
MV_JSON_DECLARE(UIPluginMetadata)

struct UploadMetadata {
  std::string ID;            // "id"
  std::string PluginStatus;  // "plugin_status"
  std::string ResourcePath;  // "resourcePath"
  bool operator==(const UploadMetadata&) const = default;
};
MV_JSON_DECLARE(UploadMetadata)

// Both parts in one JSON object, the metadata's members first.
struct UIPlugin {
  UIPluginMetadata Metadata;
  UploadMetadata Upload;
  bool operator==(const UIPlugin&) const = default;
};
MV_JSON_DECLARE(UIPlugin)

// The archive that EnableUIPluginUpload announces.
struct UIPluginUploadSpec {
  std::string FileName;  // "fileName"
  int64_t Size = 0;      // "size": the archive's bytes
  bool operator==(const UIPluginUploadSpec&) const = default;
};
MV_JSON_DECLARE(UIPluginUploadSpec)
// Also known by its long-standing misspelt name.
using UIPluginUoloadSpec = UIPluginUploadSpec;

}  // namespace mv::tzlclient
