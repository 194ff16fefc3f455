/*
 * Carries out reads, writes, patches, deletes and watches of Kubernetes objects over the REST API.
 * A call first resolves the object's kind through the scheme and the REST mapper, builds a path
 * and query from that, sends the request through the shared RESTClient and decodes the reply into
 * the caller's object. Lists follow continue tokens until the server gives none, reading pages
 * straight from their text where possible and through a JSON tree otherwise. Writes to custom
 * resource definitions also tell the mapper that discovery has changed.
 */
#include "kube/client/client.h"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/errors.h"
#include "com/json_reader.h"
#include "kube/client/decode.h"
#include "kube/client/selectors.h"
#include "kube/client/watch.h"

namespace mv::kube::client {
namespace {

using nlohmann::json;

// Used when the options leave watch_queue at 0.
constexpr size_t kDefaultWatchQueue = 100;

// For creates, updates and patches, which carry the flag in the query; deletes put it in their
// DeleteOptions body.
void AddDryRun(com::http::Query& q, bool dry_run) {
  if (dry_run) q["dryRun"] = {"All"};
}

void AddFieldManager(com::http::Query& q, const std::string& manager) {
  if (!manager.empty()) q["fieldManager"] = {manager};
}

// A selector that renders to empty text adds no parameter. On an error the query may already hold
// the label part, so callers drop the whole request.
Result<void> AddSelectors(com::http::Query& q, const runtime::ListOptions& opts) {
  auto labels = LabelSelectorText(opts.labels, opts.label_selector);
  if (!labels) return Err(labels.error());
  if (!labels->empty()) q["labelSelector"] = {std::move(*labels)};
  auto fields = FieldSelectorText(opts.fields, opts.field_selector);
  if (!fields) return Err(fields.error());
  if (!fields->empty()) q["fieldSelector"] = {std::move(*fields)};
  return {};
}

// Only what the caller set is sent, leaving the rest to the server. A grace period of 0 counts as
// set and is written as "gracePeriodSeconds":0, and preconditions appear only when a uid or a
// version is given.
json DeleteOptionsBody(const runtime::DeleteOptions& opts) {
  json body = {{"apiVersion", "v1"}, {"kind", "DeleteOptions"}};
  if (!opts.propagation_policy.empty()) body["propagationPolicy"] = opts.propagation_policy;
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  if (opts.preconditions.uid || opts.preconditions.resource_version) {
    json pre = json::object();
    if (opts.preconditions.uid) pre["uid"] = *opts.preconditions.uid;
    if (opts.preconditions.resource_version) pre["resourceVersion"] = *opts.preconditions.resource_version;
    body["preconditions"] = std::move(pre);
  }
  if (opts.dry_run) body["dryRun"] = json::array({"All"});
  return body;
}

// An empty name gives the path of the whole collection, so a delete without this check would
// address every object there and not one.
Result<void> NeedName(const std::string& name) {
  if (name.empty()) return Err("resource name may not be empty");
  return {};
}

// Later pages continue the first page's snapshot; a version may not be named
// with a continue token.
void AskNextPage(RESTRequest& req, const std::string& token) {
  req.query.erase("resourceVersion");
  req.query["continue"] = {token};
}

// The "continue" token of a list reply, read without decoding its items:
// "" when it has none; nullopt when the text does not read so (its decoding
// then tells).
std::optional<std::string> NextPageToken(std::string_view body) {
  mv::json::Reader r(body);
  if (!r.BeginObject()) return std::nullopt;
  std::string token;
  std::string_view key;
  while (r.NextKey(key)) {
    // Anything but a metadata object is skipped whole, the items included, which is what keeps
    // this read cheap.
    if (key != "metadata" || r.Peek() != mv::json::Reader::Kind::kObject) {
      if (!r.Skip()) return std::nullopt;
      continue;
    }
    (void)r.BeginObject();
    while (r.NextKey(key)) {
      if (key == "continue" && r.Peek() == mv::json::Reader::Kind::kString) {
        if (!r.ReadString(token)) return std::nullopt;
      } else if (!r.Skip()) {
        return std::nullopt;
      }
    }
    // NextKey returns false both at the end of an object and on bad text, so failed() has to tell
    // the two apart.
    if (r.failed()) return std::nullopt;
  }
  // AtEnd also turns down text that goes on after the closing brace.
  if (r.failed() || !r.AtEnd()) return std::nullopt;
  return token;
}

// Joins a page into the tree of the listing: its items when they are a
// list, and its continue token.
void JoinPage(json& all, json& page) {
  // Items are moved out, so the page is spent afterwards. A page whose items are null or missing
  // adds nothing.
  if (auto it = page.find("items"); it != page.end() && it->is_array()) {
    json& items = all["items"];
    for (json& item : *it) items.push_back(std::move(item));
  }
  if (auto pm = page.find("metadata"); pm != page.end() && pm->is_object()) {
    if (auto c = pm->find("continue"); c != pm->end()) all["metadata"]["continue"] = std::move(*c);
  }
}

// Fetches the pages after the one `all` holds and joins them into it.
Result<void> JoinRemainingPages(const Context& ctx, RESTClient& rest, RESTRequest& req, json& all) {
  // Each round takes the token out of the gathered tree, fetches that page and lets JoinPage put
  // the next token back. Missing metadata, or a token that is absent, empty or not a string, ends
  // the loop.
  while (true) {
    json& meta = all["metadata"];
    if (!meta.is_object()) break;
    auto cont = meta.find("continue");
    if (cont == meta.end() || !cont->is_string() || cont->get_ref<const std::string&>().empty()) break;
    AskNextPage(req, cont->get<std::string>());
    // Erased before the fetch because the last page may bring no token: the old one would
    // otherwise stay and the same page would be asked for again. The remaining count describes the
    // first page only and would be wrong for the joined list.
    meta.erase("continue");
    meta.erase("remainingItemCount");
    auto resp = rest.Do(ctx, req);
    if (!resp) return Err(resp.error());
    auto page = ParseReply(resp->body);
    if (!page) return Err(page.error());
    JoinPage(all, *page);
  }
  return {};
}

}  // namespace

struct Client::Target {
  meta::GroupVersionKind gvk;  // of the object, or of a list's items
  runtime::RESTMapping mapping;
};

// Sends status updates and patches through the client's own Write and DoPatch with the "status"
// subresource. It keeps a reference to the client, so it must not outlive it.
class Client::StatusWriter final : public runtime::SubResourceWriter {
 public:
  explicit StatusWriter(Client& c) : c_(c) {}

