// Small requests on the HTTP server: requests per second and latency of a
// JSON route over keep-alive connections, measured with wrk against the same
// measurement of nginx serving a small static file on this machine; then the
// memory that 5,000 idle keep-alive connections hold in the server.
//
//   http_small_bench [seconds per run, default 5] [connections, default 64]
// Needs wrk and nginx on PATH (or /usr/sbin/nginx); skips what is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/router.h"
#include "platform/http/serve.h"

namespace {

constexpr int kIdleConnections = 5000;
const char kHealth[] = "{\"role\":\"relay\",\"status\":\"ok\"}\n";

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive GET; true when a whole 200 answer came back.
bool Get(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string resp;
  char buf[2048];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    resp.append(buf, static_cast<size_t>(n));
    size_t at = resp.find("\r\n\r\n");
    size_t cl = resp.find("Content-Length: ");
    if (at != std::string::npos && cl != std::string::npos &&
        resp.size() >= at + 4 + std::stoul(resp.substr(cl + 16))) {
      return resp.starts_with("HTTP/1.1 200");
    }
  }
}

bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The server process: tells its port, serves until the pipe closes.
int ServeChild(int to_parent, int from_parent) {
  platform::http::Router router;
  (void)router.Handle("GET /health", [](platform::http::ResponseWriter& w,
                                        platform::http::Request&) {
    platform::http::WriteJSON(w, 200, platform::json::Value{{"role", "relay"}, {"status", "ok"}});
  });
  platform::http::ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.read_header_timeout = std::chrono::seconds(10);
  config.handler = router;
  platform::http::Server server(config);
  if (auto s = server.Start(); !s) {
    std::fprintf(stderr, "server: %s\n", s.error().message().c_str());
    return 1;
  }
  std::string port = server.Addr().substr(server.Addr().rfind(':') + 1) + "\n";
  (void)!write(to_parent, port.data(), port.size());
  char c;
  while (read(from_parent, &c, 1) > 0) {
  }
  server.Close();
  return 0;
}

struct WrkResult {
  double rps = 0;
  std::string latency_avg, p50, p99;
};

WrkResult RunWrk(const std::string& url, int connections, int seconds) {
  std::string cmd = "wrk -t1 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency " + url + " 2>&1";
  WrkResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(Latency\s+(\S+))"))) r.latency_avg = m[1];
  if (std::regex_search(out, m, std::regex(R"(50%\s+(\S+))"))) r.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(99%\s+(\S+))"))) r.p99 = m[1];
  if (r.rps == 0) std::fprintf(stderr, "%s\n", out.c_str());
  return r;
}

pid_t StartNginx(const std::string& dir, int port) {
  std::ofstream(dir + "/health") << kHealth;
  std::ofstream conf(dir + "/nginx.conf");
  conf << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log;\nevents { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << ";\n"
       << "    location / { default_type application/json; }\n  }\n}\n";
  conf.close();
  pid_t pid = fork();
  if (pid == 0) {
    std::string c = dir + "/nginx.conf";
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
    execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", c.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::string dir = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                    "/http-small-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  chmod(dir.c_str(), 0755);  // nginx workers may run as another user

  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    close(up[0]);
    close(down[1]);
    _exit(ServeChild(up[1], down[0]));
  }
  close(up[1]);
  close(down[0]);
  int port = std::atoi(ReadLine(up[0]).c_str());
  bool have_wrk = std::system("command -v wrk >/dev/null 2>&1") == 0;
  int nginx_port = FreePort();
  pid_t nginx = have_wrk ? StartNginx(dir, nginx_port) : -1;
  bool have_nginx = nginx > 0 && WaitForPort(nginx_port);

  if (port > 0 && have_wrk) {
    // Alternating rounds, best of each: the machine is shared.
    constexpr int kRounds = 3;
    std::printf("wrk -t1, %d s per run, best of %d alternating rounds; "
                "JSON route /health vs nginx static file\n", seconds, kRounds);
    for (int c : {1, connections}) {
      WrkResult ours, ref;
      for (int round = 0; round < kRounds; ++round) {
        WrkResult o = RunWrk("http://127.0.0.1:" + std::to_string(port) + "/health", c, seconds);
        if (o.rps > ours.rps) ours = o;
        if (!have_nginx) continue;
        WrkResult n = RunWrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/health", c,
                             seconds);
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
  if (nginx > 0) {
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
  }

  if (port > 0) {
    long before = StatusKiB(server, "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
      int fd = Connect(port);
      if (fd < 0 || !Get(fd, "/health")) {
        std::printf("connection %d failed\n", i);
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = StatusKiB(server, "VmRSS");
    std::printf("%zu idle keep-alive connections: server RSS %ld KiB -> %ld KiB "
                "(+%ld KiB, %.2f KiB each), %ld threads\n",
                fds.size(), before, after, after - before,
                fds.empty() ? 0.0 : static_cast<double>(after - before) / fds.size(),
                StatusKiB(server, "Threads"));
    // Still served after the crowd arrived.
    bool alive = !fds.empty() && Get(fds.front(), "/health") && Get(fds.back(), "/health");
    std::printf("oldest and newest connection still served: %s\n", alive ? "yes" : "no");
    for (int fd : fds) close(fd);
  }

  close(down[1]);
  waitpid(server, nullptr, 0);
  std::string cleanup = "rm -rf " + dir;
  (void)!std::system(cleanup.c_str());
  return 0;
}
