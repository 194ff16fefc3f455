/*
 * Holds JSON objects and lists of no fixed schema as canonical text, as a parsed tree or as both,
 * with a typed view of their metadata. Canonical text is kept as it came and parsed when the tree
 * is first asked for; other input goes to a tree. MetaSync carries this state for Unstructured and
 * UnstructuredList alike and writes pending metadata edits back before the document is read. A
 * list keeps its items in a vector beside the document of its other members. The nested helpers at
 * the end work on plain trees, and their Unstructured overloads hand them the object's content.
 */
#include "kube/unstructured.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "com/json.h"
#include "com/json_reader.h"
#include "com/json_value.h"
#include "com/strconv.h"
#include "kube/typed_object.h"

namespace mv::kube {

using nlohmann::json;

namespace {

// --- the compact text ---------------------------------------------------------
//
// A document may be held as its canonical text: exactly the bytes the tree
// codec writes for its tree (no whitespace, keys strictly ascending, strings
// escaped as the writer escapes them, numbers as the writer prints them), so
// that writing it out, comparing it and parsing it back all agree with the
// tree. A text that is not canonical is held as a tree instead.

bool SpaceOutsideStrings(std::string_view s) {
  // Blanks inside a string are data, so the scan tracks quotes: {"a":"b c"} gives false and {"a":
  // 1} gives true.
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Stepping over the character after a backslash keeps an escaped quote from ending the
      // string too early.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return true;
    }
  }
  return false;
}

// Characters the writer escapes only with Options::escape_html; a text
// holding them would be written differently by the two kinds of writer.
bool HasHtmlChar(std::string_view v) { return v.find_first_of("<>&") != std::string_view::npos; }

// `raw` is the string's text between its quotes, `value` its unescaped value.
bool CanonicalString(std::string_view raw, std::string_view value) {
  if (HasHtmlChar(value)) return false;
  if (raw.find('\\') == std::string_view::npos) {
    // The writer escapes U+2028 and U+2029; every other valid byte stays.
    return raw.find("\xE2\x80\xA8") == std::string_view::npos && raw.find("\xE2\x80\xA9") == std::string_view::npos;
  }
  mv::json::Writer w;
  w.String(value);
  auto out = std::move(w).Finish();
  return out && out->size() == raw.size() + 2 && std::string_view(*out).substr(1, raw.size()) == raw;
}

// Accepts a literal only if the tree would keep its value and print it with the same characters.
// The literal must not be empty, since its first character is read.
bool CanonicalNumber(std::string_view lit, bool integral) {
  const char* end = lit.data() + lit.size();
  if (integral) {
    // The tree keeps integers of 64 bits as integers; -0 and larger ones
    // become other values.
    if (lit == "-0") return false;
    // Negative integers must fit int64 and the others uint64, so 9223372036854775808 is accepted
    // while -9223372036854775809 is out of range. Comparing p with end makes sure the whole
    // literal was used.
    if (lit[0] == '-') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(lit.data(), end, v);
      return ec == std::errc{} && p == end;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(lit.data(), end, v);
    return ec == std::errc{} && p == end;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(lit.data(), end, v);
  if (ec != std::errc{} || p != end) return false;
  mv::json::Writer w;
  // Printing the parsed value must give back the literal itself, so that one number has one
  // spelling and equal trees have equal texts.
  w.Double(v);
  auto out = std::move(w).Finish();
  // A double the writer prints as an integer would read back as one.
  return out && *out == lit;
}

// Reads one value and checks it on the way, calling itself for elements and members. `text` must
// be the very text `r` reads, because reader positions are used as indexes into it. `buf` is
// scratch space shared by the whole walk and is overwritten by the next string value.
bool CanonicalValue(mv::json::Reader& r, std::string_view text, std::string& buf) {
  switch (r.Peek()) {
    case mv::json::Reader::Kind::kNull: return r.ReadNull();
    case mv::json::Reader::Kind::kBool: {
      bool b = false;
      return r.ReadBool(b);
    }
    case mv::json::Reader::Kind::kNumber: {
      std::string_view lit;
      bool integral = false;
      return r.ReadNumber(lit, integral) && CanonicalNumber(lit, integral);
    }
    case mv::json::Reader::Kind::kString: {
      const size_t start = r.pos();
      if (!r.ReadString(buf)) return false;
      // The start is at the opening quote and the reader now stands past the closing one. For "ab"
      // at position 5 the reader is at 9, so the raw part starts at 6 and has 9 - 5 - 2 = 2
      // characters.
      return CanonicalString(text.substr(start + 1, r.pos() - start - 2), buf);
    }
    case mv::json::Reader::Kind::kArray:
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!CanonicalValue(r, text, buf)) return false;
      }
      // NextElement() gives false at the end of the array as well as on an error, and failed()
      // tells the two apart.
      return !r.failed();
    case mv::json::Reader::Kind::kObject: {
      if (!r.BeginObject()) return false;
      std::string_view key, prev;
      // Without this flag a document whose first key is empty would be refused, since `prev`
      // starts empty too and an empty key is not less than itself.
      bool first = true;
      while (r.NextKey(key)) {
        // Keys needing escapes are left to the tree; unescaped ones view
        // the text and so stay valid while the value is read.
        if (r.KeyOwned() || HasHtmlChar(key) || !CanonicalString(key, key)) return false;
        // The strict comparison refuses repeated keys along with unsorted ones: a, b, b stops at
        // the second b.
        if (!first && !(prev < key)) return false;
        first = false;
        prev = key;
        if (!CanonicalValue(r, text, buf)) return false;
      }
      return !r.failed();
    }
    case mv::json::Reader::Kind::kBad: break;
  }
  return false;
}

