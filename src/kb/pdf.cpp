#include "kb/pdf.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "config.hpp"
#include "json/utf8.hpp"

namespace hm::kb {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = config::get_logger("hollowmere_ai.kb.pdf");
  return log;
}

// poppler writes its own complaints about damaged files to stderr, which would break
// the format of the process log; the outcome is reported through our own warnings.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::vector<std::string> extract_pages(const std::filesystem::path& path) {
  quiet_poppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) throw std::runtime_error("cannot open PDF " + path.string());
  const int count = document->pages();
  if (count < 0) throw std::runtime_error("cannot enumerate the pages of " + path.string());

  std::vector<std::string> pages;
  pages.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    try {
      std::unique_ptr<poppler::page> page(document->create_page(i));
      if (!page) throw std::runtime_error("no such page");
      // Reading order without physical layout, as pdftotext gives by default.
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      std::string_view text(utf8.data(), utf8.size());
      // poppler ends every page with a form feed, its page separator; a page without
      // text would otherwise not be "".
      if (text.ends_with('\f')) text.remove_suffix(1);
      pages.push_back(json::sanitize_utf8(text));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      logger()->warn("Failed to extract a page from {}", path.filename().string());
      pages.emplace_back();
    }
  }
  return pages;
}

}  // namespace hm::kb
