/*
 * Splits the two published-orgs annotations into one list of ids, and cuts an organisation id down
 * to its namespace name.
 */
#include "apis/meta/annotations.h"

namespace mv::meta {
namespace {

void AppendSplit(const ObjectMeta& md, std::string_view key, std::vector<std::string>& out) {
  const std::string value = Annotation(md, key);
  if (value.empty()) return;
  std::string_view rest = value;
  for (;;) {
    const size_t comma = rest.find(',');
    // With no comma left, npos makes substr take the whole rest, so "a," ends with an empty piece.
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> GetPublishedOrgs(const ObjectMeta& metadata) {
  std::vector<std::string> out;
  AppendSplit(metadata, kAnnotationInternalPublishedOrgs, out);
  AppendSplit(metadata, kAnnotationPublishedOrgs, out);
  return out;
}

std::string OrgNamespace(std::string_view org_id) {
  // Cut before the "-" search: "x-y:abc-d" must give "abc", not "x".
  if (const size_t colon = org_id.rfind(':'); colon != std::string_view::npos) org_id.remove_prefix(colon + 1);
  org_id = org_id.substr(0, org_id.find('-'));
  return std::string(kOrgNamespacePrefix) + std::string(org_id);
}

}  // namespace mv::meta
