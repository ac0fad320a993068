/*
 * Reads a book's chapters through a helper that is asked once and then answers chapter after
 * chapter, each call to next() taking one answer. The first call opens the file and starts the
 * document's clock; both are kept across helpers. A helper's first answer must be the chapter
 * count, and only then do sections follow. When a helper ends on a chapter, that chapter becomes
 * empty text and the next call starts another helper at the one after it. A failure of the whole
 * book is thrown to the caller and leaves the book done.
 */
#include "kb/extract_book.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "config.hpp"
#include "port/environment.hpp"
#include "text/utf8.hpp"

namespace hm::kb {
namespace {

using protocol::FrameType;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = config::get_logger("hollowmere_ai.kb.extract");
  return log;
}

}  // namespace

struct BookChapters::State {
  State(std::filesystem::path p, const ExtractLimits& l)
      : path(std::move(p)), name(port::path_to_utf8(path.filename())), limits(l) {}
  ~State() { summarise(); }

  const std::filesystem::path path;
  const std::string name;
  const ExtractLimits limits;

  std::unique_ptr<DocumentFile> file;
  std::optional<DocumentClock> clock;
  std::unique_ptr<HelperProcess> helper;
  bool opening = false;           // the helper has not answered "opened" yet
  // Set by the first helper's "opened" answer; a later helper must report the same number, or
  // chapter numbers could shift midway.
  std::optional<uint32_t> count;  // the chapters of the spine
  uint32_t chapter = 0;           // the next chapter, 0-based
  uint64_t text_bytes = 0;
  size_t warned = 0;
  size_t unwarned = 0;
  size_t encrypted = 0;
  bool done = false;

  std::optional<std::string> next(HelperProcess::Deadline deadline) {
    if (done) return std::nullopt;
    if (!file) {
      file = std::make_unique<DocumentFile>(path);
      clock.emplace(limits);
    }
    for (;;) {
      if (!helper) start_helper();
      // The clock cuts each wait to a second at most, so an empty result from a running helper may
      // only mean that the slice is over; the loop goes on until the caller's own deadline.
      auto frame = helper->next(clock->wait_until(deadline));
      clock->check(*helper, path);
      if (!frame) {
        if (helper->running()) {
          if (Clock::now() >= deadline) return std::nullopt;
          continue;
        }
        // No chapter can be blamed yet, so skipping one and starting again would not help: the
        // whole book fails.
        if (opening) {
          throw std::runtime_error("the extraction helper ended before it opened " + port::path_to_utf8(path));
        }
        // It ended on this chapter: the next one gets a new helper.
        drop_helper();
        return failed_chapter();
      }
      if (frame->type == FrameType::document_failed) throw std::runtime_error(frame->payload);
      if (opening) {
        if (frame->type != FrameType::opened || frame->payload.size() != sizeof(uint32_t)) {
          throw std::runtime_error("unexpected answer from the extraction helper");
        }
        uint32_t n;
        std::memcpy(&n, frame->payload.data(), sizeof n);
        if (count && *count != n) throw std::runtime_error(port::path_to_utf8(path) + " changed while it was read");
        count = n;
        opening = false;
        // A spine of 0 chapters ends here, since read_chapter() compares with the count only after
        // it has advanced.
        if (chapter >= n) {
          finish();
          return std::nullopt;
        }
        continue;
      }
      switch (frame->type) {
        case FrameType::section:
          text_bytes += frame->payload.size();
          if (text_bytes > limits.document_text) {
            throw std::runtime_error(port::path_to_utf8(path) + " has more text than a document may have");
          }
          return read_chapter(text::sanitize_utf8(frame->payload));
        case FrameType::section_failed:
          return failed_chapter();
        case FrameType::section_encrypted:
          ++encrypted;
          return read_chapter({});
        default:
          drop_helper();
          return failed_chapter();
      }
    }
  }

  void start_helper() {
    helper = std::make_unique<HelperProcess>(limits, file->size());
    // The request names the first chapter wanted: if a helper ends on chapter 3, `chapter` is 4 by
    // the time the next one starts.
    helper->send(*file, {protocol::DocumentKind::epub, chapter, limits.page_text, limits.book_inflation});
    opening = true;
  }

  void drop_helper() {
    if (!helper) return;
    // The CPU time has to be charged before the helper is destroyed, or a new helper would start
    // with that time forgotten.
    clock->charge(*helper);
    helper.reset();
  }

  std::string read_chapter(std::string text) {
    // With 3 chapters the third call makes `chapter` 3 and finishes, so done() is already true
    // when the last text is returned.
    if (++chapter == *count) finish();
    return text;
  }

  std::string failed_chapter() {
    // With 13 failed chapters, 10 are logged one by one and 3 are left for the summary.
    if (warned == kMaxChapterWarnings) {
      ++unwarned;
    } else {
      ++warned;
      logger()->warn("Failed to extract a chapter from {}", name);
    }
    return read_chapter({});
  }

  void summarise() {
    if (unwarned > 0) logger()->warn("Failed to extract {} more chapters from {}", unwarned, name);
    if (encrypted > 0) logger()->warn("Skipped {} encrypted chapters of {}", encrypted, name);
    // Zeroed so that the destructor, which also summarises a book dropped midway, doesn't log the
    // same totals again after finish().
    unwarned = encrypted = 0;
  }

  void finish() {
    done = true;
    drop_helper();
    summarise();
  }
};

BookChapters::BookChapters(std::filesystem::path path, const ExtractLimits& limits)
    : s_(std::make_unique<State>(std::move(path), limits)) {}

BookChapters::~BookChapters() = default;

bool BookChapters::done() const { return s_->done; }

std::optional<std::string> BookChapters::next(HelperProcess::Deadline deadline) {
  try {
    return s_->next(deadline);
  } catch (...) {
    // Whatever failed, the helper goes and the book ends; the failure goes on.
    if (s_->clock) s_->drop_helper();
    s_->helper.reset();
    s_->done = true;
    // A book that fails as a whole has one warning, its document's.
    s_->unwarned = s_->encrypted = 0;
    throw;
  }
}

}  // namespace hm::kb
