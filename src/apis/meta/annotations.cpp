#include "apis/meta/annotations.h"

namespace mv::meta {
namespace {

void AppendSplit(const std::map<std::string, std::string>& annotations, std::string_view key,
                 std::vector<std::string>& out) {
  auto it = annotations.find(std::string(key));
  if (it == annotations.end() || it->second.empty()) return;
  std::string_view rest = it->second;
  for (;;) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> GetPublishedOrgs(const std::map<std::string, std::string>& annotations) {
  std::vector<std::string> out;
  AppendSplit(annotations, kAnnotationInternalPublishedOrgs, out);
  AppendSplit(annotations, kAnnotationPublishedOrgs, out);
  return out;
}

std::vector<std::string> GetPublishedOrgs(const ObjectMeta& metadata) { return GetPublishedOrgs(metadata.annotations); }

std::string OrgNamespace(std::string_view org_id) {
  if (const size_t colon = org_id.rfind(':'); colon != std::string_view::npos) org_id.remove_prefix(colon + 1);
  org_id = org_id.substr(0, org_id.find('-'));
  return std::string(kOrgNamespacePrefix) + std::string(org_id);
}

}  // namespace mv::meta