  // runtime::SubResourceWriter
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::SubResourceUpdateOptions& opts) override {
    return c_.Write(ctx, obj, "PUT", "status", opts.dry_run, opts.field_manager);
  }
  Result<void> Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                     const runtime::SubResourcePatchOptions& opts) override {
    return c_.DoPatch(ctx, obj, patch, "status", opts);
  }

 private:
  Client& c_;
};

// Builds the parts in the order they depend on each other: discovery refers to the REST client,
// the mapper to discovery, and the status writer to the client itself. The client is on the heap
// from the start, so these references stay valid when the pointer is returned.
Result<std::unique_ptr<Client>> Client::New(const RESTConfig& config, ClientOptions opts) {
  if (opts.scheme == nullptr) return Err("kube client: a scheme is required");
  auto rest = RESTClient::New(config);
  if (!rest) return Err(rest.error());
  std::unique_ptr<Client> c(
      new Client(*opts.scheme, opts.watch_queue == 0 ? kDefaultWatchQueue : opts.watch_queue));
  c->rest_ = std::move(*rest);
  // A mapper from the options is held as a plain pointer and stays the caller's, who must keep it
  // alive as long as the client; otherwise the client makes and owns one.
  if (opts.mapper != nullptr) {
    c->mapper_ = opts.mapper;
  } else {
    c->discovery_ = std::make_unique<DiscoveryClient>(*c->rest_);
    c->owned_mapper_ = std::make_unique<DiscoveryRESTMapper>(*c->discovery_, std::move(opts.mapper_options));
    c->mapper_ = c->owned_mapper_.get();
  }
  c->status_ = std::make_unique<StatusWriter>(*c);
  return c;
}

Client::Client(const kube::Scheme& scheme, size_t watch_queue) : scheme_(scheme), watch_queue_(watch_queue) {}

Client::~Client() = default;

runtime::SubResourceWriter& Client::Status() { return *status_; }

