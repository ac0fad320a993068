#pragma once
// The text of a PDF's pages, read with poppler in the calling process. A hostile
// file can make poppler take unbounded memory and time, or crash it, so only the
// extraction helper (hollowmere-extract) reads PDFs this way; the service asks the
// helper (kb/pdf.hpp).
#include <filesystem>
#include <memory>
#include <string>

namespace poppler {
class document;
}

namespace hm::kb {

class PdfReader {
 public:
  // Opens the document. Throws std::runtime_error when it cannot be opened or its
  // pages cannot be enumerated.
  explicit PdfReader(const std::filesystem::path& path);
  ~PdfReader();
  PdfReader(const PdfReader&) = delete;
  PdfReader& operator=(const PdfReader&) = delete;

  int page_count() const { return count_; }

  // The text of page `index` (0-based) in reading order without physical layout, as
  // pdftotext gives it by default, in the UTF-8 that poppler writes; "" for a page
  // without text. Throws when the page cannot be built.
  std::string page_text(int index) const;

 private:
  std::unique_ptr<poppler::document> document_;
  int count_ = 0;
};

}  // namespace hm::kb
