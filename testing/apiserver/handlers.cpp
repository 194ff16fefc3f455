/*
 * Serves a Kubernetes-style REST API over an in-process Store: RegisterHandlers sends every
 * request through one shared path that reads the body, counts the request, routes it and picks the
 * reply's coding. Dispatch answers health, version, discovery and OpenAPI paths itself and hands
 * the rest to HandleResource, which validates the path against the resolved resource before it
 * reads, lists, watches or changes anything. Failures travel as Error values and leave through
 * WriteError as Status objects; exceptions are caught once, around Dispatch. Handlers share the
 * Store and the request counters, and a thread-local flag reports that a connection must close
 * after a refused body.
 */
#include "apiserver/handlers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "apiserver/apply.h"
#include "apiserver/openapi.h"
#include "apiserver/patch.h"
#include "apiserver/protobuf.h"
#include "apiserver/table.h"
#include "apiserver/store.h"
#include "apiserver/validation.h"
#include "com/strconv.h"
#include "com/yaml.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// The deepest nesting still accepted: a body 100 levels deep passes, one of 101 is refused.
constexpr size_t kMaxNesting = 100;
constexpr size_t kMaxFieldManagerLength = 128;

// Shared by all handlers through a shared_ptr. The options are a copy, but the store is a
// reference, so the Store must outlive the server that runs the handlers.
struct Context {
  Store& store;
  HandlerOptions opts;
};

// The resource a request path names, as a real server labels its request
// counts: "secrets", "mvinstances/status", "namespaces"; "discovery" for the
// group and version documents; "" for anything else.
std::string RequestResource(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < path.size();) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Empty parts are skipped, so leading, doubled and trailing slashes do not shift the indexes
    // used below.
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  size_t first;  // the index of the first part after the group version
  if (!parts.empty() && parts[0] == "api") first = 2;
  else if (!parts.empty() && parts[0] == "apis") first = 3;
  else return "";
  // Too short to name a resource: /apis/apps/v1 has three parts and `first` is 3, so it is
  // labelled "discovery", as is /apis alone.
  if (parts.size() <= first) return "discovery";
  // namespaces/<ns>/<resource>... names a namespaced resource.
  if (parts[first] == "namespaces" && parts.size() > first + 2) first += 2;
  // For /apis/apps/v1/namespaces/x/deployments/y/status `first` has moved from 3 to 5, so this
  // takes "deployments"; part 6 is the object's name and part 7 gives the suffix, for
  // "deployments/status".
  std::string out(parts[first]);
  if (parts.size() > first + 2) out += "/" + std::string(parts[first + 2]);
  return out;
}

// Requests served, by HTTP method, as a real server's apiserver_request_total
// counts them (without its verb, resource and code labels); and by method,
// resource and dry-run, for load programs that count what a client asks.
struct RequestCounts {
  // Each method's index is also its index in `counts`, so the two arrays must keep the same length
  // and order.
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  // Relaxed atomics suffice because each counter stands alone: no other data is published through
  // it, and a scrape may see one method's count slightly ahead of another's.
  std::atomic<uint64_t> counts[5] = {};
  std::mutex mu;
  std::map<std::tuple<std::string, std::string, bool>, uint64_t> by_resource;  // guarded by mu

  void Count(std::string_view method, const httplib::Request& req) {
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      if (method == kMethods[i]) counts[i].fetch_add(1, std::memory_order_relaxed);
    }
    // The label follows the presence of the parameter, whatever its value, since counting happens
    // before the value is validated.
    const bool dry_run = req.has_param("dryRun");
    std::lock_guard l(mu);
    ++by_resource[{std::string(method), RequestResource(req.path), dry_run}];
  }
  std::string Text() {
    std::string out = "# HELP apiserver_request_total Counter of apiserver requests by HTTP method.\n"
                      "# TYPE apiserver_request_total counter\n";
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      out += "apiserver_request_total{method=\"" + std::string(kMethods[i]) + "\"} " +
             std::to_string(counts[i].load(std::memory_order_relaxed)) + "\n";
    }
    out += "# HELP apiserver_resource_request_total Counter of apiserver requests by method, resource and dry-run.\n"
           "# TYPE apiserver_resource_request_total counter\n";
    // Held only for the map; the atomics above are read without it, so the two metrics are not one
    // snapshot. The map's ordering keeps the lines sorted by method, resource and then dry-run,
    // false first.
    std::lock_guard l(mu);
    for (const auto& [key, n] : by_resource) {
      const auto& [method, resource, dry_run] = key;
      out += "apiserver_resource_request_total{method=\"" + method + "\",resource=\"" + resource +
             "\",dry_run=\"" + (dry_run ? "true" : "false") + "\"} " + std::to_string(n) + "\n";
    }
    return out;
  }
};

// Builds the Status object used for failures and for the reply to a collection delete. Optional
// details are written only when set, so a client sees an absent field rather than an empty one.
json StatusBody(const KubeStatus& st) {
  json j = {{"kind", "Status"},
            {"apiVersion", "v1"},
            {"metadata", json::object()},
            {"status", st.code >= 200 && st.code < 300 ? "Success" : "Failure"},
            {"message", st.message},
            {"reason", st.reason},
            {"code", st.code}};
  if (st.details) {
    json d = json::object();
    if (!st.details->name.empty()) d["name"] = st.details->name;
    if (!st.details->group.empty()) d["group"] = st.details->group;
    if (!st.details->kind.empty()) d["kind"] = st.details->kind;
    if (!st.details->uid.empty()) d["uid"] = st.details->uid;
    if (!st.details->causes.empty()) {
      json causes = json::array();
      for (const auto& c : st.details->causes) {
        json cj = json::object();
        if (!c.type.empty()) cj["reason"] = c.type;
        if (!c.message.empty()) cj["message"] = c.message;
        if (!c.field.empty()) cj["field"] = c.field;
        causes.push_back(std::move(cj));
      }
      d["causes"] = std::move(causes);
    }
    if (st.details->retry_after_seconds > 0) d["retryAfterSeconds"] = st.details->retry_after_seconds;
    j["details"] = std::move(d);
  }
  return j;
}

// Takes the body over rather than copying it: a list page is half a megabyte.
void WriteJSON(httplib::Response& res, int code, std::string body) {
  res.status = code;
  res.body = std::move(body);
  // set_header adds to a multimap instead of replacing, so without the erase a reply written
  // twice, as after an exception, would carry two content types.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

// An Error that carries a KubeStatus keeps its code, reason and details; any other becomes a 500
// with the error's message.
void WriteError(httplib::Response& res, const Error& err) {
  KubeStatus st;
  if (const KubeStatus* s = AsStatus(err)) {
    st = *s;
  } else {
    st = {500, std::string(kReasonInternalError), err.Message(), std::nullopt};
  }
  // Keeps an error from leaving with a success or redirect code. It is changed before the body is
  // built, so the HTTP status and the body's "code" agree.
  if (st.code < 400 || st.code > 599) st.code = 500;
  WriteJSON(res, st.code, StatusBody(st).dump());
}

Error StatusOf(int code, std::string_view reason, std::string message) {
  return StatusError(KubeStatus{code, std::string(reason), std::move(message), std::nullopt});
}

Error NotFoundPath() { return StatusOf(404, kReasonNotFound, "the server could not find the requested resource"); }

// The media type without parameters, lower-cased.
std::string MediaType(const httplib::Request& req) {
  std::string ct = com::ToLower(req.get_header_value("Content-Type"));
  // "Application/JSON ; charset=utf-8" is cut to "application/json " here, and the loop below
  // drops the space left at the end.
  if (auto semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
  while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.back()))) ct.pop_back();
  return ct;
}

