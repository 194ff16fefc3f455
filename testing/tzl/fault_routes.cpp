// The fake platform's own fault routes, for tests and for trying the
// operator's handling by hand against a local run; public, without a token.
// A refusal names its entities by {"kind": "MVInstance", "name": "db1"}
// (every existing entity of that kind and name) or by {"id": "urn:..."}
// (one of several namesakes):
//
//   POST /fake/faults/forbid-grant-reads  every access-control read of the
//        named entities is refused with 403 from now on
//   POST /fake/faults/allow-grant-reads   they are answered again
//   POST /fake/faults/forbid-full-form    every invocation of the full-entity
//        behavior (the read of the content with its secrets) on them is
//        refused with 403 from now on
//   POST /fake/faults/allow-full-form     it is run again
//   POST /fake/faults/slow-create         {"kind": "MVArchivedCluster", "seconds": 35}
//        the next create of that kind's entity type is run at once but
//        answered only that many seconds later: past the client's time limit,
//        the reply is lost to the operator; with "hold": "request" the
//        request itself is held that long before the create runs, as a
//        platform does when it is slow, so a retry meanwhile comes first
//   POST /fake/faults/slow-full-form      {"kind": "MVBackupLocation", "reads": 2}
//        the full-entity behavior's tasks on that kind's entities end only at
//        that read of theirs ("running" before): with the operator's 30 s
//        between reads, 2 makes each fetch take 30 s; 1 makes them quick again.
//        With "name" (or "id") as in a refusal, only for the named entities,
//        over the kind's setting
//   POST /fake/faults/slow-list           {"kind": "MVInstance", "seconds": 5}
//        every list of that kind's entity type is run at once but answered
//        that many seconds later, until set to 0: a poll hands its reader the
//        state of its start, that much late
//   POST /fake/faults/refuse-owner-change {"kind": "MVBackup", "times": 1}
//        the next owner changes of that kind's entities (the hand-over after
//        a create) are refused with 503, that many
//
// A refusal and its end answer the ids of the named entities
// ({"forbidden": [...]} or {"allowed": [...]}), 404 when none is named so. An entity whose
// content does not convert needs no route of its own: POST it to
// "/fake/objects" (fake-tzl) or store it through State.
#include <functional>
#include <map>
#include <set>
#include <string>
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

// The ids of the entities the body names, or the refusal of the request.
std::variant<std::vector<std::string>, Reply> NamedEntities(const Call& c) {
  const nlohmann::json body = Body(c);
  std::vector<std::string> ids;
  if (!body.is_null() && body.contains("id") && body["id"].is_string()) {
    const std::string id = body["id"];
    if (!c.state.entities.contains(id)) return ErrorReply(404, "NOT_FOUND", "no entity " + id);
    return std::vector<std::string>{id};
  }
  if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("name") ||
      !body["name"].is_string()) {
    return ErrorReply(400, "BAD_REQUEST", R"(the body must be {"kind": "...", "name": "..."} or {"id": "..."})");
  }
  const std::string type = KindTypeName(body["kind"]);
  const std::string name = body["name"];
  for (const auto& id : c.state.entity_order) {
    const EntityRecord& e = c.state.entities.at(id);
    if (TypeNameOf(e.entity_type) == type && e.name == name) ids.push_back(id);
  }
  if (ids.empty()) return ErrorReply(404, "NOT_FOUND", "no " + type + " entity named " + name);
  return ids;
}

// "/fake/faults/forbid-<what>" adds the named entities to the state's set
// `refused`, "/fake/faults/allow-<what>" takes them out again.
void RefusalRoutes(const std::function<void(std::string, Handler)>& route, const std::string& what,
                   std::set<std::string> State::*refused) {
  for (const bool forbid : {true, false}) {
    route((forbid ? "/fake/faults/forbid-" : "/fake/faults/allow-") + what, [forbid, refused](Call& c) {
      auto named = NamedEntities(c);
      if (auto* r = std::get_if<Reply>(&named)) return *r;
      const auto& ids = std::get<std::vector<std::string>>(named);
      for (const std::string& id : ids) {
        if (forbid) {
          (c.state.*refused).insert(id);
        } else {
          (c.state.*refused).erase(id);
        }
      }
      return Reply::JSON(200, {{forbid ? "forbidden" : "allowed", ids}});
    });
  }
}

