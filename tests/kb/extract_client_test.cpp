#include "kb/extract_client.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extract_helper/sandbox.hpp"
#include "kb/pdf.hpp"
#include "support/backend_process.hpp"
#include "support/extract_helper.hpp"
#include "support/pdf_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Helper : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

std::chrono::milliseconds cpu_time_of(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return {};
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(t.tv_sec) +
                                                               std::chrono::nanoseconds(t.tv_nsec));
}

// A helper killed from outside in the middle of a page costs that page only; while
// it runs it holds nothing but /dev/null, its socket and the document, and no
// environment.
TEST_F(Helper, KilledMidDocumentCostsOnePage) {
  const fs::path file = dir_ / "guide.pdf";
  test::write_raw_pdf(file, {test::text_page("Page one"), test::endless_page(), test::text_page("Page three")});

  std::atomic<bool> done = false;
  pid_t killed = -1;
  std::vector<std::string> descriptors;
  std::string environment = "unread";
  std::thread killer([&] {
    while (!done) {
      for (const pid_t pid : test::extract_helper_children()) {
        // Opening the document and its first page take milliseconds.
        if (cpu_time_of(pid) < 300ms) continue;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
          descriptors.push_back(fs::read_symlink(fd.path()).string());
        }
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        environment.assign(std::istreambuf_iterator<char>(in), {});
        ::kill(pid, SIGKILL);
        killed = pid;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ::testing::internal::CaptureStderr();
  std::vector<std::string> pages;
  EXPECT_NO_THROW(pages = extract_pages(file, {.cpu_per_answer = 600s}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  done = true;
  killer.join();

  ASSERT_NE(killed, -1);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("Page one"), std::string::npos);
  EXPECT_EQ(pages[1], "");
  EXPECT_NE(pages[2].find("Page three"), std::string::npos);
  EXPECT_TRUE(log.ends_with(": hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from guide.pdf\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(environment, std::string("ASAN_OPTIONS=hard_rss_limit_mb=1024:can_use_proc_maps_statm=0") + '\0');
#else
  EXPECT_EQ(environment, "");
#endif
  const std::string document = fs::canonical(file).string();
  EXPECT_GE(descriptors.size(), 5u);
  for (const auto& target : descriptors) {
    EXPECT_TRUE(target == "/dev/null" || target.starts_with("socket:") || target == document) << target;
  }
}

TEST_F(Helper, EndingBeforeItOpensTheDocumentFailsTheDocument) {
#if defined(__SANITIZE_ADDRESS__)
  // There the helper's memory limit is the sanitizer's resident-size check, made ten
  // times a second: too late for a document that opens in milliseconds.
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  test::write_pdf(dir_ / "guide.pdf", {"Water first", "Fire last"});
  // Too little memory to open anything.
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(extract_pages(dir_ / "guide.pdf", {.address_space = uint64_t{8} << 20}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(test::extract_helper_children().empty());
}

// What a forked child of this (single-threaded) test process reports, as text on a
// pipe, after running `probe`; its exit status says whether it got that far.
std::string in_child(const std::function<std::string()>& probe) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string said = probe();
    const ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child ended abnormally)";
  return said;
}

std::string outcome(int result) { return result < 0 ? std::strerror(errno) : "allowed"; }

// Inside the sandbox a process cannot open a file by its path (so neither the
// database nor a model), make or connect a socket (so no network, not even the
// service's own port), start a process or signal one; it can still use what it was
// handed.
TEST(Sandbox, NoFilesNoNetworkNoProcesses) {
  test::TempDir tmp;
  const fs::path secret = tmp.path() / "app.db";
  std::ofstream(secret) << "conversations";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int handed[2];  // stands for the helper's socket to the service
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, handed), 0);

  const std::string said = in_child([&] {
    const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);  // made before, used after
    try {
      enter_sandbox();
    } catch (const std::exception& e) {
      return std::string("no sandbox: ") + e.what();
    }
    std::map<std::string, std::string> seen;
    seen["open"] = outcome(::open(secret.c_str(), O_RDONLY));
    seen["openat"] = outcome(::openat(AT_FDCWD, "/etc/hostname", O_RDONLY));
    seen["create"] = outcome(::open((tmp.path() / "new").c_str(), O_WRONLY | O_CREAT, 0600));
    seen["socket"] = outcome(::socket(AF_INET, SOCK_STREAM, 0));
    seen["unix socket"] = outcome(::socket(AF_UNIX, SOCK_STREAM, 0));
    seen["connect"] = outcome(::connect(unconnected, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(0);
    seen["fork"] = outcome(forked);
    seen["kill"] = outcome(::kill(::getppid(), 0));
    char* argv[] = {const_cast<char*>("true"), nullptr};
    seen["exec"] = outcome(::execv("/bin/true", argv));
    seen["send on the handed socket"] = outcome(static_cast<int>(::send(handed[1], "x", 1, 0)));
    std::string out;
    for (const auto& [what, result] : seen) out += what + ": " + result + "\n";
    return out;
  });
  ::close(listener);
  ::close(handed[1]);
  char got = 0;
  EXPECT_EQ(::recv(handed[0], &got, 1, MSG_DONTWAIT), 1);
  ::close(handed[0]);
  const std::string denied = std::strerror(EPERM);
  EXPECT_EQ(said, "connect: " + denied + "\ncreate: " + denied + "\nexec: " + denied + "\nfork: " + denied +
                      "\nkill: " + denied + "\nopen: " + denied + "\nopenat: " + denied +
                      "\nsend on the handed socket: allowed\nsocket: " + denied + "\nunix socket: " + denied + "\n");
}

// The lines of /proc/<pid>/<file> that start with `names`.
std::string proc_lines(pid_t pid, const std::string& file, const std::vector<std::string>& names) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const auto& name : names) {
      if (line.starts_with(name)) {
        std::istringstream words(line.substr(name.size()));
        std::string word, kept;
        while (words >> word) kept += " " + word;
        out += name + kept + "\n";
      }
    }
  }
  return out;
}

// Whether this machine lets a process of this user make the namespaces in `flags`.
bool machine_allows(int flags) {
  return in_child([flags] { return ::unshare(flags) == 0 ? std::string("yes") : std::string("no"); }) == "yes";
}

// The helper the service starts is in that sandbox from before its first request.
TEST_F(Helper, RunsShutOffFromTheMachine) {
  const fs::path file = dir_ / "guide.pdf";
  test::write_pdf(file, {"Water first"});
  const DocumentFile document(file);
  HelperProcess helper({.helper = test::built_extract_helper()}, document.size());
  helper.send(document, {protocol::DocumentKind::pdf, 0, 1 << 20});
  const auto opened = helper.next(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(opened && opened->type == protocol::FrameType::opened);

  EXPECT_EQ(proc_lines(helper.pid(), "status",
                       {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:", "NoNewPrivs:", "Seccomp:"}),
            "CapInh: 0000000000000000\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
            "CapAmb: 0000000000000000\nNoNewPrivs: 1\nSeccomp: 2\n");
  EXPECT_EQ(proc_lines(helper.pid(), "limits", {"Max file size", "Max core file size", "Max processes",
                                                 "Max open files"}),
            "Max file size 0 0 bytes\nMax core file size 0 0 bytes\nMax processes 0 0 processes\n"
            "Max open files " + std::to_string(kMaxFiles) + " " + std::to_string(kMaxFiles) + " files\n");
  auto namespace_of = [](const std::string& pid, const char* kind) {
    return fs::read_symlink("/proc/" + pid + "/ns/" + kind).string();
  };
  const std::string own = std::to_string(::getpid()), its = std::to_string(helper.pid());
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's resident-size check runs on a thread of its own, and a process
  // with threads cannot make a user namespace.
  const bool user = false;
#else
  const bool user = machine_allows(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET);
#endif
  const bool others = user || machine_allows(CLONE_NEWNS | CLONE_NEWNET);
  EXPECT_EQ(namespace_of(its, "user") != namespace_of(own, "user"), user);
  EXPECT_EQ(namespace_of(its, "net") != namespace_of(own, "net"), others);
  EXPECT_EQ(namespace_of(its, "mnt") != namespace_of(own, "mnt"), others);
  if (::geteuid() == 0 || user) {  // the bounding set can be emptied
    EXPECT_EQ(proc_lines(helper.pid(), "status", {"CapBnd:"}), "CapBnd: 0000000000000000\n");
  }
}

}  // namespace
}  // namespace hm::kb
