#pragma once
// Plain-text documents (Markdown and text files) read in this process, a piece at a
// time, so that a file's size never decides how much memory its reading takes.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kb/extract_client.hpp"

namespace hm::kb {

// The file's bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD, in
// pieces of about `read_size` bytes: together they are exactly the decoding of the
// whole file, wherever a read ends (inside a sequence too).
class TextFile {
 public:
  static constexpr size_t kReadSize = size_t{64} << 10;

  // Opens `path` as a DocumentFile. Throws std::runtime_error when that fails.
  explicit TextFile(const std::filesystem::path& path, size_t read_size = kReadSize);

  // The next piece of text, never empty; nothing after the last one. Throws
  // std::runtime_error when a read fails.
  std::optional<std::string> next();

 private:
  const std::filesystem::path path_;
  DocumentFile file_;
  const size_t read_size_;
  std::unique_ptr<char[]> buffer_;
  std::string carry_;  // an unfinished sequence that ended the last read
  bool ended_ = false;
};

}  // namespace hm::kb
