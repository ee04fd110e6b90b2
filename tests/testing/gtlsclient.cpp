/*
 * Runs the gtlsclient program as a child process and turns its debug log into answers per stream.
 * GtlsClientArgs builds the command line used by both RunGtlsClient, which runs to the end and
 * parses at once, and StartGtlsClient, which runs in the background with its output in files.
 * ParseGtlsLog reads the log line by line and keeps one piece of state: the stream whose body hex
 * dump is being read.
 */
#include "testing/gtlsclient.h"

#include <unistd.h>

#include <sstream>

#include "testing/testing.h"

namespace testing_util {
namespace {

constexpr char kProgram[] = "/usr/bin/gtlsclient";

// "0x1c" or "1c" as a number.
int64_t HexNumber(const std::string& s) {
  // Hex with or without the prefix: "0x1c" and "1c" both give 28. std::stoll throws on text that
  // has no hex digits.
  return static_cast<int64_t>(std::stoll(s.starts_with("0x") ? s.substr(2) : s, nullptr, 16));
}

// The bytes of a hex dump line "00000000  68 65 ...  |he...|".
std::string DumpBytes(const std::string& line) {
  std::string out;
  size_t end = line.find('|');
  // The bytes sit between the 10-character offset column and the first '|'; with no '|' the rest
  // of the line is read. For "00000000  68 65  |he|" the pairs 68 and 65 give "he".
  std::istringstream in(line.substr(10, end == std::string::npos ? std::string::npos : end - 10));
  std::string pair;
  while (in >> pair) out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return out;
}

bool IsDumpLine(const std::string& line) {
  // A dump line has an 8-digit offset followed by two spaces. find_first_not_of returning 8 or
  // more means the first 8 characters are all lower-case hex digits.
  if (line.size() < 12 || line.compare(8, 2, "  ") != 0) return false;
  return line.find_first_not_of("0123456789abcdef") >= 8;
}

}  // namespace

bool HaveGtlsClient() { return ::access(kProgram, X_OK) == 0; }

std::string GtlsAnswer::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::vector<std::string> GtlsClientArgs(int port, const GtlsRequest& r) {
  const std::string p = std::to_string(port);
  std::vector<std::string> args = {kProgram, "127.0.0.1", p, "https://127.0.0.1:" + p + r.path,
                                   "--exit-on-all-streams-close", "--no-quic-dump",
                                   "-m", r.method, "-n", std::to_string(r.count)};
  if (!r.data_file.empty()) {
    args.push_back("-d");
    args.push_back(r.data_file);
  }
  args.insert(args.end(), r.extra.begin(), r.extra.end());
  return args;
}

GtlsResult RunGtlsClient(int port, const GtlsRequest& r, std::chrono::milliseconds timeout) {
  CommandResult run = RunCommand(GtlsClientArgs(port, r), timeout);
  // stdout and stderr are parsed as one text, stdout first, so lines from either stream are found.
  GtlsResult result = ParseGtlsLog(run.out + run.err);
  result.exit = run.status;
  return result;
}

ChildProcess StartGtlsClient(int port, const GtlsRequest& r, const std::string& log_file) {
  ChildOptions options;
  options.out = Stream::File(log_file + ".out");
  options.err = Stream::File(log_file);
  return ChildProcess::Exec(GtlsClientArgs(port, r), options);
}

// Lines of interest: "http: stream 0x0 [:status: 200]", "http: stream 0x0
// body 6 bytes" followed by a hex dump, the handshake's completion and a
// received CONNECTION_CLOSE frame.
GtlsResult ParseGtlsLog(std::string log) {
  GtlsResult result;
  std::istringstream in(log);
  std::string line;
  // This is -1 when no body is being read. A "body" line sets it so that the dump lines after it
  // go to that stream, and any other line resets it.
  int64_t body_stream = -1;
  while (std::getline(in, line)) {
    if (line.find("QUIC handshake has completed") != std::string::npos) result.handshake = true;
    if (line.find("frm rx") != std::string::npos &&
        line.find("CONNECTION_CLOSE") != std::string::npos) {
      result.closed_by_peer = true;
    }
    if (body_stream >= 0 && IsDumpLine(line)) {
      result.answers[body_stream].body += DumpBytes(line);
      continue;
    }
    body_stream = -1;
    if (!line.starts_with("http: stream ")) continue;
    std::istringstream words(line.substr(13));
    std::string id, rest;
    words >> id;
    std::getline(words, rest);
    if (rest.starts_with(" body ")) {
      body_stream = HexNumber(id);
    } else if (rest.starts_with(" [") && rest.ends_with("]")) {
      // For " [:status: 200]" the field is ":status: 200". Searching for ": " from index 1 skips
      // the colon that opens a pseudo-header name, which gives the name ":status" and the value
      // "200".
      std::string field = rest.substr(2, rest.size() - 3);
      size_t colon = field.find(": ", 1);
      if (colon == std::string::npos) continue;
      // An answer is created the first time its stream is mentioned, by a header line or a body
      // line. A stream with only body lines keeps status 0.
      GtlsAnswer& a = result.answers[HexNumber(id)];
      std::string name = field.substr(0, colon), value = field.substr(colon + 2);
      if (name == ":status") {
        a.status = std::stoi(value);
      } else {
        // Other fields are kept in arrival order, duplicates included; Header returns the first
        // match.
        a.headers.emplace_back(name, value);
      }
    }
  }
  result.log = std::move(log);
  return result;
}

}  // namespace testing_util
