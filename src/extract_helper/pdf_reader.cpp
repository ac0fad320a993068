/*
 * Turns a PDF into per-page UTF-8 text through poppler. Both constructors silence poppler's error
 * output, load the document and then store its claimed page count, throwing if either of the last
 * two steps fails. Each page lookup builds a fresh page object from the shared document and drops
 * it before returning, so nothing is cached between calls.
 */
#include "extract_helper/pdf_reader.hpp"

#include <iconv.h>

#include <bit>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace hm::kb {
namespace {

// poppler writes its own complaints about damaged files to stderr; the outcome is
// reported through the page and document warnings instead.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

// The conversion of poppler::ustring::to_utf8.
PopplerConverters::PopplerConverters()
    : utf16_to_utf8_(::iconv_open("UTF-8", std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE")) {}

PopplerConverters::~PopplerConverters() {
  // iconv_open reports failure as -1, not null, and the constructor lets that pass, so only a
  // converter that really opened is closed.
  if (utf16_to_utf8_ != reinterpret_cast<void*>(-1)) ::iconv_close(static_cast<iconv_t>(utf16_to_utf8_));
}

PdfReader::PdfReader(const std::filesystem::path& path) {
  quiet_poppler();
  document_.reset(poppler::document::load_from_file(path.string()));
  if (!document_) throw std::runtime_error("cannot open PDF " + path.string());
  count_pages();
}

PdfReader::PdfReader(std::string_view data) {
  // poppler takes the length as an int: 2147483647 bytes still pass, while one more would turn
  // negative in the cast below.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("the PDF is larger than poppler reads");
  }
  quiet_poppler();
  document_.reset(poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!document_) throw std::runtime_error("cannot open the PDF");
  count_pages();
}

void PdfReader::count_pages() {
  count_ = document_->pages();
  // Keeps a negative count from reaching serve_pdf, whose cast to uint32_t would make -1 into
  // 4294967295 pages.
  if (count_ < 0) throw std::runtime_error("cannot enumerate the pages of the PDF");
}

PdfReader::~PdfReader() = default;

bool PdfReader::has_page(int index) const { return std::unique_ptr<poppler::page>(document_->create_page(index)) != nullptr; }

std::string PdfReader::page_text(int index) const {
  auto text = find_page_text(index);
  if (!text) throw std::runtime_error("no such page");
  return std::move(*text);
}

std::optional<std::string> PdfReader::find_page_text(int index) const {
  std::unique_ptr<poppler::page> page(document_->create_page(index));
  if (!page) return std::nullopt;
  const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string_view text(utf8.data(), utf8.size());
  // poppler ends every page with a form feed, its page separator; a page without
  // text would otherwise not be "".
  if (text.ends_with('\f')) text.remove_suffix(1);
  // Copies the text because the view points into `utf8`, which ends with this call.
  return std::string(text);
}

}  // namespace hm::kb
