/*
 * Turns platform errors into API status errors, hashes JSON content and edits an object's
 * annotations around reads and writes. The hash runs in stages: ComputeObjectHash drops the stored
 * hash from a copy, Dumper writes that as unambiguous text, and ComputeHash shortens the text's
 * checksum. No state is kept between calls.
 */
#include "rde/adapter/steps.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "com/http/url.h"
#include "com/time.h"
#include "com/log/shown.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter {

std::optional<Error> FromTZLError(const meta::GroupKind& gk, std::string_view id, std::string_view name,
                                  const std::optional<Error>& err, Access access) {
  // The one way to an empty result: the overload taking a plain Error dereferences what it gets
  // unchecked and relies on this.
  if (!err) return std::nullopt;
  const tzlclient::Error* rec = tzlclient::AsPlatformError(*err);
  if (rec == nullptr) return err;
  std::string reason;
  if (rec->MajorErrorCode == 403) {
    // Changes the reason alone: st.code stays 403 even where the reason reads as not found.
    reason = std::string(access == Access::kRead ? kReasonNotFound : kReasonForbidden);
  } else if (rec->MajorErrorCode == 412 && access == Access::kWrite) {
    // A write under a stale ETag: the object was read before a change, and
    // the controller retries from a fresh read.
    reason = std::string(kReasonConflict);
  } else {
    // 503, "Service Unavailable", becomes "ServiceUnavailable"; a 412 that is not a write lands
    // here too and gives "PreconditionFailed".
    for (char c : com::http::StatusText(rec->MajorErrorCode)) {
      if (c != ' ') reason.push_back(c);
    }
  }
  KubeStatus st;
  st.code = rec->MajorErrorCode;
  st.reason = std::move(reason);
  // The name is the tenant's, of any length: the text that lines carry shows its start.
  st.message = rec->Text() + ", entity: [" + std::string(id) + " " + log::Shown(name) + "]";
  // Unlike the message, the details carry the name in full.
  st.details = StatusDetails{.name = std::string(name), .group = gk.group, .kind = gk.kind, .uid = std::string(id)};
  return StatusError(std::move(st));
}

namespace {

// Writes a value as text with a mark for each type, so that the string "1" and the number 1
// differ. {"a":[1,true]} becomes {1:a[n1;t]}.
class Dumper {
 public:
  void Dump(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        out_ += '{';
        // nlohmann's objects are ordered maps: keys come in byte order.
        for (const auto& [k, item] : v.items()) {
          Str(k);
          Dump(item);
        }
        out_ += '}';
        break;
      case nlohmann::json::value_t::array:
        out_ += '[';
        for (const auto& item : v) Dump(item);
        out_ += ']';
        break;
      case nlohmann::json::value_t::string:
        out_ += 's';
        Str(v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.get<bool>() ? 't' : 'f';
        break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += 'z';
        break;
      default: {
        char buf[32];
        // The shortest form of a double takes at most 24 characters, so buf suffices and r.ptr is
        // its end.
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
        out_ += 'n';
        out_.append(buf, r.ptr);
        out_ += ';';
      }
    }
  }
  const std::string& Text() const { return out_; }

 private:
  // Length-prefixed, so no text can pass for another's end.
  void Str(const std::string& s) {
    out_ += std::to_string(s.size());
    out_ += ':';
    out_ += s;
  }
  std::string out_;
};

}  // namespace

std::string ComputeHash(const nlohmann::json& value) {
  Dumper d;
  d.Dump(value);
  uint32_t h = 2166136261u;
  // Bytes are taken unsigned: a signed char above 127 would be sign-extended and alter the upper
  // bits of h.
  for (unsigned char c : d.Text()) {
    h ^= c;
    h *= 16777619u;
  }
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string out = std::to_string(h);
  // The ten digits land on ten different characters, so no two hashes share a text: 106 becomes
  // "54b".
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return out;
}

std::string ComputeObjectHash(const nlohmann::json& content) {
  nlohmann::json copy = content;
  if (copy.is_object()) {
    auto md = copy.find("metadata");
    if (md != copy.end() && md->is_object()) {
      auto ann = md->find("annotations");
      bool strings = ann != md->end() && ann->is_object();
      if (strings) {
        for (const auto& [k, v] : ann->items()) strings = strings && v.is_string();
      }
      if (strings) {
        // The hash cannot cover itself: left in, storing it would change the next result.
        ann->erase(std::string(kAnnotationObjectHash));
      } else {
        // A single value that is not a string drops the whole map; without annotations this erases
        // nothing.
        md->erase("annotations");
      }
    }
  }
  return ComputeHash(copy);
}

void SetMeta(kube::Object& obj) {
  auto& m = obj.GetMetadata();
  if (m.creation_timestamp.IsZero()) {
    obj.SetGroupVersionKind(obj.GroupVersionKind());
    m.creation_timestamp = Time::Now();
  }
  // Runs on later writes too, not just the first.
  std::erase_if(m.annotations, [](const auto& kv) {
    const std::string_view k = kv.first;
    return k.starts_with(kAnnotationInternalPrefix) || k == kAnnotationOrgID || k == kAnnotationOrgName ||
           k == kAnnotationEntityOwnerID || k == kAnnotationEntityOwnerName;
  });
}

// Organisation and owner annotations stay here, unlike in SetMeta.
void StripInternal(kube::Object& obj) {
  std::erase_if(obj.GetMetadata().annotations,
                [](const auto& kv) { return std::string_view(kv.first).starts_with(kAnnotationInternalPrefix); });
}

void SetClusterRef(kube::Object& obj, std::string_view id, std::string_view name) {
  auto& a = obj.GetMetadata().annotations;
  a[std::string(kAnnotationClusterID)] = std::string(id);
  // With an empty name, a cluster name set earlier stays beside the new id.
  if (!name.empty()) a[std::string(kAnnotationClusterName)] = std::string(name);
}

void SetInfraRef(kube::Object& obj, std::string_view id) {
  obj.GetMetadata().annotations[std::string(kAnnotationInfraID)] = std::string(id);
}

}  // namespace mv::rde::adapter