// A missing parameter and an empty one look the same to callers. When a parameter is repeated the
// first value is returned, which is why DryRun walks all of them itself.
std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// True for "true" in any case and for "1"; everything else, a missing parameter included, is
// false.
bool TrueParam(const httplib::Request& req, const char* name) {
  std::string v = com::ToLower(Param(req, name));
  return v == "true" || v == "1";
}

// Nesting depth of a JSON text, strings skipped; the walks over objects are
// recursive, so too deep an input is refused before it is parsed.
size_t Nesting(std::string_view text) {
  size_t depth = 0, max = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is consumed whatever it is, so an escaped quote does not
      // end the string and an escaped backslash does not escape the quote after it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    // The depth is raised before it is compared, so {"a":[1]} gives 2 and a bare scalar gives 0.
    if (c == '{' || c == '[') max = std::max(max, ++depth);
    // The text may be malformed, and a stray closing bracket at depth 0 would wrap the unsigned
    // counter around.
    if ((c == '}' || c == ']') && depth > 0) --depth;
  }
  return max;
}

// Parses JSON text; with `duplicates`, also collects the paths of keys that
// appear twice in one object ("metadata.name"), which a plain parse would
// silently resolve to the last value.
json ParseJSON(std::string_view text, std::vector<std::string>* duplicates) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // callers must test with is_discarded() before use.
  if (duplicates == nullptr) return json::parse(text, nullptr, false);
  // One frame for each object or array still open at the parser's position; the stack of them
  // spells the path to the current key.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string key;  // the member being read
    size_t index = 0;  // the next array item
  };
  std::vector<Frame> stack;
  // Joins the open frames into a path. The index has already moved past the current item, hence
  // the minus one: in {"items":[{"a":1,"a":2}]} the second "a" is found with the array's index at
  // 1 and gives "items[0].a".
  auto path = [&] {
    std::string out;
    for (const auto& f : stack) {
      if (f.object) {
        out += (out.empty() ? "" : ".") + f.key;
      } else {
        out += "[" + std::to_string(f.index == 0 ? 0 : f.index - 1) + "]";
      }
    }
    return out;
  };
  // An array item (or the root) starts: arrays count their items.
  auto begin_value = [&] {
    if (!stack.empty() && !stack.back().object) ++stack.back().index;
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Must come before the push: the new container is an item of the array around it, and
        // after the push the top of the stack would be the container itself.
        begin_value();
        stack.push_back({.object = event == json::parse_event_t::object_start});
        break;
      case json::parse_event_t::key:
        if (!stack.empty()) {
          Frame& f = stack.back();
          f.key = parsed.get<std::string>();
          // The key is stored in the frame first, because path() reads it from there. A key seen
          // three times is reported twice, once for each repetition.
          if (!f.keys.insert(f.key).second) duplicates->push_back(path());
        }
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::value:
        begin_value();
        break;
    }
    // True keeps the parsed value; the callback only observes, so the result is the same as that
    // of a plain parse.
    return true;
  };
  return json::parse(text, cb, false);
}

// Decodes by media type without judging repeated keys: they are only collected, and a null
// `duplicates` turns the tracking off. ParseBody is the wrapper that applies fieldValidation to
// what was collected.
Result<json> ParseBodyTracking(const httplib::Request& req, bool yaml, std::vector<std::string>* duplicates);

// What fieldValidation makes of repeated keys: an error when strict, a warning
// when warning.
Result<void> CheckDuplicates(const std::vector<std::string>& duplicates, const WriteOptions& wo) {
  if (duplicates.empty() || wo.validation == FieldValidation::kIgnore) return {};
  if (wo.validation == FieldValidation::kStrict) {
    std::string msg = "strict decoding error: ";
    // All repeated keys go into one message, so a client sees them together: duplicate field "a",
    // duplicate field "b".
    for (size_t i = 0; i < duplicates.size(); ++i) msg += (i > 0 ? ", " : "") + ("duplicate field \"" + duplicates[i] + "\"");
    return Err(NewBadRequest(msg));
  }
  // With no place for warnings the repeated keys are accepted silently, and the last value stands.
  if (wo.warnings != nullptr) {
    for (const auto& d : duplicates) wo.warnings->push_back("duplicate field \"" + d + "\"");
  }
  return {};
}

// The body as JSON (or YAML). With `wo`, repeated keys of a JSON body are
// handled as its fieldValidation asks.
Result<json> ParseBody(const httplib::Request& req, bool yaml, const WriteOptions* wo = nullptr) {
  std::vector<std::string> duplicates;
  // Tracking runs a callback for each parse event, so it is asked for only when there are write
  // options to judge the result by.
  auto parsed = ParseBodyTracking(req, yaml, wo != nullptr ? &duplicates : nullptr);
  if (!parsed) return parsed;
  if (wo != nullptr) {
    if (auto r = CheckDuplicates(duplicates, *wo); !r) return Err(r.error());
  }
  return parsed;
}

Result<json> ParseBodyTracking(const httplib::Request& req, bool yaml, std::vector<std::string>* duplicates) {
  // A body is required here; DeleteOpts, where it is optional, tests for an empty one before
  // calling.
  if (req.body.empty()) return Err(NewBadRequest("the request body is empty"));
  const std::string ct = MediaType(req);
  // Must precede the substring test below, which would otherwise refuse this supported type
  // together with the other protobuf types.
  if (ct == kProtobufMediaType) return DecodeProtobuf(req.body, duplicates);
  if (ct.find("protobuf") != std::string::npos || ct.find("cbor") != std::string::npos) {
    return Err(StatusOf(415, kReasonUnsupportedMediaType,
                        "the body of the request was in an unknown format - accepted media types include: "
                        "application/json, application/yaml, application/vnd.kubernetes.protobuf"));
  }
  if (yaml || ct.find("yaml") != std::string::npos) {
    // JSON is YAML; clients send apply bodies as JSON, so read them as such.
    if (Nesting(req.body) <= kMaxNesting) {
      json j = ParseJSON(req.body, duplicates);
      // Text that is not JSON comes back discarded and falls through to the YAML parser, as does
      // JSON that is nested too deeply, which is then refused by the depth check after parsing.
      if (!j.is_discarded()) return j;
    }
    auto parsed = com::ParseYaml(req.body);
    if (!parsed) return Err(NewBadRequest("error decoding YAML: " + parsed.error().Message()));
    try {
      // YAML can nest by indentation, which a count of brackets in the source misses, so the depth
      // is measured on the parsed value written out as JSON.
      if (Nesting(parsed->dump()) > kMaxNesting) return Err(NewBadRequest("the request body is nested too deeply"));
    } catch (const json::exception&) {
      // Stored text must encode again; YAML input may carry bytes that are not UTF-8.
      return Err(NewBadRequest("error decoding YAML: the body is not valid UTF-8"));
    }
    return parsed;
  }
  if (Nesting(req.body) > kMaxNesting) return Err(NewBadRequest("the request body is nested too deeply"));
  json j = ParseJSON(req.body, duplicates);
  if (j.is_discarded()) return Err(NewBadRequest("couldn't get version/kind; json parse error: malformed JSON body"));
  return j;
}

