#pragma once
// What a reader sees of an HTML or XHTML document, parsed with gumbo in the calling
// process. Nothing outside the document is loaded: no style sheet, image, frame or
// script.
#include <string>
#include <string_view>

namespace hm::kb {

class Charsets;

// The text of the body of the valid UTF-8 document `html`: no head, script, style,
// template or comment; character references decoded; each run of HTML white space
// (space, tab, line feed, form feed, carriage return) in text as one space, except
// inside pre, listing and textarea, whose text stays as it is; every block element
// (paragraphs, headings, list items, table rows and cells, divisions...) on lines
// of its own and each br a line break, so that the only blank lines are those of
// br elements and pre text; no space or line break that a block or br adds at either
// end. With `xhtml`, an element written as self-closing whose content HTML would
// otherwise read as raw text (<title/>, <script/>, <style/>...) is empty, as XML
// means it. Throws LimitExceeded when elements nest deeper than kMaxNesting.
std::string html_body_text(std::string_view html, bool xhtml);

// The text of the web page whose bytes are `page`, decoded by `charsets`. Throws
// LimitExceeded when it is larger than kMaxPageBytes or nests too deep.
std::string web_page_text(std::string_view page, const Charsets& charsets, bool xhtml);

}  // namespace hm::kb
