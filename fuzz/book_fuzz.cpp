// The readers of ZIP-and-markup documents on arbitrary bytes, as the extraction
// helper reads them in place: an EPUB book (container, package document, encryption
// list, every chapter), OpenDocument text, and a web page as HTML and as XHTML. The
// first byte picks the reader. They may refuse a file (throw std::runtime_error,
// LimitExceeded among them), never crash or hang.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "extract_helper/charset.hpp"
#include "extract_helper/epub_reader.hpp"
#include "extract_helper/html_text.hpp"
#include "extract_helper/odt_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const hm::kb::Charsets charsets;
  if (size == 0) return 0;
  const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        hm::kb::EpubBook book(document, charsets);
        for (size_t i = 0; i < book.chapter_count(); ++i) book.chapter(i);
        break;
      }
      case 1:
        hm::kb::extract_odt_bytes(document);
        break;
      default:
        hm::kb::web_page_text(document, charsets, data[0] % 4 == 3);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