// The parameter may be repeated, and each value must be "All" or empty: dryRun=&dryRun=All is a
// dry run, dryRun=All&dryRun=x is an error. An error matters here, since ignoring an unknown value
// would carry out a write meant as a trial.
Result<bool> DryRun(const httplib::Request& req) {
  bool dry = false;
  auto range = req.params.equal_range("dryRun");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == "All") {
      dry = true;
    } else if (!it->second.empty()) {
      return Err(NewBadRequest("Invalid dry run value: " + it->second + "; supported values: All"));
    }
  }
  return dry;
}

// The values are case-sensitive: "strict" is refused, not read as "Strict". A missing value means
// warn, so repeated keys are reported but do not fail the write.
Result<FieldValidation> Validation(const httplib::Request& req) {
  std::string v = Param(req, "fieldValidation");
  if (v.empty() || v == "Warn") return FieldValidation::kWarn;
  if (v == "Strict") return FieldValidation::kStrict;
  if (v == "Ignore") return FieldValidation::kIgnore;
  return Err(NewBadRequest("fieldValidation must be one of \"Ignore\", \"Warn\" or \"Strict\", got \"" + v + "\""));
}

// A name given by the client is refused when too long, while one derived from the user agent is
// cut to fit. For an apply without a name the result is empty, and PatchMutation turns that into
// an error.
Result<std::string> FieldManager(const httplib::Request& req, bool apply) {
  std::string m = Param(req, "fieldManager");
  if (m.size() > kMaxFieldManagerLength) {
    return Err(NewBadRequest("fieldManager: Too long: may not be longer than 128"));
  }
  if (m.empty() && !apply) {
    // Without a name the client's program name (the user agent's first word) manages.
    m = req.get_header_value("User-Agent");
    // "kubectl/x (linux)" gives "kubectl". An agent that is missing or starts with a slash leaves
    // nothing, and the name becomes "unknown".
    if (auto slash = m.find('/'); slash != std::string::npos) m.resize(slash);
    if (m.size() > kMaxFieldManagerLength) m.resize(kMaxFieldManagerLength);
    if (m.empty()) m = "unknown";
  }
  return m;
}

// UTC in whole seconds. gmtime_r writes into the local tm, so requests on different threads do not
// share the static buffer that gmtime uses; the text is 20 characters long for four-digit years
// and fits the buffer.
std::string NowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Each warning gets a header of its own. The text is a quoted string, so quotes and backslashes
// are escaped: duplicate field "a" is sent as 299 - "duplicate field \"a\"".
void AddWarnings(httplib::Response& res, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) {
    std::string escaped;
    for (char c : w) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    res.set_header("Warning", "299 - \"" + escaped + "\"");
  }
}

// What a resource path names. An empty name means the whole collection, and `namespaced_path`
// records whether the path had a namespace part, which HandleResource checks against the
// resource's own scope.
struct ResourcePath {
  GroupVersionResource gvr;
  std::string ns;
  std::string name;
  std::string sub;
  bool namespaced_path = false;
};