Result<meta::GroupVersionKind> Client::GroupVersionKindFor(const kube::RuntimeObject& obj) const {
  return scheme_.ObjectKind(obj);
}

// Finds the kind from the scheme, then the resource and scope from the mapper. For a list, the
// target is the kind of its items, since the REST path is that of the items' resource.
Result<Client::Target> Client::Resolve(const Context& ctx, const kube::RuntimeObject& obj, bool list) {
  auto gvk = GroupVersionKindFor(obj);
  if (!gvk) return Err(gvk.error());
  Target t{.gvk = std::move(*gvk), .mapping = {}};
  if (list) {
    constexpr std::string_view kSuffix = "List";
    // The length test also refuses a kind that is just "List", which would leave an empty item
    // kind. "SecretList" has 10 characters, so the resize below keeps 6: "Secret".
    if (t.gvk.kind.size() <= kSuffix.size() || !t.gvk.kind.ends_with(kSuffix)) {
      return Err("kind " + t.gvk.String() + " is not a list kind");
    }
    t.gvk.kind.resize(t.gvk.kind.size() - kSuffix.size());
  }
  auto mapping = mapper_->RESTMapping(ctx, t.gvk.GroupKind(), {t.gvk.version});
  if (!mapping) return Err(mapping.error());
  t.mapping = std::move(*mapping);
  return t;
}

// The answer comes from the resource's scope in the REST mapping, not from whether the object has
// a namespace set.
Result<bool> Client::IsObjectNamespaced(const Context& ctx, const kube::RuntimeObject& obj) {
  auto t = Resolve(ctx, obj, false);
  if (!t) return Err(t.error());
  return t->mapping.Namespaced();
}

// An empty name gives the collection's path, and an empty subresource the object itself.
Result<std::string> Client::PathFor(const Target& t, const std::string& ns, const std::string& name,
                                    const std::string& subresource) const {
  const meta::GroupVersionResource& r = t.mapping.resource;
  return ResourcePath(r.GroupVersion(), r.resource, t.mapping.Namespaced(), ns, name, subresource);
}

namespace {

// The JSON form sent for an object: its own, with apiVersion and kind from
// its resolved kind when the object leaves them out.
Result<json> Body(const kube::Object& obj, const meta::GroupVersionKind& gvk) {
  auto value = obj.ToValue();
  if (!value) return Err(Wrap(value.error(), "encode " + gvk.kind));
  if (!value->is_object()) return Err("encode " + gvk.kind + ": not a JSON object");
  auto api_version = value->find("apiVersion");
  // Absent, empty and non-string values are all replaced. A typed Secret made in code with no type
  // metadata thus goes out with "v1" and "Secret".
  if (api_version == value->end() || !api_version->is_string() || api_version->get_ref<const std::string&>().empty()) {
    (*value)["apiVersion"] = gvk.APIVersion();
  }
  auto kind = value->find("kind");
  if (kind == value->end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) {
    (*value)["kind"] = gvk.kind;
  }
  return value;
}

}  // namespace

// The name is checked before Resolve, so a bad key fails without asking the mapper or the server.
// The object passed in supplies the kind and receives the reply.
Result<void> Client::Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                         const runtime::GetOptions& opts) {
  if (auto r = NeedName(key.name); !r) return r;
  auto t = Resolve(ctx, obj, false);
  if (!t) return Err(t.error());
  auto path = PathFor(*t, key.namespace_, key.name, "");
  if (!path) return Err(path.error());
  RESTRequest req{.method = "GET", .path = std::move(*path)};
  if (!opts.resource_version.empty()) req.query["resourceVersion"] = {opts.resource_version};
  auto resp = rest_->Do(ctx, req);
  if (!resp) return Err(resp.error());
  return DecodeReply(resp->body, obj);
}

// Builds the first-page request shared by List and ListPage. A limit of 0 or less is left out, so
// the server is not asked to split the listing.
Result<RESTRequest> Client::ListRequest(const Context& ctx, const kube::ObjectList& list,
                                        const runtime::ListOptions& opts) {
  auto t = Resolve(ctx, list, true);
  if (!t) return Err(t.error());
  auto path = PathFor(*t, opts.namespace_, "", "");
  if (!path) return Err(path.error());
  RESTRequest req{.method = "GET", .path = std::move(*path)};
  if (auto r = AddSelectors(req.query, opts); !r) return Err(r.error());
  if (opts.limit > 0) req.query["limit"] = {std::to_string(opts.limit)};
  if (!opts.resource_version.empty()) req.query["resourceVersion"] = {opts.resource_version};
  return req;
}

