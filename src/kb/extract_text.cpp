/*
 * Turns a file into UTF-8 text one read at a time. A sequence cut off by the end of a read waits
 * in carry_ and goes in front of the next read's bytes.
 */
#include "kb/extract_text.hpp"

#include <stdexcept>

#include "port/environment.hpp"
#include "text/utf8.hpp"

namespace hm::kb {

TextFile::TextFile(const std::filesystem::path& path, size_t read_size)
    : path_(path), file_(path), read_size_(read_size), buffer_(std::make_unique_for_overwrite<char[]>(read_size)) {}

std::optional<std::string> TextFile::next() {
  std::string out;
  // A read that holds only the start of a sequence yields no text, so reading goes on.
  while (out.empty() && !ended_) {
    size_t n;
    try {
      n = file_.read(buffer_.get(), read_size_);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot read " + port::path_to_utf8(path_) + ": " + e.what());
    }
    // The empty last read still runs the loop below, which flushes what carry_ holds.
    ended_ = n == 0;
    std::string_view bytes(buffer_.get(), n);
    std::string joined;
    if (!carry_.empty()) {
      joined.swap(carry_);
      joined.append(bytes);
      bytes = joined;
    }
    out.reserve(bytes.size());
    size_t valid_from = 0;  // valid bytes are copied a run at a time
    for (size_t i = 0; i < bytes.size();) {
      const auto step = text::utf8_step(bytes, i);
      if (step.valid) {
        i += step.length;
        continue;
      }
      out.append(bytes.substr(valid_from, i - valid_from));
      // With "€" (E2 82 AC) cut after 82, both bytes are carried; at the end of the file they are
      // replaced instead.
      if (step.truncated && !ended_) {
        carry_.assign(bytes.substr(i));  // the next read may complete it
        valid_from = bytes.size();
        break;
      }
      text::append_utf8(out, 0xFFFD);
      i += step.length;
      valid_from = i;
    }
    if (valid_from < bytes.size()) out.append(bytes.substr(valid_from));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace hm::kb
