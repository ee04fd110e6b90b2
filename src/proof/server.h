// The proof control plane: a small stand-in for the hosted service that
// checks what a real upstream relies on (relay credential, body checksum,
// manifest seal, archive against manifest) and records each upload as a job
// with a stable ID, keeping its archive.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "evidence/writer.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace proof {

class Server {
 public:
  // The token Relays must present as bearer credential.
  std::string RelayToken;
  // Holds jobs.json and objects/.
  std::string DataDir;
  // Where "job_queued" events go; none when null.
  std::shared_ptr<evidence::Writer> Evidence;

  // The routes GET /health, POST /v1/sequence-uploads and GET /v1/jobs. The
  // handler refers to this server, which must outlive it. Thread-safe.
  platform::http::Handler Handler();

  // Removes what a crashed run left in DataDir: upload temporaries, and
  // archives that jobs.json does not name. Call at start-up before serving
  // requests; failures that would stop every upload anyway are returned.
  platform::Status RemoveLeftovers();

 private:
  void handleUpload(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleJobs(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Guards jobs.json and the stored objects.
  std::mutex mu;
};

}  // namespace proof
