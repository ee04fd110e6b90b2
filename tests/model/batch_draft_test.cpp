/*
 * Tests BatchDraft validation and decoding. Validate is run against a table of drafts whose
 * expected messages fix which rule wins when several are broken. DecodeBatchDraft is checked for
 * case-insensitive keys and ignored unknown keys. It also keeps absent, null and empty optional
 * item fields apart, and the result is then written back through ToJSON and Marshal, where
 * optional item fields come before item_id. A second table pins the exact error text and the
 * kInvalid kind for each wrong JSON type.
 */
#include <gtest/gtest.h>

#include "model/records.h"
#include "platform/json/json.h"

namespace model {
namespace {

// Fills root_id and pattern so each case changes only what it tests; start and end default to 0, a
// valid single-frame range.
SequenceItem Item(std::string id, int64_t start = 0, int64_t end = 0) {
  SequenceItem item;
  item.item_id = std::move(id);
  item.root_id = "shots";
  item.pattern = "f.%04d.exr";
  item.start = start;
  item.end = end;
  return item;
}

// Builds a draft with batch_id, project_id and workload all set around the given items.
BatchDraft Draft(std::vector<SequenceItem> items) {
  BatchDraft d;
  d.batch_id = "batch-1";
  d.project_id = "proj";
  d.workload = "denoise";
  d.items = std::move(items);
  return d;
}

TEST(BatchDraftValidate, RulesInOrder) {
  struct Case {
    const char* name;
    BatchDraft draft;
    std::string want;  // empty: valid
  };
  // no_batch also has no items, so its case shows the required-fields rule is checked before the
  // empty-items rule.
  BatchDraft no_batch = Draft({});
  no_batch.batch_id.clear();
  BatchDraft no_workload = Draft({Item("a")});
  no_workload.workload.clear();
  // This item has both an empty id and a 5-3 range, and its expected message shows the
  // missing-field rule is reported first.
  SequenceItem no_id_bad_range = Item("", 5, 3);
  SequenceItem no_pattern = Item("b");
  no_pattern.pattern.clear();
  // Item ids compare case-sensitively, so "A" and "a" are not duplicates. start == end == 0 is
  // valid, while a negative start or an end below start is not. When a repeated id also has a bad
  // range, the range message is given instead of the duplicate one.
  std::vector<Case> cases = {
      {"single frame zero", Draft({Item("a", 0, 0)}), ""},
      {"case differs", Draft({Item("A"), Item("a")}), ""},
      {"empty batch id before empty items", no_batch,
       "batch_id, project_id, and workload are required"},
      {"empty workload", no_workload, "batch_id, project_id, and workload are required"},
      {"no items", Draft({}), "at least one sequence item is required"},
      {"missing id beats bad range", Draft({no_id_bad_range}),
       "each item requires item_id, root_id, and pattern"},
      {"missing pattern", Draft({Item("a"), no_pattern}),
       "each item requires item_id, root_id, and pattern"},
      {"negative start", Draft({Item("a", -1, 5)}), "item \"a\" has invalid frame range -1-5"},
      {"end before start", Draft({Item("a", 5, 3)}), "item \"a\" has invalid frame range 5-3"},
      {"duplicate on second", Draft({Item("a"), Item("b"), Item("a")}), "duplicate item_id \"a\""},
      {"duplicate with bad range reports range", Draft({Item("a"), Item("a", 2, 1)}),
       "item \"a\" has invalid frame range 2-1"},
  };
  for (const auto& c : cases) {
    auto s = c.draft.Validate();
    // An empty want means Validate must succeed, and the failure message is printed if it does
    // not.
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      // An ASSERT inside the loop stops the whole test at the first case that wrongly passes.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

// Records a test failure on a parse or decode error and then returns an empty draft, so the
// caller's checks fail rather than dereference an error.
BatchDraft Decode(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v) << v.error().message();
  auto d = DecodeBatchDraft(*v);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : BatchDraft{};
}

TEST(BatchDraftDecode, ReadingRules) {
  BatchDraft d = Decode(R"({
    "BATCH_ID": "b", "Project_Id": "p", "workload": "w", "extra": [1, {"x": 2}],
    "arguments": {"z": 1.0, "a": {"y": 1e0, "b": [3, true, null]}},
    "items": [
      {"item_id": "absent", "root_id": "r", "pattern": "p", "start": 1, "end": 2},
      {"item_id": "empty", "root_id": "r", "pattern": "p", "workload": "", "model": ""},
      {"item_id": "null", "root_id": "r", "pattern": "p", "workload": null},
      {"item_id": "set", "root_id": "r", "pattern": "p", "workload": "x", "model": "m"}
    ]})");
  // The mixed-case keys BATCH_ID and Project_Id still fill batch_id and project_id, and the
  // unknown "extra" key decodes without error.
  EXPECT_EQ(d.batch_id, "b");
  EXPECT_EQ(d.project_id, "p");
  ASSERT_EQ(d.items.size(), 4u);
  EXPECT_EQ(d.items[0].start, 1);
  EXPECT_EQ(d.items[0].end, 2);
  // A missing workload stays nullopt. An empty string is kept as an empty optional value (item 1),
  // and an explicit null also gives nullopt (item 2).
  EXPECT_FALSE(d.items[0].workload.has_value());
  EXPECT_EQ(d.items[1].workload, std::optional<std::string>(""));
  EXPECT_EQ(d.items[1].model, std::optional<std::string>(""));
  EXPECT_FALSE(d.items[2].workload.has_value());
  EXPECT_EQ(d.items[3].workload, std::optional<std::string>("x"));
  EXPECT_EQ(d.items[3].model, std::optional<std::string>("m"));
  // Written back: declared order, absent optionals and empty fields left out,
  // argument keys sorted and numbers in their shortest form.
  EXPECT_EQ(platform::json::Marshal(ToJSON(d)),
            R"({"batch_id":"b","project_id":"p","workload":"w",)"
            R"("arguments":{"a":{"b":[3,true,null],"y":1},"z":1},"items":[)"
            R"({"item_id":"absent","root_id":"r","pattern":"p","start":1,"end":2},)"
            R"({"workload":"","model":"","item_id":"empty","root_id":"r","pattern":"p","start":0,"end":0},)"
            R"({"item_id":"null","root_id":"r","pattern":"p","start":0,"end":0},)"
            R"({"workload":"x","model":"m","item_id":"set","root_id":"r","pattern":"p","start":0,"end":0}]})");
}

// Each case gives one field the wrong JSON type. The message names the JSON kind found, the dotted
// field path (nested items as BatchDraft.items.start) and the wanted type. 1.5 for an int64 fails
// rather than being truncated.
TEST(BatchDraftDecode, WrongTypesFail) {
  struct Case {
    const char* text;
    const char* want;
  };
  Case cases[] = {
      {R"([])", "json: cannot unmarshal array into value of type BatchDraft"},
      {R"({"batch_id": 3})", "json: cannot unmarshal number into field BatchDraft.batch_id of type string"},
      {R"({"items": {}})", "json: cannot unmarshal object into field BatchDraft.items of type []model.SequenceItem"},
      {R"({"arguments": []})", "json: cannot unmarshal array into field BatchDraft.arguments of type map[string]any"},
      {R"({"items": [{"start": "1"}]})", "json: cannot unmarshal string into field BatchDraft.items.start of type int64"},
      {R"({"items": [{"end": 1.5}]})", "json: cannot unmarshal number into field BatchDraft.items.end of type int64"},
      {R"({"items": [{"workload": false}]})", "json: cannot unmarshal bool into field BatchDraft.items.workload of type string"},
  };
  for (const auto& c : cases) {
    auto v = platform::json::Parse(c.text);
    // Every text is valid JSON, so the failure comes from decoding, not parsing.
    ASSERT_TRUE(v) << c.text;
    auto d = DecodeBatchDraft(*v);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.want);
    // Decode failures carry kInvalid, so callers can tell bad input by kind.
    EXPECT_TRUE(d.error().Is(platform::ErrorKind::kInvalid));
  }
}

}  // namespace
}  // namespace model
