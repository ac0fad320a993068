#include "kb/extract_client.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "config.hpp"
#include "port/environment.hpp"

namespace hm::kb {
namespace fs = std::filesystem;
using protocol::FrameType;
using Clock = std::chrono::steady_clock;

namespace {

fs::path helper_path(const fs::path& chosen) {
  if (!chosen.empty()) return chosen;
  const fs::path dir = config::executable_dir();
  return dir.empty() ? fs::path() : dir / (std::string(kHelperName) + std::string(port::kExecutableSuffix));
}

port::HelperLaunch launch_of(const ExtractLimits& limits, uint64_t document_bytes, bool recognise) {
  port::HelperLaunch launch;
  launch.program = helper_path(limits.helper);
  launch.memory = limits.address_space + document_bytes;
  if (recognise) {
    launch.arguments = {"--recognise", port::path_to_utf8(limits.recognition.data),
                        limits.recognition.language_list()};
    // Tesseract's OpenMP would start threads, which the helper may not.
    launch.environment = {"OMP_THREAD_LIMIT=1"};
  } else {
    // A recognised page grows the document's budget; a helper that recognises none
    // stays within the first.
    launch.cpu_time = limits.document_cpu;
  }
  return launch;
}

}  // namespace

HelperProcess::HelperProcess(const ExtractLimits& limits, uint64_t document_bytes, bool recognise)
    : limits_(limits), process_(launch_of(limits, document_bytes, recognise)) {
  if (recognise) limits_.cpu_per_answer += limits.recognition.cpu_per_page;
}

void HelperProcess::send(const DocumentFile& file, const protocol::Request& request) {
  if (!process_.running()) return;
  max_text_ = request.max_text;
  header_got_ = 0;
  payload_got_ = 0;
  answer_start_ = cpu_used();
  // A helper that has already ended shows in next().
  process_.send(&request, sizeof request, file);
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
      process_.kill();
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const std::ptrdiff_t n = process_.receive(data + got, size - got, std::min<Deadline>(deadline, now + left));
    if (n < 0) return false;  // the helper has ended, and is ended here too
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<HelperProcess::Frame> HelperProcess::next(Deadline deadline) {
  if (!process_.running()) return std::nullopt;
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
      process_.kill();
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
    throw std::runtime_error(port::path_to_utf8(path) + " took longer to read than a document may take");
  }
  if (cpu_spent_ + helper.cpu_used() > cpu_budget_) {
    throw std::runtime_error(port::path_to_utf8(path) + " took more CPU time to read than a document may take");
  }
}

void DocumentClock::charge(const HelperProcess& helper) { cpu_spent_ += helper.cpu_used(); }

void DocumentClock::extend(std::chrono::milliseconds wall, std::chrono::milliseconds cpu) {
  wall_end_ += wall;
  cpu_budget_ += cpu;
}

}  // namespace hm::kb
