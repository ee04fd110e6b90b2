// Small requests on the HTTP server: requests per second and latency of a
// JSON route over keep-alive connections, measured with wrk against the same
// measurement of nginx serving a small static file on this machine; then the
// memory that 5,000 idle keep-alive connections hold in the server.
//
//   http_small_bench [seconds per run, default 5] [connections, default 64]
// Needs wrk and nginx on PATH (or /usr/sbin/nginx); skips what is missing.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/http/router.h"
#include "platform/http/serve.h"
#include "platform/os/file.h"
#include "testing/net.h"
#include "testing/testing.h"

namespace {

// Each of these connections must finish one GET before the next is opened, so the first failure
// stops the count short and the report shows how many were actually held.
constexpr int kIdleConnections = 5000;
// Served by nginx as the file "health" in its root, so the reference answers GET /health with a
// small JSON body carrying the same fields as the server's route.
const char kHealth[] = "{\"role\":\"relay\",\"status\":\"ok\"}\n";

// One keep-alive GET; true when a whole 200 answer came back.
bool Get(int fd, const std::string& path) {
  // No Connection header is sent, so under HTTP/1.1 the connection stays open after the answer and
  // the same fd can be asked again later.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string resp;
  char buf[2048];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A server that stops answering makes Get return false after 5 seconds instead of blocking the
    // loop.
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    resp.append(buf, static_cast<size_t>(n));
    // The answer is whole once the header end is found and the buffer holds the headers plus
    // Content-Length bytes: with the blank line at offset 100 and Content-Length 31, 135 bytes are
    // needed. An answer with no Content-Length keeps reading until poll times out.
    size_t at = resp.find("\r\n\r\n");
    size_t cl = resp.find("Content-Length: ");
    if (at != std::string::npos && cl != std::string::npos &&
        resp.size() >= at + 4 + std::stoul(resp.substr(cl + 16))) {
      // Only the status line is checked; the body is not compared.
      return resp.starts_with("HTTP/1.1 200");
    }
  }
}

platform::http::ServerConfig HealthServer() {
  platform::http::Router router;
  (void)router.Handle("GET /health", [](platform::http::ResponseWriter& w,
                                        platform::http::Request&) {
    platform::http::WriteJSON(w, 200, platform::json::Value{{"role", "relay"}, {"status", "ok"}});
  });
  platform::http::ServerConfig config;
  config.read_header_timeout = std::chrono::seconds(10);
  config.handler = router;
  return config;
}

struct WrkResult {
  double rps = 0;
  std::string latency_avg, p50, p99;
};

WrkResult RunWrk(const std::string& url, int connections, int seconds) {
  // wrk runs one thread over the given number of connections, and --latency adds the percentile
  // lines that the 50% and 99% patterns read.
  std::string cmd = "wrk -t1 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency " + url;
  WrkResult r;
  // The timeout is wrk's own run time plus a minute, so a hung wrk is cut off rather than hanging
  // the benchmark.
  std::string out = testing_util::RunShell(cmd, std::chrono::seconds(seconds + 60)).out;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
  }
  // The first "Latency" match is the thread-stats line, whose first column is the average.
  if (std::regex_search(out, m, std::regex(R"(Latency\s+(\S+))"))) r.latency_avg = m[1];
  if (std::regex_search(out, m, std::regex(R"(50%\s+(\S+))"))) r.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(99%\s+(\S+))"))) r.p99 = m[1];
  // A zero rate means nothing parsed, so wrk's raw output goes to standard error.
  if (r.rps == 0) std::fprintf(stderr, "%s\n", out.c_str());
  return r;
}

