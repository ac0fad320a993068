#include "kb/pdf.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "config.hpp"
#include "text/utf8.hpp"

namespace hm::kb {
namespace {

using protocol::FrameType;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = config::get_logger("hollowmere_ai.kb.pdf");
  return log;
}

}  // namespace

std::vector<std::string> extract_pages(const std::filesystem::path& path, const ExtractLimits& limits) {
  const DocumentFile file(path);
  const std::filesystem::path helper = helper_path();
  std::vector<std::string> pages;
  std::optional<uint32_t> count;
  uint64_t text_bytes = 0;
  do {
    HelperProcess process(helper, limits);
    process.send(file, {protocol::DocumentKind::pdf, static_cast<uint32_t>(pages.size()), limits.page_text});
    const auto opened = process.next();
    if (!opened) throw std::runtime_error("the extraction helper ended before it opened " + path.string());
    if (opened->type == FrameType::document_failed) throw std::runtime_error(opened->payload);
    if (opened->type != FrameType::opened) throw std::runtime_error("unexpected answer from the extraction helper");
    uint32_t n;
    std::memcpy(&n, opened->payload.data(), sizeof n);
    if (count && *count != n) throw std::runtime_error(path.string() + " changed while it was read");
    if (!count) pages.reserve(std::min<uint32_t>(n, 4096));  // the count is the document's claim
    count = n;

    while (pages.size() < n) {
      const auto frame = process.next();
      if (frame && frame->type == FrameType::section) {
        text_bytes += frame->payload.size();
        if (text_bytes > limits.document_text) {
          throw std::runtime_error(path.string() + " has more text than a document may have");
        }
        pages.push_back(text::sanitize_utf8(frame->payload));
        continue;
      }
      logger()->warn("Failed to extract a page from {}", path.filename().string());
      pages.emplace_back();
      // Anything but a page failure ended the helper: the next pages get a new one.
      if (!frame || frame->type != FrameType::section_failed) break;
    }
  } while (pages.size() < *count);
  return pages;
}

}  // namespace hm::kb
