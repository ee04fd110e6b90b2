/*
 * Tests the model records' identities and JSON forms. StableJobID derives a job id from a batch id
 * and an item id. SealingForm writes a manifest with fixed key order, sorted argument keys,
 * shortest-form numbers and escaped text. Seal sets manifest_id from the content, and VerifySeal
 * checks it again. The tests show the seal follows content but not argument key order or number
 * spelling, and that it survives Marshal, Parse and DecodeManifest. Job and BatchResult drop
 * absent or empty fields and decode back to the same text.
 */
#include <gtest/gtest.h>

#include "model/records.h"
#include "platform/json/json.h"

namespace model {
namespace {

// Arguments as a caller builds them from parsed JSON: input key order and
// integer types kept until the record writes them.
Arguments ArgsFrom(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v) << v.error().message();
  Arguments args;
  // Each top-level value is copied as parsed, so nested values keep the parser's key order and
  // number types; any sorting or reformatting seen later comes from the records.
  for (auto it = v->begin(); it != v->end(); ++it) args[it.key()] = nlohmann::json(it.value());
  return args;
}

// Every field is set, including two files, so each change in Seal's table alters one part of a
// full manifest.
SequenceManifest Sample() {
  SequenceManifest m;
  m.batch_id = "batch-1";
  m.item_id = "shot-010";
  m.project_id = "proj";
  m.workload = "denoise";
  m.model = "m2";
  m.arguments = ArgsFrom(R"({"strength": 0.5, "opts": {"b": 1, "a": [1, "x"]}})");
  m.root_id = "shots";
  m.pattern = "seq/f.%04d.exr";
  m.start = 1;
  m.end = 2;
  // The file fields are path, frame, size and sha256, as the sealing form's output shows, and a
  // size of 0 is still written.
  m.files = std::vector<ManifestFile>{{"seq/f.0001.exr", 1, 10, std::string(64, 'a')},
                                      {"seq/f.0002.exr", 2, 0, std::string(64, 'b')}};
  return m;
}

TEST(StableJobID, WorkedExampleAndBatchScope) {
  // The fixed expected id pins the derivation, and the second check shows the batch id is part of
  // its input.
  EXPECT_EQ(StableJobID("batch-1", "shot-010"), "job-12384245cd57a2ebd93e27b5");
  EXPECT_NE(StableJobID("batch-2", "shot-010"), StableJobID("batch-1", "shot-010"));
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(StableJobID("ab", "c"), StableJobID("a", "bc"));
}

TEST(SealingForm, GoldenBytes) {
  SequenceManifest m;
  // manifest_id is set here but written as "", so the sealing form never includes an existing id.
  m.manifest_id = "manifest-00000000000000000000000000000000";
  m.batch_id = "b<1>&2";
  m.item_id = "line\u2028sep\u2029";
  m.project_id = "bad\xff\xc3(";
  m.workload = "tab\tnl\ncr\rbs\bff\f\x01\x1f\"\\/";
  // Argument keys are sorted byte-wise at every level ("B" before "k"), and 1.0 and 1e0 become 1.
  // 1e21 is written as 1e+21, while 1e-7 keeps its short form.
  m.arguments = ArgsFrom(
      R"({"z": {"b": 1.0, "a": [1e21, 1e-7, 0.1, -3]}, "a": 123456789012345680000,)"
      R"( "m": {"y": true, "x": null, "k": "é", "B": {"d": 1e0, "c": 3}}})");
  m.root_id = "shots";
  m.pattern = "f.%04d.exr";
  m.start = 1;
  m.end = 2;
  m.files = std::vector<ManifestFile>{{"a/f.0001.exr", 1, 10, "ab"}, {"a/f.0002.exr", 2, 0, "cd"}};
  EXPECT_EQ(SealingForm(m),
            R"({"manifest_id":"","batch_id":"b\u003c1\u003e\u00262",)"
            R"("item_id":"line\u2028sep\u2029","project_id":"bad\ufffd\ufffd(",)"
            R"("workload":"tab\tnl\ncr\rbs\bff\f\u0001\u001f\"\\/",)"
            R"("arguments":{"a":123456789012345680000,)"
            R"("m":{"B":{"c":3,"d":1},"k":"é","x":null,"y":true},)"
            R"("z":{"a":[1e+21,1e-7,0.1,-3],"b":1}},)"
            R"("root_id":"shots","pattern":"f.%04d.exr","start":1,"end":2,)"
            R"("files":[{"path":"a/f.0001.exr","frame":1,"size":10,"sha256":"ab"},)"
            R"({"path":"a/f.0002.exr","frame":2,"size":0,"sha256":"cd"}]})");
}

// A default manifest writes every string key even when empty, leaves out model and arguments, and
// keeps a negative start. files is written as null when unset but as [] when present and empty.
TEST(SealingForm, OmissionsAndNullFiles) {
  SequenceManifest m;
  m.start = -2;
  EXPECT_EQ(SealingForm(m),
            R"({"manifest_id":"","batch_id":"","item_id":"","project_id":"","workload":"",)"
            R"("root_id":"","pattern":"","start":-2,"end":0,"files":null})");
  m.files.emplace();
  EXPECT_TRUE(SealingForm(m).ends_with(R"("files":[]})"));
}

TEST(SealingForm, ArgumentNumbers) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Numbers take their shortest round-trip form. From 1e21 up they use an exponent with an
  // explicit +, and below that plain digits. 1e-7 and smaller use an exponent, while 0.000001
  // stays plain. -0 prints as 0, and 12345678901234567890 rounds to the nearest double's shortest
  // digits.
  Case cases[] = {
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"123456789012345680000", "123456789012345680000"},
      {"12345678901234567890", "12345678901234567000"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-0.0", "0"},
      {"100", "100"},
      {"1.5", "1.5"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"-3", "-3"},
      {"123e-20", "1.23e-18"},
  };
  for (const auto& c : cases) {
    SequenceManifest m;
    // Each value becomes the only argument n and is found as a substring, so only its printed form
    // is checked.
    m.arguments = ArgsFrom(std::string(R"({"n":)") + c.in + "}");
    std::string form = SealingForm(m);
    EXPECT_NE(form.find(std::string(R"("arguments":{"n":)") + c.want + "}"), std::string::npos)
        << c.in << " -> " << form;
  }
}