// nginx on port, which the caller holds for it: nginx cannot be told to use
// port 0.
std::optional<testing_util::ChildProcess> StartNginx(const std::string& dir, int port) {
  std::ofstream(dir + "/health") << kHealth;
  std::ofstream conf(dir + "/nginx.conf");
  // daemon off keeps nginx in the foreground as the child process; the pid file, error log and
  // every temp path lie under dir, so nginx writes nowhere else.
  conf << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log;\nevents { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << ";\n"
       << "    location / { default_type application/json; }\n  }\n}\n";
  conf.close();
  std::string nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  auto child = testing_util::ChildProcess::Exec({nginx, "-p", dir, "-c", dir + "/nginx.conf"});
  // A different or missing listening port means nginx did not bind the held port, and the nginx
  // rows are skipped.
  if (child.ListeningPort() != port) return std::nullopt;
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  struct rlimit lim;
  // Raises the soft open-file limit to the hard one, since 5,000 client sockets in this process
  // can exceed a low soft limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::string dir = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                    "/http-small-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in dir's own buffer, so dir then names the created directory.
  if (!mkdtemp(dir.data())) return 1;
  chmod(dir.c_str(), 0755);  // nginx workers may run as another user

  bench::ServerProcess server(HealthServer());
  int port = server.port();
  bool have_wrk = testing_util::RunShell("command -v wrk").status == 0;
  // Holds a loopback port for nginx, whose configuration needs a fixed number.
  testing_util::LoopbackSocket nginx_port(testing_util::LoopbackSocket::Mode::kRefuse);
  std::optional<testing_util::ChildProcess> nginx;
  // nginx is only started when wrk exists, because only the wrk runs use it.
  if (have_wrk) nginx = StartNginx(dir, nginx_port.port());
  bool have_nginx = nginx.has_value();

  if (port > 0 && have_wrk) {
    // Alternating rounds, best of each: the machine is shared.
    constexpr int kRounds = 3;
    std::printf("wrk -t1, %d s per run, best of %d alternating rounds; "
                "JSON route /health vs nginx static file\n", seconds, kRounds);
    // One connection shows latency without contention; the second pass uses the requested count.
    for (int c : {1, connections}) {
      WrkResult ours, ref;
      for (int round = 0; round < kRounds; ++round) {
        WrkResult o = RunWrk("http://127.0.0.1:" + std::to_string(port) + "/health", c, seconds);
        // The whole result of the fastest round is kept, latency included, not a mix of rounds.
        if (o.rps > ours.rps) ours = o;
        if (!have_nginx) continue;
        WrkResult n = RunWrk("http://127.0.0.1:" + std::to_string(nginx_port.port()) + "/health",
                             c, seconds);
        if (n.rps > ref.rps) ref = n;
      }
      std::printf("server %4d conns: %9.0f req/s  latency avg %s p50 %s p99 %s\n", c, ours.rps,
                  ours.latency_avg.c_str(), ours.p50.c_str(), ours.p99.c_str());
      if (!have_nginx) continue;
      std::printf("nginx  %4d conns: %9.0f req/s  latency avg %s p50 %s p99 %s\n", c, ref.rps,
                  ref.latency_avg.c_str(), ref.p50.c_str(), ref.p99.c_str());
      if (ref.rps > 0) std::printf("ratio to nginx: %.2f (target >= 0.5)\n", ours.rps / ref.rps);
    }
  } else if (!have_wrk) {
    std::printf("wrk not found: throughput runs skipped\n");
  }
  // nginx is stopped before the idle test so that it no longer shares the machine.
  if (nginx) nginx->Stop();

  if (port > 0) {
    long before = bench::ProcStatus(server.pid(), "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
      int fd = testing_util::ConnectLoopback(port);
      // Requiring a served request proves the server accepted and answered each connection before
      // it is counted.
      if (fd < 0 || !Get(fd, "/health")) {
        std::printf("connection %d failed\n", i);
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
    }
    // The pause gives the server time to settle before its RSS is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = bench::ProcStatus(server.pid(), "VmRSS");
    std::printf("%zu idle keep-alive connections: server RSS %ld KiB -> %ld KiB "
                "(+%ld KiB, %.2f KiB each), %ld threads\n",
                fds.size(), before, after, after - before,
                fds.empty() ? 0.0 : static_cast<double>(after - before) / fds.size(),
                bench::ProcStatus(server.pid(), "Threads"));
    // Still served after the crowd arrived.
    bool alive = !fds.empty() && Get(fds.front(), "/health") && Get(fds.back(), "/health");
    std::printf("oldest and newest connection still served: %s\n", alive ? "yes" : "no");
    for (int fd : fds) close(fd);
  }

  server.Stop();
  (void)platform::os::RemoveAll(dir);
  return 0;
}
