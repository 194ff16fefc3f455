/*
 * Checks DecodeProtobuf against bodies assembled field by field. Varint, Bytes, Number and Entry
 * return strings that can serve as the payload of an outer field, and Envelope wraps the finished
 * message with its apiVersion and kind. The tests compare the decoded JSON as a whole, look at the
 * reported map keys, and match the status code and part of the message of refused bodies.
 */
#include "apiserver/protobuf.h"

#include <gtest/gtest.h>

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;

// Protobuf encoding helpers for the cases below.
std::string Varint(uint64_t v) {
  // Groups of seven bits go out lowest first, with the top bit set on each byte but the last: 300
  // becomes 0xac 0x02. Zero still gives one byte.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The tag is the field number shifted past three bits of wire type, here 2 for length-delimited,
// so Bytes(1, "v1") starts with 0x0a 0x02.
std::string Bytes(int number, std::string_view data) {
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(data.size()) + std::string(data);
}
std::string Number(int number, uint64_t v) { return Varint(static_cast<uint64_t>(number) << 3) + Varint(v); }
// A protobuf map travels as a repeated message with the key in field 1 and the value in field 2,
// so two calls with one key yield a repeated map key.
std::string Entry(int number, std::string_view key, std::string_view value) {
  return Bytes(number, Bytes(1, key) + Bytes(2, value));
}
std::string Envelope(std::string_view api_version, std::string_view kind, std::string_view raw,
                     std::string_view encoding = "") {
  // The explicit length 4 keeps the NUL in the prefix, which a plain C string would lose.
  return std::string("k8s\0", 4) + Bytes(1, Bytes(1, api_version) + Bytes(2, kind)) + Bytes(2, raw) +
         Bytes(3, encoding) + Bytes(4, "");
}

TEST(ProtobufTest, DecodesWhatKubectlSends) {
  // kubectl create namespace x, byte for byte.
  const std::string ns(
      "k8s\0\x0a\x0f\x0a\x02v1\x12\x09Namespace\x12\x19\x0a\x11\x0a\x01x\x12\x00\x1a\x00\x22\x00\x2a\x00\x32\x00\x38"
      "\x00\x42\x00\x12\x00\x1a\x02\x0a\x00\x1a\x00\x22\x00",
      52);
  // The zero-length spec and the status holding just an empty string must come out as {}, while
  // the empty metadata strings, the zero in field 7 and the empty time in field 8 must leave no
  // key.
  auto got = DecodeProtobuf(ns, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"x"},"spec":{},
                                  "status":{}})"));

  // A Secret with bytes, labels, an owner, a deletion grace of 0 and a time.
  const std::string meta = Bytes(1, "s1") + Bytes(3, "tenant-a") + Entry(11, "app", "db") +
                           Bytes(13, Bytes(1, "MVInstance") + Bytes(3, "i1") + Number(6, 1)) + Number(10, 0) +
                           Bytes(8, Number(1, 1797346000)) + Bytes(14, "a/b") + Bytes(99, "unknown, skipped");
  // Length 9 keeps the NUL and the 0xff, so the value is binary and its base64 is aHVudGVyMgD/.
  const std::string secret = Bytes(1, meta) + Entry(2, "password", std::string("hunter2\0\xff", 9)) +
                             Bytes(3, "Opaque") + Entry(4, "user", "ann") + Number(5, 1);
  got = DecodeProtobuf(Envelope("v1", "Secret", secret), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  // The deletion grace of 0 stays, because there a sent zero differs from an absent field.
  EXPECT_EQ(*got, json::parse(R"({"apiVersion":"v1","kind":"Secret","type":"Opaque","immutable":true,
      "data":{"password":"aHVudGVyMgD/"},"stringData":{"user":"ann"},
      "metadata":{"name":"s1","namespace":"tenant-a","labels":{"app":"db"},"deletionGracePeriodSeconds":0,
                  "creationTimestamp":"2026-12-15T14:46:40Z","finalizers":["a/b"],
                  "ownerReferences":[{"kind":"MVInstance","name":"i1","controller":true}]}})"));

  got = DecodeProtobuf(Envelope("v1", "ConfigMap", Bytes(1, Bytes(1, "c1")) + Entry(2, "a", "1") + Entry(3, "b", "\x01")),
                       nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c1"},"data":{"a":"1"},
                                  "binaryData":{"b":"AQ=="}})"));
}

TEST(ProtobufTest, RepeatedMapKeysAreReported) {
  std::vector<std::string> duplicates;
  auto got = DecodeProtobuf(Envelope("v1", "ConfigMap", Bytes(1, Bytes(1, "c1")) + Entry(2, "a", "1") + Entry(2, "a", "2")),
                            &duplicates);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["data"]["a"], "2");
  EXPECT_EQ(duplicates, std::vector<std::string>{"data.a"});
}

TEST(ProtobufTest, RefusesBadBodies) {
  const std::string meta = Bytes(1, Bytes(1, "x"));
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* message;
  };
  // The malformed bytes each fail at one point: 0x7f announces 127 bytes where none follow, 0x4f
  // is field 9 with wire type 7, 0x02 is field 0, and 0xc3 needs a continuation byte, which 0x28
  // is not.
  const Case cases[] = {
      {"no envelope", "\x0a\x02v1", 400, "prefix"},
      {"truncated length", std::string("k8s\0", 4) + "\x0a\x7f", 400, "length beyond the end"},
      {"truncated varint", Envelope("v1", "Namespace", std::string("\x38\xff", 2)), 400, "truncated varint"},
      {"overlong varint", Envelope("v1", "Namespace", Bytes(1, "\x38" + std::string(11, '\xff'))), 400,
       "longer than 10 bytes"},
      {"no kind", std::string("k8s\0", 4) + Bytes(2, meta), 400, "names no apiVersion and kind"},
      {"no object", std::string("k8s\0", 4) + Bytes(1, Bytes(1, "v1") + Bytes(2, "Namespace")), 400,
       "holds no object"},
      {"wrong wire type", Envelope("v1", "Namespace", Number(1, 5)), 400, "metadata has wire type 0"},
      {"bad wire type", Envelope("v1", "Namespace", "\x4f"), 400, "unknown wire type 7"},
      {"field zero", Envelope("v1", "Namespace", std::string("\x02\x00", 2)), 400, "field number out of range"},
      {"not UTF-8", Envelope("v1", "ConfigMap", Entry(2, "a", "\xc3\x28")), 400, "data is not valid UTF-8"},
      {"compressed", Envelope("v1", "Namespace", meta, "gzip"), 415, "content encoding \"gzip\""},
      {"unknown kind", Envelope("apps/v1", "Deployment", meta), 415, "apps/v1, Kind=Deployment"},
  };
  for (const auto& c : cases) {
    auto got = DecodeProtobuf(c.body, nullptr);
    ASSERT_FALSE(got) << c.name << ": " << got->dump();
    const KubeStatus* status = AsStatus(got.error());
    ASSERT_NE(status, nullptr) << c.name;
    EXPECT_EQ(status->code, c.code) << c.name;
    EXPECT_NE(status->message.find(c.message), std::string::npos) << c.name << ": " << status->message;
  }
}

}  // namespace
}  // namespace mv::testing::apiserver
