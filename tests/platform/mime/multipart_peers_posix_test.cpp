// Multipart bodies with real peers, run as processes: curl writes bodies we
// read, Python's email parser reads bodies we write.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/mime/media_type.h"
#include "platform/mime/multipart.h"
#include "platform/base/strings.h"
#include "testing/net.h"
#include "testing/testing.h"
#include "multipart_bodies.h"

namespace platform::mime {
namespace {

// ---- real peers ----------------------------------------------------------

// The exit status of args run to the end; -1 when it did not end in time.
int RunCommand(const std::vector<std::string>& args) {
  // Wait gives an empty optional when kCommandTimeout passes, and value_or maps that to -1.
  auto child = testing_util::ChildProcess::Exec(args);
  return child.Wait(testing_util::kCommandTimeout).value_or(-1);
}

// Accepts one HTTP/1.1 request on 127.0.0.1 and keeps its header block and
// its Content-Length body; answers 200 and closes.
class CaptureServer {
 public:
  // The thread starts in the constructor body, after all members (including the listening socket)
  // are built, so the port is known before curl runs.
  CaptureServer() { thread_ = std::thread([this] { Serve(); }); }
  ~CaptureServer() { Finish(); }
  int port() const { return listener_.port(); }
  // Stops listening and waits for the request to be taken in; head() and
  // body() are valid afterwards.
  void Finish() {
    // A second call, including the one from the destructor, returns here without joining again.
    if (!thread_.joinable()) return;
    // Shutting down the listener makes an accept that is still waiting return, so join cannot hang
    // when no client ever connected.
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  void Serve() {
    // Only one connection is taken; anything after it is never accepted.
    int c = accept(listener_.fd(), nullptr, nullptr);
    if (c < 0) return;
    // The ten-second receive timeout makes recv fail on a stalled client, which ends the loop
    // below.
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    // need stays npos until the blank line is seen, then holds the total byte count: header block,
    // blank line and body.
    size_t need = std::string::npos;
    for (;;) {
      if (need == std::string::npos) {
        if (size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
          // head_ keeps the CRLF of the last header line but not the blank line, so the body
          // starts at head_.size() + 2.
          head_ = data.substr(0, end + 2);
          std::string lower = ToLowerASCII(head_);
          size_t at = lower.find("\r\ncontent-length:");
          // 17 is the length of "\r\ncontent-length:". The leading CRLF means the request line
          // cannot match and the name must start a line. With the blank line at end = 100 and
          // "Content-Length: 5", need = 100 + 4 + 5 = 109; without the header it is 104.
          need = end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17)));
        }
      }
      if (need != std::string::npos && data.size() >= need) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      // Peer close, error or timeout ends the read even if the request is incomplete.
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // The body is kept only when all of it arrived; otherwise body_ stays empty.
    if (need != std::string::npos && data.size() >= need) {
      // The length is need - head_.size() - 2, which equals the Content-Length value; bytes past
      // need are dropped.
      body_ = data.substr(head_.size() + 2, need - head_.size() - 2);
    }
    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process.
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }

  testing_util::LoopbackSocket listener_{testing_util::LoopbackSocket::Mode::kListen};
  std::thread thread_;
  std::string head_;
  std::string body_;
};

// The search runs on a lowercased copy but the value is cut from the original head. This relies on
// ToLowerASCII keeping the length. An absent header gives an empty string.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = ToLowerASCII(head);
  size_t at = lower.find("\r\n" + ToLowerASCII(name) + ":");
  if (at == std::string::npos) return {};
  // The 3 skips the leading CRLF and the colon. A header on the last line still works because head
  // ends in CRLF.
  size_t start = at + name.size() + 3;
  return std::string(TrimSpace(head.substr(start, head.find("\r\n", start) - start)));
}

