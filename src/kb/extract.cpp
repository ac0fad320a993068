#include "kb/extract.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <utf8proc.h>

#include "config.hpp"
#include "kb/extract_client.hpp"
#include "kb/pdf.hpp"
#include "text/utf8.hpp"

namespace hm::kb {
namespace fs = std::filesystem;

namespace {

using protocol::FrameType;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = config::get_logger("hollowmere_ai.kb.extract");
  return log;
}

// Full Unicode lower-casing (U+0130 is the one code point whose full mapping is
// longer than its simple one).
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = text::decode_utf8(text, i, cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    i += len;
    if (cp == 0x130) {
      out += 'i';
      text::append_utf8(out, 0x307);
    } else {
      text::append_utf8(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string suffix_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string read_whole_file(const fs::path& path) {
  const DocumentFile file(path);
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path.string());
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// extract_docx of the file, run by a helper.
std::string word_text(const fs::path& path) {
  const ExtractLimits limits;
  const DocumentFile file(path);
  HelperProcess process(helper_path(), limits);
  process.send(file, {protocol::DocumentKind::word, 0, limits.document_text});
  const auto answer = process.next();
  if (!answer) throw std::runtime_error("the extraction helper ended before it answered for " + path.string());
  if (answer->type == FrameType::document_failed) throw std::runtime_error(answer->payload);
  if (answer->type != FrameType::section) throw std::runtime_error("unexpected answer from the extraction helper");
  return text::sanitize_utf8(answer->payload);
}

}  // namespace

bool is_supported(const fs::path& path) {
  const std::string suffix = lower_case(suffix_of(path));
  return std::ranges::find(kSupportedSuffixes, suffix) != kSupportedSuffixes.end();
}

std::vector<std::string> extract_document(const fs::path& path) {
  const std::string suffix = lower_case(suffix_of(path));
  try {
    if (suffix == ".pdf") return extract_pages(path);
    if (suffix == ".md" || suffix == ".txt" || suffix == ".markdown") {
      return {text::sanitize_utf8(read_whole_file(path))};
    }
    if (suffix == ".docx") return {word_text(path)};
  } catch (...) {
    logger()->warn("Failed to extract text from {}", path.string());
  }
  return {};
}

}  // namespace hm::kb
