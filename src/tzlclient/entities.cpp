// Defined entities, tasks and behavior invocations.
#include <nlohmann/json.hpp>

#include "com/http/url.h"
#include "com/timer.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

using com::http::PathSegmentEscape;

constexpr std::string_view kEntitiesPath = "/cloudapi/1.0.0/entities/";

// PathSegmentEscape keeps an id within one segment, so "../../orgs" is requested as
// "..%2F..%2Forgs" below kEntitiesPath and cannot reach another resource.
std::string EntityPath(const std::string& id) { return std::string(kEntitiesPath) + PathSegmentEscape(id); }

// Keeps empty pieces, so the result has one element more than there are separators: "a::b" gives
// "a", "" and "b", and an empty input gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const size_t pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

// Follows the Location header of the POST's reply to the creation task and takes the new id from
// the task's owner. The task is read once and its status is not looked at, so the id can be
// returned while the task is still running.
Result<std::string> Session::createEntity(const Context& ctx, const std::string& typ, const DefinedEntity& de,
                                          const com::http::Query* query, std::initializer_list<HeaderOption> opts) {
  auto body = jsonBody(de);
  if (!body) return Err(body.error());
  auto resp = doRequest(ctx, "POST", "/cloudapi/1.0.0/entityTypes/" + PathSegmentEscape(typ), &*body, query, opts);
  if (!resp) return Err(resp.error());
  if (auto r = handleResponse(*resp, nullptr); !r) return Err(r.error());
  const std::string taskID = URLToUUID(resp->headers.Value("Location"));
  // The platform has accepted the POST by now, so an error from here on does not mean that nothing
  // was created.
  auto task = GetTask(ctx, taskID);
  if (!task) return Err(task.error());
  // The platform names the new entity as the owner of its creation task.
  if (!task->Owner || task->Owner->ID.empty()) {
    return Err("creation task " + taskID + " names no entity as its owner");
  }
  return task->Owner->ID;
}

Result<std::string> Session::CreateDefinedEntity(const Context& ctx, const std::string& typ,
                                                 const DefinedEntity& de) {
  return createEntity(ctx, typ, de, nullptr, {});
}

Result<std::string> Session::CreateDefinedEntityWithTenantContext(const Context& ctx, const std::string& typ,
                                                                  const DefinedEntity& de,
                                                                  const std::string& orgID) {
  // A URN is cut to its bare UUID for the header; an empty orgID skips that conversion and is
  // passed on as an empty string.
  return createEntity(ctx, typ, de, nullptr, {withTenantContext(orgID.empty() ? "" : URNToUUID(orgID))});
}

Result<std::string> Session::CreateDefinedEntityEx(const Context& ctx, const std::string& typ,
                                                   const DefinedEntity& de, bool resolveEntity, bool invokeHooks) {
  // Both flags are sent whether true or false, so neither is left to a default of the platform.
  const com::http::Query query{{"invokeHooks", {invokeHooks ? "true" : "false"}},
                               {"resolveEntity", {resolveEntity ? "true" : "false"}}};
  return createEntity(ctx, typ, de, &query, {});
}

Result<DefinedEntity> Session::GetDefinedEntity(const Context& ctx, const std::string& id) {
  DefinedEntity de;
  if (auto r = call(ctx, "GET", EntityPath(id), nullptr, nullptr, &de); !r) return Err(r.error());
  return de;
}

Result<DefinedEntity> Session::GetDefinedEntityFullContents(const Context& ctx, const std::string& id) {
  DefinedEntity de;
  if (auto r = call(ctx, "GET", EntityPath(id) + "/fullContents", nullptr, nullptr, &de); !r) return Err(r.error());
  return de;
}

// For example, "urn:pellix:type:zorvane:mvInstance:0.1" is listed at
// "types/zorvane/mvInstance/0.1" below kEntitiesPath. The result is all or nothing: an error on
// the way drops whatever was gathered.
Result<std::vector<DefinedEntity>> Session::ListDefinedEntities(const Context& ctx, const std::string& typOrIf,
                                                                const FilterMap& filters) {
  const std::vector<std::string> parts = Split(typOrIf, ':');
  // Exactly six parts are required, which also keeps the indexes 2 to 5 below in range. The text
  // of the parts is not checked here.
  if (parts.size() != 6) return Err("invalid type or interface format: " + typOrIf);
  // The added "s" turns "type" into "types" and "interface" into "interfaces", the collection
  // names in the path.
  const std::string path = std::string(kEntitiesPath) + PathSegmentEscape(parts[2] + "s") + "/" +
                           PathSegmentEscape(parts[3]) + "/" + PathSegmentEscape(parts[4]) + "/" +
                           PathSegmentEscape(parts[5]);
  std::vector<DefinedEntity> out;
  if (auto r = listAllPagesWithTenantContext(ctx, path, Filters(filters), "", &out); !r) return Err(r.error());
  return out;
}

