// The helper processes of the platform layer keep their promises on the platform
// they are built for: these tests run unchanged on Linux and, as Windows programs,
// under Wine, against a helper of their own (helper_child.cpp). Only the probes of
// the processes and descriptors themselves look at the platform.
#include "port/helper_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "helper_child.hpp"
#include "support/temp_dir.hpp"
#include "port/environment.hpp"

namespace hm::port {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChildCommand;
using test::ChildOp;

using Folder = test::TempDir;

// Writes `content` to the file `name` (UTF-8) in `folder` and gives its path.
fs::path write_in(const Folder& folder, const std::string& name, const std::string& content) {
  const fs::path file = folder.path() / path_from_utf8(name);
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

fs::path child_program() {
  return executable_path().parent_path() / ("helper_child" + std::string(kExecutableSuffix));
}

HelperLaunch child_launch() {
  HelperLaunch launch;
  launch.program = child_program();
  return launch;
}

bool order(HelperProcess& child, const HelperFile& file, ChildOp op) {
  const ChildCommand command{op};
  return child.send(&command, sizeof command, file);
}

// The child's reply to `command`, sent with `file`; what went wrong otherwise.
std::string ask(HelperProcess& child, const HelperFile& file, ChildCommand command) {
  if (!child.send(&command, sizeof command, file)) return "(not sent)";
  const auto deadline = Clock::now() + 120s;
  auto fill = [&](char* out, size_t size) {
    for (size_t got = 0; got < size;) {
      const auto n = child.receive(out + got, size - got, deadline);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  uint32_t length = 0;
  if (!fill(reinterpret_cast<char*>(&length), sizeof length)) return "(no reply)";
  std::string text(length, '\0');
  if (!fill(text.data(), text.size())) return "(cut reply)";
  return text;
}

bool under_wine() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// Whether process `id` still runs (a zombie does not).
bool process_runs(int64_t id) {
#if defined(_WIN32)
  const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (!h) return false;
  const bool runs = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return runs;
#else
  if (::kill(static_cast<pid_t>(id), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "Z";
#endif
}

void kill_process(int64_t id) {
#if defined(_WIN32)
  const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (h) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(id), SIGKILL);
#endif
}

// Waits until process `id` has ended, for a minute at most.
bool ends_within_a_minute(int64_t id) {
  const auto until = Clock::now() + 60s;
  while (process_runs(id)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A plain child process of this test (no helper, no job, no limits): started,
// killed, waited for.
class PlainProcess {
 public:
  explicit PlainProcess(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
    std::wstring line = L"\"" + child_program().native() + L"\"";
    for (const auto& a : arguments) line += L" \"" + path_from_utf8(a).native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(child_program().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &started)) {
      throw std::runtime_error("CreateProcessW failed");
    }
    ::CloseHandle(started.hThread);
    process_ = started.hProcess;
#else
    std::string program = child_program().string();
    std::vector<std::string> words = arguments;
    std::vector<char*> argv = {program.data()};
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char* no_environment[] = {nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), no_environment) != 0) {
      throw std::runtime_error("posix_spawn failed");
    }
#endif
  }
  ~PlainProcess() { kill(); }
  void kill() {
#if defined(_WIN32)
    if (!process_) return;
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    process_ = nullptr;
#else
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

// A file of this process that any child it starts could inherit, as files opened
// by the C library can; its descriptor or handle value.
class InheritableFile {
 public:
  explicit InheritableFile(const fs::path& path) {
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
    value_ = reinterpret_cast<uintptr_t>(handle_);
#else
    // Far above the few descriptors that a helper holds, so that none of its own
    // can be taken for it.
    const int fd = ::open(path.c_str(), O_RDONLY);
    fd_ = ::fcntl(fd, F_DUPFD, 64);
    ::close(fd);
    value_ = static_cast<uint64_t>(fd_);
#endif
  }
  ~InheritableFile() {
#if defined(_WIN32)
    ::CloseHandle(handle_);
#else
    ::close(fd_);
#endif
  }
  uint64_t value() const { return value_; }

 private:
#if defined(_WIN32)
  HANDLE handle_;
#else
  int fd_;
#endif
  uint64_t value_;
};

TEST(HelperFile, ReadsAFileInPiecesAndRefusesWhatIsNoRegularFile) {
  Folder folder;
  const fs::path file = write_in(folder, "Åsa's notes.txt", "water, then fire");
  HelperFile opened(file);
  EXPECT_EQ(opened.size(), 16u);
  std::string read;
  char piece[5];
  for (size_t n; (n = opened.read(piece, sizeof piece)) > 0;) read.append(piece, n);
  EXPECT_EQ(read, "water, then fire");

  fs::create_directories(folder.path() / "sub");
#if defined(_WIN32)
  const fs::path device = "NUL";
#else
  const fs::path device = "/dev/null";
#endif
  for (const fs::path& refused : {folder.path() / "sub", folder.path() / "missing.txt", device}) {
    SCOPED_TRACE(path_to_utf8(refused));
    EXPECT_THROW(HelperFile{refused}, std::runtime_error);
  }
}

TEST(HelperProcess, AProgramThatIsNotThereIsNotStarted) {
  Folder folder;
  HelperLaunch launch;
  launch.program = folder.path() / ("absent" + std::string(kExecutableSuffix));
  EXPECT_THROW(HelperProcess{launch}, std::runtime_error);
}

// Files of any size, and none, reach the helper whole, through a descriptor or
// handle of its own that cannot write them.
TEST(HelperProcess, HandsOverFilesThatItCanOnlyRead) {
  Folder folder;
  std::string large(200 * 1024, 'x');  // more than a pipe holds at once
  for (size_t i = 0; i < large.size(); i += 1000) large[i] = static_cast<char>('a' + i / 1000 % 26);
  HelperProcess child(child_launch());
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"plain.txt", "hello"}, {"empty.txt", ""}, {"日本語 notes.md", "text\n"}, {"large.bin", large}}) {
    SCOPED_TRACE(name);
    const HelperFile file(write_in(folder, name, content));
    EXPECT_EQ(ask(child, file, {ChildOp::file}), "read-only: " + content);
  }
  EXPECT_TRUE(child.running());
}

// It gets the arguments and the environment it is started with, whatever their
// characters, standard streams on the null device, and none of the files of the
// process that started it.
TEST(HelperProcess, StartsWithItsArgumentsAndEnvironmentAndNothingElse) {
  Folder folder;
  const fs::path secret = write_in(folder, "app.db", "conversations");
  const InheritableFile inheritable(secret);
  const HelperFile any(write_in(folder, "any.txt", "x"));
  HelperLaunch launch = child_launch();
  launch.arguments = {"plain", "two words", "", "quote \" inside", "trailing backslash\\",
                      "back\\\\slashes\\\" and a quote", "tab\there", "Åsa 日本語 🙂"};
  launch.environment = {"HM_ONE=1", "HM_TWO=two words, Åsa"};
  HelperProcess child(launch);

  std::string arguments;
  for (const auto& a : launch.arguments) arguments += a + "\n";
  EXPECT_EQ(ask(child, any, {ChildOp::arguments}), arguments);

  std::istringstream lines(ask(child, any, {ChildOp::environment}));
  std::vector<std::string> environment;
  for (std::string line; std::getline(lines, line);) {
    // Wine gives every process of its own its folders, and Windows its system folder.
    // A sanitizer build bounds the helper's memory through the sanitizer's options.
    const bool system_own =
        line.starts_with("ASAN_OPTIONS=") ||
        (kExecutableSuffix == ".exe" &&
         (line.starts_with("WINE") || line.starts_with("SystemRoot=") || line.starts_with("SystemDrive=")));
    if (!system_own) environment.push_back(line);
  }
  EXPECT_EQ(environment, launch.environment);

  EXPECT_EQ(ask(child, any, {ChildOp::standard_streams}), "input ended, output writable, error writable");
  EXPECT_EQ(ask(child, any, {ChildOp::holds, 0, inheritable.value()}), "not held");
}

// A read gives up at its deadline, and a later one still gets what came meanwhile.
TEST(HelperProcess, ReadsWaitUntilTheirDeadlineAndNoLonger) {
  Folder folder;
  const HelperFile first(write_in(folder, "first.txt", "unanswered"));
  const HelperFile second(write_in(folder, "second.txt", "answered"));
  HelperProcess child(child_launch());
  ASSERT_TRUE(order(child, first, ChildOp::silence));
  char byte;
  const auto deadline = Clock::now() + 300ms;
  EXPECT_EQ(child.receive(&byte, 1, deadline), 0);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(child.receive(&byte, 1, Clock::now()), 0) << "a deadline that has come";
  EXPECT_TRUE(child.running());
  EXPECT_EQ(ask(child, second, {ChildOp::file}), "read-only: answered");
}

// Its CPU time grows while it works and stays known once it is killed; a killed
// helper has ended, and its channel with it.
TEST(HelperProcess, KilledItEndsAndItsCpuTimeStaysKnown) {
  Folder folder;
  const HelperFile any(write_in(folder, "any.txt", "x"));
  HelperProcess child(child_launch());
  const int64_t id = child.id();
  EXPECT_GT(id, 0);
  ASSERT_TRUE(order(child, any, ChildOp::spin));
  const auto until = Clock::now() + 120s;
  char byte;
  while (child.cpu_used() < 300ms && Clock::now() < until) {
    ASSERT_EQ(child.receive(&byte, 1, Clock::now() + 50ms), 0) << "it answers nothing while it spins";
  }
  const auto seen = child.cpu_used();
  ASSERT_GE(seen, 300ms) << "its CPU time does not grow";
  EXPECT_TRUE(process_runs(id));

  child.kill();
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.id(), -1);
  EXPECT_GE(child.cpu_used(), seen);
  EXPECT_FALSE(process_runs(id));
  EXPECT_EQ(child.receive(&byte, 1, Clock::now() + 1s), -1);
  EXPECT_FALSE(order(child, any, ChildOp::file));
}

TEST(HelperProcess, AHelperThatEndsShowsInItsNextRead) {
  Folder folder;
  const HelperFile any(write_in(folder, "any.txt", "x"));
  HelperProcess child(child_launch());
  ASSERT_TRUE(order(child, any, ChildOp::exit));
  char byte;
  EXPECT_EQ(child.receive(&byte, 1, Clock::now() + 120s), -1);
  EXPECT_FALSE(child.running());
}

TEST(HelperProcess, DestroyingItKillsTheHelper) {
  Folder folder;
  const HelperFile any(write_in(folder, "any.txt", "x"));
  int64_t id;
  {
    HelperProcess child(child_launch());
    id = child.id();
    ASSERT_TRUE(order(child, any, ChildOp::spin));
  }
  EXPECT_FALSE(process_runs(id));
}

// A helper does not outlive the process that started it, however that one ends.
TEST(HelperProcess, TheHelperEndsWhenItsStarterIsKilled) {
  Folder folder;
  const fs::path report = folder.path() / "grandchild.id";
  PlainProcess starter({test::kGrandchildFlag, path_to_utf8(report)});
  const auto until = Clock::now() + 120s;
  while (!fs::exists(report) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(report)) << "the starter started no helper";
  int64_t grandchild = 0;
  std::ifstream(report) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_runs(grandchild));
  starter.kill();
  const bool ended = ends_within_a_minute(grandchild);
  if (!ended) kill_process(grandchild);  // it spins
  EXPECT_TRUE(ended) << "the helper outlived its starter";
}

// What it may allocate is bounded; below the bound it allocates as it likes.
TEST(HelperProcess, MemoryBeyondItsBoundIsRefused) {
  Folder folder;
  const HelperFile any(write_in(folder, "any.txt", "x"));
  HelperLaunch launch = child_launch();
  launch.memory = uint64_t{256} << 20;
  HelperProcess child(launch);
  EXPECT_EQ(ask(child, any, {ChildOp::allocate, 0, uint64_t{16} << 20}), "allocated");
  const std::string beyond = ask(child, any, {ChildOp::allocate, 0, uint64_t{1} << 30});
  if (beyond == "allocated" && under_wine()) {
    GTEST_SKIP() << "Wine keeps no job's memory limit";
  }
  // Refused, or ended by a sanitizer build's resident-size check.
  EXPECT_TRUE(beyond == "refused" || !child.running()) << beyond;
}

}  // namespace
}  // namespace hm::port