// "/api//v1/" gives "api" and "v1", and "/" gives an empty list, so routing by the number of
// segments does not depend on extra slashes.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Splits a path into its parts without asking whether the resource exists.
// /apis/apps/v1/namespaces/x/deployments/y/status gives group apps, version v1, namespace x,
// resource deployments, name y and subresource status.
std::optional<ResourcePath> ParseResourcePath(const std::vector<std::string>& segs) {
  ResourcePath p;
  size_t i;
  // The minimum sizes leave at least one segment after the version; the shorter paths are the
  // discovery documents that Dispatch answers before calling this.
  if (segs.size() >= 3 && segs[0] == "api") {
    p.gvr.version = segs[1];
    i = 2;
  } else if (segs.size() >= 4 && segs[0] == "apis") {
    p.gvr.group = segs[1];
    p.gvr.version = segs[2];
    i = 3;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> rest(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.end());
  // namespaces/x/status could also be a resource called "status" inside x. Here it is taken as the
  // subresource of the namespace object x, and likewise for "finalize".
  const bool ns_sub = rest.size() == 3 && rest[0] == "namespaces" && (rest[2] == "status" || rest[2] == "finalize");
  // namespaces/x has only two segments and so stays as it is: resource "namespaces", name "x", not
  // a path inside the namespace.
  if (rest.size() >= 3 && rest[0] == "namespaces" && !ns_sub) {
    p.namespaced_path = true;
    p.ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  p.gvr.resource = rest[0];
  if (rest.size() >= 2) p.name = rest[1];
  if (rest.size() == 3) p.sub = rest[2];
  return p;
}

// Rewrites apiVersion when the object is held at another version of the same kind. Objects of a
// different kind or without metadata are written unchanged. The change is made on a copy, because
// the object passed in may be shared with other readers.
std::string Encode(const json& obj, const ResourceInfo& info) {
  if (obj.is_object() && obj.value("apiVersion", "") != info.ApiVersion() && obj.contains("metadata") &&
      obj.value("kind", "") == info.kind) {
    json copy = obj;
    copy["apiVersion"] = info.ApiVersion();
    return copy.dump();
  }
  return obj.dump();
}

// The stored text when it is at the version the client asked for.
const std::string* TextAt(const json& obj, const EncodedPtr& text, const ResourceInfo& info) {
  if (!text) return nullptr;
  auto v = obj.find("apiVersion");
  if (v == obj.end() || !v->is_string() || v->get_ref<const std::string&>() != info.ApiVersion()) return nullptr;
  // Points into the text that `text` owns, so it is valid only while the caller keeps that pointer
  // alive.
  return &text->text;
}

// Appends an object as the client asked for it: the stored text when it is
// at the requested version already.
void AppendObject(std::string& out, const json& obj, const EncodedPtr& text, const ResourceInfo& info) {
  if (const std::string* t = TextAt(obj, text, info)) {
    out += *t;
    return;
  }
  out += Encode(obj, info);
}

// A created or read object's reply: a stored one at the requested version,
// one that was not stored (a dry run's) as it is.
std::string ObjectText(const StoredObject& s, const ResourceInfo& info) {
  if (!s.encoded) return s.object->dump();
  std::string out;
  AppendObject(out, *s.object, s.encoded, info);
  return out;
}

// Accepts up to 19 digits and nothing else, no sign or space. An empty string passes too, so the
// caller tests for that first.
bool IsResourceVersion(const std::string& rv) {
  return rv.size() <= 19 && std::all_of(rv.begin(), rv.end(), [](unsigned char ch) { return std::isdigit(ch); });
}

// What a Table read asks for besides the objects.
TableOptions TableRequest(const httplib::Request& req, const std::string& version) {
  TableOptions to{.version = version, .now = std::chrono::system_clock::now()};
  // Other values of includeObject are not an error; they leave the default of TableOptions in
  // place.
  if (std::string include = Param(req, "includeObject"); include == "None" || include == "Object") to.include = include;
  return to;
}

// Checks all query parameters before touching the store, then replies in one of two forms: a Table
// when the Accept header asks for one, otherwise a list assembled as text from the stored
// encodings.
void ServeList(Context& c, const httplib::Request& req, httplib::Response& res, const ResourceInfo& info,
               const ResourcePath& p) {
  ListOptions lo;
  auto labels = LabelSelector::Parse(Param(req, "labelSelector"));
  if (!labels) return WriteError(res, labels.error());
  auto fields = FieldSelector::Parse(Param(req, "fieldSelector"));
  if (!fields) return WriteError(res, fields.error());
  lo.labels = std::move(*labels);
  lo.fields = std::move(*fields);
  if (std::string limit = Param(req, "limit"); !limit.empty()) {
    try {
      lo.limit = std::stoll(limit);
    } catch (const std::exception&) {
      return WriteError(res, NewBadRequest("limit must be an integer"));
    }
    // Zero is allowed through, and an absent limit leaves the default of ListOptions.
    if (lo.limit < 0) {
      return WriteError(res, NewBadRequest("limit: Invalid value: " + limit + ": must be greater than or equal to 0"));
    }
  }
  // Lists are always served from the newest state, but a version that is no
  // number is refused as a real server refuses it.
  if (std::string rv = Param(req, "resourceVersion"); !rv.empty() && !IsResourceVersion(rv)) {
    return WriteError(res, NewBadRequest("invalid resource version: " + json(rv).dump()));
  }
  lo.continue_token = Param(req, "continue");
  if (auto version = TableVersion(req.get_header_value("Accept"))) {
    auto list = c.store.List(p.gvr, p.ns, lo);
    if (!list) return WriteError(res, list.error());
    std::vector<const json*> objects;
    // Borrowed pointers: `list` owns the items and must stay alive until TableOf has returned.
    for (const auto& item : list->items) objects.push_back(item.get());
    TableOptions to = TableRequest(req, *version);
    to.resource_version = list->resource_version;
    to.continue_token = list->continue_token;
    to.remaining = list->remaining;
    return WriteJSON(res, 200, TableOf(info, objects, to).dump());
  }
  // Stored texts are copied into the body while the store is read, without
  // taking a reference to each item (every count written is a cache miss, and
  // after a fork a page fault); an item at another version is taken along and
  // encoded after, outside the store's lock.
  std::string body = "{\"apiVersion\":" + json(info.ApiVersion()).dump() + ",\"items\":[";
  std::vector<std::pair<size_t, ObjectPtr>> later;  // where in the body, what
  bool first = true;
  auto list = c.store.Visit(p.gvr, p.ns, lo, [&](const ObjectPtr& obj, const EncodedPtr& text) {
    // The comma goes in for every item but the first, also for one that is encoded later, so the
    // position recorded for such an item lies just after its own comma.
    if (!std::exchange(first, false)) body += ',';
    if (const std::string* t = TextAt(*obj, text, info)) {
      body += *t;
    } else {
      later.emplace_back(body.size(), obj);
    }
  });
  // Whatever the visit had already written to `body` is dropped; nothing has been sent yet, so the
  // client gets a plain error.
  if (!list) return WriteError(res, list.error());
  if (!later.empty()) {
    std::string whole;
    size_t from = 0;
    // Positions were recorded in rising order, so one pass fills all gaps. With body "X,,Z" and a
    // missing Y at 2, this appends "X,", then Y, and the rest ",Z" follows: "X,Y,Z". Inserting in
    // place would shift the tail for each item and make the later positions wrong.
    for (const auto& [at, obj] : later) {
      whole.append(body, from, at - from);
      whole += Encode(*obj, info);
      from = at;
    }
    whole.append(body, from);
    body = std::move(whole);
  }
  json meta = {{"resourceVersion", list->resource_version}};
  // Both fields appear only when another page follows; a client takes a missing "continue" as the
  // end of the list.
  if (!list->continue_token.empty()) {
    meta["continue"] = list->continue_token;
    meta["remainingItemCount"] = list->remaining;
  }
  // The metadata comes after the items because the version and continue token are known only once
  // the visit is over. The four keys are in alphabetical order, the order in which dump() writes
  // an object.
  body += "],\"kind\":" + json(info.list_kind).dump() + ",\"metadata\":" + meta.dump() + "}";
  WriteJSON(res, 200, std::move(body));
}

// A soft limit: it is tested before an event is added, so a batch can exceed it by the size of one
// event.
constexpr size_t kWatchBatchBytes = 256 * 1024;

// The state of one watch. It is held by the content callbacks through a shared_ptr, since they run
// after ServeWatch has returned. The times are on the steady clock, so setting the system clock
// neither cuts a watch short nor prolongs it.
struct WatchStream {
  std::shared_ptr<Watcher> watcher;
  ResourceInfoPtr info;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point next_bookmark;
  std::chrono::milliseconds bookmark_interval;
  bool bookmarks = false;
};

// One event is one line: the newline at the end is what separates events for the client, so every
// line written to the stream needs it.
std::string EventLine(const WatchEvent& e, const ResourceInfo& info) {
  std::string line = "{\"type\":\"" + std::string(EventTypeName(e.type)) + "\",\"object\":";
  AppendObject(line, *e.object, e.encoded, info);
  line += "}\n";
  return line;
}

void ServeWatch(Context& c, const httplib::Request& req, httplib::Response& res, ResourceInfoPtr info,
                const ResourcePath& p) {
  WatchOptions wo;
  auto labels = LabelSelector::Parse(Param(req, "labelSelector"));
  if (!labels) return WriteError(res, labels.error());
  std::string field_text = Param(req, "fieldSelector");
  // A watch on a single object is a collection watch with a selector on its name. For the name x
  // and the selector a=b the text becomes "metadata.name=x,a=b", and both conditions must hold.
  if (!p.name.empty()) field_text = "metadata.name=" + p.name + (field_text.empty() ? "" : "," + field_text);
  auto fields = FieldSelector::Parse(field_text);
  if (!fields) return WriteError(res, fields.error());
  wo.labels = std::move(*labels);
  wo.fields = std::move(*fields);
  wo.resource_version = Param(req, "resourceVersion");
  wo.served = true;
  auto timeout = std::chrono::duration_cast<std::chrono::seconds>(c.opts.max_watch);
  if (std::string t = Param(req, "timeoutSeconds"); !t.empty()) {
    try {
      long long secs = std::stoll(t);
      // A client can only shorten the watch: with a maximum of 600 seconds, 30 gives 30 and 9000
      // gives 600. Zero and negative values leave the maximum.
      if (secs > 0) timeout = std::min(timeout, std::chrono::seconds(secs));
    } catch (const std::exception&) {
      return WriteError(res, NewBadRequest("timeoutSeconds must be an integer"));
    }
  }
  // Opened before any part of the stream is set up, so a refused watch still gets an ordinary
  // error status instead of a stream that breaks off.
  auto w = c.store.Watch(p.gvr, p.ns, wo);
  if (!w) return WriteError(res, w.error());
  auto stream = std::make_shared<WatchStream>();
  stream->watcher = *w;
  stream->info = std::move(info);
  auto now = std::chrono::steady_clock::now();
  stream->deadline = now + timeout;
  stream->bookmark_interval = c.opts.bookmark_interval;
  stream->next_bookmark = now + c.opts.bookmark_interval;
  stream->bookmarks = TrueParam(req, "allowWatchBookmarks");
  res.status = 200;
  // The media type parameter also keeps the stream out of response
  // compression, which would hold events back until its buffer fills.
  res.set_chunked_content_provider(
      "application/json;stream=watch",
      [stream](size_t, httplib::DataSink& sink) {
        using namespace std::chrono;
        // The library calls this again after each true return until done() has been called; false
        // gives the stream up. The loop repeats only when a wait ended with nothing to send.
        while (true) {
          auto now = steady_clock::now();
          if (now >= stream->deadline) {
            sink.done();
            return true;
          }
          auto wait = std::min({duration_cast<milliseconds>(stream->deadline - now), milliseconds(250),
                                stream->bookmarks ? duration_cast<milliseconds>(stream->next_bookmark - now)
                                                  : milliseconds(250)});
          // A bookmark can be overdue when events kept arriving, which makes the wait zero or
          // negative, and rounding down can give zero as well. The floor keeps the loop from
          // spinning.
          if (wait < milliseconds(1)) wait = milliseconds(1);
          // Read before the wait, so that a bookmark names the version from then. Read afterwards,
          // it could have moved on to an event that is queued but not yet sent, and a client
          // resuming from the bookmark would miss it.
          const int64_t seen = stream->watcher->SeenResourceVersion();
          WatchEvent e;
          switch (stream->watcher->Next(wait, e)) {
            case Watcher::Result::kClosed:
              sink.done();
              return true;
            case Watcher::Result::kEvent: {
              // Events queued meanwhile leave in the same write: a busy
              // stream costs one send per batch, not per event.
              std::string lines = EventLine(e, *stream->info);
              bool error = e.type == EventType::kError;
              // A zero wait takes only what is already queued. An error event closes the batch:
              // its line is still sent, and nothing may follow it.
              while (!error && lines.size() < kWatchBatchBytes &&
                     stream->watcher->Next(milliseconds(0), e) == Watcher::Result::kEvent) {
                lines += EventLine(e, *stream->info);
                error = e.type == EventType::kError;
              }
              // A failed write means that the client is gone. The second callback then stops the
              // watcher, as it does however the stream ends.
              if (!sink.write(lines.data(), lines.size())) return false;
              if (error) sink.done();
              return true;
            }
            case Watcher::Result::kTimeout:
              // Bookmarks are sent only when a wait finds no event. The clock is read again
              // because the wait is capped at 250 ms and so usually ends before a bookmark is due.
              if (stream->bookmarks && steady_clock::now() >= stream->next_bookmark) {
                stream->next_bookmark = steady_clock::now() + stream->bookmark_interval;
                // A bookmark carries no object data, only the kind and the version up to which the
                // client is current.
                json obj = {{"kind", stream->info->kind},
                            {"apiVersion", stream->info->ApiVersion()},
                            {"metadata", {{"resourceVersion", std::to_string(seen)}}}};
                std::string line = "{\"type\":\"BOOKMARK\",\"object\":" + obj.dump() + "}\n";
                if (!sink.write(line.data(), line.size())) return false;
                return true;
              }
              // Leaves the switch, not the loop: the deadline and the wait are worked out afresh.
              break;
          }
        }
      },
      [stream](bool) { stream->watcher->Stop(); });
}

// The manager and write options shared by create, update, patch and delete.
Result<WriteOptions> WriteOpts(const httplib::Request& req, bool apply, const std::string& sub,
                               std::vector<std::string>* warnings) {
  WriteOptions wo;
  auto dry = DryRun(req);
  if (!dry) return Err(dry.error());
  auto val = Validation(req);
  if (!val) return Err(val.error());
  auto mgr = FieldManager(req, apply);
  if (!mgr) return Err(mgr.error());
  wo.dry_run = *dry;
  wo.validation = *val;
  wo.field_manager = *mgr;
  wo.subresource = sub;
  wo.apply = apply;
  // Points to the caller's vector, which must outlive the use of these options. ParseBody adds its
  // warnings about repeated keys to it.
  wo.warnings = warnings;
  return wo;
}

// Turns the body into a function from the current object to the patched one, which Store::Mutate
// runs later. Problems with the patch document itself are reported here, before the store is
// involved. The returned function owns copies of what it needs, except for `created`, which must
// stay valid until it has run.
Result<Store::Mutation> PatchMutation(const httplib::Request& req, const ResourceInfo& info, const ResourcePath& p,
                                      const WriteOptions& wo, bool* created) {
  const std::string ct = MediaType(req);
  const bool apply = ct == "application/apply-patch+yaml" || ct == "application/apply-patch+json";
  auto body = ParseBody(req, apply, &wo);
  if (!body) return Err(body.error());
  json patch = std::move(*body);
  if (ct == "application/json-patch+json") {
    // This function and those for the merge patches dereference `cur`, so they need an object that
    // exists. Only the apply function accepts null.
    return Store::Mutation([patch](const json* cur) { return ApplyJSONPatch(*cur, patch); });
  }
  if (ct == "application/merge-patch+json" || ct == "application/json") {
    return Store::Mutation([patch](const json* cur) { return ApplyMergePatch(*cur, patch); });
  }
  if (ct == "application/strategic-merge-patch+json") {
    // Custom resources do not take strategic merge patches; their clients are told which types
    // they can use instead.
    if (info.custom) {
      return Err(StatusOf(415, kReasonUnsupportedMediaType,
                          "the body of the request was in an unknown format - accepted media types include: "
                          "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"));
    }
    SchemaPtr schema = info.schema;
    return Store::Mutation([patch, schema](const json* cur) { return ApplyStrategicMergePatch(*cur, patch, schema.get()); });
  }
  if (apply) {
    if (!patch.is_object()) return Err(NewBadRequest("the applied configuration must be an object"));
    if (!patch.contains("apiVersion") || !patch.contains("kind")) {
      return Err(NewBadRequest("apiVersion and kind must be set in the applied configuration"));
    }
    if (auto r = CheckTypeMeta(info, patch); !r) return Err(r.error());
    // A missing metadata is inserted as null, on which contains() is false, and the assignments
    // below turn it into an object.
    json& meta = patch["metadata"];
    if (!meta.contains("name") || meta["name"] == "") meta["name"] = p.name;
    if (info.namespaced && (!meta.contains("namespace") || meta["namespace"] == "")) meta["namespace"] = p.ns;
    ApplyOptions ao;
    ao.manager = wo.field_manager;
    ao.force = TrueParam(req, "force");
    ao.scope = {info.has_status, p.sub == "status"};
    ao.now = NowRFC3339();
    // FieldManager makes up no name for an apply, because ownership of fields is recorded under it
    // and a guessed name would claim them for the wrong manager.
    if (ao.manager.empty()) {
      return Err(NewBadRequest("PATCH /apply requires fieldManager to be set"));
    }
    SchemaPtr schema = info.schema;
    return Store::Mutation([patch, schema, ao, created](const json* cur) {
      // Null means that the apply creates the object; HandleResource then answers 201 instead of
      // 200.
      if (cur == nullptr) *created = true;
      return ServerSideApply(cur, patch, schema.get(), ao);
    });
  }
  return Err(StatusOf(415, kReasonUnsupportedMediaType,
                      "the body of the request was in an unknown format - accepted media types include: "
                      "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml, "
                      "application/strategic-merge-patch+json"));
}

// Merges the optional body with the query. A propagationPolicy in the query wins over the body's,
// while a dry run asked for in either place counts.
Result<DeleteOptions> DeleteOpts(const httplib::Request& req) {
  DeleteOptions d;
  if (!req.body.empty()) {
    // Without write options, repeated keys are not looked for and the last value is taken.
    auto body = ParseBody(req, false);
    if (!body) return Err(body.error());
    const json& b = *body;
    if (!b.is_object()) return Err(NewBadRequest("DeleteOptions must be an object"));
    if (b.contains("propagationPolicy") && b["propagationPolicy"].is_string()) {
      d.propagation = b["propagationPolicy"].get<std::string>();
    }
    // The older way to choose a policy, used only when none was given: true becomes "Orphan",
    // false "Background".
    if (b.contains("orphanDependents") && b["orphanDependents"].is_boolean() && d.propagation.empty()) {
      d.propagation = b["orphanDependents"].get<bool>() ? "Orphan" : "Background";
    }
    if (b.contains("preconditions") && b["preconditions"].is_object()) {
      const json& pre = b["preconditions"];
      if (pre.contains("uid") && pre["uid"].is_string()) d.precondition_uid = pre["uid"].get<std::string>();
      if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string()) {
        d.precondition_resource_version = pre["resourceVersion"].get<std::string>();
      }
    }
    if (b.contains("dryRun") && b["dryRun"].is_array()) {
      for (const auto& v : b["dryRun"]) {
        // Each entry must be "All"; an empty array leaves the delete a real one.
        if (v != "All") return Err(NewBadRequest("Invalid dry run value: " + v.dump() + "; supported values: All"));
        d.dry_run = true;
      }
    }
  }
  if (std::string pp = Param(req, "propagationPolicy"); !pp.empty()) d.propagation = pp;
  // Comes last in precedence: it applies only when neither the body nor the query has settled the
  // policy already.
  if (std::string o = Param(req, "orphanDependents"); !o.empty() && d.propagation.empty()) {
    d.propagation = TrueParam(req, "orphanDependents") ? "Orphan" : "Background";
  }
  auto dry = DryRun(req);
  if (!dry) return Err(dry.error());
  d.dry_run = d.dry_run || *dry;
  return d;
}

// Runs one resource request. The checks up to the name apply to all methods and must come first,
// since the branches below rely on the path fitting the resource's scope and subresources.
void HandleResource(Context& c, const httplib::Request& req, httplib::Response& res, const std::string& method,
                    const ResourcePath& p) {
  auto resolved = c.store.Resolve(p.gvr);
  if (!resolved) return WriteError(res, resolved.error());
  ResourceInfoPtr info = *resolved;
  if (p.namespaced_path && !info->namespaced) return WriteError(res, NotFoundPath());
  // Only a named object needs its namespace in the path; without a name the path stands for the
  // collection across all namespaces.
  if (!p.namespaced_path && info->namespaced && !p.name.empty()) return WriteError(res, NotFoundPath());
  // Only the namespaces resource of the core group has "finalize"; on anything else the path is
  // not found.
  const bool finalize = p.sub == "finalize" && info->group.empty() && info->resource == "namespaces";
  if (!p.sub.empty() && !(p.sub == "status" && info->has_status) && !finalize) return WriteError(res, NotFoundPath());
  if (!p.name.empty()) {
    if (std::string why = NameProblem(NameRule::kPathSegment, p.name); !why.empty()) {
      return WriteError(res, NewBadRequest("invalid resource name \"" + p.name + "\": " + why));
    }
  }
  // Lives until the reply is written, because the write options hold a pointer to it. Warnings are
  // attached only to successful replies.
  std::vector<std::string> warnings;

  if (method == "GET") {
    // Tested before the name, so that a single object can be watched as well.
    if (TrueParam(req, "watch")) return ServeWatch(c, req, res, info, p);
    if (p.name.empty()) return ServeList(c, req, res, *info, p);
    // The subresource is not passed on: reading an object's status path returns the whole object.
    auto obj = c.store.GetStored(*info, p.ns, p.name);
    if (!obj) return WriteError(res, obj.error());
    if (auto version = TableVersion(req.get_header_value("Accept"))) {
      TableOptions to = TableRequest(req, *version);
      to.resource_version = (*obj->object)["metadata"].value("resourceVersion", "");
      return WriteJSON(res, 200, TableOf(*info, {obj->object.get()}, to).dump());
    }
    return WriteJSON(res, 200, ObjectText(*obj, *info));
  }
  if (method == "POST") {
    if (!p.name.empty()) return WriteError(res, StatusOf(405, kReasonMethodNotAllowed, "POST is not allowed on a named object"));
    if (info->namespaced && !p.namespaced_path) {
      return WriteError(res, StatusOf(405, kReasonMethodNotAllowed, "create requires a namespace in the path"));
    }
    auto wo = WriteOpts(req, false, "", &warnings);
    if (!wo) return WriteError(res, wo.error());
    auto body = ParseBody(req, false, &*wo);
    if (!body) return WriteError(res, body.error());
    auto obj = c.store.CreateStored(*info, p.ns, std::move(*body), *wo);
    if (!obj) return WriteError(res, obj.error());
    AddWarnings(res, warnings);
    return WriteJSON(res, 201, ObjectText(*obj, *info));
  }
  if (method == "PUT" || method == "PATCH") {
    if (p.name.empty()) return WriteError(res, StatusOf(405, kReasonMethodNotAllowed, method + " requires a name"));
    // The prefix covers both the YAML and the JSON apply types. A finalize request passes an empty
    // subresource and relies on its own branch below.
    auto wo = WriteOpts(req, method == "PATCH" && MediaType(req).rfind("application/apply-patch", 0) == 0,
                        finalize ? "" : p.sub, &warnings);
    if (!wo) return WriteError(res, wo.error());
    Result<json> obj;
    bool created = false;
    if (finalize) {
      if (method != "PUT") return WriteError(res, StatusOf(405, kReasonMethodNotAllowed, "finalize takes PUT"));
      auto body = ParseBody(req, false, &*wo);
      if (!body) return WriteError(res, body.error());
      // The body is the Namespace itself: its spec.finalizers are the new list.
      if (auto r = CheckTypeMeta(*info, *body); !r) return WriteError(res, r.error());
      const json& meta = (*body)["metadata"];
      // The name may be left out of the body, but one that is given must match, or the finalizers
      // meant for another namespace would be changed.
      if (meta.contains("name") && meta["name"] != p.name) {
        return WriteError(res, NewBadRequest("the name of the object (" + meta["name"].dump() +
                                             ") does not match the name on the URL (" + p.name + ")"));
      }
      // A body without a spec, with a null one or without finalizers in it means an empty list, so
      // it clears the finalizers.
      json fin = json::array();
      if (const auto spec = body->find("spec"); spec != body->end() && !spec->is_null()) {
        if (!spec->is_object()) return WriteError(res, NewBadRequest("Namespace spec must be an object"));
        fin = spec->value("finalizers", json::array());
      }
      obj = c.store.FinalizeNamespace(p.name, fin);
    } else if (method == "PUT") {
      auto body = ParseBody(req, false, &*wo);
      if (!body) return WriteError(res, body.error());
      obj = c.store.Update(p.gvr, p.ns, p.name, std::move(*body), *wo);
    } else {
      auto fn = PatchMutation(req, *info, p, *wo, &created);
      if (!fn) return WriteError(res, fn.error());
      // The last argument is true only for an apply, the one patch kind whose function handles an
      // object that does not exist yet.
      obj = c.store.Mutate(p.gvr, p.ns, p.name, *fn, *wo, wo->apply);
    }
    if (!obj) return WriteError(res, obj.error());
    AddWarnings(res, warnings);
    return WriteJSON(res, created ? 201 : 200, obj->dump());
  }
  if (method == "DELETE") {
    if (!p.sub.empty()) return WriteError(res, StatusOf(405, kReasonMethodNotAllowed, "DELETE is not allowed on a subresource"));
    auto d = DeleteOpts(req);
    if (!d) return WriteError(res, d.error());
    if (!p.name.empty()) {
      auto obj = c.store.Delete(p.gvr, p.ns, p.name, *d);
      if (!obj) return WriteError(res, obj.error());
      return WriteJSON(res, 200, obj->dump());
    }
    // Deletes a collection: the matching objects are listed and then deleted one by one, with the
    // same options for each. This is not atomic: an error stops the loop, and the objects deleted
    // before it stay deleted.
    ListOptions lo;
    auto labels = LabelSelector::Parse(Param(req, "labelSelector"));
    if (!labels) return WriteError(res, labels.error());
    auto fields = FieldSelector::Parse(Param(req, "fieldSelector"));
    if (!fields) return WriteError(res, fields.error());
    lo.labels = std::move(*labels);
    lo.fields = std::move(*fields);
    auto list = c.store.List(p.gvr, p.ns, lo);
    if (!list) return WriteError(res, list.error());
    for (const auto& item : list->items) {
      const json& meta = (*item)["metadata"];
      // The namespace comes from the object, since the path has none when the collection spans all
      // namespaces.
      auto r = c.store.Delete(p.gvr, meta.value("namespace", ""), meta.value("name", ""), *d);
      // An object that disappeared between the listing and its turn is already in the wanted
      // state, so it does not count as a failure.
      if (!r && !IsNotFound(r.error())) return WriteError(res, r.error());
    }
    KubeStatus ok{200, "", "", std::nullopt};
    return WriteJSON(res, 200, StatusBody(ok).dump());
  }
  WriteError(res, StatusOf(405, kReasonMethodNotAllowed, "method " + method + " is not allowed"));
}

// A plain text match, so the parameters must come in the order g, v, as and without spaces. The
// semicolon after v2 keeps "v=v2beta1" from matching.
bool WantsAggregated(const httplib::Request& req) {
  std::string accept = req.get_header_value("Accept");
  return accept.find("as=APIGroupDiscoveryList") != std::string::npos &&
         accept.find("g=apidiscovery.k8s.io;v=v2;") != std::string::npos;
}

// The v2 document in protobuf when the client names that type (kubectl
// names only it), else in JSON; 406 when the client takes neither.
void WriteOpenAPIV2(Context& c, const httplib::Request& req, httplib::Response& res) {
  const std::string accept = req.get_header_value("Accept");
  const json doc = OpenAPIV2(c.store.discovery());
  // Checked before JSON, so a client that lists both types gets protobuf.
  if (accept.find(kOpenAPIV2Protobuf) != std::string::npos || accept.find(kOpenAPIV2ProtobufOld) != std::string::npos) {
    res.status = 200;
    // The reply names the dotted spelling: "@" is no valid character of a
    // media type, and a client that parses the reply's type refuses it.
    res.set_content(OpenAPIV2ToProtobuf(doc), std::string(kOpenAPIV2ProtobufOld));
    return;
  }
  if (accept.empty() || accept.find("application/json") != std::string::npos || accept.find("*/*") != std::string::npos) {
    return WriteJSON(res, 200, doc.dump());
  }
  WriteError(res, StatusOf(406, "NotAcceptable", "only the following media types are accepted: application/json, " +
                                                     std::string(kOpenAPIV2Protobuf)));
}

// Routes by the number of segments and their fixed words. The documents are served for GET alone;
// other methods on those paths go on to ParseResourcePath, which finds them too short or unknown
// and yields a 404.
void Dispatch(Context& c, const httplib::Request& req, httplib::Response& res, const std::string& method) {
  const std::vector<std::string> segs = Split(req.path);
  if (method == "GET") {
    if (segs.size() == 1 && (segs[0] == "healthz" || segs[0] == "readyz" || segs[0] == "livez")) {
      res.status = 200;
      res.set_content("ok", "text/plain");
      return;
    }
    if (segs.size() == 1 && segs[0] == "version") {
      json v = {{"major", "1"},          {"minor", "32"},           {"gitVersion", "v1.32.0"},
                {"gitCommit", ""},       {"gitTreeState", "clean"}, {"buildDate", "2024-12-11T00:00:00Z"},
                {"goVersion", "go1.23"}, {"compiler", "gc"},        {"platform", "linux/amd64"}};
      return WriteJSON(res, 200, v.dump());
    }
    if (segs.size() == 1 && (segs[0] == "api" || segs[0] == "apis")) {
      // Clients that ask for the aggregated form get all groups in one document; its content type
      // must name the form, since the path is the same as for the plain one.
      if (WantsAggregated(req)) {
        res.status = 200;
        res.set_content(c.store.discovery().AggregatedDiscovery(segs[0] == "api").dump(),
                        "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
        return;
      }
      if (segs[0] == "api") return WriteJSON(res, 200, c.store.discovery().ApiVersions(c.opts.server_address).dump());
      return WriteJSON(res, 200, c.store.discovery().ApiGroupList().dump());
    }
    if (segs.size() == 2 && segs[0] == "api") {
      auto list = c.store.discovery().ResourceList("", segs[1]);
      if (!list) return WriteError(res, NotFoundPath());
      return WriteJSON(res, 200, list->dump());
    }
    // Under "apis" two segments name a group and three a group version; from four on the path is a
    // resource and is left to ParseResourcePath.
    if (segs.size() == 2 && segs[0] == "apis") {
      auto group = c.store.discovery().ApiGroup(segs[1]);
      if (!group) return WriteError(res, NotFoundPath());
      return WriteJSON(res, 200, group->dump());
    }
    if (segs.size() == 3 && segs[0] == "apis") {
      auto list = c.store.discovery().ResourceList(segs[1], segs[2]);
      if (!list) return WriteError(res, NotFoundPath());
      return WriteJSON(res, 200, list->dump());
    }
    if (segs.size() == 2 && segs[0] == "openapi" && segs[1] == "v2") return WriteOpenAPIV2(c, req, res);
    if (segs.size() >= 2 && segs[0] == "openapi" && segs[1] == "v3") {
      if (segs.size() == 2) return WriteJSON(res, 200, OpenAPIIndex(c.store.discovery()).dump());
      std::string path;
      // Joins the rest of the path again: /openapi/v3/apis/apps/v1 looks up "apis/apps/v1".
      for (size_t i = 2; i < segs.size(); ++i) path += (i > 2 ? "/" : "") + segs[i];
      auto doc = OpenAPIDocument(c.store.discovery(), path);
      if (!doc) return WriteError(res, NotFoundPath());
      return WriteJSON(res, 200, doc->dump());
    }
  }
  auto p = ParseResourcePath(segs);
  if (!p) return WriteError(res, NotFoundPath());
  HandleResource(c, req, res, method, *p);
}

// Replies are compressed with gzip alone and only from this size on, as a
// real API server compresses them; left to itself the library would pick
// brotli for every reply, however small, at many times gzip's cost.
constexpr size_t kGzipThreshold = 128 * 1024;

void ChooseEncoding(const httplib::Request& req, const httplib::Response& res) {
  // The library picks the coding from the request it handed us after the
  // handler returns; that request is its own, not a constant.
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end()) return;
  // Worked out before the erase, which invalidates `it`. With "gzip, br" a reply of 200 KiB leaves
  // only "gzip" in the header, while one of 1 KiB leaves no header and so no compression. A watch
  // stream has an empty `body` and falls below the threshold.
  const bool gzip = com::ToLower(it->second).find("gzip") != std::string::npos && res.body.size() >= kGzipThreshold;
  headers.erase("Accept-Encoding");
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
}

// Set when a body is refused and cleared by TakeConnectionCloseRequest. Being thread-local, it
// reaches only a caller on the thread that ran the handler.
thread_local bool close_connection = false;

// Reads the body as its framing says, up to `limit` bytes. A request with
// neither a length nor chunked encoding has no body.
Result<std::string> ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit) {
  auto too_large = [] { return StatusOf(413, "RequestEntityTooLarge", "the request body is too large"); };
  std::string body;
  const bool chunked = com::ToLower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
  // With chunked encoding any Content-Length is ignored, and the size is checked only as the data
  // arrives.
  if (!chunked) {
    if (!req.has_header("Content-Length")) return body;
    const std::string length = req.get_header_value("Content-Length");
    size_t n = 0;
    try {
      size_t used = 0;
      n = std::stoull(length, &used);
      // stoull stops at the first character that is no digit, so "12abc" would pass as 12 without
      // this test.
      if (used != length.size()) throw std::invalid_argument("length");
    } catch (const std::exception&) {
      return Err(NewBadRequest("invalid Content-Length " + json(length).dump()));
    }
    if (n == 0) return body;
    // Memory is reserved only for a length within the limit, so a large claim alone costs nothing.
    if (n <= limit) body.reserve(n);
  }
  // Past the limit the rest is read and dropped, so that the client reads the
  // refusal instead of a reset; a sender of far more is cut off.
  const size_t drain_limit = limit * 16;
  size_t dropped = 0;
  const bool read = reader([&](const char* data, size_t n) {
    // Once something has been dropped, all that follows is dropped too, even a piece that would
    // fit. With a limit of 10 and pieces of 6, 6 and 3, the second clears the body, `dropped` goes
    // to 6 and then to 9, and the answer is 413.
    if (dropped == 0 && body.size() + n <= limit) {
      body.append(data, n);
      return true;
    }
    if (dropped == 0) body.clear();
    dropped += n;
    return dropped <= drain_limit;
  });
  // Must come before the test of `read`: passing the drain limit also makes the reader fail, and
  // that would be reported as an unreadable body instead of one that is too large.
  if (dropped > 0) return Err(too_large());
  if (!read) return Err(NewBadRequest("the request body could not be read"));
  return body;
}

}  // namespace