bool IsCanonicalObject(std::string_view text) {
  // The walk below looks at tokens and not at the gaps between them, so blanks are ruled out
  // first.
  if (SpaceOutsideStrings(text)) return false;
  mv::json::Reader r(text);
  if (r.Peek() != mv::json::Reader::Kind::kObject) return false;
  std::string buf;
  // AtEnd() refuses anything that follows the closing brace.
  return CanonicalValue(r, text, buf) && r.AtEnd();
}

// The members of a canonical object: keys (views of the text) and the texts
// of their values.
struct Member {
  // Both views point into the text, or into a buffer of the caller, which has to outlive the
  // Member.
  std::string_view key;
  std::string_view value;
};

std::vector<Member> TopMembers(std::string_view text) {
  // A reading error ends the loop and returns the members found so far, so callers must pass text
  // already known to be canonical.
  std::vector<Member> out;
  mv::json::Reader r(text);
  if (!r.BeginObject()) return out;
  std::string_view key, value;
  while (r.NextKey(key) && r.Span(value)) out.push_back({key, value});
  return out;
}

// A top-level string member of a canonical text; "" when absent or not a
// string.
std::string TopString(std::string_view text, std::string_view name) {
  mv::json::Reader r(text);
  if (!r.BeginObject()) return "";
  std::string_view key;
  while (r.NextKey(key)) {
    if (key == name) {
      std::string v;
      if (r.Peek() != mv::json::Reader::Kind::kString || !r.ReadString(v)) return "";
      return v;
    }
    // A greater key proves the name absent: a search for "kind" stops at "metadata" without
    // reading the rest of the document.
    if (key > name || !r.Skip()) return "";  // keys ascend
  }
  return "";
}

// The canonical text with top-level string members set (members sorted by
// key), or nullopt when a value would not keep it canonical.
std::optional<std::string> WithTopStrings(std::string_view text, std::initializer_list<Member> set) {
  // Owns the encoded values that the members below refer to, so it has to live until the output is
  // built. The views are taken in a second loop, after the vector has stopped growing, because
  // growth may move short strings and leave views of them dangling.
  std::vector<std::pair<std::string_view, std::string>> written;
  for (const Member& m : set) {
    if (HasHtmlChar(m.value)) return std::nullopt;
    mv::json::Writer w;
    w.String(m.value);
    auto s = std::move(w).Finish();
    if (!s) return std::nullopt;
    written.emplace_back(m.key, std::move(*s));
  }
  std::vector<Member> members = TopMembers(text);
  for (const auto& [key, value] : written) {
    // Inserting at the lower bound keeps the members sorted, which the next search and the
    // canonical form both need. Setting "kind" among "apiVersion" and "metadata" puts it between
    // the two.
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, std::string_view k) { return m.key < k; });
    if (it != members.end() && it->key == key) it->value = value;
    else members.insert(it, Member{key, value});
  }
  std::string out;
  out.reserve(text.size() + 64);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    // Keys are copied without escaping. Those from the text need none, as it is canonical, and the
    // keys passed in `set` must be just as plain.
    out += members[i].key;
    out += "\":";
    out += members[i].value;
  }
  out += '}';
  return out;
}

// Reads the "metadata" member of a canonical text into `view`; false when
// it does not read so (the tree then gives the view).
template <class Meta>
bool PullMetadata(std::string_view text, Meta& view) {
  // Reads on to the end of the object after the metadata, so an error in a later member gives
  // false as well. Metadata that is absent or not an object leaves the view untouched and still
  // gives true. On false the view may be partly filled.
  mv::json::Reader r(text);
  if (!r.BeginObject()) return false;
  std::string_view key;
  while (r.NextKey(key)) {
    if (key == "metadata" && r.Peek() == mv::json::Reader::Kind::kObject) {
      if (!mv::json::Pull(r, view)) return false;
    } else if (!r.Skip()) {
      return false;
    }
  }
  return !r.failed();
}

// --- the document and its view of "metadata" --------------------------------
//
// A document is held as its canonical text, its tree, or both (equal), with
// a typed view (ObjectMeta or ListMeta) of its "metadata" member. The tree is
// built from the text only when asked for; the view is read from the text
// (or the tree) lazily, and its changes are written into the tree before the
// document is next read. The text never changes once made, and the view only
// through MutableView, which first takes a copy of its own: copies of an
// object share both (a cache's copy of an object costs little more than its
// bookkeeping). See the header for the threading argument: const calls
// change state only under the lock, and change what they handed out only
// once after the last non-const call (a view's changes written back);
// building the tree adds to the state without touching the text or view.
template <class Meta>
struct MetaSync {
  // Tells which side is newer. With kDocAhead the view is unread or stale, with kSynced both
  // agree, and with kViewAhead the view was handed out for editing and may hold changes the
  // document lacks.
  enum class Sync { kDocAhead, kSynced, kViewAhead };

  mutable std::mutex mu;                    // guards every member against concurrent const calls
  std::shared_ptr<const std::string> text;  // canonical; null when held as a tree only
  json tree = json::object();
  bool has_tree = true;  // text || has_tree
  Sync sync = Sync::kDocAhead;
  std::shared_ptr<Meta> view;          // shared with copies unless kViewAhead; set once read
  std::shared_ptr<const Meta> synced;  // while kViewAhead: the view as last read from the document

  MetaSync() = default;
  MetaSync(const MetaSync& o) {
    std::lock_guard lock(o.mu);
    // When the source has text, the copy shares it and leaves any tree behind, to be parsed again
    // if needed. A source without text has its whole tree copied.
    text = o.text;
    has_tree = !o.text;
    if (!o.text) tree = o.tree;
    sync = o.sync;
    if (o.sync == Sync::kViewAhead) view = std::make_shared<Meta>(*o.view);  // edits pending: its own
    else if (o.sync == Sync::kSynced) view = o.view;
    // A copy with pending edits needs this baseline as well, or its own flush could not tell what
    // changed.
    synced = o.synced;
  }

