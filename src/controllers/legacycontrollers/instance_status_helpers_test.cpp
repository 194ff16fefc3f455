// The pure helpers of status discovery: title slugs, URL building and CA
// bundles out of TLS Secrets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "com/base64.h"
#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {
namespace {

TEST(SlugifyTitle, EnglishRules) {
  struct Case {
    std::string title;
    std::string want;
  };
  // "&" and "@" turn into words, quotes vanish without leaving a hyphen, and accented letters fold
  // to ASCII. Runs of other characters, including an invalid byte, give one hyphen. Underscores
  // survive inside a slug but are trimmed at its edges. The "bad\xff" literal is split because the
  // hex escape would otherwise take in the "b" that follows.
  const std::vector<Case> cases = {
      {"MySQL Overview", "mysql-overview"},
      {"  Queries & Locks  ", "queries-and-locks"},
      {"Ops@Night", "opsatnight"},
      {"Don't \"quote\" \u2018me\u2019 \u201cnow\u201d", "dont-quote-me-now"},
      {"Read\u2013write \u2014 split", "read-write-split"},
      {"Caf\u00e9 Stra\u00dfe \u0141\u00f3d\u017a \u00c6sir", "cafe-strasse-lodz-aesir"},
      {"a -- b__c", "a-b__c"},
      {"--_Edge_--", "edge"},
      {"Temp (\u00b0C) / Load: 50%", "temp-c-load-50"},
      {"Node\u2192Pod", "node-pod"},
      {std::string("bad\xff" "byte"), "bad-byte"},
      {"A very long dashboard title that goes on and on without any limit at all",
       "a-very-long-dashboard-title-that-goes-on-and-on-without-any-limit-at-all"},
  };
  for (const Case& c : cases) EXPECT_EQ(SlugifyTitle(c.title), c.want) << c.title;
}

TEST(SlugifyTitle, NothingLeftGivesBase64OfTheTitle) {
  for (std::string title : {"!!!", "?", "---", "\u6570\u636e\u5e93", " ** ", ""}) {
    // Both sides use the same encoder here, so this checks only that the fallback is taken; the
    // literals below pin the actual text.
    EXPECT_EQ(SlugifyTitle(title), com::Base64Encode(title, com::Base64::kRawURL)) << title;
  }
  // Three bytes of 0x21 regroup into the 6-bit values 8, 18, 4 and 33, which are I, S, E and h.
  EXPECT_EQ(SlugifyTitle("!!!"), "ISEh");
  // The last 6-bit value is 62, which is "-" in the URL alphabet and "+" in the standard one. The
  // literal is split so that its characters cannot be read as a trigraph.
  EXPECT_EQ(SlugifyTitle("?" "?>"), "Pz8-") << "URL alphabet";
}

TEST(JoinURLPath, JoinsLikePaths) {
  struct Case {
    std::string base;
    std::vector<std::string> elements;
    std::string want;
  };
  // Elements are plain text and get escaped, so "50%" becomes "50%25", while an escape already in
  // the base stays as it is. Doubled slashes collapse, and ".." climbs into the base: "/a/b" with
  // "../c" and "./d" gives "/a/c/d". A trailing slash lasts only when the final element brings it,
  // and a query on the base stays behind the new path.
  const std::vector<Case> cases = {
      {"https://g.example", {"d", "uid", "slug"}, "https://g.example/d/uid/slug"},
      {"https://g.example/", {"/grafana/"}, "https://g.example/grafana/"},
      {"https://g.example/grafana/", {"/d/", "uid", "slug"}, "https://g.example/grafana/d/uid/slug"},
      {"https://g.example//a//", {"b//c"}, "https://g.example/a/b/c"},
      {"https://g.example/a/b", {"../c", "./d"}, "https://g.example/a/c/d"},
      {"https://g.example/a", {"x y", "50%", "q?#"}, "https://g.example/a/x%20y/50%25/q%3F%23"},
      {"https://g.example:8443/a%20b", {"c"}, "https://g.example:8443/a%20b/c"},
      {"http://g.example/a?x=1", {"b"}, "http://g.example/a/b?x=1"},
      {"http://g.example", {""}, "http://g.example/"},
  };
  for (const Case& c : cases) {
    auto got = JoinURLPath(c.base, c.elements);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  EXPECT_FALSE(JoinURLPath("https://", {"d"})) << "no host";
  EXPECT_FALSE(JoinURLPath("grafana.example/x", {"d"})) << "no scheme";
}

TEST(SetURLQueryParameter, SetsOneValueAndSortsByName) {
  struct Case {
    std::string url;
    std::string key;
    std::string value;
    std::string want;
  };
  // Both old values of "var-x" give way to the single new one, and the parameters come out sorted
  // by name. In values a space becomes "+", while "&" and "=" are escaped so that they cannot
  // start another parameter.
  const std::vector<Case> cases = {
      {"https://g.example/d/u/s", "var-instance", "db", "https://g.example/d/u/s?var-instance=db"},
      {"https://g.example/d", "var-instance", "db one&two=3", "https://g.example/d?var-instance=db+one%26two%3D3"},
      {"https://g.example/d?z=1&a=2&var-x=old&var-x=older", "var-x", "new",
       "https://g.example/d?a=2&var-x=new&z=1"},
      {"https://g.example/d?orgId=1", "var-job", "x/y", "https://g.example/d?orgId=1&var-job=x%2Fy"},
  };
  for (const Case& c : cases) {
    auto got = SetURLQueryParameter(c.url, c.key, c.value);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // The existing query has to be parsed before it can be sorted, so a bad escape in it is an error
  // even though key "k" is unrelated.
  EXPECT_FALSE(SetURLQueryParameter("https://g.example/d?a=%zz", "k", "v")) << "a malformed escape";
}

// The payload can be any text, since the bundle code checks the PEM framing and the base64 but
// does not parse certificates.
std::string Block(const std::string& type, const std::string& payload) {
  return "-----BEGIN " + type + "-----\n" + com::Base64Encode(payload) + "\n-----END " + type + "-----\n";
}

TEST(BuildCABundleFromSecret, TheChainAfterTheServingCertificate) {
  const std::string leaf = Block("CERTIFICATE", "leaf");
  const std::string mid = Block("CERTIFICATE", "intermediate");
  const std::string root = Block("CERTIFICATE", "root");
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    std::string want;
  };
  // The secret's tls.crt is read before its ca.crt, the first well-formed block is dropped, and
  // the text after it is returned unchanged. A malformed block does not count as the first: in
  // that case `leaf` is dropped and `mid` remains. A well-formed key does count, and gives an
  // empty bundle although a certificate follows. The body "bGVhZg==" is "leaf" in base64.
  const std::vector<Case> cases = {
      {"chain then CA", {{"tls.crt", leaf + mid}, {"ca.crt", root}}, mid + root},
      {"leaf and CA", {{"tls.crt", leaf}, {"ca.crt", root}}, root},
      {"only one CA certificate", {{"ca.crt", root}}, ""},
      {"CA chain alone drops its first", {{"ca.crt", mid + root}}, root},
      {"text before the first block", {{"tls.crt", "subject=leaf\n" + leaf + mid}}, mid},
      {"CRLF line endings", {{"tls.crt", "-----BEGIN CERTIFICATE-----\r\nbGVhZg==\r\n-----END CERTIFICATE-----\r\n" + mid}},
       mid},
      {"first block is a key", {{"tls.crt", Block("PRIVATE KEY", "k") + mid}}, ""},
      {"malformed block is passed over",
       {{"tls.crt", "-----BEGIN CERTIFICATE-----\n!!notbase64!!\n-----END CERTIFICATE-----\n" + leaf + mid}},
       mid},
      {"unterminated block", {{"tls.crt", "-----BEGIN CERTIFICATE-----\nbGVhZg==\n"}}, ""},
      {"mismatched END type", {{"tls.crt", "-----BEGIN CERTIFICATE-----\nbGVhZg==\n-----END KEY-----\n"}}, ""},
      {"no PEM at all", {{"tls.crt", "garbage"}}, ""},
      {"empty secret", {}, ""},
  };
  for (const Case& c : cases) {
    kube::builtin::Secret secret;
    for (const auto& [k, v] : c.data) secret.data[k] = std::vector<uint8_t>(v.begin(), v.end());
    const std::vector<uint8_t> got = BuildCABundleFromSecret(secret);
    // Compared byte for byte as text, so a mismatch prints readable PEM.
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
