/*
 * Runs the service executable as a child process and talks to it over loopback TCP with a small
 * hand-written HTTP client. A BackendProcess spawns the child, collects its output on a reader
 * thread, learns the port from the READY line and returns from its constructor once the health
 * route answers 200. One-shot requests ask for the connection to be closed and read to its end,
 * while an EventStream keeps its socket and moves bytes from raw_ through chunk decoding into
 * decoded_, where events are cut off one at a time. Waits that run out mostly surface as
 * exceptions, so a hanging service fails a test with a message.
 */
#include "support/backend_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "text/ascii.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace hm::test {
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// Starts from the test's own environment and lays the overrides on top: a value sets or replaces a
// variable, an empty optional removes it. Entries are split at the first '=', so a value may
// itself contain one.
std::vector<std::string> make_env(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Returns the child's pid, which the caller has to wait for. A child that cannot enter cwd ends
// with 126 and one that cannot be executed with 127, so both reach the caller as exit statuses and
// not as exceptions.
int spawn(const std::vector<std::string>& env, int out_fd, int err_fd, const std::string& cwd = "",
          const std::string& exe = HM_BACKEND_EXE) {
  // These pointers lead into the strings of env, which must stay unchanged until execve; the null
  // pointer marks the end of the list.
  std::vector<char*> envp;
  for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  int pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A test that crashes must not leave its service running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The callers' pipe ends are close-on-exec, but the copies dup2 makes are not, so the new
    // program keeps only descriptors 1 and 2 of them.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // HM_TEST_BACKEND_LAUNCHER runs the service through another program: `make
    // windows-test` runs these tests against the Windows executable under Wine
    // (HM_TEST_BACKEND_EXE names it).
    const char* launcher = std::getenv("HM_TEST_BACKEND_LAUNCHER");
    // The replacement applies only to the default executable; a test that names another one still
    // gets that one.
    const char* other = std::getenv("HM_TEST_BACKEND_EXE");
    std::string program = other && *other && exe == HM_BACKEND_EXE ? other : exe;
    if (launcher && *launcher) {
      char* argv[] = {const_cast<char*>(launcher), program.data(), nullptr};
      execve(launcher, argv, envp.data());
    } else {
      char* argv[] = {program.data(), nullptr};
      execve(program.c_str(), argv, envp.data());
    }
    // Reached only when execve failed. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  return pid;
}

// Follows the shell's convention for signals: a process ended by SIGKILL (9) gives 137, one ended
// by SIGTERM (15) gives 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    throw std::system_error(err, std::generic_category(), "connect");
  }
  int one = 1;
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may accept only part of the data, so the loop continues from the offset reached.
// MSG_NOSIGNAL turns a connection closed by the service into an error here; otherwise SIGPIPE
// would end the whole test program.
void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

// Reads what is available within `timeout`; returns false at end of stream.
bool read_some(int fd, std::string& into, std::chrono::milliseconds timeout) {
  // Silence for the whole timeout throws, which keeps it apart from the false that means no more
  // data will come.
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r == 0) throw std::runtime_error("timed out waiting for the server");
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string build_request(int port, const std::string& method, const std::string& target, const std::string& body,
                          const std::map<std::string, std::string>& headers, bool close) {
  // Keys are lowered first so that a caller's "Host" or "Content-Type" is found below and wins
  // over the default.
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : headers) h[text::lower(k)] = v;
  if (!h.count("host")) h["host"] = "127.0.0.1:" + std::to_string(port);
  if (!body.empty() && !h.count("content-type")) h["content-type"] = "application/json";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // A POST, PUT or PATCH without a body still states a length of 0. This replaces a
    // content-length passed by the caller; raw_exchange is the way to send a different one.
    h["content-length"] = std::to_string(body.size());
  }
  if (close) h["connection"] = "close";
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  return req;
}

// Parses the status line and headers at the front of `raw`; returns the header
// length, or 0 when the header is not complete yet.
size_t parse_head(const std::string& raw, int& status, std::map<std::string, std::string>& headers) {
  // 0 cannot be mistaken for a real length, since a complete header has at least the four bytes of
  // its blank line. From "HTTP/1.1 200 OK" the status is the three characters after the first
  // space. Names are stored in lower case, and a repeated header keeps its last value.
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = raw.substr(0, end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = text::lower(line.substr(0, colon));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      headers[k] = line.substr(v);
    }
    pos = e + 2;
  }
  return end + 4;
}

}  // namespace

