/*
 * Checks how listings walk through pages, how filters reach the platform, and how collected values
 * and dates are decoded. The fixture tests drive a real session against a fake platform and count
 * or inspect the GET requests it recorded. Some replace the fake's handler for a path to produce
 * page sequences it would not give by itself. The remaining tests call the filter, slice and date
 * functions directly, without a session.
 */
#include "tzlclient/paging.h"

#include <gtest/gtest.h>

#include "tzlclient/test_support.h"

namespace mv::tzlclient {
namespace {

using testing::tzl::Call;
using testing::tzl::ErrorReply;
using testing::tzl::Reply;
using testing::tzl::State;

// The last three parts of this type id reappear as path segments, "zorvane/mvInstance/0.1", in the
// listing requests.
constexpr const char* kListType = "urn:pellix:type:zorvane:mvInstance:0.1";

class PagingTest : public TZLTest {
 protected:
  void SetUp() override {
    TZLTest::SetUp();
    client_ = NewClient();
    session_ = Provider(*client_);
    ASSERT_TRUE(session_);
    // Drops whatever was recorded while the session was opened, so that the tests count only their
    // own requests.
    fake_.ClearRequests();
  }
  // Copies the recorded GET requests whose path starts with the prefix, in the order recorded, so
  // an index into the result stands for the page fetched.
  std::vector<testing::tzl::RecordedRequest> Gets(std::string_view prefix) {
    std::vector<testing::tzl::RecordedRequest> out;
    for (auto& r : fake_.Requests()) {
      if (r.method == "GET" && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::unique_ptr<Client> client_;
  std::unique_ptr<Session> session_;
};

// 192 records are exactly three pages of 64. A full last page must not cause a fourth request, and
// records must keep their order across page borders.
TEST_F(PagingTest, ReadsEveryPageInOrder) {
  fake_.With([](State& s) {
    for (int i = 0; i < 192; ++i) s.AddEntity(kType, "e" + std::to_string(i), {{"n", i}});
  });
  auto list = session_->ListDefinedEntities(ctx_, kListType, {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 192u);
  for (int i = 0; i < 192; ++i) EXPECT_EQ((*list)[i].Name, "e" + std::to_string(i));
  const auto gets = Gets("/cloudapi/1.0.0/entities/types/zorvane/mvInstance/0.1");
  ASSERT_EQ(gets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Pages are numbered from 1, so index 0 asked for page 1.
    EXPECT_EQ(gets[i].Param("page"), std::to_string(i + 1));
    EXPECT_EQ(gets[i].Param("pageSize"), "64");
  }
}

// Even an empty result takes one request, since only the first reply tells how many pages there
// are.
TEST_F(PagingTest, EmptyResultIsOneRequest) {
  auto vdcs = session_->ListVDCs(ctx_, {});
  ASSERT_TRUE(vdcs) << vdcs.error().Message();
  EXPECT_TRUE(vdcs->empty());
  EXPECT_EQ(Gets("/cloudapi/1.0.0/vdcs").size(), 1u);
}

// The handler claims five pages but fills only the first. The listing must stop at the empty
// second page, which makes two requests, and still return the one record.
TEST_F(PagingTest, PageWithoutValuesStops) {
  // The path is a pattern, hence the escaped dots.
  fake_.Handle("GET", "/cloudapi/1\\.0\\.0/orgs", [](Call& c) {
    const std::string page = c.req.Param("page").value_or("");
    nlohmann::json values = nlohmann::json::array();
    if (page == "1") values.push_back({{"id", "urn:pellix:org:1"}, {"name", "one"}});
    return Reply::JSON(200, {{"page", std::stoi(page)}, {"pageCount", 5}, {"values", values}});
  });
  auto orgs = session_->ListOrgs(ctx_, {});
  ASSERT_TRUE(orgs) << orgs.error().Message();
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ(Gets("/cloudapi/1.0.0/orgs").size(), 2u);
}

// Page one succeeds and page two fails. The caller gets only the error, never a partial list that
// could pass for a complete one.
TEST_F(PagingTest, FailingPageDropsEverything) {
  fake_.Handle("GET", "/cloudapi/1\\.0\\.0/entities/types/.*", [](Call& c) {
    if (c.req.Param("page") == "2") return ErrorReply(500, "INTERNAL", "page two broke");
    return Reply::JSON(200, {{"pageCount", 2}, {"values", {nlohmann::json{{"name", "a"}}}}});
  });
  auto list = session_->ListDefinedEntities(ctx_, kListType, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "[500 INTERNAL] page two broke");
}

TEST_F(PagingTest, FilterParameter) {
  struct Case {
    const char* name;
    FilterMap filters;
    // Two conditions are accepted in either order, because all must hold and their order does not
    // change the meaning.
    std::vector<std::string> want;  // accepted values of "filter"
  };
  const std::vector<Case> cases = {
      {"equality", {{"name", "acme"}}, {"name==acme"}},
      {"not exists", {{"owner", std::string(kFilterNotExist)}}, {"owner!=*"}},
      {"two conditions", {{"a", "1"}, {"b", "2"}}, {"a==1;b==2", "b==2;a==1"}},
      {"empty map", {}, {""}},
  };
  for (const auto& tc : cases) {
    fake_.ClearRequests();
    ASSERT_TRUE(session_->ListOrgs(ctx_, tc.filters)) << tc.name;
    auto req = Last("GET", "/cloudapi/1.0.0/orgs");
    auto got = req.Param("filter");
    // Checked for the empty map too: the parameter must be present even though its value is empty.
    ASSERT_TRUE(got.has_value()) << tc.name;
    EXPECT_NE(std::find(tc.want.begin(), tc.want.end(), *got), tc.want.end()) << tc.name << ": " << *got;
  }
  // The whole filter is escaped in the query.
  ASSERT_TRUE(session_->ListOrgs(ctx_, {{"name", "acme"}}));
  // Looks at the raw query, since Param gives the value with its escapes already undone; each "="
  // of "name==acme" must appear as %3D.
  EXPECT_NE(Last("GET", "/cloudapi/1.0.0/orgs").query.find("filter=name%3D%3Dacme"), std::string::npos);
  // Grants send no filter at all.
  const std::string id = fake_.With([](State& s) { return s.AddEntity(kType, "g", {}); });
  ASSERT_TRUE(session_->GetEntityAccessControlGrants(ctx_, id));
  EXPECT_FALSE(Last("GET", "/cloudapi/1.0.0/entities/").Param("filter").has_value());
}

TEST_F(PagingTest, FiltersSelectRecords) {
  fake_.With([](State& s) {
    s.AddEntity(kType, "a", {{"spec", {{"x", 1}}}});
    const std::string owned = s.AddEntity(kType, "b", {});
    // Gives "b" an owner, which leaves "a" as the only match for the filter on a missing owner.
    s.entities.at(owned).owner_id = s.users.front().id;
  });
  auto unowned = session_->ListDefinedEntities(ctx_, kListType, {{"owner", std::string(kFilterNotExist)}});
  ASSERT_TRUE(unowned) << unowned.error().Message();
  ASSERT_EQ(unowned->size(), 1u);
  EXPECT_EQ((*unowned)[0].Name, "a");
  auto byName = session_->ListDefinedEntities(ctx_, kListType, {{"name", "b"}});
  ASSERT_TRUE(byName);
  ASSERT_EQ(byName->size(), 1u);
  EXPECT_EQ((*byName)[0].Name, "b");
}

TEST(FiltersTest, Forms) {
  EXPECT_FALSE(Filters().Param().has_value());
  EXPECT_FALSE(Filters(std::nullopt).Param().has_value());
  // An empty map and an empty text both give an empty value, unlike the two forms above, which
  // give none.
  EXPECT_EQ(Filters(FilterMap{}).Param(), "");
  EXPECT_EQ(Filters("id==a,id==b").Param(), "id==a,id==b");
  EXPECT_EQ(Filters(std::string()).Param(), "");
  EXPECT_EQ(BuildFiltersFromMap({{"k", "v=;x"}}), "k==v=;x") << "keys and values are not escaped";
}

// The destination changes only when every value decodes. A null destination is an error, a bad
// second value leaves the old content, a good run replaces it instead of appending, and no values
// at all empty it.
TEST(UnmarshalSliceTest, DecodesOrLeavesTheResult) {
  std::vector<Org> orgs = {{"kept", "kept"}};
  EXPECT_EQ(UnmarshalSlice<Org>({{R"({"id":"1"})"}}, nullptr).error().Message(), kNotSliceError);
  // The second id is a number where a string is needed, so the good first value must be discarded
  // as well.
  auto bad = UnmarshalSlice<Org>({{R"({"id":"1"})"}, {R"({"id":2})"}}, &orgs);
  EXPECT_FALSE(bad);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].ID, "kept");
  ASSERT_TRUE(UnmarshalSlice<Org>({{R"({"id":"1","name":"a"})"}, {R"({"id":"2"})"}}, &orgs));
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[1].ID, "2");
  ASSERT_TRUE(UnmarshalSlice<Org>({}, &orgs));
  EXPECT_TRUE(orgs.empty());
}

TEST(DateTest, PlatformLayout) {
  auto d = Date::Parse("2024-03-05T14:07:09.250Z");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->String(), "2024-03-05T14:07:09.250Z");
  // Whole seconds only: the 250 ms are dropped.
  EXPECT_EQ(d->Unix(), 1709647629);
  auto text = json::Marshal(*d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"2024-03-05T14:07:09.250Z\"");
  Date back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, *d);

