#pragma once
// The text of a PDF's pages, read with poppler in the calling process. A hostile
// file can make poppler take unbounded memory and time, or crash it, so only the
// extraction helper (hollowmere-extract) reads PDFs this way; the service asks the
// helper (kb/pdf.hpp).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace poppler {
class document;
}

namespace hm::kb {

// poppler hands page text out in UTF-8 through iconv, whose converters glibc loads
// from files at their first use. Constructing this loads the one poppler uses and
// keeps it loaded while the object lives, so that a process that may no longer open
// files (extract_helper/sandbox.hpp) still gets text.
class PopplerConverters {
 public:
  PopplerConverters();
  ~PopplerConverters();
  PopplerConverters(const PopplerConverters&) = delete;
  PopplerConverters& operator=(const PopplerConverters&) = delete;

 private:
  void* utf16_to_utf8_;
};

class PdfReader {
 public:
  // Opens the document at `path`, or the one whose bytes are `data` (which must
  // outlive the reader; poppler reads them in place). Throws std::runtime_error when
  // it cannot be opened or its pages cannot be enumerated.
  explicit PdfReader(const std::filesystem::path& path);
  explicit PdfReader(std::string_view data);
  ~PdfReader();
  PdfReader(const PdfReader&) = delete;
  PdfReader& operator=(const PdfReader&) = delete;

  // The number of pages the document claims.
  int page_count() const { return count_; }

  // The text of page `index` (0-based) in reading order without physical layout, as
  // pdftotext gives it by default, in the UTF-8 that poppler writes; "" for a page
  // without text. Throws when the page cannot be built.
  std::string page_text(int index) const;
  // The same, or nothing when the page tree holds no page `index`: poppler stops
  // walking the tree at the first page it cannot build, so a page count that claims
  // more pages than the tree holds ends there.
  std::optional<std::string> find_page_text(int index) const;
  // Whether the page tree holds page `index`.
  bool has_page(int index) const;

  // The document itself, for rendering its pages (extract_helper/page_render.hpp).
  const poppler::document& document() const { return *document_; }

 private:
  void count_pages();

  std::unique_ptr<poppler::document> document_;
  int count_ = 0;
};

}  // namespace hm::kb
