/*
 * Turns each outcome into one frame passed to the virtual send, so every reader answers in the
 * same form.
 */
#include "extract_helper/answers.hpp"

#include <algorithm>

namespace hm::kb {

using protocol::FrameType;

void Answers::document_failed(const std::exception& e) {
  const std::string_view what = e.what();
  send(FrameType::document_failed, what.substr(0, std::min(what.size(), protocol::kMaxMessage)));
}

void Answers::opened(uint32_t count) {
  // Four raw bytes in the machine's own byte order, without conversion.
  send(FrameType::opened, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
}

void Answers::section(const std::optional<std::string>& text, uint32_t max_text) {
  if (!text || text->size() > max_text) {
    send(FrameType::section_failed);
  } else {
    send(FrameType::section, *text);
  }
}

}  // namespace hm::kb
