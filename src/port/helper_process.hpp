#pragma once
// Helper processes: programs of this system that do risky work for the service (a
// parser reading a document from anywhere) in a process of their own, which the
// service starts under limits, talks to over a channel, hands files to and kills.
// Both sides are here: the service's (HelperFile, HelperProcess) and the helper's
// own (ServiceChannel, MappedFile).
//
// POSIX: posix_spawn; the limits set with prlimit before the helper is sent anything
// (it reads nothing before its first message); a local stream socket pair, of which
// the helper holds its end as descriptor 3; files handed over as descriptors
// (SCM_RIGHTS); CPU time from the helper's CPU clock; the helper is killed when the
// thread that started it ends (PR_SET_PDEATHSIG, on Linux).
// Windows: the helper is created suspended and put in a job object of its own before
// it runs, whose limits bound its committed memory, its user-mode CPU time and its
// processes (one: it cannot start others), keep it away from the desktop's user
// interface (clipboard, windows of other processes, system settings), end it instead
// of showing a crash dialog, and kill it when the job's one handle closes, which
// includes the service ending in any way; a named pipe of one instance, whose client
// end is the one handle the helper inherits (named on its command line); files
// handed over by duplicating their handle into the helper, with read access only.
// Neither platform restricts what the helper could open by name with the rights of
// its user: that is the helper's own sandbox (Linux), or not done yet (Windows).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::port {

// How this platform names an executable file: ".exe" on Windows, nothing elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// A file opened to be read in this process and handed to helpers, never inherited
// by any process.
class HelperFile {
 public:
  // Opens `path` for reading. Throws std::runtime_error when it cannot be opened, is
  // not a regular file (a FIFO or a device could block its reader without costing
  // CPU time, or never end; opening waits for neither), or, on Linux, lies in one of
  // the kernel's own file systems (/proc, /sys, /dev: their files describe the
  // machine and the service itself, such as its environment), whatever link led
  // there.
  explicit HelperFile(const std::filesystem::path& path);
  ~HelperFile();
  HelperFile(const HelperFile&) = delete;
  HelperFile& operator=(const HelperFile&) = delete;

  // Its size in bytes when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to `size` bytes from where the last read ended, and returns how many;
  // 0 at the end of the file. Throws std::runtime_error with the system's reason.
  size_t read(char* out, size_t size);
  // The descriptor, or the HANDLE on Windows.
  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_;
  uint64_t size_ = 0;
};

// How a helper is started.
struct HelperLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;    // after the program's own name, UTF-8
  std::vector<std::string> environment;  // NAME=value: all the environment it gets
  // Bytes of memory it may take: of address space on POSIX (RLIMIT_AS), committed
  // on Windows (so a file it maps does not count there); 0: no bound. A build with
  // AddressSanitizer, which reserves terabytes of address space, bounds its
  // resident size instead (the sanitizer's own check, set in its environment).
  uint64_t memory = 0;
  // User-mode CPU time after which the system ends it, on Windows (its job's
  // limit); 0: no bound. POSIX sets none: the owner watches cpu_used().
  std::chrono::milliseconds cpu_time{0};
};

// One running helper, as its service holds it. Destroying it kills the helper. Not
// thread-safe.
class HelperProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts launch.program with its standard streams on the null device, no
  // environment but launch.environment (on Windows, under Wine, Wine adds its own
  // variables), nothing inherited but its end of the channel, no core dump on
  // POSIX, the signal mask and SIGPIPE's handling at their defaults, and its
  // limits. Throws std::runtime_error when it cannot be started or limited.
  explicit HelperProcess(const HelperLaunch& launch);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Sends the `size` bytes at `data` and hands the helper `file`: it receives a
  // descriptor or handle of its own for it, which can only read
  // (ServiceChannel::receive). A message must be much smaller than the channel's
  // buffer (a few KiB), so that it goes whole. False when the helper has ended or
  // the channel failed; the helper is then killed.
  bool send(const void* data, size_t size, const HelperFile& file);

  // Receives up to `size` bytes into `out`: what has arrived, waiting until
  // something has or `deadline` has come. Returns how many (0 when nothing came by
  // the deadline), or -1 when the helper has closed its end (it has ended) or the
  // channel failed; the helper is then killed.
  std::ptrdiff_t receive(char* out, size_t size, Deadline deadline);

  // Kills the helper, waits until it has ended and closes the channel; its CPU time
  // stays known. Nothing once it has been killed.
  void kill();

  bool running() const;
  // Its process id while it runs, or -1.
  int64_t id() const;
  // CPU time the helper has used: so far while it runs, all of it once killed.
  std::chrono::nanoseconds cpu_used() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A file that came with a message from the service: this process's own descriptor
// or handle for it, closed when this is destroyed.
class ReceivedFile {
 public:
  ReceivedFile() = default;
  explicit ReceivedFile(std::intptr_t native) : native_(native) {}
  ~ReceivedFile();
  ReceivedFile(ReceivedFile&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  ReceivedFile& operator=(ReceivedFile&&) = delete;
  ReceivedFile(const ReceivedFile&) = delete;

  // False when the message came without a file.
  bool valid() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

// The channel to the service, as a helper holds it. Its calls make no system call
// that the Linux helper's sandbox refuses (extract_helper/sandbox.hpp): receiving
// and sending on the channel, and closing.
class ServiceChannel {
 public:
  // Takes over the channel that this process was started with, from its command
  // line `argc`, `argv` as main() got them, and on Linux asks to be killed when the
  // thread of the service that started it ends. arguments() are the rest of the
  // command line. Throws std::runtime_error when the process was not started as a
  // helper.
  ServiceChannel(int argc, char** argv);
  ~ServiceChannel();
  ServiceChannel(const ServiceChannel&) = delete;
  ServiceChannel& operator=(const ServiceChannel&) = delete;

  // What followed the program's name (and the channel) on the command line: the
  // arguments of HelperLaunch, in UTF-8.
  const std::vector<std::string>& arguments() const { return arguments_; }

  // Receives a message of exactly `size` bytes into `out`, and the file that came
  // with it (not valid() when none did). Nothing once the service has closed the
  // channel, or when it fails.
  std::optional<ReceivedFile> receive(void* out, size_t size);
  // Sends all `size` bytes at `data`. False when the service has gone.
  bool send(const void* data, size_t size);

 private:
  std::intptr_t handle_;
  std::vector<std::string> arguments_;
};

// A received file mapped into memory, read-only, for as long as this lives; the file
// stays open meanwhile. Its size is taken from the file itself, without asking for
// its status (which the Linux helper's sandbox refuses).
class MappedFile {
 public:
  // Throws std::bad_alloc when the file cannot be mapped: the memory limit, most
  // likely. An empty file maps to no bytes.
  explicit MappedFile(ReceivedFile file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view data() const { return data_; }

 private:
  ReceivedFile file_;
  std::string_view data_;
};

}  // namespace hm::port
