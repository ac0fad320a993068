#pragma once
// The extraction helper's text recognition of one page: a blank page of a PDF,
// rendered, or a page of an image file, decoded; each measured first and refused
// when it is larger than a page may be or would need more memory than the helper
// has left (extract_helper/page_image.hpp), so that no hostile size is ever
// decoded.
#include <cstdint>
#include <optional>
#include <string>

#include "extract_helper/page_image.hpp"
#include "extract_helper/pdf_reader.hpp"
#include "extract_helper/recogniser.hpp"

namespace hm::kb {

class PageRecognition {
 public:
  // Loads the languages (Recogniser) and notes the address space the process takes
  // with them, which the pages' memory comes on top of. Call it before the sandbox
  // closes: both read files. Throws std::runtime_error when the languages cannot be
  // loaded.
  PageRecognition(const std::string& data_dir, const std::string& languages);

  // The recognised text of page `index`, or nothing when the page is refused, cannot
  // be rendered or decoded, or its recognition fails or takes more than `cpu_ms`
  // milliseconds of CPU time. `document_bytes` are mapped beside it. std::bad_alloc
  // goes through: the libraries' state is unknown after it.
  std::optional<std::string> pdf_page(const PdfReader& reader, int index, uint32_t cpu_ms, uint64_t document_bytes);
  std::optional<std::string> image_page(const PageImages& images, int index, uint32_t cpu_ms, uint64_t document_bytes);

 private:
  Recogniser recogniser_;
  uint64_t in_use_;  // bytes of address space once the languages are loaded
};

}  // namespace hm::kb
