#pragma once
// What a reader sees of an HTML or XHTML document, parsed with gumbo in the calling
// process. Nothing outside the document is loaded: no style sheet, image, frame or
// script.
#include <string>
#include <string_view>

namespace hm::kb {

class Charsets;

// The text of the body of the valid UTF-8 document `html`: no head, script, style,
// template or comment; character references decoded; runs of white space in text
// as one space (kept as they are inside pre); every block element (paragraphs,
// headings, list items, table rows and cells, divisions...) on lines of its own and
// each br a line break; no blank line, and no white space at either end. With
// `xhtml`, an element written as self-closing whose content HTML would otherwise
// read as raw text (<title/>, <script/>, <style/>...) is empty, as in XML.
// Throws LimitExceeded when elements nest deeper than kMaxNesting.
std::string html_body_text(std::string_view html, bool xhtml);

// The text of the web page whose bytes are `page`, decoded by `charsets`. Throws
// LimitExceeded when it is larger than kMaxPageBytes or nests too deep.
std::string web_page_text(std::string_view page, const Charsets& charsets, bool xhtml);

}  // namespace hm::kb
