#pragma once
// The conversation between the service and hollowmere-extract, the helper process
// that reads PDF, Word, OpenDocument and EPUB documents and web pages for it, over
// the channel of a helper process (port/helper_process.hpp).
//
// The service sends a Request with the document's open file handed along, which
// the helper maps into memory. The helper answers with frames,
// each a FrameHeader followed by `length` bytes:
//   PDF:  document_failed(message), or opened(page count, one uint32_t) followed by
//         one section(text) or section_failed per page, from `first_page` to the last;
//         the count is the document's own claim, so pages_end (no payload) ends the
//         answer early at the first page that does not exist;
//   EPUB: as PDF, one section per chapter (spine item) from `first_page` on, except
//         that a chapter the book marks as encrypted is section_encrypted (no
//         payload), and that document_failed(message) may end the answer after
//         opened too: the book went beyond a limit and fails as a whole; there is
//         no pages_end;
//   Word, OpenDocument text, HTML and XHTML: section(text) or
//         document_failed(message).
// Text recognition, when the request's recognition_ms is not 0:
//   PDF:  a page whose text layer is blank is rendered and recognised by a helper
//         started to recognise (extract_helper/recogniser.hpp), which sends
//         recognising (no payload) before the page's section; any other helper
//         sends recognition_wanted (no payload) instead and answers no further;
//   image (only to a recognising helper): like a PDF, one section per page of the
//         image file.
// It then waits for the next request, and ends when the service closes the channel.
// Both ends run on one machine, so integers travel in its own byte order.
#include <cstddef>
#include <cstdint>

namespace hm::kb::protocol {

enum class DocumentKind : uint32_t {
  pdf = 1,
  word = 2,
  html = 3,
  xhtml = 4,
  epub = 5,
  odt = 6,
  page_image = 10,  // PNG, JPEG or TIFF, read by text recognition
};

struct Request {
  DocumentKind kind;
  uint32_t first_page;  // PDF, EPUB: the first page or chapter to answer for, 0-based
  uint32_t max_text;    // bytes of text one section may have; a longer one is a failure
  uint64_t max_inflated = 0;  // EPUB: bytes that all the members it reads may inflate to
  // CPU time in milliseconds that recognising one page may take; 0: no recognition.
  uint32_t recognition_ms = 0;
};

enum class FrameType : uint32_t {
  opened = 1,
  section = 2,
  section_failed = 3,
  document_failed = 4,
  pages_end = 5,
  section_encrypted = 6,
  recognising = 20,
  recognition_wanted = 21,
};

struct FrameHeader {
  FrameType type;
  uint32_t length;
};

// document_failed messages are cut to this many bytes.
inline constexpr size_t kMaxMessage = 4096;

}  // namespace hm::kb::protocol