// Judged by the name of the replacement executable alone, with a case-sensitive suffix.
bool backend_runs_on_windows() {
  const char* other = std::getenv("HM_TEST_BACKEND_EXE");
  return other && std::string_view(other).ends_with(".exe");
}

std::string service_path_text(const fs::path& path) {
  std::string text = path.string();
  if (backend_runs_on_windows()) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Shared between the test's thread and the reader. The mutex guards out, err and done. The reader
// holds a plain pointer to this object, so it has to be joined before the object goes away.
struct BackendProcess::Pipes {
  int out_r = -1, err_r = -1;
  mutable std::mutex m;
  std::string out, err;
  std::thread reader;
  bool done = false;
};

BackendProcess::BackendProcess(fs::path data_dir, std::map<std::string, std::optional<std::string>> env,
                               fs::path executable)
    : io_(std::make_unique<Pipes>()) {
  // Port 0 asks for any free port; the one in use is read from the READY line. The caller's
  // entries are applied afterwards and can replace or remove these two.
  std::map<std::string, std::optional<std::string>> overrides{{"BRACKEN_DATA_DIR", data_dir.string()},
                                                              {"BRACKEN_PORT", "0"}};
  for (auto& [k, v] : env) overrides[k] = v;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(make_env(overrides), out[1], err[1], "", executable.string());
  // The parent must give up its write ends, or the reader would never see the end of the output
  // after the child exits.
  close(out[1]);
  close(err[1]);
  io_->out_r = out[0];
  io_->err_r = err[0];
  // Both pipes are drained all the time, so the service never blocks on a full pipe while a test
  // is busy elsewhere.
  io_->reader = std::thread([io = io_.get()] {
    pollfd fds[2] = {{io->out_r, POLLIN, 0}, {io->err_r, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (auto& f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          // poll ignores negative descriptors. The pipe itself stays open until the destructor
          // closes it.
          f.fd = -1;
          --open_count;
          continue;
        }
        // Taken only after the read, so a quiet service does not hold up stdout_text and
        // stderr_text.
        std::lock_guard lock(io->m);
        (f.fd == io->out_r ? io->out : io->err).append(buf, static_cast<size_t>(n));
      }
    }
    std::lock_guard lock(io->m);
    io->done = true;
  });

  try {
    wait_until_serving();
  } catch (...) {
    // The destructor does not run for a constructor that throws: end the process
    // and its reader here, so that the failure reaches the test as a message.
    kill_now();
    close(io_->out_r);
    close(io_->err_r);
    throw;
  }
}

// Waits in two steps that share one deadline of 60 s: first for the READY line with the port, then
// for the health route.
void BackendProcess::wait_until_serving() {
  auto deadline = clock::now() + std::chrono::seconds(60);
  while (port_ == 0) {
    {
      std::lock_guard lock(io_->m);
      auto nl = io_->out.find('\n');
      // Only a complete line is parsed, so a port that has arrived in part is not taken for the
      // whole. "READY 8080" gives 8080 from position 6 on.
      if (nl != std::string::npos) {
        std::string line = io_->out.substr(0, nl);
        if (line.rfind("READY ", 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        port_ = std::stoi(line.substr(6));
        break;
      }
      // done is set after both pipes have ended, so the error text quoted here is complete.
      if (io_->done) throw std::runtime_error("backend ended without READY; stderr:\n" + io_->err);
    }
    if (clock::now() > deadline) throw std::runtime_error("no READY line within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (true) {
    // A refused connection throws and simply means trying again; an answer other than 200 is
    // retried as well, until the deadline.
    try {
      if (http_request(port_, "GET", "/api/health").status == 200) break;
    } catch (const std::exception&) {
    }
    if (clock::now() > deadline) throw std::runtime_error("health never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

BackendProcess::~BackendProcess() {
  try {
    stop();
  } catch (...) {
  }
  // stop has normally joined the reader already. The descriptors are closed only after the join,
  // because the reader polls them.
  if (io_->reader.joinable()) io_->reader.join();
  close(io_->out_r);
  close(io_->err_r);
}

std::string BackendProcess::stderr_text() const {
  std::lock_guard lock(io_->m);
  return io_->err;
}

std::string BackendProcess::stdout_text() const {
  std::lock_guard lock(io_->m);
  return io_->out;
}

// The first call ends the process and remembers its status; later calls return that status without
// signalling, since the pid may belong to another process once it has been waited for. A service
// still running after 15 s is killed and reports 137.
int BackendProcess::stop() {
  if (status_) return *status_;
  // Windows has no SIGTERM: a console program is asked to stop with Ctrl+C, which
  // Wine raises in it on SIGINT.
  kill(pid_, backend_runs_on_windows() ? SIGINT : SIGTERM);
  int status = 0;
  auto deadline = clock::now() + std::chrono::seconds(15);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = decode_status(status);
  // Once the reader has finished, stdout_text and stderr_text hold everything the process wrote.
  if (io_->reader.joinable()) io_->reader.join();
  return *status_;
}

// Gives 137 for a running service, but a process that had already ended by itself keeps its own
// exit status.
int BackendProcess::kill_now() {
  if (status_) return *status_;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = decode_status(status);
  if (io_->reader.joinable()) io_->reader.join();
  return *status_;
}

// For runs that are expected to end by themselves, such as a refused configuration. Both pipes are
// read on the calling thread, and no READY line is awaited.
RunResult run_backend_to_end(const std::map<std::string, std::optional<std::string>>& env,
                             std::chrono::seconds timeout) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int pid = spawn(make_env(env), out[1], err[1]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  auto deadline = clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0 && clock::now() < deadline) {
    // Waiting in slices of 100 ms lets the loop notice the deadline even when the process writes
    // nothing.
    if (poll(fds, 2, 100) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_count;
        continue;
      }
      (f.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  // A pipe still open here means the time ran out; without the kill, waitpid below could wait
  // forever.
  if (open_count > 0) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = decode_status(status);
  return r;
}

// A slash is encoded too, so "a/b" becomes "a%2Fb" and the result fits a single path segment or
// query value. The unsigned char keeps bytes above 127 within the range isalnum accepts.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

HttpResponse http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  int fd = connect_to(port);
  // Closes the socket on the throwing paths as well: a failed send, a timeout or an incomplete
  // answer.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  send_all(fd, build_request(port, method, target, body, headers, true));
  std::string raw;
  // The request asked for the connection to be closed, so its end marks the end of the answer. The
  // 120 s apply to each read, not to the whole exchange.
  while (read_some(fd, raw, std::chrono::seconds(120))) {
  }
  HttpResponse res;
  size_t head = parse_head(raw, res.status, res.headers);
  if (head == 0) throw std::runtime_error("incomplete answer: " + raw);
  std::string rest = raw.substr(head);
  if (res.header("transfer-encoding") == "chunked") {
    size_t pos = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" e is 1 and the length 5, so the data starts at 3 and pos moves
    // to 1 + 2 + 5 + 2 = 10, the zero chunk that ends the loop.
    while (pos < rest.size()) {
      size_t e = rest.find("\r\n", pos);
      size_t len = std::stoul(rest.substr(pos, e - pos), nullptr, 16);
      if (len == 0) break;
      res.body += rest.substr(e + 2, len);
      pos = e + 2 + len + 2;
    }
  } else {
    res.body = rest;
  }
  return res;
}

// Sends the bytes as given and returns whatever came back. Running out of time is not an error
// here, as a service may keep the connection open after its answer.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connect_to(port);
  send_all(fd, bytes);
  std::string raw;
  auto deadline = clock::now() + timeout;
  try {
    while (clock::now() < deadline && read_some(fd, raw, timeout)) {
    }
  } catch (const std::exception&) {
  }
  close(fd);
  return raw;
}

// The delegated constructor has finished when read_head runs, so if that throws, the destructor
// still runs and closes the socket.
EventStream::EventStream(int port, const std::string& method, const std::string& target, const std::string& body,
                         const std::map<std::string, std::string>& headers)
    : EventStream(SendOnly{}, port, method, target, body, headers) {
  read_head();
}

// Returns without reading anything, so a test can act while the answer is pending. head_within, or
// the first fill, reads the head later.
EventStream::EventStream(SendOnly, int port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers) {
  fd_ = connect_to(port);
  send_all(fd_, build_request(port, method, target, body, headers, false));
}

bool EventStream::head_within(std::chrono::milliseconds timeout) {
  if (head_read_) return true;
  pollfd p{fd_, POLLIN, 0};
  if (raw_.empty() && poll(&p, 1, static_cast<int>(timeout.count())) == 0) return false;
  read_head();  // the head has begun to arrive (or the connection closed: that throws)
  return true;
}

// The flag is set before reading, so the head is read at most once. Bytes that arrived behind it
// stay in raw_ as the start of the body.
void EventStream::read_head() {
  if (head_read_) return;
  head_read_ = true;
  size_t head = 0;
  while ((head = parse_head(raw_, status_, headers_)) == 0) {
    if (!read_some(fd_, raw_, std::chrono::seconds(120))) throw std::runtime_error("closed before the head");
  }
  raw_.erase(0, head);
  chunked_ = headers_.count("transfer-encoding") && headers_["transfer-encoding"] == "chunked";
  if (headers_["content-type"].rfind("text/event-stream", 0) != 0) {
    // A plain answer: read it whole.
    size_t want = headers_.count("content-length") ? std::stoul(headers_["content-length"]) : 0;
    // Without a content-length, want is 0 and error_body_ stays empty. Setting ended_ below makes
    // later calls for events return nothing.
    while (raw_.size() < want && read_some(fd_, raw_, std::chrono::seconds(60))) {
    }
    error_body_ = raw_.substr(0, want);
    ended_ = true;
  }
}

EventStream::~EventStream() { close(); }

// Resetting fd_ makes a second call harmless, such as the destructor's after an explicit close.
void EventStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Moves one more piece of the body into decoded_ and returns true, or returns false at the end of
// the stream. A timeout throws from read_some.
bool EventStream::fill(std::chrono::milliseconds timeout) {
  read_head();
  if (ended_ || fd_ < 0) return false;
  while (true) {
    if (chunked_) {
      auto e = raw_.find("\r\n");
      if (e != std::string::npos) {
        size_t len = std::stoul(raw_.substr(0, e), nullptr, 16);
        if (len == 0) {
          ended_ = true;
          return false;
        }
        // A chunk is taken only when its size line, data and closing line break have all arrived;
        // until then raw_ stays untouched and the size is parsed again after the next read.
        if (raw_.size() >= e + 2 + len + 2) {
          decoded_ += raw_.substr(e + 2, len);
          raw_.erase(0, e + 2 + len + 2);
          return true;
        }
      }
    } else if (!raw_.empty()) {
      decoded_ += raw_;
      raw_.clear();
      return true;
    }
    if (!read_some(fd_, raw_, timeout)) {
      ended_ = true;
      if (!chunked_ && !raw_.empty()) {
        decoded_ += raw_;
        raw_.clear();
        return true;
      }
      return false;
    }
  }
}

// Events and chunks need not line up: one event may span several chunks and one chunk may hold
// several events, the rest waiting in decoded_. An unfinished event at the end of the stream is
// not returned.
std::optional<std::string> EventStream::next_raw(std::chrono::milliseconds timeout) {
  while (true) {
    auto e = decoded_.find("\n\n");
    if (e != std::string::npos) {
      std::string ev = decoded_.substr(0, e + 2);
      decoded_.erase(0, e + 2);
      return ev;
    }
    if (!fill(timeout)) return std::nullopt;
  }
}

std::optional<boost::json::object> EventStream::next(std::chrono::milliseconds timeout) {
  auto raw = next_raw(timeout);
  if (!raw) return std::nullopt;
  if (raw->rfind("data: ", 0) != 0) throw std::runtime_error("not a data line: " + *raw);
  // The 8 is the six characters of "data: " plus the two closing line breaks: a frame holding {}
  // is 10 long and leaves 2.
  return boost::json::parse(raw->substr(6, raw->size() - 8)).as_object();
}

}  // namespace hm::test