// The record passed in keeps its old ETag, so a further edit has to start from the returned one or
// the platform refuses it as stale.
Result<DefinedEntity> Session::UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de) {
  auto body = jsonBody(de);
  if (!body) return Err(body.error());
  DefinedEntity stored;
  if (auto r = call(ctx, "PUT", EntityPath(de.ID), &*body, nullptr, &stored); !r) return Err(r.error());
  return stored;
}

// Content that fails to resolve is not an error of this call: the returned entity then has the
// state RESOLUTION_ERROR and the reason in Message.
Result<DefinedEntity> Session::ResolveDefinedEntity(const Context& ctx, const std::string& id) {
  DefinedEntity de;
  if (auto r = call(ctx, "POST", EntityPath(id) + "/resolve", nullptr, nullptr, &de); !r) return Err(r.error());
  return de;
}

Result<void> Session::DeleteDefinedEntity(const Context& ctx, const std::string& id) {
  return call(ctx, "DELETE", EntityPath(id), nullptr, nullptr, nullptr);
}

// Takes a task's URN as well as the bare UUID that URLToUUID cuts from a Location header.
Result<Task> Session::GetTask(const Context& ctx, const std::string& id) {
  Task task;
  if (auto r = call(ctx, "GET", "/api/task/" + PathSegmentEscape(URNToUUID(id)), nullptr, nullptr, &task); !r) {
    return Err(r.error());
  }
  return task;
}

// Reads the task at once and then at every tick, until a final status, a failed read or the end of
// the deadline. An unknown status counts as still running.
Result<void> Session::waitForTaskSuccess(const Context& ctx, const std::string& id, Duration interval,
                                         Duration timeout) {
  if (interval.ns <= 0) return Err("task " + id + ": poll interval must be positive, got " + interval.String());
  // Reads and waits both use this derived context, so a slow read cannot outlast the timeout, and
  // a cancel of ctx ends the loop too.
  auto [deadline, cancel] = WithTimeout(ctx, timeout.chrono());
  com::Ticker ticker(deadline, interval.chrono());
  Result<void> out;
  while (true) {
    auto task = GetTask(deadline, id);
    if (!task) {
      out = Err(task.error());
      break;
    }
    const std::string& status = task->Status;
    if (status == kTaskSuccess) break;
    if (status == kTaskError || status == kTaskAborted || status == kTaskCanceled) {
      // A record from the platform becomes a TaskError payload that AsTaskError can find; without
      // one, the caller gets only the status as text.
      if (task->Error) out = Err(ToTaskError(*task->Error));
      else out = Err("task " + id + " does not succeed, current status: " + status);
      break;
    }
    // False means the context ended before the next tick. That includes a cancel by the caller,
    // for which the message still gives the full timeout.
    if (!ticker.Next(deadline)) {
      out = Err("task " + id + " does not succeed in " + timeout.String() + ", current status: " + status);
      break;
    }
  }
  // The loop leaves by break rather than return so that every outcome stops the ticker and
  // releases the deadline.
  ticker.Stop();
  cancel();
  return out;
}

// Returns the task's id without waiting for the behavior to finish.
Result<std::string> Session::StartDefinedEntityBehavior(const Context& ctx, const std::string& entityId,
                                                        const std::string& behaviorId) {
  const std::string path = EntityPath(entityId) + "/behaviors/" + PathSegmentEscape(behaviorId) + "/invocations";
  auto resp = doRequest(ctx, "POST", path, nullptr, nullptr);
  if (!resp) return Err(resp.error());
  if (auto r = handleResponse(*resp, nullptr); !r) return Err(r.error());
  return URLToUUID(resp->headers.Value("Location"));
}

Result<std::optional<TaskResult>> Session::InvokeDefinedEntityBehavior(const Context& ctx,
                                                                       const std::string& entityId,
                                                                       const std::string& behaviorId,
                                                                       Duration interval, Duration timeout) {
  auto started = StartDefinedEntityBehavior(ctx, entityId, behaviorId);
  if (!started) return Err(started.error());
  const std::string taskID = *started;
  if (auto r = waitForTaskSuccess(ctx, taskID, interval, timeout); !r) return Err(r.error());
  // The wait hands back no task, so it is read once more for its result. This read runs under ctx,
  // outside the timeout.
  auto task = GetTask(ctx, taskID);
  if (!task) return Err(task.error());
  // Empty when the task succeeded without producing a result.
  return std::move(task->Result);
}

}  // namespace mv::tzlclient
