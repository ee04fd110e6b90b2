#include "agent/submitter.h"

#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "platform/os/dir_handle.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/base/io.h"
#include "platform/json/json.h"
#include "platform/mime/multipart.h"
#include "platform/base/strings.h"
#include "roots/resolve.h"
#include "transfer/archive.h"

namespace agent {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

constexpr size_t kMaxResponseBytes = 1 << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(300);

// Writes the whole multipart body into the pipe and closes its writing end
// with the first failure, so the reader sees that failure instead of a clean
// end of body.
Status writeBody(platform::mime::MultipartWriter& form, platform::Pipe& pipe,
                 const platform::os::DirHandle& root, const model::SequenceManifest& manifest) {
  std::optional<Error> first;
  auto field = form.CreateFormField("manifest");
  if (!field) {
    first = field.error();
  } else if (auto s = (*field)->Write(platform::json::Marshal(model::ToJSON(manifest)) + "\n"); !s) {
    first = s.error();
  }
  if (!first) {
    auto payload = form.CreateFormFile("payload", manifest.item_id + ".zip");
    if (!payload) {
      first = payload.error();
    } else if (auto s = transfer::WriteArchive(**payload, root, manifest); !s) {
      first = s.error();
    }
  }
  if (auto s = form.Close(); !s && !first) first = s.error();
  pipe.CloseWrite(first);
  if (first) return Fail(*first);
  return {};
}

// Counts the body bytes the client takes, for the progress reporter, and
// tells it when the client has taken the last.
class countingReader : public platform::Reader {
 public:
  countingReader(platform::Reader& src, Progress* reporter, int64_t total)
      : src_(src), reporter_(reporter), total_(total) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = src_.Read(buf);
    if (!n || reporter_ == nullptr) return n;
    if (*n > 0) {
      read_ += static_cast<int64_t>(*n);
      reporter_->Advance(Phase::kUploading, read_, total_);
    } else if (!ended_) {
      ended_ = true;  // the client has taken the last byte
      reporter_->Sent(read_);
    }
    return n;
  }

 private:
  platform::Reader& src_;
  Progress* reporter_;
  int64_t total_;
  int64_t read_ = 0;
  bool ended_ = false;
};

int64_t filesBytes(const model::SequenceManifest& manifest) {
  int64_t total = 0;
  if (manifest.files) {
    for (const auto& f : *manifest.files) total += f.size;
  }
  return total;
}

}  // namespace

Result<model::BatchDraft> LoadDraft(const std::string& path) {
  auto data = platform::os::ReadFile(path);
  if (!data) return Fail(data.error());
  auto value = platform::json::Parse(*data);
  if (!value) return Fail(value.error());
  auto draft = model::DecodeBatchDraft(*value);
  if (!draft) return Fail(draft.error());
  if (auto valid = draft->Validate(); !valid) return Fail(valid.error());
  return draft;
}

std::string EvidencePath(const std::string& dir) {
  return platform::os::JoinPath(dir, "evidence.jsonl");
}

platform::http::HttpClient DefaultClient(bool ignore_environment_proxy) {
  platform::http::HttpClientOptions options = platform::http::DefaultTransport();
  if (ignore_environment_proxy) options.proxy.mode = platform::net::ProxyMode::kNone;
  options.timeout = kRequestTimeout;
  return platform::http::HttpClient(options);
}

model::BatchResult Submitter::Submit(const platform::ContextPtr& ctx,
                                     const model::BatchDraft& draft) const {
  model::BatchResult result;
  result.batch_id = draft.batch_id;
  for (const auto& item : draft.items) {
    model::ItemResult r;
    r.item_id = item.item_id;
    r.state = "failed";
    if (Reporter != nullptr) Reporter->Start(item.item_id);

    roots::HashProgress hashing;
    if (Reporter != nullptr) {
      hashing = [this](int64_t hashed) { Reporter->Advance(Phase::kHashing, hashed, 0); };
    }
    // One handle on the granted folder serves resolution and archiving, so
    // the files sent are those hashed, whatever happens to the folder's path.
    auto root = roots::OpenRoot(Roots, item.root_id);
    auto manifest = root ? roots::Resolve(*root, draft, item, hashing)
                         : platform::Result<model::SequenceManifest>(Fail(root.error()));
    if (!manifest) {
      r.error = manifest.error().message();
    } else if (auto job = upload(ctx, *manifest, *root); !job) {
      r.error = job.error().message();
    } else {
      r.state = "job_created";
      r.job = std::move(*job);
    }

    if (Reporter != nullptr) Reporter->Finish(r);
    result.items.push_back(std::move(r));
  }
  return result;
}

