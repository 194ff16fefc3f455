// URL helpers with the escaping rules of the web's query and path forms. Every
// name or id that code puts into a request path goes through
// PathSegmentEscape, so that a "/", "?", "#" or a dot segment inside a name
// can never reach another resource than the one meant.
//
//   std::string path = "/api/v1/namespaces/" + PathSegmentEscape(ns) + "/pods";
//   std::string url = base + EscapePath(path) + "?" + EncodeQuery({{"limit", {"500"}}});
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"

namespace mv::com::http {

// A query: each key with its values in order.
using Query = std::map<std::string, std::vector<std::string>>;

// Escapes a text for a query key or value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// The inverse of QueryEscape ("+" is a blank); a malformed escape is an error.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);

// The inverse of PathSegmentEscape and EscapePath ("+" stays); a malformed
// escape is an error.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// "k1=v1&k1=v2&k2=v3": keys in sorted order, values in their order, both
// QueryEscape'd. An empty query gives "".
std::string EncodeQuery(const Query& query);

// Escapes one path segment: letters, digits, "-_.~" and "$&+:=@" stay, every
// other byte (the "/" among them) becomes "%XX"; a segment that is "." or ".."
// is written "%2E" / "%2E%2E" so that no one resolves it as a dot segment.
std::string PathSegmentEscape(std::string_view segment);

// Escapes what may not appear in a URL path and keeps "/" and existing
// "%XX" escapes, so a path joined from escaped segments passes unchanged.
std::string EscapePath(std::string_view path);

// The parts of an absolute URL that requests use. `host` keeps the port
// ("127.0.0.1:8443"); `path` is as written (escaped form), "" when none.
struct URL {
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;  // without "?"
};

// Parses an absolute URL ("https://host[:port]/path?query"). A text without
// scheme or host, or one that does not parse, is an error
// (`parse "<text>": <why>`).
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// `url` without the user information of its authority, for logs and error
// texts: "https://ann:pw@h/x" gives "https://h/x". Text without "://" stays
// as it is.
std::string URLWithoutUserInfo(std::string_view url);

// The standard reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);

}  // namespace mv::com::http
