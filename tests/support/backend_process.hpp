#pragma once
// End-to-end test harness: runs build/hollowmere-backend as a child process on a
// temporary data directory and talks HTTP to it.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "support/temp_dir.hpp"

namespace hm::test {

class BackendProcess {
 public:
  // Starts the service with BRACKEN_DATA_DIR = data_dir and BRACKEN_PORT = 0 (both
  // overridable through `env`; a value of std::nullopt removes a variable), waits for
  // its READY line and for /api/health to answer. Throws when it ends without one.
  // `executable` is the service built in this tree unless another is given.
  explicit BackendProcess(std::filesystem::path data_dir,
                          std::map<std::string, std::optional<std::string>> env = {},
                          std::filesystem::path executable = HM_BACKEND_EXE);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;

  int port() const { return port_; }
  // Everything the process wrote to stderr / stdout so far.
  std::string stderr_text() const;
  std::string stdout_text() const;
  // SIGTERM and wait; returns the exit status (or 128 + signal).
  int stop();
  // SIGKILL and wait (a crash at this very moment); returns 128 + SIGKILL.
  int kill_now();
  int pid() const { return pid_; }

 private:
  // Waits for the READY line and for /api/health to answer; throws when either
  // does not come.
  void wait_until_serving();

  struct Pipes;
  std::unique_ptr<Pipes> io_;
  int pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

// Whether the service under test is a Windows program (HM_TEST_BACKEND_EXE names a
// .exe, run under Wine by `make windows-test`): what it answers may then follow
// Windows' rules, such as names compared without regard to letter case.
bool backend_runs_on_windows();

// `path` as the service under test writes it in answers and its log: on Windows in
// that platform's normal form, where "/tmp/x" (which Wine reads as Z:\tmp\x) is
// written "\tmp\x".
std::string service_path_text(const std::filesystem::path& path);

// Runs the executable to its end without waiting for READY (for start-up failures).
struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};
RunResult run_backend_to_end(const std::map<std::string, std::optional<std::string>>& env,
                             std::chrono::seconds timeout = std::chrono::seconds(30));

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// `s` with every byte but letters, digits and "-_.~" percent-encoded, for a query.
std::string percent_encode(std::string_view s);

// One request on a new connection. Sends Host: 127.0.0.1:<port> unless `headers`
// sets it, and Content-Type: application/json when there is a body and no type.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// Sends raw bytes and returns everything the server sends back until it closes or
// `timeout` passes.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout);

// An open event stream: reads events one at a time as they arrive.
class EventStream {
 public:
  // Sends the request and waits for the answer's head.
  EventStream(int port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {});
  // Only sends the request: the head is read by the first call that needs it.
  struct SendOnly {};
  EventStream(SendOnly, int port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;

  int status() {
    read_head();
    return status_;
  }
  const std::map<std::string, std::string>& headers() {
    read_head();
    return headers_;
  }
  // The body of a non-stream answer (e.g. a 404 JSON error), read whole.
  const std::string& error_body() {
    read_head();
    return error_body_;
  }
  // Waits up to `timeout` for the answer's head; false when it has not come by then.
  // Throws when the connection closes first.
  bool head_within(std::chrono::milliseconds timeout);

  // The next event exactly as framed ("data: {...}\n\n"), or nothing when the
  // stream has ended. Throws on time-out.
  std::optional<std::string> next_raw(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next event's payload.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Closes the connection (the client goes away).
  void close();

 private:
  bool fill(std::chrono::milliseconds timeout);  // reads more decoded body; false at the end
  void read_head();
  bool head_read_ = false;
  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string error_body_;
  std::string raw_;      // undecoded bytes from the socket
  std::string decoded_;  // body bytes not yet returned
  bool chunked_ = false;
  bool ended_ = false;
};

}  // namespace hm::test
