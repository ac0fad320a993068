// The page images of text recognition on arbitrary files: format detection, TIFF
// page counting, each page's header, and decoding of the pages the size rule lets
// through. It may refuse a file or a page (throw std::runtime_error), never crash,
// hang, or decode a page the rule refuses.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "extract_helper/page_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const hm::kb::PageImages images(bytes);
    for (int i = 0; i < images.page_count() && i < 4; ++i) {
      try {
        const auto page = images.size(i);
        // What a helper under the sanitizers' memory may still decode.
        if (hm::kb::page_refusal(page.width, page.height, page.decoded_bytes, uint64_t{64} << 20)) continue;
        images.decode(i);
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
