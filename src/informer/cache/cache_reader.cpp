/*
 * Answers gets and lists from an Indexer and hands out copies, so callers do not hold the store's
 * shared snapshots. A list first narrows through one source (a field index, else the namespace
 * index, else the whole store), then filters by label, then appends. indexByField files the
 * entries that a field-matching List later looks up. Both sides build index names and values with
 * FieldIndexName and KeyToNamespacedKey, so they must change together, and a field without its
 * index makes List fail.
 */
#include "informer/cache/cache_reader.h"

#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/labels.h"
#include "informer/cache/informer.h"
#include "kube/unstructured.h"

namespace mv::informer::cache {

namespace {

constexpr std::string_view kAllNamespacesPrefix = "__all_namespaces/";

struct FieldRequirement {
  std::string field;
  std::string op;  // "=", "==" or "!="
  std::string value;
};

// Splits selector text at unescaped commas and each term at its operator;
// "\x" in a value stands for x.
Result<std::vector<FieldRequirement>> ParseFieldSelector(std::string_view text) {
  // Escapes stay in the terms during this pass, because the operator search below must still tell
  // an escaped '=' from a real one. For example, `a=x\,y,b!=2` becomes the terms `a=x\,y` and
  // `b!=2`, and in the end {a, =, "x,y"} and {b, !=, "2"}.
  std::vector<std::string> terms(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      terms.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == ',') {
      terms.emplace_back();
    } else {
      terms.back() += text[i];
    }
  }
  std::vector<FieldRequirement> out;
  for (const std::string& term : terms) {
    // Empty text starts as one empty term, and doubled or trailing commas add more; they yield no
    // requirement rather than an error.
    if (term.empty()) continue;
    size_t at = std::string::npos;
    std::string op;
    for (size_t i = 0; i < term.size(); ++i) {
      if (term[i] == '\\') {
        ++i;
        continue;
      }
      // The two-character operators are tried first: otherwise `a==1` would split at its first '='
      // and give the value `=1`.
      if (term.compare(i, 2, "!=") == 0 || term.compare(i, 2, "==") == 0) {
        at = i;
        op = term.substr(i, 2);
        break;
      }
      if (term[i] == '=') {
        at = i;
        op = "=";
        break;
      }
    }
    if (at == std::string::npos) {
      return Err(fmt::format("invalid selector: '{}'; can't understand '{}'", text, term));
    }
    std::string value;
    for (size_t i = at + op.size(); i < term.size(); ++i) {
      if (term[i] == '\\' && i + 1 < term.size()) ++i;
      value += term[i];
    }
    out.push_back({term.substr(0, at), op, std::move(value)});
  }
  return out;
}

// The stored object's type as the cache's errors name it: "v1alpha1.MVInstance".
std::string TypeName(const kube::RuntimeObject& obj) { return PrintedTypeName(obj).substr(1); }

// A deep copy of src into dst, which has src's dynamic type.
Result<void> CopyInto(const kube::Object& src, kube::Object& dst) {
  if (const auto* su = dynamic_cast<const kube::Unstructured*>(&src)) {
    // Throws std::bad_cast if dst is not Unstructured too, so a caller has to compare the dynamic
    // types first, as Get does.
    dynamic_cast<kube::Unstructured&>(dst) = *su;
    return {};
  }
  // The object model has no polymorphic assignment; the JSON form is
  // lossless for every kind (secret maps write their values).
  auto value = src.ToValue();
  if (!value) return Err(Wrap(value.error(), "copying cached object"));
  dst.Reset();
  if (auto r = dst.FromValue(*value); !r) return Err(Wrap(r.error(), "copying cached object"));
  return {};
}

Result<runtime::LabelSelector> LabelSelection(const runtime::ListOptions& opts) {
  std::vector<runtime::LabelSelector::Requirement> reqs = runtime::SelectorFromSet(opts.labels).requirements();
  if (!opts.label_selector.empty()) {
    auto parsed = runtime::ParseLabelSelector(opts.label_selector);
    if (!parsed) return Err(parsed.error());
    reqs.insert(reqs.end(), parsed->requirements().begin(), parsed->requirements().end());
  }
  return runtime::LabelSelector(std::move(reqs));
}

}  // namespace

std::string FieldIndexName(std::string_view field) { return "field:" + std::string(field); }

