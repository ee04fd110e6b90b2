// What the HTTP/2 server tests share: a TLS server on the test
// certificates, clients that trust them, an echoing handler and a gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/certs.h"
#include "testing/local_server.h"
#include "testing/testing.h"

namespace platform::http {

inline constexpr size_t kMiB = 1 << 20;

class H2ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_util::TempDir;
    auto certs = testing_util::MakeTestCertificates(*dir_);
    if (certs) certs_ = new testing_util::TestCertificates(*certs);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    certs_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(certs_, nullptr) << "the test certificates were not made"; }

  static std::unique_ptr<testing_util::LocalServer> Serve(Handler handler,
                                                          ServerConfig config = {}) {
    config.tls_cert_file = certs_->cert_file;
    config.tls_key_file = certs_->key_file;
    return std::make_unique<testing_util::LocalServer>(std::move(handler), std::move(config));
  }
  static std::string Url(const testing_util::LocalServer& s, std::string_view path) {
    return "https://" + s.addr() + std::string(path);
  }
  static HttpClient Client(bool http2 = true) {
    HttpClientOptions options = DefaultTransport();
    options.proxy.mode = net::ProxyMode::kNone;
    options.ca_file = certs_->ca_file;
    options.http2 = http2;
    options.timeout = std::chrono::seconds(60);
    return HttpClient(options);
  }
  // Runs the curl program with the test CA and args; out holds what it
  // wrote to standard output, err its messages.
  static testing_util::CommandResult Curl(const std::string& args) {
    std::string err_file = dir_->Join("curl.err");
    auto r = testing_util::RunShell("curl -sS --max-time 30 --cacert " + certs_->ca_file + " " +
                                    args + " 2>" + err_file);
    r.err = testing_util::ReadAll(err_file);
    return r;
  }

  static inline testing_util::TempDir* dir_ = nullptr;
  static inline testing_util::TestCertificates* certs_ = nullptr;
};

// Streams the body back as it reads it, and tells in headers how the request
// looked to the handler.
inline void Echo(ResponseWriter& w, Request& r) {
  w.headers().Set("X-Proto", r.proto);
  w.headers().Set("X-Tls", r.tls ? "yes" : "no");
  w.headers().Set("X-Length", r.content_length ? std::to_string(*r.content_length) : "none");
  w.headers().Set("X-Host", r.host);
  w.headers().Set("X-Remote", r.remote_addr);
  std::vector<char> buf(40000);  // not a multiple of any frame size
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) {
      WriteError(w, n.error().message(), 400);
      return;
    }
    if (*n == 0) return;
    if (!w.Write({buf.data(), *n})) return;
  }
}

// Lets handlers wait for a signal from the test, with a bound.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace platform::http
