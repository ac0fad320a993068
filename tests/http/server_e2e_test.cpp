// The HTTP server of the executable under conditions the shared harness cannot
// make: a stop signal the moment READY is read, a low descriptor limit, hostile
// clients that connect and stay silent, stall or send huge bodies.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hm::test