// A route that takes a body {"kind": "...", <key>: <a whole number of at
// least `min`>} into `counts`, by the kind's type name part.
Handler SetCount(std::map<std::string, int> State::*counts, const char* key, int min) {
  return [counts, key, min](Call& c) {
    const nlohmann::json body = Body(c);
    if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains(key) ||
        !body[key].is_number_integer() || body[key].get<int>() < min) {
      return ErrorReply(400, "BAD_REQUEST", "the body must be {\"kind\": \"...\", \"" + std::string(key) +
                                                  "\": <a whole number of at least " + std::to_string(min) + ">}");
    }
    const std::string type = KindTypeName(body["kind"]);
    (c.state.*counts)[type] = body[key].get<int>();
    return Reply::JSON(200, {{"type", type}, {key, body[key]}});
  };
}

}  // namespace

void FakeServer::AddFaultRoutes() {
  const auto route = [this](std::string path, Handler h) { Route_("POST", std::move(path), std::move(h), kPublic); };
  RefusalRoutes(route, "grant-reads", &State::forbidden_grant_reads);
  RefusalRoutes(route, "full-form", &State::forbidden_full_forms);
  route("/fake/faults/slow-full-form", [kind_wide = SetCount(&State::full_entity_reads, "reads", 1)](Call& c) {
    const nlohmann::json body = Body(c);
    if (body.is_null() || (!body.contains("name") && !body.contains("id"))) return kind_wide(c);
    if (!body.contains("reads") || !body["reads"].is_number_integer() || body["reads"].get<int>() < 1) {
      return ErrorReply(400, "BAD_REQUEST", R"(the body must hold "reads": <a whole number of at least 1>)");
    }
    auto named = NamedEntities(c);
    if (auto* r = std::get_if<Reply>(&named)) return *r;
    const auto& ids = std::get<std::vector<std::string>>(named);
    for (const std::string& id : ids) c.state.full_entity_reads_of[id] = body["reads"].get<int>();
    return Reply::JSON(200, {{"ids", ids}, {"reads", body["reads"]}});
  });
  route("/fake/faults/refuse-owner-change", SetCount(&State::refused_owner_changes, "times", 0));

  route("/fake/faults/slow-list", [](Call& c) {
    const nlohmann::json body = Body(c);
    if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("seconds") ||
        !body["seconds"].is_number() || body["seconds"].get<double>() < 0) {
      return ErrorReply(400, "BAD_REQUEST", R"(the body must be {"kind": "...", "seconds": <not negative>})");
    }
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(body["seconds"].get<double>() * 1000));
    if (delay.count() == 0) c.state.slow_lists.erase(KindTypeName(body["kind"]));
    else c.state.slow_lists[KindTypeName(body["kind"])] = delay;
    return Reply::JSON(200, {{"kind", body["kind"]}, {"milliseconds", delay.count()}});
  });

  Route_("POST", "/fake/faults/slow-create", [](Call& c) {
    const nlohmann::json body = Body(c);
    if (body.is_null() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("seconds") ||
        !body["seconds"].is_number() || body["seconds"].get<double>() < 0) {
      return ErrorReply(400, "BAD_REQUEST", R"(the body must be {"kind": "...", "seconds": <not negative>})");
    }
    const std::string hold = body.contains("hold") && body["hold"].is_string() ? body["hold"].get<std::string>() : "reply";
    if (hold != "reply" && hold != "request") {
      return ErrorReply(400, "BAD_REQUEST", R"("hold" must be "reply" or "request")");
    }
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(body["seconds"].get<double>() * 1000));
    (hold == "request" ? c.state.held_creates : c.state.slow_creates)[KindTypeName(body["kind"])] = delay;
    return Reply::JSON(200, {{"kind", body["kind"]}, {"milliseconds", delay.count()}, {"hold", hold}});
  }, kPublic);
}

}  // namespace mv::testing::tzl
