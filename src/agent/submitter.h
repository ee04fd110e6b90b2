// The batch submitter: turns a batch draft into sequence uploads to a Relay,
// one item at a time, each streamed as a multipart body while it is produced.
#pragma once

#include <string>

#include "agent/progress.h"
#include "evidence/writer.h"
#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/os/dir_handle.h"
#include "roots/grants.h"

namespace agent {

// Reads the draft file, decodes it (unknown keys ignored) and validates it;
// each step's error is returned unchanged.
platform::Result<model::BatchDraft> LoadDraft(const std::string& path);

// The evidence log of a submit run: dir joined with "evidence.jsonl".
std::string EvidencePath(const std::string& dir);

// A client on a copy of the platform's default transport: environment
// proxies, or none at all with ignore_environment_proxy; 300 seconds for each
// whole request, upload included.
platform::http::HttpClient DefaultClient(bool ignore_environment_proxy);

// Holds references only and keeps no state between items; Submit may run
// on several submitters at once, and they may share the evidence writer.
struct Submitter {
  std::string RelayURL;  // without trailing slashes
  std::string Token;     // the agent token, sent as the bearer credential
  std::string AgentID;
  roots::Grants Roots;
  platform::http::HttpClient Client;
  evidence::Writer* Evidence = nullptr;  // none: no evidence
  // Optional watcher of hashing and uploading; not owned.
  Progress* Reporter = nullptr;

  // One result per draft item, in draft order; an item's failure is recorded
  // in its result and never stops the others.
  model::BatchResult Submit(const platform::ContextPtr& ctx, const model::BatchDraft& draft) const;

  // Sends one sealed manifest and the archive of its files as one sequence
  // upload request; returns the Relay's job. Returns only after the task
  // producing the body has ended.
  platform::Result<model::Job> upload(const platform::ContextPtr& ctx,
                                      const model::SequenceManifest& manifest) const;
  // The same with the files read through root, a handle on the folder
  // granted to the manifest's root ID.
  platform::Result<model::Job> upload(const platform::ContextPtr& ctx,
                                      const model::SequenceManifest& manifest,
                                      const platform::os::DirHandle& root) const;
};

}  // namespace agent
