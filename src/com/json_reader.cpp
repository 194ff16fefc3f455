/*
 * Reads JSON text with one forward cursor, p_, checking the grammar as it goes and handing out
 * values, or views of the text or of the reader's own buffers. Containers are opened by Enter and
 * stepped by Next, which alone deals with commas and closing brackets. Failure is a flag that Fail
 * sets and nothing here clears, so a loop over NextKey or NextElement ends the same way on a fault
 * as at the close, and failed() must be asked afterwards. The caller has to consume each value
 * before asking for the next key or element.
 */
#include "com/json_reader.h"

namespace mv::json {

namespace {

// Deeper documents take the tree path, which has its own limit and error.
constexpr int kMaxReaderDepth = 1000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 when it is not.
size_t Utf8Length(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which lies in no continuation range, so a sequence cut short by
  // the end fails without a length check of its own.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned c = at(k);
    return c >= lo && c <= hi;
  };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED followed by A0 or more would encode D800 to DFFF, the surrogates.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Expects a code point that is no surrogate and at most 10FFFF, which StringView sees to. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void Reader::SkipSpace() {
  while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
}

// Judges by one byte, so "tru" is kBool here and it is ReadBool that rejects it.
Reader::Kind Reader::Peek() {
  SkipSpace();
  if (failed_ || p_ >= s_.size()) return Kind::kBad;
  switch (s_[p_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return s_[p_] == '-' || IsDigit(s_[p_]) ? Kind::kNumber : Kind::kBad;
  }
}

// substr stops at the end of the text, so a word cut short compares unequal. What follows the word
// is not checked: after nullx the x is left for the next step to reject.
bool Reader::Literal(std::string_view word) {
  if (s_.substr(p_, word.size()) != word) return Fail();
  p_ += word.size();
  return true;
}

bool Reader::ReadNull() {
  SkipSpace();
  return Literal("null");
}

bool Reader::ReadBool(bool& v) {
  SkipSpace();
  if (p_ < s_.size() && s_[p_] == 't') {
    v = true;
    return Literal("true");
  }
  // Anything but t is tried as false, so v is overwritten even when the read fails.
  v = false;
  return Literal("false");
}

bool Reader::StringView(std::string_view& out, std::string& buf, bool& in_buf) {
  if (p_ >= s_.size() || s_[p_] != '"') return Fail();
  const size_t start = ++p_;
  in_buf = false;
  // Plain bytes are viewed in place until the first escape.
  while (true) {
    if (p_ >= s_.size()) return Fail();
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      out = s_.substr(start, p_ - start);
      ++p_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return Fail();
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const size_t n = Utf8Length(s_, p_);
    if (n == 0) return Fail();
    p_ += n;
  }
  // Copies what came before the first escape. p_ is still on the backslash, so the loop below
  // starts by decoding it.
  buf.assign(s_.data() + start, p_ - start);
  in_buf = true;
  while (true) {
    if (p_ >= s_.size()) return Fail();
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      out = buf;
      return true;
    }
    if (c < 0x20) return Fail();
    if (c >= 0x80) {
      const size_t n = Utf8Length(s_, p_);
      if (n == 0) return Fail();
      buf.append(s_.data() + p_, n);
      p_ += n;
      continue;
    }
    if (c != '\\') {
      buf += static_cast<char>(c);
      ++p_;
      continue;
    }
    if (++p_ >= s_.size()) return Fail();
    const char e = s_[p_++];
    switch (e) {
      case '"': buf += '"'; break;
      case '\\': buf += '\\'; break;
      case '/': buf += '/'; break;
      case 'b': buf += '\b'; break;
      case 'f': buf += '\f'; break;
      case 'n': buf += '\n'; break;
      case 'r': buf += '\r'; break;
      case 't': buf += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) {
          if (p_ + 4 > s_.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = HexValue(s_[p_ + k]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) return Fail();
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail();  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (p_ + 2 > s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') return Fail();
          p_ += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return Fail();
          // d83d and de00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(buf, cp);
        break;
      }
      default:
        return Fail();
    }
  }
}

bool Reader::ReadString(std::string& out) {
  SkipSpace();
  std::string_view v;
  bool in_buf = false;
  if (!StringView(v, str_buf_, in_buf)) return false;
  // Swapping avoids copying the unescaped text and leaves the old storage of out for a later
  // string to reuse.
  if (in_buf) out.swap(str_buf_);
  else out.assign(v);
  return true;
}

bool Reader::ReadNumber(std::string_view& literal, bool& integral) {
  SkipSpace();
  const size_t start = p_;
  auto digits = [&] {
    const size_t from = p_;
    while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
    return p_ > from;
  };
  if (p_ < s_.size() && s_[p_] == '-') ++p_;
  // A leading zero stands alone: 01 is read as 0, and the 1 left behind makes Next or AtEnd return
  // false.
  if (p_ < s_.size() && s_[p_] == '0') {
    ++p_;
  } else if (!digits()) {
    return Fail();
  }
  integral = true;
  if (p_ < s_.size() && s_[p_] == '.') {
    ++p_;
    integral = false;
    if (!digits()) return Fail();
  }
  if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    ++p_;
    integral = false;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (!digits()) return Fail();
  }
  literal = s_.substr(start, p_ - start);
  return true;
}

bool Reader::Enter() {
  // Counts open containers, so the 1001st fails. This also bounds the recursion in Skip.
  if (++depth_ > kMaxReaderDepth) return Fail();
  ++p_;
  first_ = true;
  return true;
}

bool Reader::BeginObject() {
  SkipSpace();
  if (p_ >= s_.size() || s_[p_] != '{') return Fail();
  return Enter();
}

// One first_ flag serves nested containers without a stack: a container that closes was itself a
// value of its parent, so the parent is past its first item and false is right for it.
bool Reader::Next(char close, bool& more) {
  more = false;
  if (failed_) return false;
  SkipSpace();
  if (p_ >= s_.size()) return Fail();
  if (s_[p_] == close) {
    ++p_;
    --depth_;
    first_ = false;
    return true;
  }
  // A comma before the first item or after the last is not caught here: more comes back true, and
  // reading the key or value then fails on the comma or bracket.
  if (!first_) {
    if (s_[p_] != ',') return Fail();
    ++p_;
    SkipSpace();
  }
  first_ = false;
  more = true;
  return true;
}

bool Reader::NextKey(std::string_view& key) {
  bool more = false;
  if (!Next('}', more) || !more) return false;
  // Keys have their own buffer, so reading a string value leaves the key view intact; a nested
  // NextKey that meets an escaped key does not.
  if (!StringView(key, key_buf_, key_owned_)) return false;
  SkipSpace();
  if (p_ >= s_.size() || s_[p_] != ':') return Fail();
  ++p_;
  return true;
}

bool Reader::BeginArray() {
  SkipSpace();
  if (p_ >= s_.size() || s_[p_] != '[') return Fail();
  return Enter();
}

bool Reader::NextElement() {
  bool more = false;
  return Next(']', more) && more;
}

bool Reader::Skip() {
  switch (Peek()) {
    case Kind::kNull: return ReadNull();
    case Kind::kBool: {
      bool b = false;
      return ReadBool(b);
    }
    case Kind::kNumber: {
      std::string_view lit;
      bool integral = false;
      return ReadNumber(lit, integral);
    }
    // StringView expects the quote at p_; Peek has already skipped the whitespace.
    case Kind::kString: {
      std::string_view v;
      bool in_buf = false;
      return StringView(v, str_buf_, in_buf);
    }
    case Kind::kArray:
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!Skip()) return false;
      }
      // The loop also stops on a fault, which only the flag tells from a proper close.
      return !failed_;
    case Kind::kObject: {
      if (!BeginObject()) return false;
      std::string_view key;
      while (NextKey(key)) {
        if (!Skip()) return false;
      }
      return !failed_;
    }
    case Kind::kBad: break;
  }
  return Fail();
}

bool Reader::Span(std::string_view& out) {
  SkipSpace();
  // Taken after the whitespace, and Skip stops right behind the value, so the span has no blanks
  // around it.
  const size_t start = p_;
  if (!Skip()) return false;
  out = s_.substr(start, p_ - start);
  return true;
}

bool Reader::AtEnd() {
  SkipSpace();
  return !failed_ && p_ == s_.size();
}

}  // namespace mv::json
