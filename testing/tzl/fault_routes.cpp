// The fake platform's own fault routes, for tests and for trying the
// operator's handling by hand against a local run; public, without a token:
//
//   POST /fake/faults/forbid-grant-reads  {"kind": "MVInstance", "name": "db1"}
//        every access-control read of the entities of that kind and name is
//        refused with 403 from now on
//   POST /fake/faults/slow-create         {"kind": "MVArchivedCluster", "seconds": 35}
//        the next create of that kind's entity type is run at once but
//        answered only that many seconds later: past the client's time limit,
//        the reply is lost to the operator; with "hold": "request" the
//        request itself is held that long before the create runs, as a
//        platform does when it is slow, so a retry meanwhile comes first
//
// An entity whose content does not convert needs no route of its own: POST
// it to "/fake/objects" (fake-tzl) or store it through State.
#include <string>

#include <nlohmann/json.hpp>

#include "tzl/fake_server.h"

namespace mv::testing::tzl {

namespace {

// The JSON body as an object; null for anything else.
nlohmann::json Body(const Call& c) {
  nlohmann::json body = nlohmann::json::parse(c.req.body, nullptr, false);
  return body.is_object() ? body : nlohmann::json();
}

}  // namespace

void FakeServer::AddFaultRoutes() {
  Route_("POST", "/fake/faults/forbid-grant-reads", [](Call& c) {
    const nlohmann::json body = Body(c);
    if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("name") ||
        !body["name"].is_string()) {
      return Reply::Error(400, "BAD_REQUEST", R"(the body must be {"kind": "...", "name": "..."})");
    }
    const std::string type = KindTypeName(body["kind"]);
    const std::string name = body["name"];
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& [id, e] : c.state.entities) {
      if (TypeNameOf(e.entity_type) != type || e.name != name) continue;
      c.state.forbidden_grant_reads.insert(id);
      ids.push_back(id);
    }
    if (ids.empty()) return Reply::Error(404, "NOT_FOUND", "no " + type + " entity named " + name);
    return Reply::JSON(200, {{"forbidden", ids}});
  }, kPublic);

  Route_("POST", "/fake/faults/slow-create", [](Call& c) {
    const nlohmann::json body = Body(c);
    if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("seconds") ||
        !body["seconds"].is_number() || body["seconds"].get<double>() < 0) {
      return Reply::Error(400, "BAD_REQUEST", R"(the body must be {"kind": "...", "seconds": <not negative>})");
    }
    const std::string hold = body.contains("hold") && body["hold"].is_string() ? body["hold"].get<std::string>() : "reply";
    if (hold != "reply" && hold != "request") {
      return Reply::Error(400, "BAD_REQUEST", R"("hold" must be "reply" or "request")");
    }
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(body["seconds"].get<double>() * 1000));
    (hold == "request" ? c.state.held_creates : c.state.slow_creates)[KindTypeName(body["kind"])] = delay;
    return Reply::JSON(200, {{"kind", body["kind"]}, {"milliseconds", delay.count()}, {"hold", hold}});
  }, kPublic);
}

}  // namespace mv::testing::tzl
