#include "port/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <utility>

namespace hm::port {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The descriptor that a helper holds its end of the channel as.
constexpr int kChannel = 3;

// AddressSanitizer reserves terabytes of address space for its shadow memory at
// start, so a helper built with it cannot run under RLIMIT_AS. Such a build bounds
// the helper's memory by the sanitizer's own resident-size limit instead, read from
// getrusage (the helper may not open /proc/self/statm).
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

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

#if defined(__linux__)
// Where the kernel's own file systems are mounted.
constexpr std::array<std::string_view, 3> kKernelFolders = {"/proc", "/sys", "/dev"};

// Whether the open file `fd`, of status `status`, lies below one of kKernelFolders.
// Their file systems have no device of their own (major number 0), so a file on a
// disk is known without asking where it lies.
bool in_kernel_file_system(int fd, const struct stat& status) {
  if (major(status.st_dev) != 0) return false;
  char real[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), real, sizeof real);
  if (n <= 0) return true;  // without /proc, no file can be placed
  const std::string_view text(real, static_cast<size_t>(n));
  for (const auto folder : kKernelFolders) {
    if (text.starts_with(folder) && (text.size() == folder.size() || text[folder.size()] == '/')) return true;
  }
  return false;
}
#else
bool in_kernel_file_system(int, const struct stat&) { return false; }
#endif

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

std::chrono::nanoseconds cpu_of(const rusage& usage) {
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A message with room for one descriptor beside it, as sendmsg and recvmsg take it.
// Points into itself, so it stays where it was made.
struct FileMessage {
  FileMessage(void* data, size_t size) : io{data, size} {
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  FileMessage(const FileMessage&) = delete;
  FileMessage& operator=(const FileMessage&) = delete;

  void attach(int fd) {
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The descriptor that came with the message, or -1.
  int attached() {
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof fd)) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    return fd;
  }

  iovec io;
  msghdr header{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
};

}  // namespace

HelperFile::HelperFile(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw system_failure("cannot open " + path.string(), errno);
  struct stat status;
  std::string refusal;
  if (::fstat(fd, &status) != 0) {
    refusal = std::string("cannot read ") + path.string() + ": " + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    refusal = path.string() + " is not a regular file";
  } else if (in_kernel_file_system(fd, status)) {
    refusal = path.string() + " lies in a file system of the kernel (/proc, /sys or /dev)";
  }
  if (!refusal.empty()) {
    ::close(fd);
    throw std::runtime_error(refusal);
  }
  handle_ = fd;
  size_ = static_cast<uint64_t>(status.st_size);
}

HelperFile::~HelperFile() { ::close(static_cast<int>(handle_)); }

size_t HelperFile::read(char* out, size_t size) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(handle_), out, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::runtime_error(std::strerror(errno));
  return static_cast<size_t>(n);
}

struct HelperProcess::State {
  pid_t pid = -1;
  int socket = -1;
  clockid_t clock{};
  std::chrono::nanoseconds spent{};  // CPU time of the ended helper
};

HelperProcess::HelperProcess(const HelperLaunch& launch) : s_(std::make_unique<State>()) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw system_failure("cannot make a socket for the helper " + launch.program.string(), errno);
  }
  s_->socket = ends[0];
  int error;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, ends[1], kChannel);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, kChannel + 1);
    // The service ignores SIGPIPE and its threads may block signals; the helper
    // starts with neither.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = launch.program.string();
    std::vector<std::string> arguments = launch.arguments;
    std::vector<char*> argv = {program.data()};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    if (kAddressSanitizer) {
      const uint64_t mb = launch.memory == 0 ? 0 : std::max<uint64_t>(launch.memory >> 20, 1);
      environment.push_back("ASAN_OPTIONS=hard_rss_limit_mb=" + std::to_string(mb) + ":can_use_proc_maps_statm=0");
    }
    environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    error = ::posix_spawn(&s_->pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  }
  ::close(ends[1]);
  if (error != 0) {
    s_->pid = -1;
    kill();
    throw system_failure("cannot start the helper " + launch.program.string(), error);
  }

  // The helper reads nothing before its first message, which comes after this.
  const rlimit memory{launch.memory, launch.memory};
  const rlimit no_core{0, 0};  // a crash on a hostile file is expected, not worth a dump
  int failure = 0;
  if ((!kAddressSanitizer && launch.memory != 0 && ::prlimit(s_->pid, RLIMIT_AS, &memory, nullptr) != 0) ||
      ::prlimit(s_->pid, RLIMIT_CORE, &no_core, nullptr) != 0) {
    failure = errno;
  }
  if (failure == 0) failure = ::clock_getcpuclockid(s_->pid, &s_->clock);
  if (failure != 0) {
    kill();
    throw system_failure("cannot limit the helper " + launch.program.string(), failure);
  }
}