// Reads one page into `page` and passes the token of the following page to `next`, as "" when
// there is none. The token is scanned from the raw text first, so `next` can start on the
// following page while this one is still being decoded; it may therefore have run even if decoding
// then fails.
Result<void> Client::ListPage(const Context& ctx, kube::ObjectList& page, const runtime::ListOptions& opts,
                              const std::string& continue_token,
                              const std::function<void(const std::string&)>& next) {
  auto req = ListRequest(ctx, page, opts);
  if (!req) return Err(req.error());
  if (!continue_token.empty()) AskNextPage(*req, continue_token);
  auto resp = rest_->Do(ctx, *req);
  if (!resp) return Err(resp.error());
  std::optional<std::string> token = NextPageToken(resp->body);
  if (token && next) next(*token);
  // Direct reading is the quick way. When it refuses the text, the reply is parsed as a tree,
  // which either decodes after all or gives the error to return.
  if (!page.ReplaceFromJSON(resp->body)) {
    auto tree = ParseReply(resp->body);
    if (!tree) return Err(tree.error());
    // operator[] adds a null when the key is missing, so absent and null items both become an
    // empty array.
    json& items = (*tree)["items"];
    if (items.is_null()) items = json::array();
    if (!items.is_array()) return Err("decode the server's reply: items is not a list");
    page.Reset();
    if (auto r = page.FromValue(*tree); !r) return Err(Wrap(r.error(), "decode the server's reply"));
  }
  if (page.Len() == 0) page.ClearItems();  // a page read is a filled list
  // The count is not passed on to the caller; the token is the sign that more pages follow.
  page.GetListMeta().remaining_item_count.reset();
  // Reached only when the early scan could not read the text: the token now comes from the decoded
  // page, so `next` is called once on this path too.
  if (!token && next) next(page.GetListMeta().continue_);
  return {};
}

// Gathers all pages before touching the caller's list. Pages are read directly for as long as that
// works; from the first page that does not, the rest of the listing goes through a JSON tree.
Result<void> Client::List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) {
  auto built = ListRequest(ctx, list, opts);
  if (!built) return Err(built.error());
  RESTRequest& req = *built;

  auto resp = rest_->Do(ctx, req);
  if (!resp) return Err(resp.error());
  // Pages are gathered in a list of their own until all are in: a page that
  // cannot be fetched leaves the caller's list as it was.
  std::unique_ptr<kube::ObjectList> pages = list.Clone();
  pages->Reset();
  // A typed list reads each page straight from its text. Any page that does
  // not read so takes the tree path below for the outcome and its error.
  if (pages->ReplaceFromJSON(resp->body)) {
    if (pages->Len() == 0) pages->ClearItems();  // joined pages are a filled list
    // AppendPageFromJSON has to replace the token along with adding the items, since the loop ends
    // only when the token is empty.
    while (!pages->GetListMeta().continue_.empty()) {
      AskNextPage(req, pages->GetListMeta().continue_);
      resp = rest_->Do(ctx, req);
      if (!resp) return Err(resp.error());
      if (pages->AppendPageFromJSON(resp->body)) continue;
      auto page = ParseReply(resp->body);
      if (!page) return Err(page.error());
      // The items read so far stand as empty ones, so that an error names an
      // item by its place in the whole listing.
      const size_t before = pages->Len();
      // The json(count, value) form makes an array of that many empty objects. With 500 items
      // read, a bad third item on the next page sits at index 502 in the tree, its true place in
      // the listing.
      json rest = {{"metadata", json::object()}, {"items", json(before, json::object())}};
      JoinPage(rest, *page);
      // Once in the tree, all later pages stay there, so this branch finishes the listing and
      // leaves the loop.
      if (auto r = JoinRemainingPages(ctx, *rest_, req, rest); !r) return r;
      std::unique_ptr<kube::ObjectList> tail = list.Clone();
      tail->Reset();
      if (auto r = tail->FromValue(rest); !r) return Err(Wrap(r.error(), "decode the server's reply"));
      // Starts after the placeholders, so only items from the refused page onward are added to
      // those already read.
      for (size_t i = before; i < tail->Len(); ++i) {
        if (auto r = pages->Append(tail->At(i)); !r) return r;
      }
      pages->GetListMeta().continue_ = tail->GetListMeta().continue_;
      pages->GetListMeta().remaining_item_count.reset();
      break;
    }
    // The only point on this path where the caller's list is written. It fails if the gathered
    // list is not of the same type as the caller's.
    if (pages->MoveInto(list)) return {};
    return Err("decode the server's reply: the list changed its type");
  }
  // Pages are joined as JSON and decoded once at the end.
  auto all = ParseReply(resp->body);
  if (!all) return Err(all.error());
  json& items = (*all)["items"];
  if (items.is_null()) items = json::array();
  if (!items.is_array()) return Err("decode the server's reply: items is not a list");
  // All pages are fetched before the reset below, so a failed request leaves the caller's list
  // alone.
  if (auto r = JoinRemainingPages(ctx, *rest_, req, *all); !r) return r;
  list.Reset();
  if (auto r = list.FromValue(*all); !r) return Err(Wrap(r.error(), "decode the server's reply"));
  return {};
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) {
  return Write(ctx, obj, "POST", "", opts.dry_run, opts.field_manager);
}

