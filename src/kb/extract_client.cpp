#include "kb/extract_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "config.hpp"

namespace hm::kb {
namespace fs = std::filesystem;
using protocol::FrameType;
using Clock = std::chrono::steady_clock;

namespace {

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

// Where the kernel's own file systems are mounted.
constexpr std::array<std::string_view, 3> kKernelFolders = {"/proc", "/sys", "/dev"};

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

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

fs::path helper_path(const fs::path& chosen) {
  if (!chosen.empty()) return chosen;
  const fs::path dir = config::executable_dir();
  return dir.empty() ? fs::path() : dir / kHelperName;
}

}  // namespace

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
  } else if (in_kernel_file_system(fd_, status)) {
    refusal = path.string() + " lies in a file system of the kernel (/proc, /sys or /dev)";
  }
  if (!refusal.empty()) {
    ::close(fd_);
    throw std::runtime_error(refusal);
  }
  size_ = static_cast<uint64_t>(status.st_size);
}

DocumentFile::~DocumentFile() { ::close(fd_); }

HelperProcess::HelperProcess(const ExtractLimits& limits, uint64_t document_bytes, bool recognise) : limits_(limits) {
  if (recognise) limits_.cpu_per_answer += limits.recognition.cpu_per_page;
  const fs::path executable = helper_path(limits.helper);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw system_failure("cannot make a socket for the extraction helper", errno);
  }
  socket_ = ends[0];
  const uint64_t memory_bytes = limits.address_space + document_bytes;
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
    std::string recognise_flag = "--recognise";
    std::string data = limits.recognition.data.string();
    std::string languages = limits.recognition.language_list();
    std::vector<char*> argv = {program.data()};
    if (recognise) argv.insert(argv.end(), {recognise_flag.data(), data.data(), languages.data()});
    argv.push_back(nullptr);
    std::string sanitizer_options = "ASAN_OPTIONS=hard_rss_limit_mb=" +
                                    std::to_string(std::max<uint64_t>(memory_bytes >> 20, 1)) +
                                    ":can_use_proc_maps_statm=0";
    // Tesseract's OpenMP would start threads, which the helper may not.
    std::string one_thread = "OMP_THREAD_LIMIT=1";
    std::vector<char*> envp;
    if (kAddressSanitizer) envp.push_back(sanitizer_options.data());
    if (recognise) envp.push_back(one_thread.data());
    envp.push_back(nullptr);
    error = ::posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  }
  ::close(ends[1]);
  if (error != 0) {
    pid_ = -1;
    end();
    throw system_failure("cannot start the extraction helper " + executable.string(), error);
  }

  // The helper reads nothing before its first request, which comes after this.
  const rlimit memory{memory_bytes, memory_bytes};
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
    rusage usage{};
    while (::wait4(pid_, nullptr, 0, &usage) < 0 && errno == EINTR) {
    }
    spent_ = cpu_of(usage);
    pid_ = -1;
  }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

std::chrono::nanoseconds HelperProcess::cpu_used() const {
  if (pid_ <= 0) return spent_;
  timespec t{};
  if (::clock_gettime(clock_, &t) != 0) return spent_;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void HelperProcess::send(const DocumentFile& file, const protocol::Request& request) {
  if (pid_ < 0) return;
  max_text_ = request.max_text;
  header_got_ = 0;
  payload_got_ = 0;
  answer_start_ = cpu_used();
  protocol::Request copy = request;
  protocol::RequestMessage message(copy);
  message.attach(file.fd());
  ssize_t n;
  do {
    n = ::sendmsg(socket_, &message.header, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The request is far smaller than a socket buffer, so it goes whole or not at all;
  // a helper that has already ended shows in next().
  if (n != static_cast<ssize_t>(sizeof request)) end();
}

// Fills data[got..size) as far as the helper delivers by `deadline`, while it has
// CPU time left for this answer: its CPU time cannot grow faster than the wall
// clock, so a wait of the time left never lets it overrun by more than one check.
// False when the bytes are not all there: by the deadline, or because the helper
// has ended (then it is ended here too).
bool HelperProcess::receive(char* data, size_t size, size_t& got, Deadline deadline) {
  while (got < size) {
    const auto left = limits_.cpu_per_answer - (cpu_used() - answer_start_);
    if (left <= std::chrono::nanoseconds::zero()) {
      end();
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto wait = std::min<std::chrono::nanoseconds>(left, deadline - now);
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    pollfd p{socket_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      end();
      return false;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(socket_, data + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      end();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<HelperProcess::Frame> HelperProcess::next(Deadline deadline) {
  if (pid_ < 0) return std::nullopt;
  if (header_got_ < sizeof header_) {
    if (!receive(reinterpret_cast<char*>(&header_), sizeof header_, header_got_, deadline)) return std::nullopt;
    bool fits = false;
    switch (header_.type) {
      case FrameType::opened:
        fits = header_.length == sizeof(uint32_t);
        break;
      case FrameType::section:
        fits = header_.length <= max_text_;
        break;
      case FrameType::section_failed:
      case FrameType::pages_end:
      case FrameType::section_encrypted:
      case FrameType::recognising:
      case FrameType::recognition_wanted:
        fits = header_.length == 0;
        break;
      case FrameType::document_failed:
        fits = header_.length <= protocol::kMaxMessage;
        break;
    }
    if (!fits) {
      end();
      return std::nullopt;
    }
    payload_.assign(header_.length, '\0');
    payload_got_ = 0;
  }
  if (!receive(payload_.data(), payload_.size(), payload_got_, deadline)) return std::nullopt;
  Frame frame{header_.type, std::move(payload_)};
  payload_.clear();
  header_got_ = 0;
  answer_start_ = cpu_used();
  return frame;
}

DocumentClock::DocumentClock(const ExtractLimits& limits)
    : wall_end_(Clock::now() + limits.document_wall), cpu_budget_(limits.document_cpu) {}

HelperProcess::Deadline DocumentClock::wait_until(HelperProcess::Deadline deadline) const {
  return std::min({deadline, wall_end_, Clock::now() + std::chrono::seconds(1)});
}

void DocumentClock::check(const HelperProcess& helper, const fs::path& path) const {
  if (Clock::now() >= wall_end_) {
    throw std::runtime_error(path.string() + " took longer to read than a document may take");
  }
  if (cpu_spent_ + helper.cpu_used() > cpu_budget_) {
    throw std::runtime_error(path.string() + " took more CPU time to read than a document may take");
  }
}

void DocumentClock::charge(const HelperProcess& helper) { cpu_spent_ += helper.cpu_used(); }

void DocumentClock::extend(std::chrono::milliseconds wall, std::chrono::milliseconds cpu) {
  wall_end_ += wall;
  cpu_budget_ += cpu;
}

}  // namespace hm::kb
