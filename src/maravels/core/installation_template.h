// InstallationTemplate is what a driver package keeps of its engine
// operator's installation template: the text template parsed once, under the
// driver's type name and with its delimiters, and what ParseProvisioningTemplate
// reads from the raw, unrendered text (the labelled cluster role, the
// dashboards with the driver's instance label, the package name).
//
// Every template quotes each of its placeholders ("{{.Name}}-role"), so the
// raw text is valid YAML for the parser, and Render writes every value
// escaped for a double-quoted YAML string: no value (a password, a secret
// name, CA text) can change a document's structure or start a new document.
//
// Immutable once loaded: Render may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"
#include "com/text_template.h"
#include "kube/builtin/rbac.h"
#include "maravels/core/provisioning_template.h"

namespace mv::maravels::core {

// The template engine's default delimiters, and the ones of the drivers
// whose templates hold double braces of their own.
inline constexpr std::string_view kDefaultLeftDelim = "{{";
inline constexpr std::string_view kDefaultRightDelim = "}}";
inline constexpr std::string_view kAngleLeftDelim = "<<";
inline constexpr std::string_view kAngleRightDelim = ">>";

// `value` escaped for the inside of a double-quoted YAML string (quotes,
// backslashes, line breaks and other invisible characters as escapes), without
// the surrounding quotes.
std::string QuoteTemplateValue(std::string_view value);

// Splits rendered output at every "\n---" and returns every piece in order,
// empty ones included; each piece after the first begins with what followed
// the hyphens on the separator line.
std::vector<std::string> SplitManifests(std::string_view rendered);

class InstallationTemplate {
 public:
  struct Options {
    std::string name;  // the driver's type name, also the template's name
    std::string_view raw;
    std::string_view instance_label;  // set on every dashboard
    std::string_view left_delim = kDefaultLeftDelim;
    std::string_view right_delim = kDefaultRightDelim;
  };
  // Fails with the template parser's error.
  [[nodiscard]] static Result<InstallationTemplate> Load(const Options& opts);
  // Load, or ends the process with the parser's error: the text is fixed at
  // build time, so only a faulty build gets there.
  static InstallationTemplate MustLoad(const Options& opts);

  // Executes the template with `data`, every value quoted by
  // QuoteTemplateValue, and splits the output as SplitManifests does. An
  // execution error is returned unchanged.
  [[nodiscard]] Result<std::vector<std::string>> Render(const com::TextTemplate::Data& data) const;

  const kube::builtin::ClusterRole& cluster_role() const { return cluster_role_; }
  const std::vector<GrafanaDashboard>& dashboards() const { return dashboards_; }
  const std::string& package_ref_name() const { return package_ref_name_; }

 private:
  InstallationTemplate(com::TextTemplate tmpl, ProvisioningTemplate parsed);

  com::TextTemplate template_;
  kube::builtin::ClusterRole cluster_role_;
  std::vector<GrafanaDashboard> dashboards_;
  std::string package_ref_name_;
};

}  // namespace mv::maravels::core
