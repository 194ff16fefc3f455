#include "apis/pellix/v1alpha1/secure_data.h"

#include <gtest/gtest.h>

namespace mv::pellix::v1alpha1 {
// Outside the anonymous namespace: the macros define functions the test does
// not call, which would warn there.
namespace securedatatest {

// A required masked map and an optional one, as the kinds hold them.
struct Holder {
  SecureData data;
  SecureStringData values;
  bool operator==(const Holder&) const = default;
};
MV_JSON_DECLARE(Holder)
MV_JSON_DEFINE(Holder, json::Field("data", &Holder::data), json::Field("values", &Holder::values, json::kOmitEmpty))

}  // namespace securedatatest

namespace {

using securedatatest::Holder;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SecureData, EncodesMaskWhenEmpty) {
  struct Case {
    Holder in;
    std::string want;
  };
  const Case cases[] = {
      {{}, R"({"data":"******"})"},
      {{SecureData{{"k", Bytes("pw")}}, {}}, R"({"data":{"k":"cHc="}})"},
      {{{}, SecureStringData{{"b", "2"}, {"a", "1"}}}, R"({"data":"******","values":{"a":"1","b":"2"}})"},
  };
  for (const auto& c : cases) {
    auto out = json::Marshal(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want);
  }
  EXPECT_EQ(*MarshalJSON(SecureStringData{}), "\"******\"");
  EXPECT_EQ(*MarshalJSON(SecureData{}), "\"******\"");
}

TEST(SecureData, DecodingKeepsOrReplaces) {
  const SecureStringData held{{"c", "3"}};
  struct Case {
    std::string_view input;
    bool ok;
    SecureStringData want;
  };
  const Case cases[] = {
      {R"("******")", true, held},          // the mask keeps what is held
      {R"("anything")", true, held},        // so does any other string
      {"null", true, held},                 // and null
      {R"({"a":"b"})", true, {{"a", "b"}}},  // an object replaces, no merge
      {"{}", true, {}},
      {"5", false, held},  // anything else fails and leaves the map
      {"true", false, held},
      {R"(["a"])", false, held},
      {R"({"a":1})", false, held},
  };
  for (const auto& c : cases) {
    SecureStringData m = held;
    auto r = UnmarshalJSON(c.input, m);
    EXPECT_EQ(r.has_value(), c.ok) << c.input;
    EXPECT_EQ(m, c.want) << c.input;
  }

  SecureData d{{"x", Bytes("1")}};
  ASSERT_TRUE(UnmarshalJSON(R"("******")", d));
  EXPECT_EQ(d.at("x"), Bytes("1"));
  ASSERT_TRUE(UnmarshalJSON(R"({"k":"cHc="})", d));
  EXPECT_EQ(d, (SecureData{{"k", Bytes("pw")}}));
  EXPECT_FALSE(UnmarshalJSON(R"({"k":"not base64!"})", d));
  EXPECT_EQ(d, (SecureData{{"k", Bytes("pw")}}));
}

TEST(SecureData, WriteAfterMaskedReadIsHarmless) {
  // A store that masks secrets hands the document back with the mask: the
  // object keeps its payload, and an empty one writes the mask again.
  Holder h{SecureData{{"k", Bytes("pw")}}, SecureStringData{{"a", "1"}}};
  ASSERT_TRUE(json::Unmarshal(R"({"data":"******","values":"******"})", h));
  EXPECT_EQ(h.data.at("k"), Bytes("pw"));
  EXPECT_EQ(h.values.at("a"), "1");
  Holder empty;
  ASSERT_TRUE(json::Unmarshal(R"({"data":"******"})", empty));
  EXPECT_EQ(*json::Marshal(empty), R"({"data":"******"})");
}

}  // namespace
}  // namespace mv::pellix::v1alpha1