TEST(Seal, StableAndSensitive) {
  SequenceManifest base = Sample();
  ASSERT_TRUE(base.Seal());
  // 41 is the 9-character "manifest-" prefix plus 32 more characters.
  ASSERT_EQ(base.manifest_id.size(), 41u);
  EXPECT_TRUE(base.manifest_id.starts_with("manifest-"));
  // Sealing a copy that already holds an id gives the same id, so the old id is not part of what
  // is sealed.
  SequenceManifest again = base;
  ASSERT_TRUE(again.Seal());
  EXPECT_EQ(again.manifest_id, base.manifest_id);

  SequenceManifest reordered = Sample();
  // The same content with keys reordered, 1 written as 1.0 and 0.5 as 5e-1 gives the same id.
  reordered.arguments = ArgsFrom(R"({"opts": {"a": [1, "x"], "b": 1.0}, "strength": 5e-1})");
  ASSERT_TRUE(reordered.Seal());
  EXPECT_EQ(reordered.manifest_id, base.manifest_id);

  struct Change {
    const char* name;
    void (*apply)(SequenceManifest&);
  };
  // Each change touches one field. File order counts, clearing model counts, and unset files
  // differs from the two-file list.
  Change changes[] = {
      {"item", [](SequenceManifest& m) { m.item_id = "shot-011"; }},
      {"model", [](SequenceManifest& m) { m.model.clear(); }},
      {"end", [](SequenceManifest& m) { m.end = 3; }},
      {"file order", [](SequenceManifest& m) { std::swap((*m.files)[0], (*m.files)[1]); }},
      {"file size", [](SequenceManifest& m) { (*m.files)[1].size = 1; }},
      {"argument", [](SequenceManifest& m) { m.arguments["strength"] = 0.25; }},
      {"nested argument", [](SequenceManifest& m) { m.arguments["opts"]["a"][1] = "y"; }},
      {"no files", [](SequenceManifest& m) { m.files.reset(); }},
  };
  for (const auto& c : changes) {
    SequenceManifest m = Sample();
    c.apply(m);
    ASSERT_TRUE(m.Seal());
    EXPECT_NE(m.manifest_id, base.manifest_id) << c.name;
  }
}

