/*
 * Recognises the text of one PDF page or one image page within a memory and CPU allowance. Both
 * paths measure the page, ask page_refusal() whether it fits, and only then render or decode it
 * for the shared recogniser. A refusal and an ordinary failure look the same to the caller: no
 * text.
 */
#include "extract_helper/recognition.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <new>

#include "extract_helper/page_render.hpp"

namespace hm::kb {
namespace {

// The process's address space now, from /proc (which the sandbox closes later);
// 0 when it cannot be read.
uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return 0;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// recogniser_ is declared before in_use_, so the languages are already loaded when the address
// space is measured; swapping the members would leave them out.
PageRecognition::PageRecognition(const std::string& data_dir, const std::string& languages)
    : recogniser_(data_dir, languages), in_use_(address_space_in_use()) {}

std::optional<std::string> PageRecognition::pdf_page(const PdfReader& reader, int index, uint32_t cpu_ms,
                                                     uint64_t document_bytes) {
  try {
    const RenderSize size = rendered_size(reader, index);
    // The renderer's bitmap and the image it is copied into.
    const uint64_t rendered = size.width * size.height * 2;
    // The product above can wrap for absurd sizes, but page_refusal() rejects those first by its
    // own 128-bit pixel count.
    if (page_refusal(size.width, size.height, rendered, address_space_left(in_use_ + document_bytes))) {
      return std::nullopt;
    }
    const RenderedPage page = render_page(reader, index);
    return recogniser_.recognise(page.image(), std::chrono::milliseconds(cpu_ms));
  } catch (const std::bad_alloc&) {
    // Must precede the catch-all, which would turn it into a page without text.
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> PageRecognition::image_page(const PageImages& images, int index, uint32_t cpu_ms,
                                                       uint64_t document_bytes) {
  try {
    const PageImages::Size size = images.size(index);
    if (page_refusal(size.width, size.height, size.decoded_bytes, address_space_left(in_use_ + document_bytes))) {
      return std::nullopt;
    }
    // Owned here until recognition returns; the recogniser only borrows it.
    const auto pix = images.decode(index);
    return recogniser_.recognise(pix.get(), std::chrono::milliseconds(cpu_ms));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace hm::kb
