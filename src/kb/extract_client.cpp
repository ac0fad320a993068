#include "kb/extract_client.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "config.hpp"

namespace hm::kb {
namespace fs = std::filesystem;
using protocol::FrameType;

namespace {

// AddressSanitizer reserves terabytes of address space for its shadow memory at
// start, so a helper built with it cannot run under RLIMIT_AS. Such a build bounds
// the helper's memory by the sanitizer's own resident-size limit instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The kernel's own file systems, by where they are mounted and by their kind.
constexpr std::array<std::string_view, 3> kKernelFolders = {"/proc", "/sys", "/dev"};

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

bool in_kernel_file_system(int fd) {
  char real[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), real, sizeof real);
  if (n > 0) {
    const std::string_view text(real, static_cast<size_t>(n));
    for (const auto folder : kKernelFolders) {
      if (text.starts_with(folder) && (text.size() == folder.size() || text[folder.size()] == '/')) return true;
    }
  }
  struct statfs where;
  return ::fstatfs(fd, &where) == 0 && (where.f_type == PROC_SUPER_MAGIC || where.f_type == SYSFS_MAGIC);
}

// posix_spawn's file actions and attributes, released however start-up ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

fs::path helper_path() {
  const char* chosen = std::getenv(std::string(kHelperEnv).c_str());
  if (chosen && *chosen) return chosen;
  const fs::path dir = config::executable_dir();
  return dir.empty() ? fs::path() : dir / kHelperName;
}

DocumentFile::DocumentFile(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw system_failure("cannot open " + path.string(), errno);
  struct stat status;
  std::string refusal;
  if (::fstat(fd_, &status) != 0) {
    refusal = std::string("cannot read ") + path.string() + ": " + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    refusal = path.string() + " is not a regular file";
  } else if (in_kernel_file_system(fd_)) {
    refusal = path.string() + " lies in a file system of the kernel (/proc, /sys or /dev)";
  }
  if (!refusal.empty()) {
    ::close(fd_);
    throw std::runtime_error(refusal);
  }
}

DocumentFile::~DocumentFile() { ::close(fd_); }

HelperProcess::HelperProcess(const fs::path& executable, const ExtractLimits& limits) : limits_(limits) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw system_failure("cannot make a socket for the extraction helper", errno);
  }
  socket_ = ends[0];
  int error;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, ends[1], protocol::kHelperSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, protocol::kHelperSocketFd + 1);
    // The service ignores SIGPIPE and its threads may block signals; the helper
    // starts with neither.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    std::string sanitizer_limit =
        "ASAN_OPTIONS=hard_rss_limit_mb=" + std::to_string(std::max<uint64_t>(limits.address_space >> 20, 1));
    char* envp[] = {kAddressSanitizer ? sanitizer_limit.data() : nullptr, nullptr};
    error = ::posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attributes, argv, envp);
  }
  ::close(ends[1]);
  if (error != 0) {
    pid_ = -1;
    end();
    throw system_failure("cannot start the extraction helper " + executable.string(), error);
  }

  // The helper reads nothing before its first request, which comes after this.
  const rlimit memory{limits.address_space, limits.address_space};
  const rlimit no_core{0, 0};  // a crash on a hostile page is expected, not worth a dump
  int failure = 0;
  if ((!kAddressSanitizer && ::prlimit(pid_, RLIMIT_AS, &memory, nullptr) != 0) ||
      ::prlimit(pid_, RLIMIT_CORE, &no_core, nullptr) != 0) {
    failure = errno;
  }
  if (failure == 0) failure = ::clock_getcpuclockid(pid_, &clock_);
  if (failure != 0) {
    end();
    throw system_failure("cannot limit the extraction helper", failure);
  }
}

HelperProcess::~HelperProcess() { end(); }

void HelperProcess::end() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void HelperProcess::send(const DocumentFile& file, const protocol::Request& request) {
  if (pid_ < 0) return;
  max_text_ = request.max_text;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{const_cast<protocol::Request*>(&request), sizeof request};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.fd();
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    n = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The request is far smaller than a socket buffer, so it goes whole or not at all;
  // a helper that has already ended shows in next().
  if (n != static_cast<ssize_t>(sizeof request)) end();
}

std::chrono::nanoseconds HelperProcess::cpu_time() const {
  timespec t{};
  if (::clock_gettime(clock_, &t) != 0) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Waits as long as the helper has CPU time left: its CPU time cannot grow faster
// than the wall clock, so a wait of the time left never lets it overrun by more
// than one check.
bool HelperProcess::read_exact(char* data, size_t size, std::chrono::nanoseconds cpu_start) {
  while (size > 0) {
    const auto left = limits_.cpu_per_answer - (cpu_time() - cpu_start);
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{socket_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(socket_, data, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<HelperProcess::Frame> HelperProcess::next() {
  if (pid_ < 0) return std::nullopt;
  const auto cpu_start = cpu_time();
  protocol::FrameHeader header;
  if (!read_exact(reinterpret_cast<char*>(&header), sizeof header, cpu_start)) {
    end();
    return std::nullopt;
  }
  bool fits = false;
  switch (header.type) {
    case FrameType::opened:
      fits = header.length == sizeof(uint32_t);
      break;
    case FrameType::section:
      fits = header.length <= max_text_;
      break;
    case FrameType::section_failed:
      fits = header.length == 0;
      break;
    case FrameType::document_failed:
      fits = header.length <= protocol::kMaxMessage;
      break;
  }
  Frame frame{header.type, {}};
  if (fits) {
    frame.payload.resize(header.length);
    fits = read_exact(frame.payload.data(), header.length, cpu_start);
  }
  if (!fits) {
    end();
    return std::nullopt;
  }
  return frame;
}

}  // namespace hm::kb