// Shared by Create, Update and the status update. The reply is decoded back into `obj`, so the
// caller ends up with the object as the server returned it.
Result<void> Client::Write(const Context& ctx, kube::Object& obj, std::string_view method,
                           const std::string& subresource, bool dry_run, const std::string& field_manager) {
  // A create posts to the collection; a replace names the object.
  const bool create = method == "POST";
  if (!create) {
    if (auto r = NeedName(obj.GetName()); !r) return r;
  }
  auto t = Resolve(ctx, obj, false);
  if (!t) return Err(t.error());
  // On a create the object's name travels in the body only, and NeedName is not asked, so an
  // unnamed object is left for the server to judge.
  auto path = PathFor(*t, obj.GetNamespace(), create ? "" : obj.GetName(), subresource);
  if (!path) return Err(path.error());
  auto body = Body(obj, t->gvk);
  if (!body) return Err(body.error());
  RESTRequest req{.method = std::string(method), .path = std::move(*path), .body = body->dump()};
  AddDryRun(req.query, dry_run);
  AddFieldManager(req.query, field_manager);
  auto resp = rest_->Do(ctx, req);
  if (!resp) return Err(resp.error());
  // Comes before decoding because the server has already accepted the write: the mapper must hear
  // of it even if the reply cannot be read.
  DefinitionWritten(t->gvk, dry_run);
  return DecodeReply(resp->body, obj);
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) {
  return Write(ctx, obj, "PUT", "", opts.dry_run, opts.field_manager);
}

// Used for whole objects and for the status subresource. The patch works out its payload from the
// object's current JSON, so changes have to be made to `obj` before the call; the reply then
// overwrites it.
Result<void> Client::DoPatch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                             const std::string& subresource, const runtime::PatchOptions& opts) {
  if (auto r = NeedName(obj.GetName()); !r) return r;
  auto t = Resolve(ctx, obj, false);
  if (!t) return Err(t.error());
  auto path = PathFor(*t, obj.GetNamespace(), obj.GetName(), subresource);
  if (!path) return Err(path.error());
  auto body = Body(obj, t->gvk);
  if (!body) return Err(body.error());
  auto data = patch.Data(*body);
  if (!data) return Err(data.error());
  // The content type follows the patch's type, as the server needs it to know how to apply the
  // body.
  RESTRequest req{.method = "PATCH",
                  .path = std::move(*path),
                  .body = std::move(*data),
                  .content_type = std::string(runtime::PatchContentType(patch.type()))};
  AddDryRun(req.query, opts.dry_run);
  AddFieldManager(req.query, opts.field_manager);
  // Force is sent only when set, and an explicit false goes out as "false".
  if (opts.force) req.query["force"] = {*opts.force ? "true" : "false"};
  auto resp = rest_->Do(ctx, req);
  if (!resp) return Err(resp.error());
  DefinitionWritten(t->gvk, opts.dry_run);
  return DecodeReply(resp->body, obj);
}