  // The rest under mu.
  void EnsureTree() {
    if (has_tree) return;
    // The text is kept after parsing: both forms then describe the same document, and it can still
    // be written out without encoding the tree.
    tree = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!tree.is_object()) tree = json::object();  // a canonical text is an object
    has_tree = true;
  }

  void ReadView() {
    // A new Meta is filled instead of the old view, because copies of this object may still share
    // that one.
    auto v = std::make_shared<Meta>();
    sync = Sync::kSynced;
    if (text) {
      // A failed pull can leave some members set, so the view is cleared below and read again from
      // the tree.
      if (PullMetadata(*text, *v)) {
        view = std::move(v);
        return;
      }
      *v = Meta{};
      EnsureTree();
    }
    // Metadata that is missing or not an object is no error here; the view then has zero values.
    auto it = tree.find("metadata");
    if (it != tree.end() && it->is_object()) {
      // A malformed member leaves what could be read; the platform's
      // accessors also answer zero values for members of the wrong type.
      (void)mv::json::Decode(mv::json::Node(*it), *v);
    }
    view = std::move(v);
  }

  // Writes the members of the view that changed since it was read.
  void FlushView() {
    // Compares the encoded view before and after the edits and touches just the keys that differ,
    // so metadata members unknown to the typed view stay in the tree as they were.
    sync = Sync::kSynced;
    std::shared_ptr<const Meta> before_view = std::move(synced);
    // A view that was fetched for editing but not changed costs nothing here: the canonical text
    // stays in use.
    if (!before_view || *view == *before_view) return;
    auto before = mv::json::ToValue(*before_view);
    auto after = mv::json::ToValue(*view);
    if (!before || !after) return;  // the meta types always encode
    // The tree has to be built before the text is dropped, since the text may be its only source.
    EnsureTree();
    text.reset();
    // The subscript adds a null member when there is no metadata, and the next line turns that
    // into an object.
    json& md = tree["metadata"];
    if (!md.is_object()) md = json::object();
    // Collects the keys of both sides once. If before has labels and name, and after has
    // annotations and the same name, then labels is erased, name is skipped as equal and
    // annotations is set.
    std::vector<std::string> keys;
    for (const auto& [k, v] : before->items()) keys.push_back(k);
    for (const auto& [k, v] : after->items()) {
      if (!before->contains(k)) keys.push_back(k);
    }
    for (const auto& k : keys) {
      auto b = before->find(k);
      auto a = after->find(k);
      const bool in_b = b != before->end(), in_a = a != after->end();
      if (in_a && in_b && *a == *b) continue;
      if (!in_a || a->is_null()) md.erase(k);  // emptied (a zero time is removed too)
      else md[k] = *a;
    }
  }
  void Flush() {
    if (sync == Sync::kViewAhead) FlushView();
  }

  // The reference is used after the lock is released, so a caller must be done with it before the
  // next non-const call on the object.
  const json& Tree() {
    std::lock_guard lock(mu);
    Flush();
    EnsureTree();
    return tree;
  }
  // The caller edits the tree after this returns, so the text is dropped and the view marked stale
  // in advance. Once the view has been read again, it does not notice edits made through an older
  // reference; take a new one for each round of edits.
  json& MutableTree() {
    std::lock_guard lock(mu);
    Flush();
    EnsureTree();
    text.reset();
    sync = Sync::kDocAhead;
    return tree;
  }
  // The canonical text when the document is held so, else null.
  const std::string* Text() {
    std::lock_guard lock(mu);
    // Pending edits may drop the text, so they are written back before the pointer is taken;
    // otherwise the caller would get a document without them.
    Flush();
    return text.get();
  }
  const Meta& View() {
    std::lock_guard lock(mu);
    // A view with pending edits is returned as it is, so readers see those edits before any flush.
    if (sync == Sync::kDocAhead) ReadView();
    return *view;
  }
  Meta& MutableView() {
    std::lock_guard lock(mu);
    if (sync == Sync::kDocAhead) ReadView();
    // The first call after a flush makes the current view the baseline and hands out a private
    // copy. Later calls keep that baseline, so setting a name and then a label is compared with
    // the same starting point. After the document has been read the reference must be fetched
    // again, as edits through the old one are no longer tracked.
    if (sync != Sync::kViewAhead) {
      synced = view;
      view = std::make_shared<Meta>(*synced);
      sync = Sync::kViewAhead;
    }
    return *view;
  }
  // Replaces the whole document, so pending view edits are dropped rather than flushed. The tree
  // must be an object, which callers check, since the accessors look up members in it.
  void SetTree(json t) {
    std::lock_guard lock(mu);
    tree = std::move(t);
    has_tree = true;
    text.reset();
    synced.reset();
    sync = Sync::kDocAhead;
  }
  // Takes the text on trust that IsCanonicalObject() accepted it. Pending view edits are dropped
  // here too.
  void SetText(std::string t) {
    std::lock_guard lock(mu);
    text = std::make_shared<const std::string>(std::move(t));
    tree = json();
    has_tree = false;
    synced.reset();
    sync = Sync::kDocAhead;
  }
  bool HasTree() const {
    std::lock_guard lock(mu);
    return has_tree;
  }
  // An absent member and one that is not a string both answer the empty string, in either form of
  // the document.
  std::string TopMember(const char* key) {
    std::lock_guard lock(mu);
    Flush();
    if (text) return TopString(*text, key);
    auto it = tree.find(key);
    if (it == tree.end() || !it->is_string()) return "";
    return it->get<std::string>();
  }
  // Sets top-level string members (apiVersion, kind: not in the view).
  void SetTopMembers(std::initializer_list<Member> set) {
    std::lock_guard lock(mu);
    Flush();
    if (text) {
      bool same = true;
      // TopString() answers the empty string for an absent member too, so an empty value does not
      // count as unchanged. Setting an empty kind on a text without one therefore still writes the
      // member.
      for (const Member& m : set) same = same && TopString(*text, m.key) == m.value && !m.value.empty();
      if (same) return;
      if (auto t = WithTopStrings(*text, set)) {
        // The new text goes into a string of its own, as copies may share the old one. The view
        // and its sync state stay valid because metadata is not touched.
        text = std::make_shared<const std::string>(std::move(*t));
        tree = json();
        has_tree = false;
        return;
      }
    }
    // Reached when there is no text or when a value, for example one with <, would make it
    // non-canonical. As in FlushView(), the tree is built before the text goes.
    EnsureTree();
    text.reset();
    for (const Member& m : set) tree[std::string(m.key)] = std::string(m.value);
  }
};

