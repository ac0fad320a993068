#pragma once
// The service's side of hollowmere-extract, the helper process that reads PDF,
// Word, OpenDocument and EPUB documents and web pages for it, so that a hostile
// file costs the helper and never the service. A helper is started for each
// document (and again after a page or chapter that ended it), gets only that
// document's open file, and runs under limits that no real document reaches: its
// memory, the CPU time it may spend on one answer, and the size of the text it hands
// back; the helper also shuts itself off from everything else where the platform
// lets it (extract_helper/sandbox.hpp). A whole document has a wall-clock
// and a CPU time budget over all its helpers (DocumentClock).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extract_helper/protocol.hpp"
#include "kb/recognition.hpp"
#include "port/helper_process.hpp"

namespace hm::kb {

// The helper's executable is named this, with the platform's suffix
// (port::kExecutableSuffix).
inline constexpr std::string_view kHelperName = "hollowmere-extract";

struct ExtractLimits {
  // The helper executable; empty: kHelperName in the folder of the running
  // executable.
  std::filesystem::path helper;
  // The helper's memory (port::HelperLaunch::memory), beyond the document it maps.
  // Ordinary pages need a few tens of MiB.
  uint64_t address_space = uint64_t{1} << 30;
  // CPU time the helper may spend on one answer: opening the document, or one page.
  // Ordinary pages take milliseconds.
  std::chrono::milliseconds cpu_per_answer{10'000};
  // Bytes that the members a helper reads from a book may inflate to together; each
  // member has a bound of its own (extract_helper/reader_limits.hpp).
  uint64_t book_inflation = uint64_t{512} << 20;
  // Bytes of text of one PDF page or book chapter.
  uint32_t page_text = uint32_t{16} << 20;
  // Bytes of text of a whole PDF or book (all its pages or chapters), or of any
  // other document read by a helper. A text file is read as it is, a piece at a
  // time, whatever its size.
  uint32_t document_text = uint32_t{128} << 20;
  // Wall-clock time from the start of a document's reading to its last page, and
  // CPU time of all the helpers that read it. Long books take a minute or two.
  std::chrono::milliseconds document_wall{600'000};
  std::chrono::milliseconds document_cpu{300'000};
  // Text recognition of scanned pages; off by default.
  Recognition recognition;
};

// A document opened for reading, here or by helpers: a regular file, and on Linux
// none of the kernel's own file systems (port::HelperFile tells which files it
// refuses and why).
using DocumentFile = port::HelperFile;

// One running helper. Destroying it kills the helper. Not thread-safe.
class HelperProcess {
 public:
  struct Frame {
    protocol::FrameType type;
    std::string payload;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts limits.helper (empty: kHelperName in the folder of the running
  // executable) with no environment, its standard streams on the null device,
  // nothing inherited but its channel, and `limits` set before it is asked anything
  // (port::HelperProcess); its memory also holds documents of `document_bytes`,
  // which it maps. Where the system bounds a helper's CPU time itself (Windows),
  // that bound is the document's CPU time. Throws std::runtime_error when it cannot
  // be started.
  // With `recognise`, the helper loads limits.recognition's languages before it
  // shuts itself off, and each answer may take that much more CPU time
  // (Recognition::cpu_per_page).
  explicit HelperProcess(const ExtractLimits& limits, uint64_t document_bytes = 0, bool recognise = false);
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Hands the helper `file` and asks for `request` (whose max_text also bounds the
  // sections this process accepts).
  void send(const DocumentFile& file, const protocol::Request& request);

  // The helper's next answer, waiting for it as long as the helper works on it.
  std::optional<Frame> next() { return next(Deadline::max()); }
  // The helper's next answer if it is complete by `deadline`. Nothing when it is not
  // (the helper goes on, and a later call goes on waiting for the same answer), and
  // nothing when the helper has ended, broken the protocol or used more than the
  // limits' CPU time per answer: it is then killed and running() is false.
  std::optional<Frame> next(Deadline deadline);

  bool running() const { return process_.running(); }
  // Its process id while it runs, or -1.
  int64_t pid() const { return process_.id(); }
  // CPU time the helper has used: so far while it runs, all of it once it has ended.
  std::chrono::nanoseconds cpu_used() const { return process_.cpu_used(); }

 private:
  bool receive(char* data, size_t size, size_t& got, Deadline deadline);

  ExtractLimits limits_;
  port::HelperProcess process_;
  uint32_t max_text_ = 0;
  std::chrono::nanoseconds answer_start_{};  // CPU time when the awaited answer was asked for
  // The answer being received.
  protocol::FrameHeader header_{};
  size_t header_got_ = 0;
  std::string payload_;
  size_t payload_got_ = 0;
};

// The reading time of one document over all its helpers: its wall-clock time and
// the CPU time of every helper it used (ExtractLimits::document_wall, document_cpu).
class DocumentClock {
 public:
  explicit DocumentClock(const ExtractLimits& limits);  // the document's reading begins

  // The end of the next wait for `helper`: `deadline`, the end of the document's
  // wall-clock time, or a second from now, whichever comes first, so that the budget
  // is checked at least once a second.
  HelperProcess::Deadline wait_until(HelperProcess::Deadline deadline) const;
  // Throws std::runtime_error naming `path` when the document has taken more than
  // its wall-clock time, or more CPU time than its budget with what `helper` has used.
  void check(const HelperProcess& helper, const std::filesystem::path& path) const;
  // Counts the CPU time of `helper`, which has ended or is about to be ended.
  void charge(const HelperProcess& helper);
  // Grows both budgets, as a page that is recognised does.
  void extend(std::chrono::milliseconds wall, std::chrono::milliseconds cpu);

 private:
  HelperProcess::Deadline wall_end_;
  std::chrono::nanoseconds cpu_budget_;
  std::chrono::nanoseconds cpu_spent_{};
};

}  // namespace hm::kb
