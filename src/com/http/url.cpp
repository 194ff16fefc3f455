/*
 * Escapes and unescapes URL text, splits an absolute URL into its parts and names status codes.
 * The escapers walk the input byte by byte and differ only in which bytes they let through; the
 * decoders share one loop and differ only in how they read "+". Parsing is left to libcurl, with
 * the parts then adjusted to stay as written. Parse errors quote the URL only after its user
 * information has been cut out. No state is kept between calls.
 */
#include "com/http/url.h"

#include <curl/curl.h>

#include <memory>

#include "com/strconv.h"

namespace mv::com::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges, so the result does not depend on the locale and bytes of 0x80 and up are
// never letters.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that IsHex has accepted; other characters give a meaningless number. 'F' gives
// 'F' - 'A' + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes an unsigned char so that the shift yields an index from 0 to 15. Byte 0xC3 gives 12 and 3,
// written "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The bytes a single segment may hold unescaped. "/", "?", "#" and "%" are left out, since they
// would end the segment or start an escape; "," and ";" are escaped here but kept by EscapePath.
bool KeptInSegment(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ':': case '=': case '@': return true;
    default: return false;
  }
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes of 0x80 and up positive for the tests and the table
  // lookup.
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else AppendEscaped(out, c);
  }
  return out;
}

namespace {

// The shared decoder. It yields raw bytes and does not check them, so "%00" gives a NUL byte and
// the result need not be valid UTF-8.
Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%') {
      // The length test must come first, as it guards the two reads after it. For "%4" i + 2 is 2,
      // equal to the size, so the escape is cut short and refused.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // substr stops at the end of the text, so a cut-off escape is quoted as far as it goes.
        return Err("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the "/".
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits; the loop's own step skips the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    const std::string k = QueryEscape(key);
    // A key with no values writes nothing, while a key with one empty value writes "key=".
    for (const auto& v : values) {
      // Any pair written has at least its "=", so a non-empty `out` means that a pair came before.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view segment) {
  // Dots are unreserved and would pass the loop below, so the two dot segments are caught as whole
  // strings. "..." has no special meaning and stays.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (KeptInSegment(c)) out += static_cast<char>(c);
    else AppendEscaped(out, c);
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (KeptInSegment(c) || c == '/' || c == ',' || c == ';') {
      // The separators are kept, so a "/" that belongs to a name must have been escaped before the
      // path was joined.
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      // Only the "%" is copied here; its two digits are letters or numbers and pass on the next
      // rounds. In "%zz" the test fails and the "%" becomes "%25". Because valid escapes are kept,
      // escaping a path twice changes nothing more.
      out += '%';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string URLWithoutUserInfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t start = scheme_end + 3;
  // The authority ends at the first "/", "?" or "#"; with none of them find_first_of gives npos
  // and substr takes the rest.
  const std::string_view authority = url.substr(start, url.substr(start).find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<URL> ParseURL(std::string_view text) {
  // Builds the error for every failing path below and strips the user information, so that a
  // password does not end up in a log.
  auto fail = [&](std::string_view why) {
    return Err("parse " + Quote(URLWithoutUserInfo(text)) + ": " + std::string(why));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return fail("out of memory");
  // curl reads a NUL-terminated string, which a string_view does not promise to be.
  const std::string s(text);
  // CURLU_PATH_AS_IS keeps curl from resolving "." and ".." in the path. No flag asks it to guess
  // a scheme, so "/just/a/path" fails here.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  // Reads one part, with "" for a part the URL does not have. curl allocates the string, so it is
  // copied and then released with curl_free.
  auto part = [&](CURLUPart p) -> std::string {
    char* v = nullptr;
    if (curl_url_get(h.get(), p, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    curl_free(v);
    return out;
  };
  URL url;
  url.scheme = part(CURLUPART_SCHEME);
  url.host = part(CURLUPART_HOST);
  if (url.scheme.empty() || url.host.empty()) return fail("invalid URI for request");
  if (std::string port = part(CURLUPART_PORT); !port.empty()) url.host += ":" + port;
  url.path = part(CURLUPART_PATH);
  if (url.path == "/" && text.find("://") != std::string_view::npos) {
    // curl reports "/" for a URL written without a path; keep "as written".
    const auto after = text.substr(text.find("://") + 3);
    if (after.find('/') == std::string_view::npos) url.path.clear();
  }
  url.query = part(CURLUPART_QUERY);
  return url;
}

// The views point at string literals and stay valid for the whole run of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A caller that prints the phrase has to cope with an empty one for codes not listed.
    default: return "";
  }
}

}  // namespace mv::com::http
