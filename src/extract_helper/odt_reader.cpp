#include "extract_helper/odt_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "extract_helper/xml_events.hpp"
#include "extract_helper/zip_members.hpp"
#include "text/white_space.hpp"

namespace hm::kb {
namespace {

// Names as XmlEvents gives them: the namespace URI, a blank, the local name.
constexpr std::string_view kParagraph = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 p";
constexpr std::string_view kHeading = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 h";
constexpr std::string_view kSpaces = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 s";
constexpr std::string_view kSpaceCount = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 c";
constexpr std::string_view kTab = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 tab";
constexpr std::string_view kLineBreak = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 line-break";
constexpr std::string_view kTrackedChanges = "urn:oasis:names:tc:opendocument:xmlns:text:1.0 tracked-changes";
constexpr std::string_view kAnnotation = "urn:oasis:names:tc:opendocument:xmlns:office:1.0 annotation";
constexpr std::string_view kMember = "content.xml";
// A text:s may claim any count; a real one spans a line at most.
constexpr long kMaxSpaces = 1000;

// Paragraph texts gathered in one pass, as for Word documents: the character data
// inside at least one open paragraph goes once into `text`, and a paragraph is the
// range of `text` written between its start and end tags.
class OdtText : public XmlEvents {
 public:
  void start(std::string_view name, const char** attributes) override {
    if (hidden_ > 0 || name == kTrackedChanges || name == kAnnotation) {
      ++hidden_;
      return;
    }
    if (name == kParagraph || name == kHeading) {
      open_.push_back(paragraphs_.size());
      paragraphs_.emplace_back(text_.size(), text_.size());
    } else if (!open_.empty()) {
      if (name == kSpaces) {
        long count = 1;
        if (const char* c = xml_attribute(attributes, kSpaceCount)) count = std::strtol(c, nullptr, 10);
        text_.append(static_cast<size_t>(std::clamp(count, 1L, kMaxSpaces)), ' ');
      } else if (name == kTab) {
        text_ += '\t';
      } else if (name == kLineBreak) {
        text_ += '\n';
      }
    }
  }
  void end(std::string_view name) override {
    if (hidden_ > 0) {
      --hidden_;
      return;
    }
    if ((name == kParagraph || name == kHeading) && !open_.empty()) {
      paragraphs_[open_.back()].second = text_.size();
      open_.pop_back();
    }
  }
  void text(std::string_view chars) override {
    if (hidden_ == 0 && !open_.empty()) text_.append(chars);
  }

  std::string joined() const {
    std::string out;
    bool first = true;
    for (const auto& [begin, end] : paragraphs_) {
      const std::string_view paragraph(text_.data() + begin, end - begin);
      if (text::is_blank(paragraph)) continue;
      if (!first) out += '\n';
      out += paragraph;
      first = false;
    }
    return out;
  }

 private:
  std::string text_;
  std::vector<std::pair<size_t, size_t>> paragraphs_;  // [begin, end) in text_, by start tag
  std::vector<size_t> open_;
  size_t hidden_ = 0;  // depth inside an element whose text is not the document's
};

}  // namespace

std::string extract_odt_bytes(std::string_view document) {
  ZipMembers archive(document);
  const auto xml = archive.read(kMember);
  if (!xml) throw std::runtime_error("no content.xml in the archive");
  OdtText text;
  parse_xml(*xml, kMember, text);
  return text.joined();
}

}  // namespace hm::kb