  auto offset = Date::Parse("2024-03-05T14:07:09.250+0530");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->String(), "2024-03-05T14:07:09.250+0530");
  // A zone ahead of UTC reaches the same clock time earlier, here by 19800 seconds.
  EXPECT_EQ(offset->Unix(), 1709647629 - (5 * 3600 + 30 * 60));
  // Here UTC is 08:07 while the local clock shows 00:07; printing must return to the local time.
  auto west = Date::Parse("2024-03-05T00:07:09.000-0800");
  ASSERT_TRUE(west);
  EXPECT_EQ(west->String(), "2024-03-05T00:07:09.000-0800");

  // In turn: no fraction, a colon in the offset, two fraction digits, a day that does not exist, a
  // space for the "T", nothing at all, and hour 24.
  for (const char* bad : {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09.250+05:30", "2024-03-05T14:07:09.25Z",
                          "2024-02-30T14:07:09.250Z", "2024-03-05 14:07:09.250Z", "", "2024-03-05T24:00:00.000Z"}) {
    EXPECT_FALSE(Date::Parse(bad)) << bad;
  }
  Date dst;
  // The layout is just as strict when the date arrives as JSON.
  EXPECT_FALSE(json::Unmarshal("\"2024-03-05T14:07:09Z\"", dst));
}

}  // namespace
}  // namespace mv::tzlclient
