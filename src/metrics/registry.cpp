/*
 * Checks collectors when they are registered, gathers their samples into one family per name, and
 * prints families as text. Register stores a bare pointer once the descriptor passes the name
 * rules and agrees with those already held. Gather walks these pointers under the same mutex, so
 * registration waits while collectors run. WriteText works on the gathered families alone and
 * touches no registry state.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

namespace mv::metrics {

namespace {

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is accepted anywhere but in first place: a1 passes, 1a fails.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // Prometheus reserves the double underscore prefix for internal labels. Colons, legal in metric
  // names, are refused here.
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

Result<void> Validate(const Desc& d) {
  if (!ValidMetricName(d.fq_name)) return Err(fmt::format("{:?} is not a valid metric name", d.fq_name));
  // Shared by both loops below, so a variable label that repeats a constant one is caught too.
  std::set<std::string> seen;
  auto check = [&](const std::string& label) -> Result<void> {
    if (!ValidLabelName(label)) return Err(fmt::format("{:?} is not a valid label name for metric {:?}", label, d.fq_name));
    // WriteText adds its own le to each bucket line, so a user label of that name would appear
    // twice in one series.
    if (d.type == MetricType::kHistogram && label == "le") {
      return Err(fmt::format("\"le\" is not allowed as label name in histogram {:?}", d.fq_name));
    }
    if (!seen.insert(label).second) return Err(fmt::format("duplicate label name {:?} in metric {:?}", label, d.fq_name));
    return {};
  };
  for (const auto& [k, v] : d.const_labels) {
    if (auto r = check(k); !r) return r;
  }
  for (const auto& l : d.variable_labels) {
    if (auto r = check(l); !r) return r;
  }
  return {};
}

// Puts both kinds of label in one set, so order does not matter, nor whether a name is constant in
// one collector and variable in another.
std::set<std::string> LabelNames(const Desc& d) {
  std::set<std::string> names(d.variable_labels.begin(), d.variable_labels.end());
  for (const auto& [k, v] : d.const_labels) names.insert(k);
  return names;
}

// Help, type and variable labels play no part, so Unregister may match a different object from the
// one it is given.
bool SameIdentity(const Desc& a, const Desc& b) { return a.fq_name == b.fq_name && a.const_labels == b.const_labels; }

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    out += fmt::format("{}", v);
  }
}

// A double quote needs escaping only inside a label value, which it would otherwise end; help text
// passes quote as false.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// name{a="1",b="2"} with an optional extra label appended (the histogram's le).
void AppendSeries(std::string& out, std::string_view name, const Labels& labels, std::string_view extra_key = {},
                  std::string_view extra_value = {}) {
  out += name;
  if (labels.empty() && extra_key.empty()) return;
  out += '{';
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (!extra_key.empty()) add(extra_key, extra_value);
  out += '}';
}

}  // namespace

Result<void> Registry::Register(const Collector& c) {
  const Desc& d = c.Describe();
  if (auto r = Validate(d); !r) return r;
  // The scan and the push_back share one lock, so two threads cannot both add the same identity.
  std::lock_guard l(mu_);
  for (const Collector* other : collectors_) {
    const Desc& o = other->Describe();
    // Tested before the mismatch rule, so against the same collector a repeat with other help text
    // still yields kAlreadyRegistered.
    if (SameIdentity(o, d)) return Err(kAlreadyRegistered);
    if (o.fq_name == d.fq_name && (o.help != d.help || o.type != d.type || LabelNames(o) != LabelNames(d))) {
      return Err(fmt::format(
          "a previously registered descriptor with the same fully-qualified name as {:?} has different label names, "
          "type or help string",
          d.fq_name));
    }
  }
  collectors_.push_back(&c);
  return {};
}

bool Registry::Unregister(const Collector& c) {
  std::lock_guard l(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const Collector* o) { return SameIdentity(o->Describe(), c.Describe()); });
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::vector<MetricFamily> Registry::Gather() const {
  // The map both merges collectors that share a name and gives the result its name order.
  std::map<std::string, MetricFamily> by_name;
  {
    std::lock_guard l(mu_);
    for (const Collector* c : collectors_) {
      const Desc& d = c->Describe();
      auto [it, inserted] = by_name.try_emplace(d.fq_name);
      // The first collector of a name sets the header; Register has made sure that later ones
      // agree on help and type.
      if (inserted) {
        it->second.name = d.fq_name;
        it->second.help = d.help;
        it->second.type = d.type;
      }
      // Runs with mu_ held, so once Unregister returns, no gather on this registry is still
      // reading that collector.
      c->Collect(it->second);
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, family] : by_name) {
    if (family.metrics.empty()) continue;
    // Makes the order depend on labels, not on registration; samples with equal labels keep the
    // order they were collected in.
    std::stable_sort(family.metrics.begin(), family.metrics.end(),
                     [](const Metric& a, const Metric& b) { return a.labels < b.labels; });
    out.push_back(std::move(family));
  }
  return out;
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (f.metrics.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += MetricTypeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        AppendSeries(out, f.name, m.labels);
        out += ' ';
        AppendFloat(out, m.value);
        out += '\n';
        continue;
      }
      const std::string bucket = f.name + "_bucket";
      for (const auto& [bound, count] : m.buckets) {
        std::string le;
        AppendFloat(le, bound);
        AppendSeries(out, bucket, m.labels, "le", le);
        out += fmt::format(" {}\n", count);
      }
      // m.buckets holds finite bounds only, so the +Inf line comes from m.count and equals the
      // _count line below.
      AppendSeries(out, bucket, m.labels, "le", "+Inf");
      out += fmt::format(" {}\n", m.count);
      AppendSeries(out, f.name + "_sum", m.labels);
      out += ' ';
      AppendFloat(out, m.sum);
      out += '\n';
      AppendSeries(out, f.name + "_count", m.labels);
      out += fmt::format(" {}\n", m.count);
    }
  }
  return out;
}

}  // namespace mv::metrics
