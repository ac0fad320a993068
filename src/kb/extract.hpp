#pragma once
// Turns one reference document into plain text, as a list of sections: one per page
// for a PDF, exactly one for every other supported kind. Files are read in place and
// never written. Logs as "hollowmere_ai.kb.extract".
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kb/extract_client.hpp"

namespace hm::kb {

// How a supported document is read, and how many sections it has.
enum class DocumentType {
  text,           // Markdown or plain text, in this process: one section
  pdf,            // kb/pdf.hpp: one section per page
  word,           // extract_docx: one section
  open_document,  // extract_odt_bytes (extract_helper/odt_reader.hpp): one section
  web_page,       // web_page_text (extract_helper/html_text.hpp): one section
  xhtml_page,     // the same, read as XHTML
  book,           // EPUB, kb/extract_book.hpp: one section per chapter (spine item)
  page_image,     // with text recognition on, kb/pdf.hpp: one recognised section per page
};

struct SupportedKind {
  std::string_view suffix;  // lower case
  DocumentType type;
};

// The files that are read, by the lower-cased suffix of their name: the one table
// that both is_supported and DocumentReader go by, so a kind is added here alone.
inline constexpr std::array<SupportedKind, 10> kSupportedKinds = {{
    {".md", DocumentType::text},
    {".markdown", DocumentType::text},
    {".txt", DocumentType::text},
    {".pdf", DocumentType::pdf},
    {".docx", DocumentType::word},
    {".odt", DocumentType::open_document},
    {".html", DocumentType::web_page},
    {".htm", DocumentType::web_page},
    {".xhtml", DocumentType::xhtml_page},
    {".epub", DocumentType::book},
}};

// Lower-case suffixes of the page images that are read when text recognition is on.
inline constexpr std::array<std::string_view, 5> kPageImageSuffixes = {".png", ".jpg", ".jpeg", ".tif", ".tiff"};

// Whether the lower-cased suffix of the file's name is supported: one of
// kSupportedKinds, or with `page_images` one of kPageImageSuffixes. The suffix
// runs from the last "." of the name to its end, unless that "." is the name's first
// or last character (then there is none). The content is not looked at.
bool is_supported(const std::filesystem::path& path, bool page_images = false);

// One document's text read a piece at a time, so that its reader may report
// progress or stop between pieces, and never holds more of it than a piece (and a
// PDF page or book chapter), as kSupportedKinds says: a PDF through PdfPages
// (kb/pdf.hpp), a book through BookChapters (kb/extract_book.hpp); text files
// through TextFile (kb/extract_text.hpp), in this process; Word and OpenDocument
// documents and web pages as the one text an extraction helper answers; with
// limits.recognition on, a page image (kPageImageSuffixes) through PdfPages, one
// recognised section per page. Any other suffix has no sections, silently.
// Destroying it ends its helper at once.
//
// A document that cannot be read (DocumentFile refuses it, a helper cannot be
// started or ends before it answers) or goes beyond `limits` logs "Failed to extract
// text from <path>" and ends as failed: what it gave so far must be dropped.
class DocumentReader {
 public:
  struct Piece {
    size_t section;  // 1-based
    std::string text;
  };

  // Nothing is read before the first next().
  DocumentReader(std::filesystem::path path, const ExtractLimits& limits = {});
  ~DocumentReader();
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // The next piece of text, in document order: each section as one or more pieces,
  // every section (an empty one too) at least one. Nothing when no piece came by
  // `deadline` (call again to go on) and once the document has ended (done()).
  std::optional<Piece> next(HelperProcess::Deadline deadline);
  bool done() const;
  // Whether it ended because the document could not be read.
  bool failed() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The sections of the document, read whole through DocumentReader: a PDF's pages,
// a book's chapters, the one section of every other supported kind; nothing for another suffix or a
// document that failed. Never throws.
std::vector<std::string> extract_document(const std::filesystem::path& path, const ExtractLimits& limits = {});

}  // namespace hm::kb
