// The HTTP server of the executable under conditions the shared harness cannot
// make: a stop signal the moment READY is read, a low descriptor limit, hostile
// clients that connect and stay silent, stall or send huge bodies.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_process.hpp"

extern char** environ;

namespace hm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The executable started by hand: READY read, nothing else waited for.
class Service {
 public:
  struct Options {
    std::optional<rlim_t> nofile;  // soft and hard descriptor limit of the child
    std::optional<rlim_t> nofile_soft;  // soft limit only (hard stays as it is)
  };

  explicit Service(const fs::path& data, Options o = {}) : log_(data / "service.log") {
    fs::create_directories(data);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!kv.starts_with("BRACKEN_DATA_DIR=") && !kv.starts_with("BRACKEN_PORT=")) env.push_back(kv);
    }
    env.push_back("BRACKEN_DATA_DIR=" + data.string());
    env.push_back("BRACKEN_PORT=0");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(err, 2);
      if (o.nofile) {
        rlimit l{*o.nofile, *o.nofile};
        setrlimit(RLIMIT_NOFILE, &l);
      }
      if (o.nofile_soft) {
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = *o.nofile_soft;
        setrlimit(RLIMIT_NOFILE, &l);
      }
      char* argv[] = {const_cast<char*>(HM_BACKEND_EXE), nullptr};
      execve(HM_BACKEND_EXE, argv, envp.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("READY ")) throw std::runtime_error("no READY line: " + log());
    port_ = std::stoi(line.substr(6));
  }

  ~Service() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  int pid() const { return pid_; }

  // Connections are refused between the READY line and the start of serving.
  void wait_until_serving() {
    for (int i = 0; i < 1000; ++i) {
      try {
        http_request(port_, "GET", "/api/health");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(5ms);
      }
    }
    throw std::runtime_error("the service does not answer");
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // SIGTERM, then the exit status (128 + signal when killed by one).
  int terminate() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

  // A line of /proc/<pid>/status ("VmHWM", "VmRSS") in KiB.
  long status_kib(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }

 private:
  fs::path log_;
  int pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

TEST(ServerE2E, StopSignalTheMomentReadyIsReadEndsCleanly) {
  TempDir tmp;
  for (int round = 0; round < 5; ++round) {
    Service s(tmp.path() / ("data" + std::to_string(round)));
    EXPECT_EQ(s.terminate(), 0) << "round " << round << "\n" << s.log();
  }
}

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // Fields 14 and 15 of the line; 3 is the first after the name.
  return (std::stod(v.at(11)) + std::stod(v.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "Max open files" of a process: soft and hard.
std::pair<std::string, std::string> descriptor_limits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ServerE2E, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to tell";
  TempDir tmp;
  Service s(tmp.path() / "data", {.nofile_soft = 512});
  auto [soft, hard] = descriptor_limits(s.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "512");
}

// 400 connections that say nothing, under a limit of 256 descriptors: the service
// neither spins nor stops answering.
TEST(ServerE2E, SilentConnectionsBeyondTheDescriptorLimit) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &raised);  // this test holds 400 connections itself
  TempDir tmp;
  Service s(tmp.path() / "data", {.nofile = 256});
  s.wait_until_serving();
  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  double before = cpu_seconds(s.pid());
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(cpu_seconds(s.pid()) - before, 0.5) << "busy while nothing happens";
  auto health = http_request(s.port(), "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(s.terminate(), 0);
  setrlimit(RLIMIT_NOFILE, &own);
}

// A local program that holds 2,000 connections open and says nothing on any of
// them neither locks the shell out nor keeps them: a shell's connection is
// answered meanwhile, and every silent one is closed after the first-request
// time-out (5 s), not after the keep-alive one.
TEST(ServerE2E, ShellGetsInWhileTwoThousandSilentConnectionsAreHeld) {
  constexpr int kSilent = 2000;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kSilent + 256) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? kSilent + 1024 : own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  TempDir tmp;
  {
    Service s(tmp.path() / "data");
    s.wait_until_serving();
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(s.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "connection " << i;
      silent.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(http_request(s.port(), "GET", "/api/health").status, 200) << "round " << round;
      EXPECT_EQ(http_request(s.port(), "GET", "/api/settings").status, 200) << "round " << round;
    }
    // Each silent connection ends with nothing sent on it (EOF, or a reset when
    // the service closed it straight from its backlog).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t open = 0;
    for (int fd : silent) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
        ++open;
        continue;
      }
      char c;
      EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "the service sent something on a silent connection";
    }
    EXPECT_EQ(open, 0u) << "silent connections still open after 60 s";
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(s.terminate(), 0);
  }
  setrlimit(RLIMIT_NOFILE, &own);
}

// A 16 MiB body of millions of tiny arrays: parsed off the event loop (the health
// route keeps answering meanwhile), refused before it expands, and its memory
// handed back afterwards.
TEST(ServerE2E, HugeBodyNeitherStallsTheServiceNorKeepsItsMemory) {
  TempDir tmp;
  Service s(tmp.path() / "data");
  s.wait_until_serving();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http_request(s.port(), "GET", "/api/health").status, 200);
  const long idle_kib = s.status_kib("VmRSS");

  const size_t limit = 16 * 1024 * 1024;
  std::string body = "{\"system_prompt\": [";
  while (body.size() + 16 < limit) body += "[[0]],";
  body += "0]}";
  std::atomic<bool> answered{false};
  std::string status_line;
  std::thread big([&] {
    auto r = http_request(s.port(), "PUT", "/api/settings", body);
    status_line = std::to_string(r.status);
    answered = true;
  });
  // Health answers keep coming while the body is read and handled.
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  clock::duration longest_gap{};
  size_t answers = 0;
  while (!answered) {
    EXPECT_EQ(http_request(s.port(), "GET", "/api/health").status, 200);
    auto now = clock::now();
    longest_gap = std::max(longest_gap, now - last);
    last = now;
    ++answers;
  }
  big.join();
  EXPECT_EQ(status_line, "413");
  EXPECT_LT(longest_gap, 2s) << "the health route waited for the large body";
  EXPECT_GT(answers, 1u);

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed memory in quarantine and adds its own.
  return;
#endif
  // Parsed within a few times its size, and handed back afterwards.
  EXPECT_LT(s.status_kib("VmHWM") - idle_kib, 8 * static_cast<long>(limit / 1024));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(s.status_kib("VmRSS") - idle_kib, 8 * 1024);
}

}  // namespace
}  // namespace hm::test
