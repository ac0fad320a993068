#pragma once
// The text of each chapter of an EPUB book, read by extraction helpers
// (kb/extract_client.hpp, extract_helper/epub_reader.hpp). Logs as
// "hollowmere_ai.kb.extract".
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kb/extract_client.hpp"

namespace hm::kb {

// A book's chapters (the items of its spine, in spine order) read one at a time, so
// that the reader may report progress or stop between them; destroying it ends its
// helper at once.
//
// A chapter that is missing or cannot be read, or whose reading ends the helper or
// exceeds the limits' page text, logs "Failed to extract a chapter from <file name>"
// and gives "", so later chapters keep their numbers; after a helper that ended they
// are read by a fresh one. A book logs at most kMaxChapterWarnings of these and then,
// when it ends, "Failed to extract <n> more chapters from <file name>" for the rest.
// The chapters that the book marks as encrypted give "" each and, when it ends, one
// warning for the book: "Skipped <n> encrypted chapters of <file name>".
class BookChapters {
 public:
  static constexpr size_t kMaxChapterWarnings = 10;

  // Nothing is read before the first next().
  BookChapters(std::filesystem::path path, const ExtractLimits& limits = {});
  ~BookChapters();
  BookChapters(const BookChapters&) = delete;
  BookChapters& operator=(const BookChapters&) = delete;

  // The text of the next chapter, valid UTF-8. Nothing when none came by `deadline`
  // (call again to go on waiting) and after the last one (done()). Throws
  // std::runtime_error, and is done, when the book cannot be opened (no ZIP archive,
  // no container or package document), goes beyond the helper's limits of
  // inflation and nesting or refuses a declaration (the helper fails it), no helper
  // can be started or one ends before it has opened the book, or the book goes
  // beyond the limits' document text, wall-clock time or CPU time.
  std::optional<std::string> next(HelperProcess::Deadline deadline);
  bool done() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace hm::kb
