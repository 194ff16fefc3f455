/*
 * Feeds the framer hand-made byte streams and checks the objects it cuts out and the input it
 * refuses. No thread or server is involved.
 */
#include "kube/client/watch.h"

#include <gtest/gtest.h>

namespace mv::kube::client {
namespace {

TEST(JSONStreamFramer, CutsObjectsWhateverTheChunking) {
  // The first object hides braces and an escaped quote in a string, the second nests an array, and
  // the third follows with blanks but no newline.
  const std::string stream =
      "{\"type\":\"ADDED\",\"object\":{\"a\":\"}{\\\"\"}}\n"
      "{\"type\":\"MODIFIED\",\"object\":{\"b\":[1,{\"c\":2}]}}"
      "  {\"type\":\"DELETED\",\"object\":{}}\n";
  // Size 1 splits at every possible place, escapes included, while the last size delivers the
  // whole stream in one call.
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(size);
    JSONStreamFramer framer(1 << 20);
    std::vector<std::string> out;
    for (size_t i = 0; i < stream.size(); i += size) ASSERT_TRUE(framer.Feed(stream.substr(i, size), out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "{\"type\":\"ADDED\",\"object\":{\"a\":\"}{\\\"\"}}");
    EXPECT_EQ(out[2], "{\"type\":\"DELETED\",\"object\":{}}");
  }
}

TEST(JSONStreamFramer, RefusesGarbageAndOversizedEvents) {
  std::vector<std::string> out;
  JSONStreamFramer garbage(1024);
  EXPECT_FALSE(garbage.Feed("[1,2]", out));
  JSONStreamFramer small(16);
  // These 10 bytes fit the limit of 16 and are buffered. The next 8 make 18, so the object is
  // refused although it is complete.
  EXPECT_TRUE(small.Feed("{\"a\":\"0123", out));
  EXPECT_FALSE(small.Feed("456789\"}", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace mv::kube::client
