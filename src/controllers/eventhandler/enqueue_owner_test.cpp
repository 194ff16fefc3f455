/*
 * Drives the handler with hand-made events and checks which requests reach a recording queue. Each
 * test takes a handler from the fixture, which injects a scheme that knows the owner type, and
 * passes it Secrets whose annotation is written out as JSON text. The queue keeps repeated adds,
 * so a missing deduplication would show as an extra entry.
 */
#include "controllers/eventhandler/enqueue_owner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "controllers/eventhandler/owner_references.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"

namespace mv::controllers::eventhandler {
namespace {

using pellix::v1alpha1::MVInstance;
using runtime::Request;

// Records every Add, duplicates included.
class RecordingQueue final : public runtime::Queue {
 public:
  void Add(const Request& item) override { added.push_back(item); }
  // Recorded like a plain Add, with the delay ignored.
  void AddAfter(const Request& item, std::chrono::nanoseconds) override { added.push_back(item); }
  // Only counted, so that a test can prove the handler does not use the rate-limited path.
  void AddRateLimited(const Request&) override { ++rate_limited; }
  void Forget(const Request&) override {}
  int NumRequeues(const Request&) override { return 0; }
  size_t Len() const override { return added.size(); }
  std::optional<Request> Get() override { return std::nullopt; }
  void Done(const Request&) override {}
  void ShutDown() override {}
  void ShutDownWithDrain() override {}
  bool ShuttingDown() const override { return false; }

  // The handler promises no order, so results are compared sorted; the recorded list itself stays
  // as it was.
  std::vector<Request> Sorted() const {
    auto out = added;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Request> added;
  int rate_limited = 0;
};

// Builds the owned object with the annotation text exactly as given, so a case can also pass text
// that does not decode.
runtime::ObjectPtr Owned(std::string ns, std::string annotation) {
  auto u = std::make_shared<kube::Unstructured>(meta::GroupVersionKind{"", "v1", "Secret"});
  u->GetMetadata().namespace_ = std::move(ns);
  u->GetMetadata().name = "owned";
  u->GetMetadata().annotations[std::string(kOwnerReferencesAnnotation)] = std::move(annotation);
  return u;
}

// Writes one reference as JSON, with a UID derived from the name: "db" gets "u-db". The controller
// field is left out when false, which leaves the flag absent rather than set to false.
std::string Ref(std::string api_version, std::string kind, std::string name, bool controller) {
  return R"({"apiVersion":")" + api_version + R"(","kind":")" + kind + R"(","name":")" + name +
         R"(","uid":"u-)" + name + R"(")" + (controller ? R"(,"controller":true})" : "}");
}

const std::string kGV = "pellix.zorvane.com/v1alpha1";

class EnqueueRequestForOwnerTest : public ::testing::Test {
 protected:
  // Must run before Handler, whose injection looks the owner type up in this scheme.
  void SetUp() override { ASSERT_TRUE(pellix::v1alpha1::AddToScheme(scheme_)); }

  std::shared_ptr<EnqueueRequestForOwner> Handler(bool is_controller, bool namespaced) {
    auto h = std::make_shared<EnqueueRequestForOwner>(EnqueueRequestForOwner::Options{
        .owner_type = std::make_unique<MVInstance>(), .is_controller = is_controller, .namespaced = namespaced});
    // An EXPECT, because the ASSERT macros can only be used in functions that return void. The
    // handler keeps a pointer to the scheme, which the fixture holds for the whole test.
    EXPECT_TRUE(h->InjectScheme(scheme_));
    return h;
  }

  kube::Scheme scheme_;
  Context ctx_;
  RecordingQueue queue_;
};

TEST_F(EnqueueRequestForOwnerTest, ResolvesTheOwnerKindOnInjection) {
  auto h = Handler(true, true);
  EXPECT_EQ(h->group_kind(), (meta::GroupKind{"pellix.zorvane.com", "MVInstance"}));

  kube::Scheme empty;
  EnqueueRequestForOwner unknown({.owner_type = std::make_unique<MVInstance>()});
  // The type was never registered here, so the lookup fails and the scheme's error is returned.
  EXPECT_FALSE(unknown.InjectScheme(empty));

  // One type under two kinds cannot name one owner kind.
  kube::Scheme twice;
  ASSERT_TRUE(twice.AddKnownType<MVInstance>({"pellix.zorvane.com", "v1alpha1", "MVInstance"}));
  // Group and kind equal the first registration and only the version differs, yet this counts as a
  // second kind.
  ASSERT_TRUE(twice.AddKnownType<MVInstance>({"pellix.zorvane.com", "v1beta1", "MVInstance"}));
  EnqueueRequestForOwner ambiguous({.owner_type = std::make_unique<MVInstance>()});
  auto r = ambiguous.InjectScheme(twice);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("expected exactly 1 kind for OwnerType"), std::string::npos);
}

