#pragma once
// A real HTTP/1.1 file server on 127.0.0.1 (ephemeral port, own thread) that
// stands in for the model hub and the ZIM download server in tests.
//
//   FileServer hub;
//   hub.serve("/org/repo/resolve/main/m.gguf", {.body = bytes, .etag = "\"v1\""});
//   hub.redirect("/short", "/org/repo/resolve/main/m.gguf");
//   ... hub.url("/short") ...; hub.requests_for("/org/repo/resolve/main/m.gguf")
//
// Files honour Range ("bytes=N-" and "bytes=N-M": 206, or 416 past the end) and
// If-Range (the whole file with 200 when the validator no longer matches). Every
// request is recorded before it is answered. Unknown paths answer 404. Routes may
// be changed while the server runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm::test {

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, with the query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const;  // "" when absent
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A file served at a path.
struct Blob {
  std::string body;
  std::string content_type = "application/octet-stream";
  std::string etag;           // ETag field when set; give it with its quotes ("\"v1\"")
  std::string last_modified;  // Last-Modified field when set
  bool ranges = true;         // false: Range is ignored, always 200 with the whole body
  // The length announced (and the file's size for ranges) instead of the body's.
  // Larger than the body: the body sent is cut short and the connection closed
  // (or kept silent, see `stall`); huge values stand in for files that cannot fit.
  std::optional<uint64_t> content_length;
  bool no_content_length = false;  // body delimited by closing the connection
  // Pause before anything of the answer is sent (a server slow to answer).
  std::chrono::milliseconds head_delay{0};
  // Slow bodies: the body goes out in pieces with a pause before each.
  std::chrono::milliseconds piece_delay{0};
  size_t piece_size = 64 * 1024;
  // After what is sent of the body, send nothing more and keep the connection
  // open until the client gives up or the server stops.
  bool stall = false;
  HeaderList headers;  // extra fields
};

class FileServer {
 public:
  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  unsigned short port() const;
  std::string base_url() const;                  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  void serve(const std::string& path, Blob blob);
  // `location` is sent as given: relative ("/a/b", "b") or absolute.
  void redirect(const std::string& path, const std::string& location, unsigned status = 302, HeaderList headers = {});
  void fail(const std::string& path, unsigned status, std::string body = "");
  void remove(const std::string& path);

  std::vector<RecordedRequest> requests() const;
  // The requests whose target, without its query, is `path`.
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  void clear_requests();

  // Closes every connection and the listening socket; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace hm::test