HelperProcess::~HelperProcess() { kill(); }

void HelperProcess::kill() {
  if (s_->pid > 0) {
    ::kill(s_->pid, SIGKILL);
    rusage usage{};
    while (::wait4(s_->pid, nullptr, 0, &usage) < 0 && errno == EINTR) {
    }
    s_->spent = cpu_of(usage);
    s_->pid = -1;
  }
  if (s_->socket >= 0) {
    ::close(s_->socket);
    s_->socket = -1;
  }
}

bool HelperProcess::running() const { return s_->pid > 0; }

int64_t HelperProcess::id() const { return s_->pid > 0 ? s_->pid : -1; }

std::chrono::nanoseconds HelperProcess::cpu_used() const {
  if (s_->pid <= 0) return s_->spent;
  timespec t{};
  if (::clock_gettime(s_->clock, &t) != 0) return s_->spent;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool HelperProcess::send(const void* data, size_t size, const HelperFile& file) {
  if (s_->pid < 0) return false;
  FileMessage message(const_cast<void*>(data), size);
  message.attach(static_cast<int>(file.native()));
  ssize_t n;
  do {
    n = ::sendmsg(s_->socket, &message.header, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A message far smaller than a socket buffer goes whole or not at all.
  if (n != static_cast<ssize_t>(size)) {
    kill();
    return false;
  }
  return true;
}

std::ptrdiff_t HelperProcess::receive(char* out, size_t size, Deadline deadline) {
  if (s_->pid < 0) return -1;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{s_->socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(s_->socket, out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    return n;
  }
  kill();
  return -1;
}

ReceivedFile::~ReceivedFile() {
  if (valid()) ::close(static_cast<int>(native_));
}

ServiceChannel::ServiceChannel(int argc, char** argv) : handle_(kChannel) {
#if defined(__linux__)
  // A helper left behind by a service that died could go on with a file that never
  // ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (::fcntl(kChannel, F_GETFD) < 0) throw std::runtime_error("not started as a helper: no channel");
  for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i]);
}

ServiceChannel::~ServiceChannel() { ::close(static_cast<int>(handle_)); }

std::optional<ReceivedFile> ServiceChannel::receive(void* out, size_t size) {
  const int channel = static_cast<int>(handle_);
  FileMessage message(out, size);
  ssize_t n;
  do {
    n = ::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  ReceivedFile file(message.attached());
  // A stream socket may deliver the rest of the message later.
  for (size_t got = static_cast<size_t>(n); got < size;) {
    const ssize_t m = ::recv(channel, static_cast<char*>(out) + got, size - got, 0);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return std::nullopt;
    got += static_cast<size_t>(m);
  }
  return file;
}

bool ServiceChannel::send(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(static_cast<int>(handle_), p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

MappedFile::MappedFile(ReceivedFile file) : file_(std::move(file)) {
  if (!file_.valid()) return;
  const int fd = static_cast<int>(file_.native());
  // Its size from the descriptor's end: the sandbox lets no file's status be read.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) return;
  void* at = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  data_ = {static_cast<const char*>(at), static_cast<size_t>(size)};
}

MappedFile::~MappedFile() {
  if (!data_.empty()) ::munmap(const_cast<char*>(data_.data()), data_.size());
}

}  // namespace hm::port
