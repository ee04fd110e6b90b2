/*
 * Starts gtlsserver as a child process on port 0, with its output going to a log file, and learns
 * the UDP port it bound.
 */
#include "testing/http3_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace testing_util {

bool Http3Peer::Available() { return ::access(kProgram, X_OK) == 0; }

platform::Result<std::unique_ptr<Http3Peer>> Http3Peer::Start(const TestCertificates& certs,
                                                              const std::string& htdocs,
                                                              const std::string& log) {
  // The log is truncated, so it holds this run only. The same descriptor serves as both stdout and
  // stderr, and the parent closes its copy once the child has started.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Fail(platform::Error::FromErrno(errno, "open", log));
  ChildOptions options;
  options.out = Stream::Fd(fd);
  options.err = Stream::Fd(fd);
  ChildProcess child = ChildProcess::Exec(
      {kProgram, "--quiet", "--htdocs", htdocs, "127.0.0.1", "0", certs.key_file, certs.cert_file},
      options);
  ::close(fd);
  std::unique_ptr<Http3Peer> peer(new Http3Peer(std::move(child)));
  peer->port_ = peer->child_.UdpPort();
  // Port 0 means no bound UDP port was found; the log is put in the error to show why.
  if (peer->port_ == 0) return platform::Fail("gtlsserver did not start: " + ReadAll(log));
  return peer;
}

}  // namespace testing_util
