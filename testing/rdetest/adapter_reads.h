// Reads of a kind adapter for its tests: its list as typed objects or as
// uids, and the next event of one of its watches.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rde/adapter/adapter.h"

namespace mv::rdetest {

// The adapter's list as objects of T; a failed list fails the test.
template <class T>
std::vector<T> ListAs(rde::adapter::Client& a) {
  auto l = a.List(Context::Background(), {});
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  std::vector<T> out;
  if (l) {
    for (const auto& o : (*l)->Items) out.push_back(dynamic_cast<const T&>(*o));
  }
  return out;
}

// The uids of the adapter's list; a failed list fails the test.
inline std::set<std::string> ListedUids(rde::adapter::Client& a) {
  auto l = a.List(Context::Background(), {});
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  std::set<std::string> out;
  if (l) {
    for (const auto& o : (*l)->Items) out.insert(o->GetMetadata().uid);
  }
  return out;
}

// The next event of `w`; an error when none comes within `limit`.
inline Result<informer::cache::WatchEvent> NextEvent(informer::cache::WatchInterface& w,
                                                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto ev = w.ResultChan().Recv(ctx);
  cancel();
  return ev;
}

}  // namespace mv::rdetest