TEST(MultipartPeerTest, ReadsBodiesWrittenByCurl) {
  testing_util::TempDir dir;
  const std::string manifest = "{\"manifest_id\":\"manifest-1\"}\n";
  const std::string payload = RandomBytesOf(300000, 11);
  std::string manifest_path = dir.Write("manifest.json", manifest);
  std::string payload_path = dir.Write("payload.bin", payload);

  struct Case {
    std::vector<std::string> extra;
    std::string want_file;
  } cases[] = {
      {{"--form-escape"}, "it\"em\\1.zip"},  // backslash escapes, as our writer writes them
      {{}, "it%22em\\1.zip"},                // curl's default percent form stays as sent
  };
  for (const auto& c : cases) {
    CaptureServer server;
    // An empty "Expect:" stops curl from sending Expect: 100-continue and waiting, since
    // CaptureServer never sends an interim reply.
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Expect:"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // "@" attaches the file as a file part, with its filename overridden. "<" sends the file's
    // content as a plain field without a filename.
    args.insert(args.end(), {"-F", "note=hello", "-F", "payload=@" + payload_path +
                                                            ";filename=\"it\\\"em\\\\1.zip\"",
                             "-F", "manifest=<" + manifest_path,
                             "http://127.0.0.1:" + std::to_string(server.port()) + "/up"});
    ASSERT_EQ(RunCommand(args), 0);
    // head() and body() are only complete after Finish has joined the server thread.
    server.Finish();
    std::string content_type = HeaderValue(server.head(), "Content-Type");
    auto boundary = FormDataBoundary(content_type);
    ASSERT_TRUE(boundary) << content_type;

    StringReader body(server.body());
    MultipartReader reader(body, *boundary);
    std::vector<std::string> seen;
    for (;;) {
      auto part = reader.NextPart();
      ASSERT_TRUE(part) << part.error().message();
      // A null part means the closing delimiter was read.
      if (*part == nullptr) break;
      MultipartPart& p = **part;
      auto content = ReadAll(p);
      ASSERT_TRUE(content);
      seen.push_back(p.FormName());
      if (p.FormName() == "payload") {
        // FileName drops directory parts; the raw parameter keeps the text.
        auto disposition = ParseMediaType(p.header().Get("content-disposition"));
        ASSERT_TRUE(disposition);
        EXPECT_EQ(disposition->Param("filename"), c.want_file);
        // In both cases the text before the single backslash is dropped, so FileName gives
        // "1.zip".
        EXPECT_EQ(p.FileName(), c.want_file.substr(c.want_file.find('\\') + 1));
        EXPECT_EQ(p.header().Get("CONTENT-TYPE"), "application/octet-stream");
        // Comparing hashes keeps a failure message short instead of printing 300000 bytes.
        EXPECT_EQ(Sha256Hex(*content), Sha256Hex(payload));
      } else if (p.FormName() == "manifest") {
        EXPECT_EQ(p.FileName(), "");
        EXPECT_EQ(*content, manifest);
      } else {
        EXPECT_EQ(*content, "hello");
      }
    }
    // Parts come back in the order of the -F options.
    EXPECT_EQ(seen, (std::vector<std::string>{"note", "payload", "manifest"}));
  }
}

// The script prepends a Content-Type header to the raw body so the email parser sees a whole
// message. It prints one JSON object with the multipart flag, the defect class names from the
// message and its parts, and each part's name, filename, type, size and SHA-256.
constexpr const char* kEmailReader = R"PY(
import email, email.policy, hashlib, json, sys
content_type, path = sys.argv[1], sys.argv[2]
raw = b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + open(path, "rb").read()
msg = email.message_from_bytes(raw, policy=email.policy.HTTP)
parts = []
for part in msg.iter_parts():
    data = part.get_payload(decode=True)
    parts.append({
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_filename(),
        "type": part.get_content_type(),
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
    })
defects = [type(d).__name__ for d in msg.defects]
for part in msg.iter_parts():
    defects += [type(d).__name__ for d in part.defects]
print(json.dumps({"multipart": msg.is_multipart(), "defects": defects, "parts": parts}))
)PY";

TEST(MultipartPeerTest, PythonEmailParserReadsOurBodies) {
  testing_util::TempDir dir;
  const std::string manifest = "{\"manifest_id\":\"manifest-1\"}\n";
  const std::string payload = RandomBytesOf(64 << 10, 13) + "\r";  // a CR right before the delimiter
  // The item name holds a quote and a backslash, so the writer must escape both in the filename
  // parameter.
  const std::string item = R"(shot "A"\plate)";
  StringWriter out;
  MultipartWriter w(out);
  ASSERT_TRUE(w.WriteField("manifest", manifest));
  auto file = w.CreateFormFile("payload", item + ".zip");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write(payload));
  ASSERT_TRUE(w.Close());
  std::string body_path = dir.Write("body", out.data());
  std::string script = dir.Write("read.py", kEmailReader);
  std::string result_path = dir.Join("result.json");

  // The system interpreter starts quickly; a version manager's shim may not.
  std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The content type is single-quoted because its "; " would otherwise end the shell command.
  auto read = testing_util::RunShell(python + " " + script + " '" + w.ContentType() + "' " +
                                     body_path + " > " + result_path);
  ASSERT_EQ(read.status, 0) << read.out;
  auto result = nlohmann::json::parse(testing_util::ReadAll(result_path));
  EXPECT_TRUE(result["multipart"].get<bool>());
  // An empty defect list means Python's parser found nothing malformed in the layout.
  EXPECT_TRUE(result["defects"].empty()) << result["defects"].dump();
  ASSERT_EQ(result["parts"].size(), 2u);
  auto& m = result["parts"][0];
  EXPECT_EQ(m["name"], "manifest");
  EXPECT_TRUE(m["filename"].is_null());
  EXPECT_EQ(m["sha256"], Sha256Hex(manifest));
  auto& p = result["parts"][1];
  EXPECT_EQ(p["name"], "payload");
  // Python returns the unescaped name, so the backslash escapes the writer uses decode back to the
  // original text.
  EXPECT_EQ(p["filename"], item + ".zip");
  EXPECT_EQ(p["type"], "application/octet-stream");
  // The size includes the trailing CR, so the CR next to the delimiter was kept as content.
  EXPECT_EQ(p["size"], payload.size());
  EXPECT_EQ(p["sha256"], Sha256Hex(payload));
}

}  // namespace
}  // namespace platform::mime
