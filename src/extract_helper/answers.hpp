#pragma once
// The frames of the extraction helper's answers (extract_helper/protocol.hpp), as
// every reader of the helper sends them.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "extract_helper/protocol.hpp"

namespace hm::kb {

// Where the helper sends the frames of its answers.
class Answers {
 public:
  virtual void send(protocol::FrameType type, std::string_view payload = {}) = 0;

  // document_failed with what `e` says, cut to protocol::kMaxMessage bytes.
  void document_failed(const std::exception& e);
  // opened with the document's count of pages or chapters.
  void opened(uint32_t count);
  // One page's or chapter's answer: section with `text`, or section_failed when
  // there is none or it is longer than `max_text` bytes.
  void section(const std::optional<std::string>& text, uint32_t max_text);

 protected:
  ~Answers() = default;
};

}  // namespace hm::kb
