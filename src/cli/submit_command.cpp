// agent submit: sends one batch draft through a Relay and writes the batch
// result. Needs no running Agent and leaves the Agent's state alone.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "agent/progress.h"
#include "agent/submitter.h"
#include "auth/token.h"
#include "cli/commands.h"
#include "cli/conventions.h"
#include "evidence/writer.h"
#include "platform/base/context.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"
#include "platform/base/strings.h"
#include "platform/os/terminal.h"
#include "roots/grants.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Status;

// Replaces the result file whole (mode 0600), its folder created when missing.
Status writeResult(const std::string& path, const std::string& json) {
  if (auto made = platform::os::MkdirAll(platform::os::DirName(path), 0750); !made) return made;
  return platform::os::WriteFileAtomic(path, json);
}

}  // namespace

Status AgentSubmit(const Args& args) {
  std::string batch, relay_url, token_file, agent_id, evidence_dir, result_path;
  bool ignore_proxy = false;
  stringsFlag root_texts;
  platform::flags::FlagSet flags("agent submit");
  flags.String(&batch, "batch", "", "batch draft JSON path");
  flags.String(&relay_url, "relay-url", "", "relay base URL");
  flags.String(&token_file, "token-file", "", "agent token file");
  flags.String(&agent_id, "agent-id", "", "registered agent identity");
  flags.String(&evidence_dir, "evidence-dir", "", "local evidence directory");
  flags.String(&result_path, "result", "", "write batch result JSON");
  flags.Bool(&ignore_proxy, "ignore-environment-proxy", false,
             "ignore HTTP_PROXY, HTTPS_PROXY, and NO_PROXY");
  flags.Var(&root_texts, "root", "root_id=/absolute/path; repeatable");
  if (auto s = flags.Parse(args); !s) return s;
  if (batch.empty() || relay_url.empty() || token_file.empty() || agent_id.empty() ||
      root_texts.values.empty()) {
    return Fail("--batch, --relay-url, --token-file, --agent-id, and at least one --root are required");
  }

  // Everything that can be wrong locally is checked before any request.
  auto draft = agent::LoadDraft(batch);
  if (!draft) return Fail(draft.error());
  auto token = auth::ReadToken(token_file);
  if (!token) return Fail(token.error());
  auto grants = roots::ParseGrants(root_texts.values);
  if (!grants) return Fail(grants.error());
  std::unique_ptr<evidence::Writer> log;
  if (!evidence_dir.empty()) log = evidence::New(agent::EvidencePath(evidence_dir));

  // Progress goes to people only; scripts reading stderr see nothing extra.
  std::unique_ptr<agent::TerminalProgress> progress;
  if (platform::os::IsTerminal(platform::os::StandardStream::kError)) {
    progress = std::make_unique<agent::TerminalProgress>(stderr);
  }

  agent::Submitter submitter{
      .RelayURL = platform::TrimTrailingSlashes(relay_url),
      .Token = *token,
      .AgentID = agent_id,
      .Roots = *grants,
      .Client = agent::DefaultClient(ignore_proxy),
      .Evidence = log.get(),
      .Reporter = progress.get(),
  };
  // No interrupt handling: an interrupt ends the process where it stands.
  model::BatchResult result = submitter.Submit(platform::Context::Background(), *draft);

  std::string json = platform::json::MarshalIndent(model::ToJSON(result));
  if (!result_path.empty()) {
    if (auto written = writeResult(result_path, json); !written) return written;
  }
  writeOut(json + "\n");

  int failed = 0;
  for (const auto& item : result.items) {
    if (item.state != "job_created") ++failed;
  }
  if (failed > 0) {
    return Fail(std::to_string(failed) + " of " + std::to_string(result.items.size()) +
                " sequence items failed");
  }
  return {};
}

}  // namespace cli