std::string StringMember(const json& tree, const char* key) {
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

meta::GroupVersionKind KindOf(std::string_view api_version, std::string kind) {
  auto gv = meta::ParseGroupVersion(api_version);
  // An apiVersion that does not parse gives a wholly empty result, even when a kind is present.
  if (!gv) return {};
  return gv->WithKind(std::move(kind));
}

meta::GroupVersionKind KindOfTree(const json& tree) {
  return KindOf(StringMember(tree, "apiVersion"), StringMember(tree, "kind"));
}

void SetKindOfTree(json& tree, const meta::GroupVersionKind& gvk) {
  tree["apiVersion"] = gvk.GroupVersion().String();
  tree["kind"] = gvk.kind;
}

void EncodeTree(mv::json::Writer& w, const json& tree) { mv::json::Codec<json>::Encode(w, tree); }

Error NotAnObject(const mv::json::Node& n) { return n.TypeError("object"); }

}  // namespace

// ---------------------------------------------------------------------------
// Unstructured

struct Unstructured::State : MetaSync<meta::ObjectMeta> {};

// The state pointer is set in every constructor and refilled on a move, which is why the methods
// use it without a null check.
Unstructured::Unstructured() : s_(std::make_unique<State>()) {}
Unstructured::Unstructured(const meta::GroupVersionKind& gvk) : Unstructured() { SetGroupVersionKind(gvk); }
Unstructured::~Unstructured() = default;
Unstructured::Unstructured(const Unstructured& other) : Object(other), s_(std::make_unique<State>(*other.s_)) {}
// The source receives a fresh empty state, so it can still be used after the move.
Unstructured::Unstructured(Unstructured&& other) noexcept
    : Object(other), s_(std::exchange(other.s_, std::make_unique<State>())) {}
Unstructured& Unstructured::operator=(const Unstructured& other) {
  // A state holds a mutex and cannot be assigned, so a newly copied one takes its place.
  if (this != &other) s_ = std::make_unique<State>(*other.s_);
  return *this;
}
Unstructured& Unstructured::operator=(Unstructured&& other) noexcept {
  // Swapping leaves the target's former content in the source, unlike the move constructor, which
  // leaves an empty object there.
  if (this != &other) std::swap(s_, other.s_);
  return *this;
}

Result<Unstructured> Unstructured::FromTree(json tree) {
  Unstructured u;
  if (auto r = u.SetContent(std::move(tree)); !r) return Err(r.error());
  return u;
}

Result<Unstructured> Unstructured::Parse(std::string_view text) {
  Unstructured u;
  // Canonical text is taken over without building a tree. Other text goes through the full parser,
  // which also supplies the error for malformed input.
  if (u.ReplaceFromJSON(text)) return u;
  auto doc = mv::json::Parse(text);
  if (!doc) return Err(doc.error());
  if (auto r = u.ReadJSON(doc->root()); !r) return Err(r.error());
  return u;
}

const json& Unstructured::Content() const { return s_->Tree(); }
json& Unstructured::MutableContent() { return s_->MutableTree(); }

Result<void> Unstructured::SetContent(json tree) {
  // On an error the old content stays in place.
  if (!tree.is_object()) return Err(NotAnObject(mv::json::Node(tree)));
  s_->SetTree(std::move(tree));
  return {};
}

std::string Unstructured::GetAPIVersion() const { return s_->TopMember("apiVersion"); }
std::string Unstructured::GetKind() const { return s_->TopMember("kind"); }
void Unstructured::SetAPIVersion(std::string_view v) { s_->SetTopMembers({{"apiVersion", v}}); }
void Unstructured::SetKind(std::string_view k) { s_->SetTopMembers({{"kind", k}}); }
void Unstructured::SetTypeMeta(std::string_view api_version, std::string_view kind) {
  s_->SetTopMembers({{"apiVersion", api_version}, {"kind", kind}});
}

meta::GroupVersionKind Unstructured::GroupVersionKind() const { return KindOf(GetAPIVersion(), GetKind()); }
void Unstructured::SetGroupVersionKind(const meta::GroupVersionKind& gvk) {
  SetTypeMeta(gvk.GroupVersion().String(), gvk.kind);
}

void Unstructured::WriteJSON(mv::json::Writer& w) const {
  // Copying the raw text is right because canonical text is exactly what EncodeTree() would write
  // for the same document. Text() has flushed pending metadata edits by then.
  if (const std::string* text = s_->Text()) w.Raw(*text);
  else EncodeTree(w, Content());
}

Result<void> Unstructured::ReadJSON(const mv::json::Node& n) {
  if (!n.IsObject()) return Err(NotAnObject(n));
  s_->SetTree(n.value());
  return {};
}

// False means "not canonical", not "invalid": {"a": 1} with its blank is refused here though it is
// good JSON. The object is unchanged in that case, so the caller can go on to the tree path.
bool Unstructured::ReplaceFromJSON(std::string_view text) {
  if (!IsCanonicalObject(text)) return false;
  s_->SetText(std::string(text));
  return true;
}

