#pragma once
// The text of an OpenDocument text file (.odt), read with libzip and expat in the
// calling process. Only the extraction helper (hollowmere-extract) reads them this
// way; the service asks the helper (kb/extract.hpp).
#include <string>
#include <string_view>

namespace hm::kb {

// Every non-blank paragraph and heading (text:p, text:h) of content.xml, in document
// order, joined by "\n". A paragraph's text is all the character data below it, a
// text:s giving its count of spaces (text:c, 1 by default), a text:tab a tab and a
// text:line-break a line feed; so a paragraph nested in another (a note, a frame)
// counts in both, as in a Word document. Comments (office:annotation) and the
// deleted text kept for tracked changes (text:tracked-changes) give nothing.
// Throws std::runtime_error on a file that is not a ZIP archive, lacks content.xml
// or whose content.xml is not well-formed XML; LimitExceeded when content.xml
// inflates beyond kMaxMemberBytes, nests deeper than kMaxNesting or declares a
// document type or entities. `document` is read in place.
std::string extract_odt_bytes(std::string_view document);

}  // namespace hm::kb
