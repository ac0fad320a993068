/*
 * Reads a document's pages in order through a helper process, replacing the helper when it ends,
 * answers unexpectedly or has to recognise text. next() sends a request that starts at the current
 * page, waits for the "opened" answer and then turns each frame into a page, a failed page or the
 * end. The page number, text total and clock belong to the document and outlive its helpers, so a
 * new helper resumes where the last one stopped. An exception ends the document for good.
 */
#include "kb/pdf.hpp"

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
  static const auto log = config::get_logger("hollowmere_ai.kb.pdf");
  return log;
}

}  // namespace

struct PdfPages::State {
  State(std::filesystem::path p, const ExtractLimits& l, protocol::DocumentKind k)
      : path(std::move(p)),
        name(port::path_to_utf8(path.filename())),
        limits(l),
        kind(k),
        recognise(k == protocol::DocumentKind::page_image) {}
  // A reader destroyed before the last page still reports its unlogged failures.
  ~State() { summarise(); }

  const std::filesystem::path path;
  const std::string name;
  const ExtractLimits limits;
  const protocol::DocumentKind kind;
  // Helpers are started to recognise text: for a page image, and for a PDF once
  // one of its pages has asked for it.
  bool recognise;

  std::unique_ptr<DocumentFile> file;
  std::optional<DocumentClock> clock;
  std::unique_ptr<HelperProcess> helper;
  bool opening = false;           // the helper has not answered "opened" yet
  std::optional<uint32_t> count;  // the pages the document claims, then those it has
  uint32_t page = 0;              // the next page, 0-based
  uint64_t text_bytes = 0;
  size_t warned = 0;
  size_t unwarned = 0;
  bool done = false;

  std::optional<std::string> next(HelperProcess::Deadline deadline) {
    if (done) return std::nullopt;
    // Opened once and shared by all helpers; the clock starts here, not at construction.
    if (!file) {
      file = std::make_unique<DocumentFile>(path);
      clock.emplace(limits);
    }
    for (;;) {
      if (!helper) start_helper();
      auto frame = helper->next(clock->wait_until(deadline));
      clock->check(*helper, path);
      if (!frame) {
        if (helper->running()) {
          // done stays false and the helper is kept, so a later call goes on waiting for the same
          // page.
          if (Clock::now() >= deadline) return std::nullopt;
          continue;
        }
        if (opening) {
          throw std::runtime_error("the extraction helper ended before it opened " + port::path_to_utf8(path));
        }
        // It ended on this page: the next page gets a new helper.
        drop_helper();
        return failed_page();
      }
      if (opening) {
        if (frame->type == FrameType::document_failed) throw std::runtime_error(frame->payload);
        if (frame->type != FrameType::opened) throw std::runtime_error("unexpected answer from the extraction helper");
        uint32_t n;
        std::memcpy(&n, frame->payload.data(), sizeof n);
        // Each new helper opens the document again; another count would make the page numbers kept
        // so far meaningless.
        if (count && *count != n) throw std::runtime_error(port::path_to_utf8(path) + " changed while it was read");
        count = n;
        opening = false;
        // Only a count of 0 gets here, since read_page() finishes as soon as page reaches the
        // count.
        if (page >= n) {
          finish();
          return std::nullopt;
        }
        continue;
      }
      switch (frame->type) {
        case FrameType::section:
          text_bytes += frame->payload.size();
          // The total covers the pages of all helpers, so restarting one does not reset the limit.
          if (text_bytes > limits.document_text) {
            throw std::runtime_error(port::path_to_utf8(path) + " has more text than a document may have");
          }
          return read_page(text::sanitize_utf8(frame->payload));
        case FrameType::section_failed:
          return failed_page();
        case FrameType::pages_end:
          // The count was the document's claim; its pages end here.
          warn();
          count = page;
          finish();
          return std::nullopt;
        case FrameType::recognising:
          // The budgets grow before the wait for this page's text; page itself does not move yet.
          clock->extend(limits.recognition.wall_per_page, limits.recognition.cpu_per_page);
          if (Clock::now() >= deadline) return std::nullopt;
          continue;
        case FrameType::recognition_wanted:
          // A helper that already recognises would only be asked for the same page again, without
          // end, so the page counts as failed.
          if (recognise || !limits.recognition.on()) {
            drop_helper();
            return failed_page();
          }
          // This page is read again by a helper that recognises.
          drop_helper();
          // This stays set, so helpers started for later pages recognise too.
          recognise = true;
          continue;
        default:
          drop_helper();
          return failed_page();
      }
    }
  }

  void start_helper() {
    helper = std::make_unique<HelperProcess>(limits, file->size(), recognise);
    protocol::Request request{kind, page, limits.page_text};
    if (limits.recognition.on()) request.recognition_ms = static_cast<uint32_t>(limits.recognition.cpu_per_page.count());
    helper->send(*file, request);
    opening = true;
  }

  void drop_helper() {
    if (!helper) return;
    // The charge reads from the helper, so it has to come before the reset.
    clock->charge(*helper);
    helper.reset();
  }

  std::string read_page(std::string text) {
    // With a count of 3, returning page 2 moves page to 3 and sets done together with the last
    // text.
    if (++page == *count) finish();
    return text;
  }

  std::string failed_page() {
    warn();
    return read_page({});
  }

  void warn() {
    // Of 13 failed pages, ten are logged one by one and summarise() reports the other 3.
    if (warned == kMaxPageWarnings) {
      ++unwarned;
      return;
    }
    ++warned;
    logger()->warn("Failed to extract a page from {}", name);
  }

  void summarise() {
    if (unwarned == 0) return;
    logger()->warn("Failed to extract {} more pages from {}", unwarned, name);
    // Cleared because finish() and the destructor both call this, and the summary should appear
    // once.
    unwarned = 0;
  }

  void finish() {
    done = true;
    drop_helper();
    summarise();
  }
};

PdfPages::PdfPages(std::filesystem::path path, const ExtractLimits& limits, protocol::DocumentKind kind)
    : s_(std::make_unique<State>(std::move(path), limits, kind)) {}

PdfPages::~PdfPages() = default;

bool PdfPages::done() const { return s_->done; }

std::optional<std::string> PdfPages::next(HelperProcess::Deadline deadline) {
  try {
    return s_->next(deadline);
  } catch (...) {
    // Whatever failed, the helper goes and the document ends; the failure goes on.
    if (s_->clock) s_->drop_helper();
    s_->helper.reset();
    s_->done = true;
    s_->summarise();
    throw;
  }
}

std::vector<std::string> extract_pages(const std::filesystem::path& path, const ExtractLimits& limits) {
  PdfPages reader(path, limits);
  std::vector<std::string> pages;
  while (!reader.done()) {
    // A call can end the document without a page, as for an empty one, so the result is tested.
    if (auto page = reader.next(HelperProcess::Deadline::max())) pages.push_back(std::move(*page));
  }
  return pages;
}

}  // namespace hm::kb