// Reading the flag also clears it, so the next connection served by the same thread is not closed
// because of this one.
bool TakeConnectionCloseRequest() { return std::exchange(close_connection, false); }

// The patterns match every path, since routing is done in Dispatch. `store` is kept by reference
// and must outlive the server; `opts` is copied.
void RegisterHandlers(httplib::Server& server, Store& store, const HandlerOptions& opts) {
  auto ctx = std::make_shared<Context>(Context{store, opts});
  auto counts = std::make_shared<RequestCounts>();
  auto serve = [ctx, counts](const httplib::Request& req, httplib::Response& res, const char* method) {
    // The metrics themselves are not counted.
    if (std::string_view(method) == "GET" && req.path == "/metrics") {
      res.status = 200;
      res.set_content(counts->Text(), "text/plain; version=0.0.4");
    } else {
      // Counted before dispatch, so requests that fail are included; one whose body is refused
      // never gets here and is not counted.
      counts->Count(method, req);
      try {
        Dispatch(*ctx, req, res, method);
      } catch (const std::exception& e) {
        // A fault of ours must not take the server down; report it like a real one.
        WriteError(res, NewInternalError(e.what()));
      }
    }
    ChooseEncoding(req, res);
  };
  // Wraps `serve` for the methods that may carry a body. Reading it here rather than leaving it to
  // the library is what allows a limit with a proper Status reply.
  auto with_body = [ctx, serve](const char* method) {
    return [ctx, serve, method](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
      auto body = ReadBody(req, reader, ctx->opts.max_body_bytes);
      if (!body) {
        // Part of the refused body may still be unread, and on a connection kept open it would be
        // taken for the start of the next request.
        res.set_header("Connection", "close");
        close_connection = true;
        WriteError(res, body.error());
        return ChooseEncoding(req, res);
      }
      // After the handler the library reads only the request's method and
      // headers: the body goes into it rather than into a copy of them all.
      const_cast<httplib::Request&>(req).body = std::move(*body);
      serve(req, res, method);
    };
  };
  // The library also sends HEAD requests to the GET handlers, so they are served and counted as
  // GET.
  server.Get(".*", [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, "GET"); });
  server.Post(".*", with_body("POST"));
  server.Put(".*", with_body("PUT"));
  server.Patch(".*", with_body("PATCH"));
  server.Delete(".*", with_body("DELETE"));
}

}  // namespace mv::testing::apiserver
