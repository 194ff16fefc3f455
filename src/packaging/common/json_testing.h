// Test helpers for the packaging packages' JSON forms; included by tests only
// (it needs GoogleTest). RoundTrip decodes a fixture into T and expects the
// encoding to reproduce it byte for byte, also from a value copy.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "com/json.h"

namespace mv::packaging::common {

template <class T>
std::string MarshalForTest(const T& v, json::Writer::Options opts = {}) {
  auto text = json::Marshal(v, opts);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

template <class T>
T UnmarshalForTest(std::string_view text) {
  T v{};
  auto r = json::Unmarshal(text, v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return v;
}

// Decodes `fixture`, checks that encoding (of the value and of a copy) gives
// it back exactly, and returns the value for further checks.
template <class T>
T ExpectRoundTrip(std::string_view fixture) {
  T v = UnmarshalForTest<T>(fixture);
  EXPECT_EQ(MarshalForTest(v), fixture);
  const T copy = v;
  EXPECT_EQ(MarshalForTest(copy), fixture);
  return v;
}

}  // namespace mv::packaging::common
