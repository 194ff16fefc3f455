/*
 * Manifest templates are parsed once in Load and can then be rendered repeatedly with different
 * data. Load also extracts the cluster role, dashboards and package reference from the same raw
 * text. Render escapes the values, executes the template and splits the output into documents, in
 * that order.
 */
#include "maravels/core/installation_template.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "com/strconv.h"

namespace mv::maravels::core {

std::string QuoteTemplateValue(std::string_view value) {
  // Go-style quoting uses only escapes that YAML's double-quoted style reads
  // the same way (\" \\ \n \t \xNN \uNNNN ...), and escapes every line break
  // YAML knows (also U+0085, U+2028, U+2029).
  std::string quoted = com::Quote(value);
  // Drops the outer quotes, so placeholders must stand inside double quotes in the template: a"b
  // is inserted as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

std::vector<std::string> SplitManifests(std::string_view rendered) {
  // Matches only after a line break, so a leading "---" does not split. "a\n---\nb" gives "a" and
  // "\nb"; empty input gives one empty piece.
  static constexpr std::string_view kSeparator = "\n---";
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at = rendered.find(kSeparator); at != std::string_view::npos;
       at = rendered.find(kSeparator, from)) {
    pieces.emplace_back(rendered.substr(from, at - from));
    from = at + kSeparator.size();
  }
  pieces.emplace_back(rendered.substr(from));
  return pieces;
}

InstallationTemplate::InstallationTemplate(com::TextTemplate tmpl, ProvisioningTemplate parsed)
    : template_(std::move(tmpl)),
      cluster_role_(std::move(parsed.cluster_role)),
      dashboards_(std::move(parsed.dashboards)),
      package_ref_name_(std::move(parsed.package_ref_name)) {}

Result<InstallationTemplate> InstallationTemplate::Load(const Options& opts) {
  auto tmpl = com::TextTemplate::Parse(opts.name, opts.raw, std::string(opts.left_delim), std::string(opts.right_delim));
  if (!tmpl) return Err(tmpl.error());
  ProvisioningTemplate parsed = ParseProvisioningTemplate(opts.raw);
  // The label comes from the options, not from the template text, so it is filled in after
  // parsing.
  for (auto& d : parsed.dashboards) d.instance_label_name = std::string(opts.instance_label);
  return InstallationTemplate(std::move(*tmpl), std::move(parsed));
}

InstallationTemplate InstallationTemplate::MustLoad(const Options& opts) {
  auto t = Load(opts);
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().Message().c_str());
    std::abort();
  }
  return std::move(*t);
}

Result<std::vector<std::string>> InstallationTemplate::Render(const com::TextTemplate::Data& data) const {
  com::TextTemplate::Data quoted;
  // Escaping before execution turns a line break inside a value into \n, so a value containing
  // "---" on its own line cannot split a manifest.
  for (const auto& [key, value] : data) quoted.emplace(key, QuoteTemplateValue(value));
  auto out = template_.Execute(quoted);
  if (!out) return Err(out.error());
  return SplitManifests(*out);
}

}  // namespace mv::maravels::core
