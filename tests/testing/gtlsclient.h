// gtlsclient (Debian package ngtcp2-client) as a real HTTP/3 peer for tests:
// it runs requests against a server on 127.0.0.1 and its debug log tells
// what came back. It does not check the server's certificate and cannot
// send header fields of its own choosing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"

namespace testing_util {

// Whether gtlsclient is installed; tests that need it skip without it.
bool HaveGtlsClient();

struct GtlsRequest {
  std::string path = "/";
  std::string method = "GET";
  std::string data_file;  // the body, sent with its length declared; none when empty
  int count = 1;          // requests of the same kind on one connection
  std::vector<std::string> extra;  // further options

  static GtlsRequest Get(std::string path) {
    GtlsRequest r;
    r.path = std::move(path);
    return r;
  }
  // A request with method and the body in data_file.
  static GtlsRequest Send(std::string method, std::string path, std::string data_file) {
    GtlsRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.data_file = std::move(data_file);
    return r;
  }
};

struct GtlsAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

struct GtlsResult {
  int exit = -1;           // gtlsclient's exit status, -1 when killed
  bool handshake = false;  // the QUIC handshake completed
  bool closed_by_peer = false;  // the server sent CONNECTION_CLOSE
  std::map<int64_t, GtlsAnswer> answers;  // by request stream ID
  std::string log;
};

// gtlsclient's arguments for r against 127.0.0.1:port.
std::vector<std::string> GtlsClientArgs(int port, const GtlsRequest& r);

// Runs r to its end (or timeout) and reads the log.
GtlsResult RunGtlsClient(int port, const GtlsRequest& r,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts r in the background with its log in log_file.
ChildProcess StartGtlsClient(int port, const GtlsRequest& r, const std::string& log_file);

// What a gtlsclient log tells.
GtlsResult ParseGtlsLog(std::string log);

}  // namespace testing_util