bool Unstructured::MoveInto(RuntimeObject& dest) { return detail::MoveInto(*this, dest); }

bool Unstructured::HoldsTextForTest() const { return s_->Text() != nullptr; }
bool Unstructured::HoldsTreeForTest() const { return s_->HasTree(); }

Result<json> Unstructured::ToValue() const { return Content(); }
Result<void> Unstructured::FromValue(const json& value) { return SetContent(value); }

std::unique_ptr<RuntimeObject> Unstructured::DeepCopyObject() const { return std::make_unique<Unstructured>(*this); }
void Unstructured::Reset() { s_->SetTree(json::object()); }
std::unique_ptr<Object> Unstructured::Clone() const { return std::make_unique<Unstructured>(*this); }

// Counts as an edit even if the caller just reads: the metadata is copied and later compared. Use
// the const overload for reading.
meta::ObjectMeta& Unstructured::GetMetadata() { return s_->MutableView(); }
const meta::ObjectMeta& Unstructured::GetMetadata() const { return s_->View(); }

bool Unstructured::operator==(const Unstructured& other) const {
  // Canonical texts are equal exactly when their trees are.
  const std::string* a = s_->Text();
  const std::string* b = other.s_->Text();
  if (a != nullptr && b != nullptr) return *a == *b;
  // Reached when at least one side has no text. That says nothing about its content, so the trees
  // decide.
  return Content() == other.Content();
}

void EncodeJSON(mv::json::Writer& w, const Unstructured& u) { u.WriteJSON(w); }
void DescribeJSON(mv::json::Describer& d, const Unstructured*) { d.EmbeddedObject(); }

Result<void> DecodeJSON(const mv::json::Node& n, Unstructured& u) {
  // A JSON null leaves the object as it was instead of clearing it or failing.
  if (n.IsNull()) return {};
  return u.ReadJSON(n);
}

// ---------------------------------------------------------------------------
// UnstructuredList

struct UnstructuredList::State : MetaSync<meta::ListMeta> {};

UnstructuredList::UnstructuredList() : s_(std::make_unique<State>()) {}
UnstructuredList::UnstructuredList(const meta::GroupVersionKind& gvk) : UnstructuredList() { SetGroupVersionKind(gvk); }
UnstructuredList::~UnstructuredList() = default;
UnstructuredList::UnstructuredList(const UnstructuredList& other)
    : ObjectList(other), items(other.items), s_(std::make_unique<State>(*other.s_)) {}
UnstructuredList::UnstructuredList(UnstructuredList&& other) noexcept
    : ObjectList(other), items(std::move(other.items)), s_(std::exchange(other.s_, std::make_unique<State>())) {}
UnstructuredList& UnstructuredList::operator=(const UnstructuredList& other) {
  if (this != &other) {
    items = other.items;
    s_ = std::make_unique<State>(*other.s_);
  }
  return *this;
}
UnstructuredList& UnstructuredList::operator=(UnstructuredList&& other) noexcept {
  if (this != &other) {
    items.swap(other.items);
    std::swap(s_, other.s_);
  }
  return *this;
}

// ReadJSON() and ReplaceFromJSON() take "items" out of this document and keep them in the vector.
// An "items" member added to the tree by hand is not written out.
const json& UnstructuredList::Content() const { return s_->Tree(); }
json& UnstructuredList::MutableContent() { return s_->MutableTree(); }

meta::GroupVersionKind UnstructuredList::GroupVersionKind() const { return KindOfTree(Content()); }
void UnstructuredList::SetGroupVersionKind(const meta::GroupVersionKind& gvk) {
  // Going through MutableContent() flushes metadata edits first and makes the next metadata access
  // read the tree again.
  SetKindOfTree(MutableContent(), gvk);
}

void UnstructuredList::WriteJSON(mv::json::Writer& w) const {
  // The list's members and "items" in key order, each item as it writes
  // itself (its text when it holds one).
  const json& doc = Content();
  auto write_items = [&] {
    w.Key("items");
    w.BeginArray();
    for (const auto& item : items) item.WriteJSON(w);
    w.EndArray();
  };
  w.BeginObject();
  bool written = false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "items") continue;
    // Puts the items at their sorted place. With the keys apiVersion, kind and metadata they are
    // written just before kind, since "kind" is greater than "items".
    if (!written && key > "items") {
      write_items();
      written = true;
    }
    w.Key(key);
    EncodeTree(w, value);
  }
  // Covers a document with no key after "items", including an empty one, which gives {"items":[]}.
  if (!written) write_items();
  w.EndObject();
}

namespace {

// List replies leave the items' type metadata out: it is the list's,
// without the "List" suffix.
void SetItemKinds(const json& doc, std::vector<Unstructured>& items, auto set) {
  const std::string api_version = StringMember(doc, "apiVersion");
  std::string kind = StringMember(doc, "kind");
  // A kind of WidgetList gives Widget. The bare kind List is left out, because cutting its suffix
  // would leave nothing to set.
  if (kind.size() <= 4 || !kind.ends_with("List")) return;
  kind.resize(kind.size() - 4);
  for (auto& u : items) {
    // An item that names either its version or its kind keeps what it has.
    if (u.GetAPIVersion().empty() && u.GetKind().empty()) set(u, api_version, kind);
  }
}

}  // namespace

