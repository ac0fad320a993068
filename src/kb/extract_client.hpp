#pragma once
// The service's side of hollowmere-extract, the helper process that reads PDF and
// Word documents, so that a hostile file costs the helper and never the service.
// A helper is started for each document (and again after a page that ended it),
// gets only that document's open descriptor, and runs under limits that no real
// document reaches: its address space, the CPU time it may spend on one answer,
// and the size of the text it hands back.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extract_helper/protocol.hpp"

namespace hm::kb {

inline constexpr std::string_view kHelperName = "hollowmere-extract";
// Names the helper executable to use instead of the one beside the service.
inline constexpr std::string_view kHelperEnv = "BRACKEN_EXTRACT_HELPER";

struct ExtractLimits {
  // RLIMIT_AS of the helper. Ordinary pages need a few tens of MiB.
  uint64_t address_space = uint64_t{1} << 30;
  // CPU time the helper may spend on one answer: opening the document, or one page.
  // Ordinary pages take milliseconds.
  std::chrono::milliseconds cpu_per_answer{10'000};
  // Bytes of text of one PDF page.
  uint32_t page_text = uint32_t{16} << 20;
  // Bytes of text of a whole document: all pages of a PDF, or a Word document.
  uint32_t document_text = uint32_t{128} << 20;
};

// BRACKEN_EXTRACT_HELPER when it is set and not empty, else hollowmere-extract in
// the folder of the running executable.
std::filesystem::path helper_path();

// A document opened for reading, here or by helpers. Throws std::runtime_error
// when the file cannot be opened, is not a regular file (a FIFO or a device could
// block its reader without costing CPU time, or never end), or lies in one of the
// kernel's own file systems (/proc, /sys, /dev: their files describe the machine
// and the service itself, such as its environment), whatever link led there.
class DocumentFile {
 public:
  explicit DocumentFile(const std::filesystem::path& path);
  ~DocumentFile();
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One running helper. Destroying it kills the helper. Not thread-safe.
class HelperProcess {
 public:
  struct Frame {
    protocol::FrameType type;
    std::string payload;
  };

  // Starts `executable` with no environment, its standard streams on /dev/null, no
  // descriptor but its socket, and `limits` set before it is asked anything.
  // Throws std::runtime_error when it cannot be started.
  HelperProcess(const std::filesystem::path& executable, const ExtractLimits& limits);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Hands the helper `file` and asks for `request` (whose max_text also bounds the
  // sections this process accepts).
  void send(const DocumentFile& file, const protocol::Request& request);

  // The helper's next answer. Nothing when the helper has ended, broken the
  // protocol, or used more than the limits' CPU time per answer since the call
  // began; it is then killed, and later calls give nothing too.
  std::optional<Frame> next();

  pid_t pid() const { return pid_; }

 private:
  bool read_exact(char* data, size_t size, std::chrono::nanoseconds cpu_start);
  std::chrono::nanoseconds cpu_time() const;
  void end();

  ExtractLimits limits_;
  pid_t pid_ = -1;
  int socket_ = -1;
  clockid_t clock_{};
  uint32_t max_text_ = 0;
};

}  // namespace hm::kb
