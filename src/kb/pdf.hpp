#pragma once
// The text of each page of a PDF, read by extraction helpers (kb/extract_client.hpp).
// Logs as "hollowmere_ai.kb.pdf".
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kb/extract_client.hpp"

namespace hm::kb {

// A PDF's pages read one at a time, so that the reader may report progress or stop
// between them; destroying it ends its helper at once.
//
// A page whose text cannot be extracted, or whose reading ends the helper or exceeds
// a limit, logs "Failed to extract a page from <file name>" and gives "", so later
// pages keep their numbers; they are read by a fresh helper. A document logs at most
// kMaxPageWarnings of these and then, when it ends, "Failed to extract <n> more pages
// from <file name>" for the rest. The pages are those that exist: the count that a
// document claims ends early at the first page its page tree does not hold (with
// one page warning), and later pages are not tried.
//
// With limits.recognition on, a page whose text layer is blank is rendered and its
// text recognised (extract_helper/recognition.hpp) by a helper that loads the
// languages; helpers that load none read the pages until the first such page, so a
// PDF whose pages all have text costs what it costs without recognition. Each
// recognised page grows the document's budgets (Recognition). The same reader
// gives the pages of a page image (kind page_image, recognition on), each
// recognised.
class PdfPages {
 public:
  static constexpr size_t kMaxPageWarnings = 10;

  // Nothing is read before the first next().
  PdfPages(std::filesystem::path path, const ExtractLimits& limits = {},
           protocol::DocumentKind kind = protocol::DocumentKind::pdf);
  ~PdfPages();
  PdfPages(const PdfPages&) = delete;
  PdfPages& operator=(const PdfPages&) = delete;

  // The text of the next page, in page order, valid UTF-8; "" for a page without a
  // text layer or one that failed. Nothing when no page came by `deadline` (the
  // helper goes on; call again to go on waiting) and after the last page (done()).
  // Throws std::runtime_error, and is done, when the document cannot be opened or
  // its pages enumerated, no helper can be started or one ends before it has opened
  // the document, or the document goes beyond the limits' document text, wall-clock
  // time or CPU time.
  std::optional<std::string> next(HelperProcess::Deadline deadline);
  bool done() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Every page of the document through PdfPages, waiting as long as it takes.
std::vector<std::string> extract_pages(const std::filesystem::path& path, const ExtractLimits& limits = {});

}  // namespace hm::kb