Result<model::Job> Submitter::upload(const platform::ContextPtr& ctx,
                                     const model::SequenceManifest& manifest) const {
  auto granted = Roots.find(manifest.root_id);
  if (granted == Roots.end()) {
    return Fail("root " + platform::Quote(manifest.root_id) + " is not granted");
  }
  auto root = platform::os::DirHandle::Open(granted->second);
  if (!root) return platform::Wrap(root.error(), "open root " + platform::Quote(manifest.root_id));
  return upload(ctx, manifest, *root);
}

Result<model::Job> Submitter::upload(const platform::ContextPtr& ctx,
                                     const model::SequenceManifest& manifest,
                                     const platform::os::DirHandle& root) const {

  // The body is produced by a writer task while the client sends it; they
  // meet only through the pipe and the one-slot outcome.
  platform::Pipe pipe;
  platform::mime::MultipartWriter form(pipe.writer());
  std::promise<Status> outcome;
  std::future<Status> written = outcome.get_future();
  std::thread writer([&] { outcome.set_value(writeBody(form, pipe, root, manifest)); });
  // Joined on every way out, after whatever ended the writer's pipe.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{writer};

  auto request = platform::http::NewRequest("POST", RelayURL + "/v1/sequence-uploads");
  if (!request) {
    pipe.CloseRead();
    return Fail(request.error());
  }
  countingReader body(pipe.reader(), Reporter, filesBytes(manifest));
  request->body = &body;
  request->content_length = -1;
  request->close_body = [&pipe] { pipe.CloseRead(); };
  request->max_response_body = kMaxResponseBytes;
  const std::string transfer_id = "transfer-" + manifest.manifest_id;
  request->headers.Set("Content-Type", form.ContentType());
  request->headers.Set("Authorization", "Bearer " + Token);
  request->headers.Set("X-Tarnoval-Agent-ID", AgentID);
  request->headers.Set("X-Tarnoval-Transfer-ID", transfer_id);

  auto response = Client.Do(ctx, *request);
  // The client has closed the body by now, so the writer cannot block.
  Status body_written = written.get();
  if (!response) return Fail(response.error());

  const bool success = response->status_code >= 200 && response->status_code <= 299;
  if (!body_written) {
    // A Relay that answers a refusal without reading the whole body makes
    // the client stop reading the pipe; its answer is then the real reason.
    bool stopped_by_answer = body_written.error().Is(platform::ErrorKind::kClosed);
    if (success || !stopped_by_answer) return Fail(body_written.error());
  }
  if (response->body_error) return Fail(*response->body_error);

  if (!success) {
    return Fail("relay returned " + response->status + ": " +
                std::string(platform::TrimSpace(response->body)));
  }
  auto value = platform::json::Parse(response->body);
  if (!value) return Fail(value.error());
  auto job = model::DecodeJob(*value);
  if (!job) return Fail(job.error());

  if (Evidence != nullptr) {
    evidence::Event e;
    e.component = "agent";
    e.event = "sequence_job_created";
    e.batch_id = manifest.batch_id;
    e.item_id = manifest.item_id;
    e.manifest_id = manifest.manifest_id;
    e.transfer_id = transfer_id;
    e.job_id = job->job_id;
    e.agent_id = AgentID;
    (void)Evidence->Append(std::move(e));  // a failing log never fails a transfer
  }
  return job;
}

}  // namespace agent