Result<void> Client::Patch(const Context& ctx, kube::Object& obj, const runtime::Patch& patch,
                           const runtime::PatchOptions& opts) {
  return DoPatch(ctx, obj, patch, "", opts);
}

// The object serves to give kind, namespace and name; it is const and the reply's body is not read
// into it. A version or uid check happens only if the options carry preconditions.
Result<void> Client::Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) {
  if (auto r = NeedName(obj.GetName()); !r) return r;
  auto t = Resolve(ctx, obj, false);
  if (!t) return Err(t.error());
  auto path = PathFor(*t, obj.GetNamespace(), obj.GetName(), "");
  if (!path) return Err(path.error());
  RESTRequest req{.method = "DELETE", .path = std::move(*path), .body = DeleteOptionsBody(opts).dump()};
  auto resp = rest_->Do(ctx, req);
  if (!resp) return Err(resp.error());
  DefinitionWritten(t->gvk, opts.dry_run);
  return {};
}

// A changed definition can add or remove kinds, so what the mapper learned from discovery may be
// out of date. Dry runs store nothing and are passed over. Status writes count too, as Write and
// DoPatch call this for subresources as well.
void Client::DefinitionWritten(const meta::GroupVersionKind& gvk, bool dry_run) {
  if (!dry_run && gvk.group == "apiextensions.k8s.io" && gvk.kind == "CustomResourceDefinition") {
    mapper_->DiscoveryChanged();
  }
}

// Only the kind is taken from `obj`; its name and namespace are ignored. The namespace and
// selectors in opts.list choose what goes, and with no selector the request covers the whole
// collection. The list's limit and resource version are not sent.
Result<void> Client::DeleteAllOf(const Context& ctx, const kube::Object& obj,
                                 const runtime::DeleteAllOfOptions& opts) {
  auto t = Resolve(ctx, obj, false);
  if (!t) return Err(t.error());
  auto path = PathFor(*t, opts.list.namespace_, "", "");
  if (!path) return Err(path.error());
  RESTRequest req{.method = "DELETE", .path = std::move(*path), .body = DeleteOptionsBody(opts.delete_options).dump()};
  if (auto r = AddSelectors(req.query, opts.list); !r) return r;
  auto resp = rest_->Do(ctx, req);
  if (!resp) return Err(resp.error());
  return {};
}

// Sends a list request with watch=true and hands the stream to a StreamWatcher, which gets the
// decoder for the objects in its events. The list passed in only supplies the type and is not
// filled.
Result<std::unique_ptr<runtime::WatchInterface>> Client::Watch(const Context& ctx, const kube::ObjectList& list,
                                                               const runtime::ListOptions& opts) {
  auto t = Resolve(ctx, list, true);
  if (!t) return Err(t.error());
  auto path = PathFor(*t, opts.namespace_, "", "");
  if (!path) return Err(path.error());
  RESTRequest req{.method = "GET", .path = std::move(*path)};
  req.query["watch"] = {"true"};
  if (auto r = AddSelectors(req.query, opts); !r) return Err(r.error());
  if (!opts.resource_version.empty()) req.query["resourceVersion"] = {opts.resource_version};
  if (opts.allow_watch_bookmarks) req.query["allowWatchBookmarks"] = {"true"};
  if (opts.timeout_seconds > 0) req.query["timeoutSeconds"] = {std::to_string(opts.timeout_seconds)};

  // Each event's object is a new item of the list's type.
  std::shared_ptr<const kube::ObjectList> prototype = list.Clone();
  // The decoder holds its own copy of the kind and a shared clone of the list, so it can be used
  // after this call returns and the caller's list is gone.
  const meta::GroupVersionKind item_gvk = t->gvk;
  auto decode = [prototype, item_gvk](const json& object) -> Result<std::unique_ptr<kube::Object>> {
    std::unique_ptr<kube::Object> item = prototype->NewItem();
    // The kind is set from the resolved target before the event's object is read into the item.
    item->SetGroupVersionKind(item_gvk);
    if (auto r = item->FromValue(object); !r) return Err(r.error());
    return item;
  };
  return std::unique_ptr<runtime::WatchInterface>(
      StreamWatcher::Start(ctx, *rest_, std::move(req), std::move(decode), watch_queue_));
}

}  // namespace mv::kube::client
