/*
 * Answers requests for PDFs and page images one page at a time, from the request's first page on.
 * State holds what has to be loaded up front, and both serve methods borrow its recognition, which
 * may be absent. Each opens the document, announces the page count and then passes one result per
 * page to Answers; a failed open ends the answer before any page.
 */
#include "extract_helper/page_readers.hpp"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "extract_helper/pdf_reader.hpp"
#include "extract_helper/recognition.hpp"
#include "text/white_space.hpp"

namespace hm::kb {
using protocol::FrameType;

struct PageReaders::State {
  // Loaded from files while that is still allowed.
  const PopplerConverters converters;
  std::optional<PageRecognition> recognition;
};

PageReaders::PageReaders(const std::optional<Recognition>& recognition) : s_(std::make_unique<State>()) {
  // Emplaced after State has built the converters, so the address space that PageRecognition notes
  // includes them.
  if (recognition) s_->recognition.emplace(recognition->data_dir, recognition->languages);
}

PageReaders::~PageReaders() = default;

// Running out of the memory limit leaves poppler's state unknown, so the helper
// ends instead of answering (std::bad_alloc is let through).
void PageReaders::serve_pdf(std::string_view document, const protocol::Request& request, Answers& answer) {
  PageRecognition* const recognition = s_->recognition ? &*s_->recognition : nullptr;
  std::optional<PdfReader> reader;
  try {
    reader.emplace(document);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    answer.document_failed(e);
    return;
  }
  const auto count = static_cast<uint32_t>(reader->page_count());
  answer.opened(count);
  for (uint32_t i = request.first_page; i < count; ++i) {
    const int page = static_cast<int>(i);
    std::optional<std::string> text;
    try {
      // No text means the page is missing, and only the very next page is probed. With 5 pages
      // claimed and page 2 missing, page 3 existing makes page 2 a single failure; otherwise
      // pages_end is sent.
      text = reader->find_page_text(page);
      // A page that cannot be built ends the pages that exist, unless a later one
      // can be built after all.
      if (!text && !(i + 1 < count && reader->has_page(page + 1))) {
        answer.send(FrameType::pages_end);
        return;
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
    // A page that failed above has no text and is not recognised; only a page that was read and
    // found blank is.
    if (text && request.recognition_ms != 0 && hm::text::is_blank(*text)) {
      if (!recognition) {
        answer.send(FrameType::recognition_wanted);
        return;
      }
      answer.send(FrameType::recognising);
      // Replaces the blank text even when recognition yields nothing, so such a page goes out
      // without text rather than as an empty one.
      text = recognition->pdf_page(*reader, page, request.recognition_ms, document.size());
    }
    answer.section(text, request.max_text);
  }
}

void PageReaders::serve_image(std::string_view document, const protocol::Request& request, Answers& answer) {
  PageRecognition* const recognition = s_->recognition ? &*s_->recognition : nullptr;
  std::optional<PageImages> images;
  try {
    // Thrown inside the try so that a helper without recognition answers document_failed, just as
    // for an unreadable image.
    if (!recognition) throw std::runtime_error("this helper does not recognise text");
    images.emplace(document);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    answer.document_failed(e);
    return;
  }
  const auto count = static_cast<uint32_t>(images->page_count());
  answer.opened(count);
  for (uint32_t i = request.first_page; i < count; ++i) {
    answer.send(FrameType::recognising);
    const auto text = recognition->image_page(*images, static_cast<int>(i), request.recognition_ms, document.size());
    answer.section(text, request.max_text);
  }
}

}  // namespace hm::kb
