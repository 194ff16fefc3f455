// A pull reader over JSON text: the codec reads a document straight into its
// records with it, without building a tree of the document.
//
// The reader is strict: it accepts only what the tree parser accepts, and
// reports no reasons. A read that fails leaves the reasons to the tree path
// (json::Parse and the Node codecs), which the codec takes on any failure, so
// errors keep their texts and paths.
//
// Objects and arrays are walked in steps:
//   if (!r.BeginObject()) ...;
//   std::string_view key;
//   while (r.NextKey(key)) { ...read or Skip the value... }
//   if (r.failed()) ...;
// A key view is valid until the reader moves on (KeyOwned tells whether it
// points into the reader rather than the text).
// Thread-safety: none; one reader per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::json {

class Reader {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kBad };

  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the next value, from its first byte (whitespace skipped).
  Kind Peek();

  bool ReadNull();
  bool ReadBool(bool& v);
  // The unescaped value of a string.
  bool ReadString(std::string& out);
  // A number's literal (checked against the grammar); `integral` when it has
  // neither fraction nor exponent.
  bool ReadNumber(std::string_view& literal, bool& integral);

  bool BeginObject();
  // The next member's key, or false at the end of the object (or on a fault:
  // see failed()).
  bool NextKey(std::string_view& key);
  bool KeyOwned() const { return key_owned_; }
  bool BeginArray();
  // Whether another element follows (false at the end, or on a fault).
  bool NextElement();

  // Skips one value, checking it.
  bool Skip();
  // Skips one value and gives its text.
  bool Span(std::string_view& out);

  // Only whitespace is left.
  bool AtEnd();

  size_t pos() const { return p_; }
  void set_pos(size_t p) { p_ = p; }
  // Marks the read failed; always false, for `return r.Fail();`.
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  void SkipSpace();
  bool Literal(std::string_view word);
  // Reads a string whose opening quote is at p_; sets `out` to a view of the
  // text when it holds no escapes, else unescapes into `buf` and views that.
  bool StringView(std::string_view& out, std::string& buf, bool& in_buf);
  bool Enter();
  // Past the separator before the next member or element (`more`), or past
  // the `close` that ends them.
  bool Next(char close, bool& more);

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
  bool first_ = false;  // just after '{' or '['
  bool failed_ = false;
  bool key_owned_ = false;
  std::string key_buf_;
  std::string str_buf_;
};

}  // namespace mv::json