// A Kubernetes namespace name cannot contain an underscore, so the all-namespaces prefix cannot
// collide with a real namespace. Value `x` gives `team-a/x` for namespace `team-a` and
// `__all_namespaces/x` for an empty one.
std::string KeyToNamespacedKey(std::string_view ns, std::string_view value) {
  if (!ns.empty()) return std::string(ns) + "/" + std::string(value);
  return std::string(kAllNamespacesPrefix) + std::string(value);
}

// --- CacheReader ----------------------------------------------------------

Result<void> CacheReader::Get(const Context&, const runtime::ObjectKey& key, kube::Object& obj,
                              const runtime::GetOptions&) const {
  // Has to spell the key as the store's key function does: `ns/db1` in a namespace, plain `db1`
  // without one.
  const std::string store_key = key.namespace_.empty() ? key.name : key.namespace_ + "/" + key.name;
  auto stored = indexer_.GetByKey(store_key);
  if (!stored) return Err(stored.error());
  if (*stored == nullptr) {
    const meta::GroupResource gr{groupVersionKind_.group, groupVersionKind_.kind};
    return Err(NewNotFound(gr.String(), key.name));
  }
  const kube::Object& src = **stored;
  if (typeid(src) != typeid(obj)) {
    return Err(fmt::format("cache had type {}, but {} was asked for", TypeName(src), TypeName(obj)));
  }
  return CopyInto(src, obj);
}

Result<void> CacheReader::List(const Context&, kube::ObjectList& list, const runtime::ListOptions& opts) const {
  Result<std::vector<ObjectPtr>> objs;
  const bool field_selection = !opts.fields.empty() || !opts.field_selector.empty();
  if (field_selection) {
    // Requirements from both sources count together: {a: 1} in fields plus `b=2` in the text makes
    // two and is refused, and a text of just `,` makes none and is refused as well.
    std::vector<FieldRequirement> reqs;
    for (const auto& [field, value] : opts.fields) reqs.push_back({field, "=", value});
    auto parsed = ParseFieldSelector(opts.field_selector);
    if (!parsed) return Err(parsed.error());
    reqs.insert(reqs.end(), parsed->begin(), parsed->end());
    // requiresExactMatch: one "=" or "==" requirement, nothing else.
    if (reqs.size() != 1 || reqs[0].op == "!=") return Err("non-exact field matches are not supported by the cache");
    objs = indexer_.ByIndex(FieldIndexName(reqs[0].field), KeyToNamespacedKey(opts.namespace_, reqs[0].value));
  } else if (!opts.namespace_.empty()) {
    objs = indexer_.ByIndex("namespace", opts.namespace_);
  } else {
    objs = indexer_.List();
  }
  if (!objs) return Err(objs.error());

  auto selector = LabelSelection(opts);
  if (!selector) return Err(selector.error());
  // Cleared only after the lookup and the label selector have succeeded, so those errors leave the
  // caller's items in place. A failing Append below leaves the items added so far.
  list.ClearItems();
  if (selector->Empty()) list.Reserve(objs->size());
  for (const ObjectPtr& obj : *objs) {
    if (!selector->Empty() && !selector->Matches(obj->GetMetadata().labels)) continue;
    if (auto r = list.Append(*obj); !r) return r;  // Append stores a deep copy
  }
  return {};
}

Result<void> indexByField(runtime::Informer& informer, std::string_view field, runtime::IndexerFunc extract) {
  IndexFunc fn = [extract = std::move(extract)](const kube::Object& obj) -> Result<std::vector<std::string>> {
    const std::vector<std::string> values = extract ? extract(obj) : std::vector<std::string>{};
    std::vector<std::string> out;
    const std::string& ns = obj.GetNamespace();
    if (ns.empty()) {
      for (const std::string& v : values) out.push_back(KeyToNamespacedKey("", v));
      return out;
    }
    // Two entries per value let List answer a field match with one lookup, whether or not it names
    // a namespace.
    out.reserve(values.size() * 2);
    for (const std::string& v : values) out.push_back(KeyToNamespacedKey(ns, v));
    for (const std::string& v : values) out.push_back(KeyToNamespacedKey("", v));
    return out;
  };
  return informer.AddIndexers({{FieldIndexName(field), std::move(fn)}});
}

}  // namespace mv::informer::cache