Result<void> UnstructuredList::ReadJSON(const mv::json::Node& n) {
  if (!n.IsObject()) return Err(NotAnObject(n));
  // Works on local copies and stores them at the end, so an error in the items leaves the list as
  // it was.
  json doc = n.value();
  std::vector<Unstructured> read;
  if (auto it = doc.find("items"); it != doc.end()) {
    // Missing or null items both give an empty vector; other values that are not arrays are an
    // error.
    if (auto in = n.Find("items"); in && !in->IsNull()) {
      if (!in->IsArray()) return Err(in->TypeError("array"));
      const size_t size = in->Size();
      read.reserve(size);
      for (size_t i = 0; i < size; ++i) {
        Unstructured u;
        if (auto r = u.ReadJSON(in->At(i)); !r) return Err(r.error());
        read.push_back(std::move(u));
      }
    }
    // The items now live in the vector, and leaving them here would keep every one twice.
    doc.erase(it);
  }
  // Must run before the document is moved into the state below, since the kind is read from it.
  SetItemKinds(doc, read, [](Unstructured& u, const std::string& api_version, const std::string& kind) {
    u.SetTypeMeta(api_version, kind);
  });
  s_->SetTree(std::move(doc));
  items = std::move(read);
  return {};
}

bool UnstructuredList::ReplaceFromJSON(std::string_view text) {
  // The list's own members go into its tree; the items are read as their
  // texts (a non-canonical one as a tree). Anything the tree path could
  // refuse, or read otherwise (a repeated key), is left to it.
  mv::json::Reader r(text);
  if (r.Peek() != mv::json::Reader::Kind::kObject || !r.BeginObject()) return false;
  json doc = json::object();
  std::vector<Unstructured> read;
  // Items are not put into `doc`, so a repeat of that key needs a flag of its own.
  bool seen_items = false;
  std::string_view key;
  while (r.NextKey(key)) {
    // A key with escapes is not a view of the text, so the name is copied before its value is
    // read.
    std::string name(key);
    if (doc.contains(name) || (name == "items" && seen_items)) return false;
    if (name == "items") {
      seen_items = true;
      if (r.Peek() == mv::json::Reader::Kind::kNull) {
        if (!r.ReadNull()) return false;
        continue;
      }
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        std::string_view item;
        if (r.Peek() != mv::json::Reader::Kind::kObject || !r.Span(item)) return false;
        Unstructured& u = read.emplace_back();
        // Each item is judged by itself: one in canonical form keeps its text, while a neighbour
        // with a blank in it is parsed into a tree.
        if (u.ReplaceFromJSON(item)) continue;
        json tree = json::parse(item, nullptr, /*allow_exceptions=*/false);
        if (!tree.is_object()) return false;
        u.s_->SetTree(std::move(tree));
      }
      if (r.failed()) return false;
      continue;
    }
    std::string_view value;
    if (!r.Span(value)) return false;
    json v = json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return false;
    doc[name] = std::move(v);
  }
  // Nothing has been stored in the list up to here, so each refusal above, and trailing text here,
  // leaves it unchanged.
  if (r.failed() || !r.AtEnd()) return false;
  SetItemKinds(doc, read, [](Unstructured& u, const std::string& api_version, const std::string& kind) {
    u.SetTypeMeta(api_version, kind);
  });
  s_->SetTree(std::move(doc));
  items = std::move(read);
  return true;
}

// Moves the items to the end of `out` in their order, without copying documents. The list's own
// members, such as its metadata, stay behind.
void UnstructuredList::TakeItems(std::vector<std::shared_ptr<const Object>>& out) {
  out.reserve(out.size() + items.size());
  for (Unstructured& item : items) out.push_back(std::make_shared<const Unstructured>(std::move(item)));
  items.clear();
}

bool UnstructuredList::AppendPageFromJSON(std::string_view text) {
  // The page is read into a list of its own first, so a refused page changes nothing here. Its
  // items also get their kinds from the page's own type metadata.
  UnstructuredList page;
  if (!page.ReplaceFromJSON(text)) return false;
  items.insert(items.end(), std::make_move_iterator(page.items.begin()), std::make_move_iterator(page.items.end()));
  meta::ListMeta& m = GetListMeta();
  // The token of the newest page replaces the old one, and an empty token marks the last page. The
  // remaining count belonged to an earlier page and no longer fits, so it is removed. Other list
  // metadata stays that of this list.
  m.continue_ = page.GetListMeta().continue_;
  m.remaining_item_count.reset();
  return true;
}

bool UnstructuredList::MoveInto(RuntimeObject& dest) { return detail::MoveInto(*this, dest); }

std::unique_ptr<RuntimeObject> UnstructuredList::DeepCopyObject() const {
  return std::make_unique<UnstructuredList>(*this);
}
void UnstructuredList::Reset() {
  items.clear();
  s_->SetTree(json::object());
}
std::unique_ptr<ObjectList> UnstructuredList::Clone() const { return std::make_unique<UnstructuredList>(*this); }

meta::ListMeta& UnstructuredList::GetListMeta() { return s_->MutableView(); }
const meta::ListMeta& UnstructuredList::GetListMeta() const { return s_->View(); }

std::unique_ptr<Object> UnstructuredList::NewItem() const {
  meta::GroupVersionKind gvk = GroupVersionKind();
  // The suffix is four characters long, so WidgetList yields a new Widget.
  if (gvk.kind.ends_with("List")) gvk.kind.resize(gvk.kind.size() - 4);
  return std::make_unique<Unstructured>(gvk);
}

Result<void> UnstructuredList::Append(const Object& item) {
  // An item that is already unstructured is copied directly, sharing its text if it has one.
  // Another type is encoded to a tree first, and an encoding error leaves the list unchanged.
  if (const auto* u = dynamic_cast<const Unstructured*>(&item)) {
    items.push_back(*u);
    return {};
  }
  auto tree = item.ToValue();
  if (!tree) return Err(tree.error());
  auto u = Unstructured::FromTree(std::move(*tree));
  if (!u) return Err(u.error());
  items.push_back(std::move(*u));
  return {};
}

bool UnstructuredList::operator==(const UnstructuredList& other) const {
  return items == other.items && Content() == other.Content();
}

// ---------------------------------------------------------------------------
// Nested helpers

