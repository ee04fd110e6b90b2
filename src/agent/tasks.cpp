/*
 * Turns the control plane's poll answers into workTask values. pollTasks posts the session ID to
 * the poll endpoint for one kind through runtimeRequest, then hands the answer to decodeTasks.
 * decodeTasks walks the answer's tasks array and decodes each element with decodeTask. A null
 * answer, or one without tasks, gives an empty list. The first element that fails to decode fails
 * the whole call, so a partial list is never returned.
 */
#include "agent/tasks.h"

#include "agent/session.h"

namespace agent {

namespace {

// Each listed key is copied only when present, so an absent key leaves its field empty, or 0 for
// start and end; any read error from the reader fails this task and with it the whole list.
platform::Result<workTask> decodeTask(const platform::json::Value& v) {
  auto reader = platform::json::ObjectReader::Make(v, "agent.task");
  if (!reader) return platform::Fail(reader.error());
  workTask t;
  std::pair<std::string_view, std::string*> strings[] = {
      {"request_id", &t.request_id}, {"draft_id", &t.draft_id}, {"item_id", &t.item_id},
      {"root_id", &t.root_id},       {"pattern", &t.pattern},   {"expires_at", &t.expires_at},
      {"manifest_digest", &t.manifest_digest}};
  for (auto& [name, field] : strings) {
    auto got = reader->String(name);
    if (!got) return platform::Fail(got.error());
    if (*got) *field = **got;
  }
  std::pair<std::string_view, int64_t*> ints[] = {{"start", &t.start}, {"end", &t.end}};
  for (auto& [name, field] : ints) {
    auto got = reader->Int64(name);
    if (!got) return platform::Fail(got.error());
    if (*got) *field = **got;
  }
  return t;
}

}  // namespace

platform::Result<std::vector<workTask>> decodeTasks(const platform::json::Value& answer) {
  std::vector<workTask> tasks;
  if (answer.is_null()) return tasks;
  auto reader = platform::json::ObjectReader::Make(answer, "agent.taskList", true);
  if (!reader) return platform::Fail(reader.error());
  auto raw = reader->Raw("tasks");
  // When Raw yields nothing for tasks, the answer means no work rather than an error.
  if (!raw) return tasks;
  // A tasks value that is not an array fails as kInvalid, and the message names the JSON type
  // found.
  if (!raw->is_array()) {
    return platform::Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(*raw)) +
                              " into field agent.taskList.tasks of type []task",
                          platform::ErrorKind::kInvalid);
  }
  for (const auto& v : *raw) {
    auto task = decodeTask(v);
    if (!task) return platform::Fail(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

platform::Result<std::vector<workTask>> pollTasks(const platform::ContextPtr& ctx,
                                                  const RuntimeConfig& config,
                                                  const RuntimeState& state, const std::string& kind) {
  platform::json::Value answer;
  if (auto s = runtimeRequest(ctx, "POST", "/edge/agents/" + state.NodeID + "/" + kind + "/poll",
                              platform::json::Value{{"session_id", state.SessionID}}, config, &answer);
      !s) {
    return platform::Fail(s.error());
  }
  return decodeTasks(answer);
}

}  // namespace agent