TEST(VerifySeal, Mismatches) {
  SequenceManifest sealed = Sample();
  ASSERT_TRUE(sealed.Seal());
  EXPECT_TRUE(sealed.VerifySeal());

  SequenceManifest emptied = sealed;
  emptied.manifest_id.clear();
  SequenceManifest edited = sealed;
  // Swaps the last character between '0' and '1', so it always differs from the original.
  edited.manifest_id.back() = edited.manifest_id.back() == '0' ? '1' : '0';
  SequenceManifest changed = sealed;
  changed.pattern = "other.%d";
  // An empty id, an edited id and edited content all give the same message, so the message does
  // not say which part differs.
  for (const auto* m : {&emptied, &edited, &changed}) {
    auto s = m->VerifySeal();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "manifest identity mismatch");
  }
}

TEST(VerifySeal, RoundTripThroughWireBytes) {
  SequenceManifest sealed = Sample();
  sealed.item_id = "<odd>&\u2028\x01";
  // These values change when printed (1.0, 1e21, 1e-7, -0.0) and have unsorted nested keys, so the
  // seal must match after the wire rewrites them.
  sealed.arguments = ArgsFrom(R"({"f": 1.0, "big": 1e21, "tiny": 1e-7, "n": {"z": [1e0, {"y": 2, "x": 1}], "a": -0.0}})");
  ASSERT_TRUE(sealed.Seal());
  std::string wire = platform::json::Marshal(ToJSON(sealed)) + "\n";
  auto v = platform::json::Parse(wire);
  ASSERT_TRUE(v) << v.error().message();
  auto decoded = DecodeManifest(*v);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->VerifySeal());
  // Re-encoding the decoded manifest gives byte-identical text.
  EXPECT_EQ(platform::json::Marshal(ToJSON(*decoded)) + "\n", wire);
}

TEST(VerifySeal, MissingFilesKeyFails) {
  SequenceManifest sealed = Sample();
  ASSERT_TRUE(sealed.Seal());
  platform::json::Value v = ToJSON(sealed);
  // With the key removed, files decodes as unset, which differs from the sealed two-file list, so
  // the seal no longer matches.
  v.erase("files");
  auto decoded = DecodeManifest(v);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->files.has_value());
  auto s = decoded->VerifySeal();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "manifest identity mismatch");
}

TEST(JobRecords, OmissionsAndRoundTrip) {
  // The fields are job_id, batch_id, item_id, manifest_id, project_id, workload, package_sha256,
  // package_bytes, state and idempotent_reused, as the expected text shows; false leaves
  // idempotent_reused out.
  Job job{"job-1", "b", "i", "manifest-x", "p", "w", std::string(64, 'c'), 42, "queued", false};
  EXPECT_EQ(platform::json::Marshal(ToJSON(job)),
            R"({"job_id":"job-1","batch_id":"b","item_id":"i","manifest_id":"manifest-x",)"
            R"("project_id":"p","workload":"w","package_sha256":")" + std::string(64, 'c') +
                R"(","package_bytes":42,"state":"queued"})");
  job.idempotent_reused = true;
  EXPECT_TRUE(platform::json::Marshal(ToJSON(job)).ends_with(R"("idempotent_reused":true})"));

  // i1 has a job and no error, and i2 has no job and an error. The empty error and the absent job
  // are each left out of the text.
  BatchResult result{"b", {{"i1", "job_created", job, ""}, {"i2", "failed", std::nullopt, "boom"}}};
  std::string text = platform::json::Marshal(ToJSON(result));
  EXPECT_NE(text.find(R"({"item_id":"i2","state":"failed","error":"boom"})"), std::string::npos);
  EXPECT_NE(text.find(R"({"item_id":"i1","state":"job_created","job":{)"), std::string::npos);
  EXPECT_EQ(text.find("\"error\":\"\""), std::string::npos);

  auto v = platform::json::Parse(text);
  ASSERT_TRUE(v);
  auto back = DecodeBatchResult(*v);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->items.size(), 2u);
  ASSERT_TRUE(back->items[0].job.has_value());
  EXPECT_TRUE(back->items[0].job->idempotent_reused);
  EXPECT_EQ(back->items[0].job->package_bytes, 42);
  EXPECT_FALSE(back->items[1].job.has_value());
  EXPECT_EQ(back->items[1].error, "boom");
  // The decoded result re-encodes to exactly the original text.
  EXPECT_EQ(platform::json::Marshal(ToJSON(*back)), text);

  auto bad = platform::json::Parse(R"({"job_id": "j", "idempotent_reused": "yes"})");
  auto decoded = DecodeJob(*bad);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "json: cannot unmarshal string into field Job.idempotent_reused of type bool");
}

}  // namespace
}  // namespace model
