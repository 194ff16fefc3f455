/*
 * Checks the YAML reader and writer against literal inputs: how plain and quoted scalars resolve,
 * which texts are refused, how documents are split and that written values read back unchanged.
 * Table cases put the input text in the failure message, so a broken row can be told from its
 * neighbours.
 */
#include "com/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::com {
namespace {

// Octal 0755 gives 7*64 + 5*8 + 5 = 493. 18446744073709551615 is the largest unsigned 64-bit
// value, so it would not fit a signed integer.
TEST(Yaml, ScalarResolution) {
  struct Case {
    const char* yaml;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"v: 1", {{"v", 1}}},
      {"v: -7", {{"v", -7}}},
      {"v: 1.10", {{"v", 1.1}}},
      {"v: \"1.10\"", {{"v", "1.10"}}},
      {"v: '42'", {{"v", "42"}}},
      {"v: 0x1F", {{"v", 31}}},
      {"v: 0755", {{"v", 493}}},
      {"v: 1e3", {{"v", 1000.0}}},
      {"v: true", {{"v", true}}},
      {"v: yes", {{"v", true}}},
      {"v: Off", {{"v", false}}},
      {"v: ~", {{"v", nullptr}}},
      {"v:", {{"v", nullptr}}},
      {"v: null", {{"v", nullptr}}},
      {"v: \"null\"", {{"v", "null"}}},
      {"v: hello world", {{"v", "hello world"}}},
      {"v: 18446744073709551615", {{"v", 18446744073709551615ULL}}},
      {"v: 1.2.3", {{"v", "1.2.3"}}},
      {"v: !!str 12", {{"v", "12"}}},
      {"{\"a\": [1, 2.5, \"x\"]}", {{"a", {1, 2.5, "x"}}}},
  };
  for (const auto& c : cases) {
    auto got = ParseYaml(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.yaml;
    // The JSON library compares 1 and 1.0 as equal, so the type is checked apart. The contains
    // test keeps the row keyed "a" from a const lookup of a missing key.
    if (c.want.contains("v") && c.want["v"].is_number_integer()) {
      EXPECT_TRUE((*got)["v"].is_number_integer()) << c.yaml;
    }
  }
}

TEST(Yaml, MalformedInputIsAnError) {
  for (const char* bad : {"a: [1, 2", "a: b: c", "key: \"unterminated", "- a\n b: c\n- : :", ".inf", "{a: 1, a"}) {
    auto got = ParseYaml(bad);
    EXPECT_FALSE(got.has_value()) << bad;
  }
}

// Ten aliases per level: a holds 10 scalars, b 100, and k, the eleventh letter, would expand to
// 10^11 from a short text.
TEST(Yaml, AliasBombIsBounded) {
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? "," : "") + "*" + prev;
    bomb += "]\n";
    prev = c;
  }
  auto got = ParseYaml(bomb);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("too large"), std::string::npos);
}

TEST(Yaml, SplitDocuments) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", {"a: 1", "\nb: 2\n"}},
      {"---\na: 1\n---\nb: 2", {"\na: 1", "\nb: 2"}},
      {"a: 1\n--- # tail\nb: 2", {"a: 1", " # tail\nb: 2"}},
      {"a: 1", {"a: 1"}},
  };
  for (const auto& c : cases) {
    auto got = SplitYamlDocuments(c.text);
    std::vector<std::string> s(got.begin(), got.end());
    EXPECT_EQ(s, c.want) << c.text;
  }
}

// The comment-only piece is dropped, so "kind: B" moves up to index 1.
TEST(Yaml, ParseDocumentsSkipsEmptyAndFailsOnBad) {
  auto docs = ParseYamlDocuments("---\nkind: A\n---\n# only a comment\n---\nkind: B\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1]["kind"], "B");
  EXPECT_FALSE(ParseYamlDocuments("kind: A\n---\nkind: [\n").has_value());
}

// "1.10", "yes" and "a: b" would change type or structure if written without quotes.
TEST(Yaml, ToYamlRoundTrips) {
  nlohmann::json v = {{"name", "x"},        {"version", "1.10"}, {"on", "yes"},   {"n", 3},
                      {"list", {1, "two"}}, {"empty", nlohmann::json::object()}, {"nil", nullptr},
                      {"multi", "a: b"}};
  auto back = ParseYaml(ToYaml(v));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace mv::com
