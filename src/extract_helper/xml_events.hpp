#pragma once
// XML members of documents (ZIP parts of books and OpenDocument files) parsed with
// expat in the calling process, with nothing resolved and nothing loaded from
// outside the member.
#include <string>
#include <string_view>

#include "extract_helper/reader_limits.hpp"

namespace hm::kb {

// What the parser reports, in document order. An element's name is its namespace
// URI and its local name joined by one space, or its local name alone when it has no
// namespace; attributes likewise, as name/value pairs ending with a null pointer.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view chars) = 0;
};

// The value of attribute `name` (as XmlEvents names it) among `attributes`, or
// nothing.
const char* xml_attribute(const char** attributes, std::string_view name);

// Parses `xml` (the member `what`), reporting to `events`. Throws LimitExceeded
// ("refusing to parse <what> with a DOCTYPE/entity declaration") when it declares
// a document type or an entity, and when elements nest deeper than kMaxNesting;
// std::runtime_error when it is not well-formed.
void parse_xml(std::string_view xml, std::string_view what, XmlEvents& events);

}  // namespace hm::kb