std::string FieldPath::String() const {
  // Each field gets a leading dot: spec and size give .spec.size, and an empty path gives an empty
  // string.
  std::string out;
  for (auto f : fields_) {
    out += '.';
    out += f;
  }
  return out;
}

namespace {

// The type names and value texts of the platform's messages (its decoded
// JSON values: integers as int64, other numbers as float64).
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::number_integer: return "int64";
    case json::value_t::number_unsigned:
      // Integers above the int64 range count as float64: 9223372036854775807 is int64 and
      // 9223372036854775808 is float64. This has to agree with IsInt64().
      return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "int64" : "float64";
    case json::value_t::number_float: return "float64";
    case json::value_t::object: return "map[string]interface {}";
    case json::value_t::array: return "[]interface {}";
    default: return "interface {}";
  }
}

std::string ValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::object: {
      // Values are nested without quotes or commas, so {"a":[1,"x"]} becomes map[a:[1 x]].
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(e);
      }
      return out + "]";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += ValueText(v[i]);
      }
      return out + "]";
    }
    case json::value_t::number_float: {
      mv::json::Writer w;
      w.Double(v.get<double>());
      auto s = std::move(w).Finish();
      // The plain dump is the fallback for a double the writer cannot encode.
      return s ? *s : v.dump();
    }
    default: return v.dump();
  }
}

Error AccessorError(std::string_view path, const json& v, std::string_view expected) {
  return Error::New(std::string(path) + " accessor error: " + ValueText(v) + " is of the type " + TypeName(v) +
                    ", expected " + std::string(expected));
}

// Keeps three outcomes apart: an error for a wrong type, an empty optional for an absent field,
// and the value. The check has to come before `get`, which relies on the type being right.
template <class T, class Check, class Get>
Result<std::optional<T>> NestedTyped(const json& obj, const FieldPath& path, std::string_view expected, Check check,
                                     Get get) {
  auto v = NestedFieldNoCopy(obj, path);
  if (!v) return Err(v.error());
  if (*v == nullptr) return std::optional<T>{};
  if (!check(**v)) return Err(AccessorError(path.String(), **v, expected));
  return std::optional<T>(get(**v));
}

bool IsInt64(const json& v) {
  // The library counts unsigned numbers as integers too, so they are excluded here and tested
  // against the int64 limit below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace

// The pointer leads into `obj` and holds until that value is changed or destroyed. A null met on
// the way counts as absent, but a null at the end of the path is returned as a value, so the
// string, number and other typed readers report it as a wrong type. An empty path gives `obj`
// itself.
Result<const json*> NestedFieldNoCopy(const json& obj, const FieldPath& path) {
  const auto& fields = path.fields();
  const json* val = &obj;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (val->is_null()) return static_cast<const json*>(nullptr);
    if (!val->is_object()) {
      // The path in the message includes the field that could not be looked up: with spec set to
      // 3, reading spec.size reports .spec.size together with the value 3.
      FieldPath prefix(std::vector<std::string_view>(fields.begin(), fields.begin() + i + 1));
      return Err(AccessorError(prefix.String(), *val, "map[string]interface{}"));
    }
    auto it = val->find(fields[i]);
    if (it == val->end()) return static_cast<const json*>(nullptr);
    val = &*it;
  }
  return val;
}

Result<std::optional<json>> NestedFieldCopy(const json& obj, const FieldPath& path) {
  // The check accepts everything, so the empty expected type does not reach a message. A null
  // field comes back as a JSON null, not as absent.
  return NestedTyped<json>(obj, path, "", [](const json&) { return true; }, [](const json& v) { return v; });
}

Result<std::optional<std::string>> NestedString(const json& obj, const FieldPath& path) {
  return NestedTyped<std::string>(obj, path, "string", [](const json& v) { return v.is_string(); },
                                  [](const json& v) { return v.get<std::string>(); });
}

Result<std::optional<bool>> NestedBool(const json& obj, const FieldPath& path) {
  return NestedTyped<bool>(obj, path, "bool", [](const json& v) { return v.is_boolean(); },
                           [](const json& v) { return v.get<bool>(); });
}

Result<std::optional<int64_t>> NestedInt64(const json& obj, const FieldPath& path) {
  return NestedTyped<int64_t>(obj, path, "int64", IsInt64, [](const json& v) { return v.get<int64_t>(); });
}

Result<std::optional<double>> NestedFloat64(const json& obj, const FieldPath& path) {
  // A number that fits int64 is refused, so 3 is an error and 3.5 is not. Larger unsigned integers
  // are accepted and may be rounded.
  return NestedTyped<double>(obj, path, "float64", [](const json& v) { return v.is_number() && !IsInt64(v); },
                             [](const json& v) { return v.get<double>(); });
}

Result<std::optional<json>> NestedMap(const json& obj, const FieldPath& path) {
  return NestedTyped<json>(obj, path, "map[string]interface{}", [](const json& v) { return v.is_object(); },
                           [](const json& v) { return v; });
}

Result<std::optional<json>> NestedSlice(const json& obj, const FieldPath& path) {
  return NestedTyped<json>(obj, path, "[]interface{}", [](const json& v) { return v.is_array(); },
                           [](const json& v) { return v; });
}

