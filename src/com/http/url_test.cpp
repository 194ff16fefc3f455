/*
 * Pins the escaping rules, the URL parser, the status phrases and the header list with fixed
 * inputs and results. Where an escape has an inverse, the expected text is also decoded and must
 * give the input back, so both directions are held to the same table. Malformed input is checked
 * to come back as an error rather than as altered text.
 */
#include "com/http/url.h"

#include <gtest/gtest.h>

#include "com/http/headers.h"

namespace mv::com::http {
namespace {

TEST(URLTest, QueryEscape) {
  // The cases cover operators, the blank against a real "+", the unreserved set, and a two-byte
  // UTF-8 letter that must be escaped byte by byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name==acme", "name%3D%3Dacme"},
      {"owner!=*", "owner%21%3D%2A"},
      {"a b+c", "a+b%2Bc"},
      {"id==a,id==b;x==y", "id%3D%3Da%2Cid%3D%3Db%3Bx%3D%3Dy"},
      {"-_.~AZaz09", "-_.~AZaz09"},
      {"urn:pellix:org:1/2?#&", "urn%3Apellix%3Aorg%3A1%2F2%3F%23%26"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QueryEscape(in), want) << in;
    // Decodes the expected text, not the actual output, so a fault in the escaper cannot hide one
    // in the decoder.
    auto back = QueryUnescape(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(*back, in);
  }
  // An escape with no digits, with one digit, and with two characters that are not hex digits.
  EXPECT_FALSE(QueryUnescape("%"));
  EXPECT_FALSE(QueryUnescape("%4"));
  EXPECT_FALSE(QueryUnescape("%zz"));
}

TEST(URLTest, EncodeQuerySortsKeys) {
  // The keys are given out of order and must come out sorted.
  EXPECT_EQ(EncodeQuery({{"pageSize", {"64"}}, {"page", {"1"}}, {"filter", {"name==a b"}}}),
            "filter=name%3D%3Da+b&page=1&pageSize=64");
  EXPECT_EQ(EncodeQuery({{"filter", {""}}}), "filter=");
  EXPECT_EQ(EncodeQuery({{"k", {"1", "2"}}}), "k=1&k=2");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(URLTest, PathSegmentEscapeKeepsNamesInTheirSegment) {
  // Reserved characters inside a name must be escaped, while "." and ".." are escaped only when
  // they are the whole segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urn:pellix:entity:1234-ab", "urn:pellix:entity:1234-ab"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"x?y#z", "x%3Fy%23z"},
      {"a b%", "a%20b%25"},
      {"user@org", "user@org"},
      {"a;b,c", "a%3Bb%2Cc"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PathSegmentEscape(in), want) << in;
    // A failed decode turns into "?", which is none of the inputs, so it shows up as a mismatch.
    EXPECT_EQ(PathUnescape(want).value_or("?"), in) << want;
  }
  // In a path "+" is an ordinary character; QueryUnescape would turn it into a blank.
  EXPECT_EQ(PathUnescape("a+b").value_or("?"), "a+b");
  EXPECT_FALSE(PathUnescape("%2"));
}

TEST(URLTest, EscapePathKeepsSlashesAndEscapes) {
  EXPECT_EQ(EscapePath("/cloudapi/1.0.0/entities/urn:x:y"), "/cloudapi/1.0.0/entities/urn:x:y");
  EXPECT_EQ(EscapePath("/a b/c?d"), "/a%20b/c%3Fd");
  // "%2F" is a valid escape and stays, "%zz" is not, so its "%" is itself escaped.
  EXPECT_EQ(EscapePath("/a%2Fb/%zz"), "/a%2Fb/%25zz");
}

TEST(URLTest, ParseURL) {
  auto u = ParseURL("https://tzl.example.com:8443/ignored/path?x=1");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "tzl.example.com:8443");
  EXPECT_EQ(u->path, "/ignored/path");
  EXPECT_EQ(u->query, "x=1");

  auto bare = ParseURL("http://127.0.0.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "127.0.0.1");
  // curl reports "/" for this URL; ParseURL has to turn it back into no path.
  EXPECT_EQ(bare->path, "");

  for (const char* bad : {"", "not a url", "/just/a/path", "https://"}) {
    auto r = ParseURL(bad);
    EXPECT_FALSE(r) << bad;
    // error() may be read only when the parse did fail; the EXPECT above does not stop the test.
    if (!r) {
      // Checks only the common opening, as the reason after it may be curl's own wording.
      EXPECT_TRUE(r.error().Message().starts_with("parse \"")) << r.error().Message();
    }
  }
}

TEST(URLTest, URLWithoutUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://ann:pw@tzl.local:8443/api", "https://tzl.local:8443/api"},
      {"https://token@tzl.local", "https://tzl.local"},
      // The last "@" of the authority ends the user information.
      {"http://ann:p@ss@host/x?y=1", "http://host/x?y=1"},
      // An "@" past the authority is not user information.
      {"https://host/charts?owner=a@b", "https://host/charts?owner=a@b"},
      {"https://host", "https://host"},
      {"not a url @ all", "not a url @ all"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(URLWithoutUserInfo(in), want) << in;
}

TEST(URLTest, StatusText) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(412), "Precondition Failed");
  EXPECT_EQ(StatusText(799), "");
}

TEST(HeadersTest, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("Set-Cookie", "a");
  // The two spellings count as one name, and Add keeps the earlier value.
  h.Add("set-cookie", "b");
  h.Set("Accept", "x");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  // Set replaces both values by one.
  h.Set("SET-COOKIE", "c");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c"}));
  // The new entry stands where the first old one was, ahead of "Accept", and shows the spelling
  // given last.
  EXPECT_EQ(h.entries().front().first, "SET-COOKIE");
  EXPECT_FALSE(h.Get("X-None").has_value());
  // An empty value must stay distinct from a header that is not there.
  h.Set("X-Empty", "");
  ASSERT_TRUE(h.Get("x-empty").has_value());
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
}

}  // namespace
}  // namespace mv::com::http