TEST_F(EnqueueRequestForOwnerTest, UpdateNamingOneOwnerEnqueuesItOnce) {
  auto h = Handler(true, true);
  auto old_obj = Owned("ns", "[" + Ref(kGV, "MVInstance", "db", true) + "]");
  // Only the version differs from the old object. Both references resolve to the same group, kind
  // and name, so the update yields ns/db twice and the set reduces it to one.
  auto new_obj = Owned("ns", "[" + Ref("pellix.zorvane.com/v1", "MVInstance", "db", true) + "]");
  h->Update(ctx_, {old_obj, new_obj}, queue_);
  EXPECT_EQ(queue_.added, (std::vector<Request>{{"ns", "db"}}));
  EXPECT_EQ(queue_.rate_limited, 0);
}

TEST_F(EnqueueRequestForOwnerTest, WhichReferencesCount) {
  struct Case {
    const char* name;
    bool is_controller, namespaced;
    std::string annotation;
    std::vector<Request> want;
  };
  // In the unparsable row, "x/y/z" has one slash too many: "a" is already gathered, the scan stops
  // at "b", and "c" is never reached although it would match. The undecodable row gives an empty
  // list, hence no request.
  const Case cases[] = {
      {"every reference of the owner kind", false, true,
       "[" + Ref(kGV, "MVInstance", "a", false) + "," + Ref(kGV, "MVInstance", "b", true) + "]",
       {{"ns", "a"}, {"ns", "b"}}},
      {"only the controller reference", true, true,
       "[" + Ref(kGV, "MVInstance", "a", false) + "," + Ref(kGV, "MVInstance", "b", true) + "]", {{"ns", "b"}}},
      {"without namespace", true, false, "[" + Ref(kGV, "MVInstance", "b", true) + "]", {{"", "b"}}},
      {"another kind", false, true, "[" + Ref(kGV, "MVBackup", "a", true) + "]", {}},
      {"the kind in another group", false, true, "[" + Ref("other.example.com/v1alpha1", "MVInstance", "a", true) + "]",
       {}},
      {"an unparsable apiVersion stops the scan", false, true,
       "[" + Ref(kGV, "MVInstance", "a", false) + "," + Ref("x/y/z", "MVInstance", "b", false) + "," +
           Ref(kGV, "MVInstance", "c", false) + "]",
       {{"ns", "a"}}},
      {"no controller reference", true, true, "[" + Ref(kGV, "MVInstance", "a", false) + "]", {}},
      {"undecodable annotation", false, true, "{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Handler(c.is_controller, c.namespaced);
    // The queue belongs to the fixture and outlives each row, so requests of the row before must
    // go first.
    queue_.added.clear();
    h->Create(ctx_, {Owned("ns", c.annotation)}, queue_);
    EXPECT_EQ(queue_.Sorted(), c.want);
  }
}

TEST_F(EnqueueRequestForOwnerTest, EveryEventKindAndMissingObjects) {
  auto h = Handler(true, true);
  auto obj = Owned("ns", "[" + Ref(kGV, "MVInstance", "db", true) + "]");
  h->Delete(ctx_, {obj, true}, queue_);
  h->Generic(ctx_, {obj}, queue_);
  h->Create(ctx_, {nullptr}, queue_);
  h->Update(ctx_, {nullptr, obj}, queue_);
  // One entry each from the delete, the generic event and the update's new object; the create
  // without an object adds none. Equal requests are merged within one event, not across events.
  EXPECT_EQ(queue_.added, (std::vector<Request>{{"ns", "db"}, {"ns", "db"}, {"ns", "db"}}));
}

}  // namespace
}  // namespace mv::controllers::eventhandler
