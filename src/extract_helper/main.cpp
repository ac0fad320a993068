// hollowmere-extract: reads the documents that the service hands it (PDF, Word,
// OpenDocument text, EPUB books, web pages),
// one at a time, and answers with their text (extract_helper/protocol.hpp). The
// service starts it beside itself, sets its limits, and kills it when an answer
// takes too much CPU time; a hostile document can cost this process, never the
// service. Before it reads anything it shuts itself off (extract_helper/sandbox.hpp):
// it holds nothing but its channel to the service and the one document it is
// reading, which it maps into memory from the file it was handed
// (port/helper_process.hpp).
//
// Started as `hollowmere-extract --recognise DATA_DIR LANGUAGES`, it also recognises
// the text of scanned pages (extract_helper/recognition.hpp), with the languages it
// loaded before shutting itself off.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "extract_helper/charset.hpp"
#include "extract_helper/docx_reader.hpp"
#include "extract_helper/epub_reader.hpp"
#include "extract_helper/html_text.hpp"
#include "extract_helper/odt_reader.hpp"
#include "extract_helper/page_readers.hpp"
#include "extract_helper/protocol.hpp"
#include "extract_helper/sandbox.hpp"
#include "port/helper_process.hpp"

namespace {

using namespace hm::kb;
using protocol::FrameType;

// Exit statuses; the service only sees that the helper has gone.
constexpr int kServiceGone = 0;
constexpr int kBadRequest = 2;
constexpr int kOutOfMemory = 3;
constexpr int kNoSandbox = 4;
constexpr int kNoRecognition = 5;

// Answers go to the service on the channel; once it has gone, nobody waits for
// them.
class ChannelAnswers final : public Answers {
 public:
  explicit ChannelAnswers(hm::port::ServiceChannel& channel) : channel_(channel) {}
  void send(FrameType type, std::string_view payload = {}) override {
    const protocol::FrameHeader header{type, static_cast<uint32_t>(payload.size())};
    if (!channel_.send(&header, sizeof header) || !channel_.send(payload.data(), payload.size())) {
      std::_Exit(kServiceGone);
    }
  }

 private:
  hm::port::ServiceChannel& channel_;
};

// A document that is one section: its text, or why it has none.
template <typename Read>
void serve_one(const protocol::Request& request, Answers& answer, Read read) {
  std::string text;
  try {
    text = read();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    answer.document_failed(e);
    return;
  }
  if (text.size() > request.max_text) {
    answer.send(FrameType::document_failed, "the text is longer than a document may have");
  } else {
    answer.send(FrameType::section, text);
  }
}

// A book's chapters, as a PDF's pages. Its limits (what it inflates to, how deep
// it nests) fail the whole book; a chapter that is missing or damaged fails alone.
void serve_book(std::string_view document, const protocol::Request& request, const Charsets& charsets,
                Answers& answer) {
  std::optional<EpubBook> book;
  try {
    book.emplace(document, charsets, request.max_inflated ? static_cast<size_t>(request.max_inflated) : kMaxArchiveBytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    answer.document_failed(e);
    return;
  }
  const auto count = static_cast<uint32_t>(book->chapter_count());
  answer.opened(count);
  for (uint32_t i = request.first_page; i < count; ++i) {
    EpubBook::Chapter chapter;
    try {
      chapter = book->chapter(i);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      answer.document_failed(e);
      return;
    }
    switch (chapter.status) {
      case EpubBook::Chapter::Status::encrypted:
        answer.send(FrameType::section_encrypted);
        break;
      case EpubBook::Chapter::Status::missing:
        answer.send(FrameType::section_failed);
        break;
      case EpubBook::Chapter::Status::text:
        answer.section(std::move(chapter.text), request.max_text);
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<hm::port::ServiceChannel> service;
  try {
    service.emplace(argc, argv);
  } catch (const std::exception&) {
    return kBadRequest;
  }
  ChannelAnswers answer(*service);
  const auto& arguments = service->arguments();
  std::optional<PageReaders::Recognition> recognise;
  if (arguments.size() == 3 && arguments[0] == "--recognise") {
    recognise = PageReaders::Recognition{arguments[1], arguments[2]};
  } else if (!arguments.empty()) {
    return kBadRequest;
  }
  // Loaded from files while that is still allowed.
  std::optional<PageReaders> pages;
  try {
    pages.emplace(recognise);  // the languages too
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception&) {
    return kNoRecognition;
  }
  const Charsets charsets;
  try {
    enter_sandbox();
  } catch (const std::exception&) {
    return kNoSandbox;
  }
  try {
    protocol::Request what;
    while (auto file = service->receive(&what, sizeof what)) {
      if (!file->valid()) return kBadRequest;
      const hm::port::MappedFile document(std::move(*file));
      switch (what.kind) {
        case protocol::DocumentKind::pdf:
          pages->serve_pdf(document.data(), what, answer);
          break;
        case protocol::DocumentKind::page_image:
          pages->serve_image(document.data(), what, answer);
          break;
        case protocol::DocumentKind::word:
          serve_one(what, answer, [&] { return extract_docx_bytes(document.data()); });
          break;
        case protocol::DocumentKind::odt:
          serve_one(what, answer, [&] { return extract_odt_bytes(document.data()); });
          break;
        case protocol::DocumentKind::html:
        case protocol::DocumentKind::xhtml:
          serve_one(what, answer, [&] {
            return web_page_text(document.data(), charsets, what.kind == protocol::DocumentKind::xhtml);
          });
          break;
        case protocol::DocumentKind::epub:
          serve_book(document.data(), what, charsets, answer);
          break;
        default:
          return kBadRequest;
      }
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kServiceGone;
}