Result<std::optional<std::vector<std::string>>> NestedStringSlice(const json& obj, const FieldPath& path) {
  auto v = NestedSlice(obj, path);
  if (!v) return Err(v.error());
  if (!*v) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    // One element of another type fails the whole read; no partial slice is returned.
    if (!e.is_string()) {
      return Err(Error::New(path.String() + " accessor error: contains non-string key in the slice: " + ValueText(e) +
                            " is of the type " + TypeName(e) + ", expected string"));
    }
    out.push_back(e.get<std::string>());
  }
  return std::optional(std::move(out));
}

Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const json& obj, const FieldPath& path) {
  auto v = NestedMap(obj, path);
  if (!v) return Err(v.error());
  if (!*v) return std::optional<std::map<std::string, std::string>>{};
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : (*v)->items()) {
    // As with slices, one wrong value fails the whole map, and the message quotes its key.
    if (!e.is_string()) {
      return Err(Error::New(path.String() + " accessor error: contains non-string value in the map under key " +
                            com::Quote(k) + ": " + ValueText(e) + " is of the type " + TypeName(e) +
                            ", expected string"));
    }
    out.emplace(k, e.get<std::string>());
  }
  return std::optional(std::move(out));
}

Result<void> SetNestedField(json& obj, const json& value, const FieldPath& path) {
  const auto& fields = path.fields();
  if (fields.empty()) return Err("value cannot be set: empty field path");
  if (!obj.is_object()) return Err("value cannot be set because the object is not a map[string]interface{}");
  json* m = &obj;
  // Walks the parents and stops before the last field, which is assigned after the loop.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    auto it = m->find(fields[i]);
    if (it != m->end() && !it->is_null()) {
      // An error here leaves the object unchanged: once a parent has been created it is empty, so
      // the steps below it can only create more.
      if (!it->is_object()) {
        FieldPath prefix(std::vector<std::string_view>(fields.begin(), fields.begin() + i + 1));
        return Err("value cannot be set because " + prefix.String() + " is not a map[string]interface{}");
      }
      m = &*it;
    } else {
      // Missing and null parents become objects. Setting spec.size in {} first adds an empty spec
      // and then puts size into it.
      json& created = (*m)[std::string(fields[i])];
      created = json::object();
      m = &created;
    }
  }
  (*m)[std::string(fields.back())] = value;
  return {};
}

Result<void> SetNestedString(json& obj, std::string_view value, const FieldPath& path) {
  return SetNestedField(obj, json(std::string(value)), path);
}
Result<void> SetNestedBool(json& obj, bool value, const FieldPath& path) { return SetNestedField(obj, json(value), path); }
Result<void> SetNestedInt64(json& obj, int64_t value, const FieldPath& path) {
  return SetNestedField(obj, json(value), path);
}
Result<void> SetNestedStringSlice(json& obj, const std::vector<std::string>& value, const FieldPath& path) {
  return SetNestedField(obj, json(value), path);
}
Result<void> SetNestedStringMap(json& obj, const std::map<std::string, std::string>& value, const FieldPath& path) {
  json m = json::object();
  for (const auto& [k, v] : value) m[k] = v;
  return SetNestedField(obj, m, path);
}

void RemoveNestedField(json& obj, const FieldPath& path) {
  const auto& fields = path.fields();
  if (fields.empty() || !obj.is_object()) return;
  json* m = &obj;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    auto it = m->find(fields[i]);
    // With no such parent there is nothing to remove, and none is created.
    if (it == m->end() || !it->is_object()) return;
    m = &*it;
  }
  // Parents left empty stay: removing spec.size from {"spec":{"size":3}} leaves {"spec":{}}.
  m->erase(std::string(fields.back()));
}

// The readers for Unstructured may cause the tree to be built from the text, but the text is kept
// alongside it.
Result<std::optional<std::string>> NestedString(const Unstructured& u, const FieldPath& p) {
  return NestedString(u.Content(), p);
}
Result<std::optional<bool>> NestedBool(const Unstructured& u, const FieldPath& p) { return NestedBool(u.Content(), p); }
Result<std::optional<int64_t>> NestedInt64(const Unstructured& u, const FieldPath& p) {
  return NestedInt64(u.Content(), p);
}
Result<std::optional<double>> NestedFloat64(const Unstructured& u, const FieldPath& p) {
  return NestedFloat64(u.Content(), p);
}
Result<std::optional<json>> NestedMap(const Unstructured& u, const FieldPath& p) { return NestedMap(u.Content(), p); }
Result<std::optional<json>> NestedSlice(const Unstructured& u, const FieldPath& p) {
  return NestedSlice(u.Content(), p);
}
Result<std::optional<json>> NestedFieldCopy(const Unstructured& u, const FieldPath& p) {
  return NestedFieldCopy(u.Content(), p);
}
Result<std::optional<std::vector<std::string>>> NestedStringSlice(const Unstructured& u, const FieldPath& p) {
  return NestedStringSlice(u.Content(), p);
}
Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const Unstructured& u, const FieldPath& p) {
  return NestedStringMap(u.Content(), p);
}
// The setters drop the canonical text before the path is checked, so even a failed set leaves the
// object held as a tree, with the same content.
Result<void> SetNestedField(Unstructured& u, const json& value, const FieldPath& p) {
  return SetNestedField(u.MutableContent(), value, p);
}
Result<void> SetNestedString(Unstructured& u, std::string_view value, const FieldPath& p) {
  return SetNestedString(u.MutableContent(), value, p);
}
Result<void> SetNestedBool(Unstructured& u, bool value, const FieldPath& p) {
  return SetNestedBool(u.MutableContent(), value, p);
}
Result<void> SetNestedInt64(Unstructured& u, int64_t value, const FieldPath& p) {
  return SetNestedInt64(u.MutableContent(), value, p);
}
Result<void> SetNestedStringSlice(Unstructured& u, const std::vector<std::string>& value, const FieldPath& p) {
  return SetNestedStringSlice(u.MutableContent(), value, p);
}
Result<void> SetNestedStringMap(Unstructured& u, const std::map<std::string, std::string>& value, const FieldPath& p) {
  return SetNestedStringMap(u.MutableContent(), value, p);
}
// This too gives up the text, even when the path does not exist.
void RemoveNestedField(Unstructured& u, const FieldPath& p) { RemoveNestedField(u.MutableContent(), p); }

}  // namespace mv::kube
