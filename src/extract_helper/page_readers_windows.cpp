// The Windows build has neither poppler nor Tesseract yet: its helper fails every
// PDF and page image as a whole, so the service skips them with the warning of a
// document it cannot read.
#include "extract_helper/page_readers.hpp"

namespace hm::kb {

struct PageReaders::State {};

PageReaders::PageReaders(const std::optional<Recognition>&) {}

PageReaders::~PageReaders() = default;

void PageReaders::serve_pdf(std::string_view, const protocol::Request&, Answers& answer) {
  answer.send(protocol::FrameType::document_failed, "PDF reading is not part of this Windows build");
}

void PageReaders::serve_image(std::string_view, const protocol::Request&, Answers& answer) {
  answer.send(protocol::FrameType::document_failed, "text recognition is not part of this Windows build");
}

}  // namespace hm::kb
