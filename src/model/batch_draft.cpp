/*
 * Validates, encodes and decodes batch drafts and their sequence items. DecodeBatchDraft reads the
 * top-level strings, the optional arguments map and the items list through the shared readers, and
 * passes each list element to decodeItem. Decoding checks only JSON types; Validate is a separate
 * step that checks required fields, frame ranges and the uniqueness of item IDs. ToJSON writes
 * optional members only when they are set or non-empty.
 */
#include <set>
#include <string>

#include "model/decode.h"
#include "model/records.h"
#include "platform/base/strings.h"

namespace model {

using platform::json::Value;

platform::Status BatchDraft::Validate() const {
  // Only the draft-level workload is required; the item-level workload and model are never checked
  // here.
  if (batch_id.empty() || project_id.empty() || workload.empty()) {
    return platform::Fail("batch_id, project_id, and workload are required",
                          platform::ErrorKind::kInvalid);
  }
  if (items.empty()) {
    return platform::Fail("at least one sequence item is required", platform::ErrorKind::kInvalid);
  }
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (item.item_id.empty() || item.root_id.empty() || item.pattern.empty()) {
      return platform::Fail("each item requires item_id, root_id, and pattern",
                            platform::ErrorKind::kInvalid);
    }
    // A start equal to end passes, so 5-5 is accepted, while 5-4 fails and so does any negative
    // start.
    if (item.start < 0 || item.end < item.start) {
      return platform::Fail("item " + platform::Quote(item.item_id) + " has invalid frame range " +
                                std::to_string(item.start) + "-" + std::to_string(item.end),
                            platform::ErrorKind::kInvalid);
    }
    // Validation stops at the first repeated item_id, and every earlier item has already passed
    // the field and range checks.
    if (!seen.insert(item.item_id).second) {
      return platform::Fail("duplicate item_id " + platform::Quote(item.item_id),
                            platform::ErrorKind::kInvalid);
    }
  }
  return {};
}

Value ToJSON(const SequenceItem& item) {
  Value v = Value::object();
  // An engaged optional is written even when its string is empty, so a present empty string stays
  // distinct from absence in the output.
  if (item.workload) v["workload"] = *item.workload;
  if (item.model) v["model"] = *item.model;
  if (!item.arguments.empty()) v["arguments"] = ArgumentsToJSON(item.arguments);
  v["item_id"] = item.item_id;
  v["root_id"] = item.root_id;
  v["pattern"] = item.pattern;
  v["start"] = item.start;
  v["end"] = item.end;
  return v;
}

Value ToJSON(const BatchDraft& d) {
  Value v = Value::object();
  v["batch_id"] = d.batch_id;
  v["project_id"] = d.project_id;
  v["workload"] = d.workload;
  // The draft-level model is a plain string, so an empty model and an absent one both leave out
  // the key.
  if (!d.model.empty()) v["model"] = d.model;
  if (!d.arguments.empty()) v["arguments"] = ArgumentsToJSON(d.arguments);
  Value items = Value::array();
  for (const auto& item : d.items) items.push_back(ToJSON(item));
  v["items"] = std::move(items);
  return v;
}

namespace {

constexpr std::string_view kItemRecord = "BatchDraft.items";

platform::Result<SequenceItem> decodeItem(const Value& v) {
  auto reader = platform::json::ObjectReader::Make(v, kItemRecord, /*null_ok=*/true);
  if (!reader) return platform::Fail(reader.error());
  SequenceItem item;
  // Workload and model stay optional: a present empty string differs from absence.
  auto workload = reader->String("workload");
  if (!workload) return platform::Fail(workload.error());
  item.workload = *workload;
  auto model = reader->String("model");
  if (!model) return platform::Fail(model.error());
  item.model = *model;
  auto args = decodeArguments(reader->Raw("arguments"), kItemRecord);
  if (!args) return platform::Fail(args.error());
  item.arguments = std::move(*args);
  if (auto read = readFields(
          *reader,
          {{"item_id", &item.item_id}, {"root_id", &item.root_id}, {"pattern", &item.pattern}});
      !read) {
    return platform::Fail(read.error());
  }
  // A missing start or end keeps SequenceItem's default, and that default is the value Validate's
  // range check then sees.
  if (auto read = readFields(*reader, {{"start", &item.start}, {"end", &item.end}}); !read) {
    return platform::Fail(read.error());
  }
  return item;
}

}  // namespace

platform::Result<BatchDraft> DecodeBatchDraft(const Value& v) {
  // Unlike the item objects, the top-level object is made without null_ok.
  auto reader = platform::json::ObjectReader::Make(v, "BatchDraft");
  if (!reader) return platform::Fail(reader.error());
  BatchDraft d;
  if (auto read = readFields(*reader, {{"batch_id", &d.batch_id},
                                       {"project_id", &d.project_id},
                                       {"workload", &d.workload},
                                       {"model", &d.model}});
      !read) {
    return platform::Fail(read.error());
  }
  auto args = decodeArguments(reader->Raw("arguments"), "BatchDraft");
  if (!args) return platform::Fail(args.error());
  d.arguments = std::move(*args);
  auto items = decodeList(*reader, "BatchDraft", "items", "[]model.SequenceItem", decodeItem);
  if (!items) return platform::Fail(items.error());
  // When items is absent, d.items stays empty and only Validate reports it.
  if (*items) d.items = std::move(**items);
  return d;
}

}  // namespace model
