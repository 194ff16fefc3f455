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
//   POST /fake/faults/slow-full-form      {"kind": "MVBackupLocation", "reads": 2}
//        the full-entity behavior's tasks on that kind's entities end only at
//        that read of theirs ("running" before): with the operator's 30 s
//        between reads, 2 makes each fetch take 30 s; 1 makes them quick again
//   POST /fake/faults/forbid-full-form    {"kind": "MVProvisioning", "name": "tzl-mv-postgres"}
//        the full-entity behavior on the entities of that kind and name is
//        refused with 403 from now on
//   POST /fake/faults/refuse-owner-change {"kind": "MVBackup", "times": 1}
//        the next owner changes of that kind's entities (the hand-over after
//        a create) are refused with 503, that many
//
// An entity whose content does not convert needs no route of its own: POST
// it to "/fake/objects" (fake-tzl) or store it through State.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
  // Entities of the kind and name of the body, or the refusal of a bad body.
  auto named = [](Call& c) -> std::variant<std::vector<EntityRecord*>, Reply> {
    const nlohmann::json body = Body(c);
    if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("name") ||
        !body["name"].is_string()) {
      return Reply::Error(400, "BAD_REQUEST", R"(the body must be {"kind": "...", "name": "..."})");
    }
    const std::string type = KindTypeName(body["kind"]);
    const std::string name = body["name"];
    std::vector<EntityRecord*> out;
    for (auto& [id, e] : c.state.entities) {
      if (TypeNameOf(e.entity_type) == type && e.name == name) out.push_back(&e);
    }
    if (out.empty()) return Reply::Error(404, "NOT_FOUND", "no " + type + " entity named " + name);
    return out;
  };
  // A route that takes a body {"kind": "...", <key>: <a whole number of at
  // least `min`>} into `counts`, by the kind's type name part.
  auto set_count = [](std::map<std::string, int> State::*counts, const char* key, int min) {
    return [counts, key, min](Call& c) {
      const nlohmann::json body = Body(c);
      if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains(key) ||
          !body[key].is_number_integer() || body[key].get<int>() < min) {
        return Reply::Error(400, "BAD_REQUEST", "the body must be {\"kind\": \"...\", \"" + std::string(key) +
                                                    "\": <a whole number of at least " + std::to_string(min) + ">}");
      }
      const std::string type = KindTypeName(body["kind"]);
      (c.state.*counts)[type] = body[key].get<int>();
      return Reply::JSON(200, {{"type", type}, {key, body[key]}});
    };
  };

  // A route that adds the entities of the body's kind and name to `ids`.
  auto forbid = [named](std::set<std::string> State::*ids) {
    return [named, ids](Call& c) {
      auto got = named(c);
      if (auto* r = std::get_if<Reply>(&got)) return *r;
      nlohmann::json forbidden = nlohmann::json::array();
      for (EntityRecord* e : std::get<std::vector<EntityRecord*>>(got)) {
        (c.state.*ids).insert(e->id);
        forbidden.push_back(e->id);
      }
      return Reply::JSON(200, {{"forbidden", forbidden}});
    };
  };

  Route_("POST", "/fake/faults/forbid-grant-reads", forbid(&State::forbidden_grant_reads), kPublic);
  Route_("POST", "/fake/faults/forbid-full-form", forbid(&State::forbidden_full_entities), kPublic);

  Route_("POST", "/fake/faults/slow-full-form", set_count(&State::full_entity_reads, "reads", 1), kPublic);

  Route_("POST", "/fake/faults/refuse-owner-change", set_count(&State::refused_owner_changes, "times", 0), kPublic);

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
