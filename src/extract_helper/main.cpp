// hollowmere-extract: reads the documents that the service hands it (PDF, Word,
// OpenDocument text, EPUB books, web pages),
// one at a time, and answers with their text (extract_helper/protocol.hpp). The
// service starts it beside itself, sets its limits, and kills it when an answer
// takes too much CPU time; a hostile document can cost this process, never the
// service. Before it reads anything it shuts itself off (extract_helper/sandbox.hpp):
// it holds nothing but its socket to the service and the one document it is
// reading, which it maps into memory from the descriptor it was handed.
//
// Started as `hollowmere-extract --recognise DATA_DIR LANGUAGES`, it also recognises
// the text of scanned pages (extract_helper/recognition.hpp), with the languages it
// loaded before shutting itself off.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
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
#include "extract_helper/pdf_reader.hpp"
#include "extract_helper/protocol.hpp"
#include "extract_helper/recognition.hpp"
#include "extract_helper/sandbox.hpp"
#include "text/white_space.hpp"

namespace {

using namespace hm::kb;
using protocol::FrameType;

constexpr int kSocket = protocol::kHelperSocketFd;
// Exit statuses; the service only sees that the helper has gone.
constexpr int kServiceGone = 0;
constexpr int kBadRequest = 2;
constexpr int kOutOfMemory = 3;
constexpr int kNoSandbox = 4;
constexpr int kNoRecognition = 5;

void send_all(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(kSocket, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(kServiceGone);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void send_frame(FrameType type, std::string_view payload = {}) {
  const protocol::FrameHeader header{type, static_cast<uint32_t>(payload.size())};
  send_all(&header, sizeof header);
  send_all(payload.data(), payload.size());
}

// The next request and the descriptor that came with it; nothing once the service
// has closed the socket.
std::optional<std::pair<protocol::Request, int>> receive_request() {
  protocol::Request request;
  protocol::RequestMessage message(request);
  ssize_t n;
  do {
    n = ::recvmsg(kSocket, &message.header, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const int fd = message.attached();
  // A stream socket may deliver the rest of the request later.
  for (size_t got = static_cast<size_t>(n); got < sizeof request;) {
    const ssize_t m = ::recv(kSocket, reinterpret_cast<char*>(&request) + got, sizeof request - got, 0);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return std::nullopt;
    got += static_cast<size_t>(m);
  }
  if (fd < 0) _exit(kBadRequest);
  return std::make_pair(request, fd);
}

std::string_view message_of(const std::exception& e) {
  const std::string_view what = e.what();
  return what.substr(0, std::min(what.size(), protocol::kMaxMessage));
}

// The document behind `fd`, mapped read-only for as long as it is read.
class MappedDocument {
 public:
  explicit MappedDocument(int fd) {
    // Its size from the descriptor's end: the filter lets no file's status be read.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) return;
    void* at = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = {static_cast<const char*>(at), static_cast<size_t>(size)};
  }
  ~MappedDocument() {
    if (!data_.empty()) ::munmap(const_cast<char*>(data_.data()), data_.size());
  }
  MappedDocument(const MappedDocument&) = delete;
  MappedDocument& operator=(const MappedDocument&) = delete;
  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
};

// Running out of the memory limit leaves poppler's state unknown, so the helper
// ends instead of answering (std::bad_alloc is let through to main).
void serve_pdf(std::string_view document, const protocol::Request& request, PageRecognition* recognition) {
  std::optional<PdfReader> reader;
  try {
    reader.emplace(document);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    send_frame(FrameType::document_failed, message_of(e));
    return;
  }
  const auto count = static_cast<uint32_t>(reader->page_count());
  send_frame(FrameType::opened, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
  for (uint32_t i = request.first_page; i < count; ++i) {
    const int page = static_cast<int>(i);
    std::optional<std::string> text;
    try {
      text = reader->find_page_text(page);
      // A page that cannot be built ends the pages that exist, unless a later one
      // can be built after all.
      if (!text && !(i + 1 < count && reader->has_page(page + 1))) {
        send_frame(FrameType::pages_end);
        return;
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
    if (text && request.recognition_ms != 0 && hm::text::is_blank(*text)) {
      if (!recognition) {
        send_frame(FrameType::recognition_wanted);
        return;
      }
      send_frame(FrameType::recognising);
      text = recognition->pdf_page(*reader, page, request.recognition_ms, document.size());
    }
    if (!text || text->size() > request.max_text) {
      send_frame(FrameType::section_failed);
    } else {
      send_frame(FrameType::section, *text);
    }
  }
}

void serve_image(std::string_view document, const protocol::Request& request, PageRecognition* recognition) {
  std::optional<PageImages> images;
  try {
    if (!recognition) throw std::runtime_error("this helper does not recognise text");
    images.emplace(document);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    send_frame(FrameType::document_failed, message_of(e));
    return;
  }
  const auto count = static_cast<uint32_t>(images->page_count());
  send_frame(FrameType::opened, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
  for (uint32_t i = request.first_page; i < count; ++i) {
    send_frame(FrameType::recognising);
    const auto text = recognition->image_page(*images, static_cast<int>(i), request.recognition_ms, document.size());
    if (!text || text->size() > request.max_text) {
      send_frame(FrameType::section_failed);
    } else {
      send_frame(FrameType::section, *text);
    }
  }
}

// A document that is one section: its text, or why it has none.
template <typename Read>
void serve_one(const protocol::Request& request, Read read) {
  std::string text;
  try {
    text = read();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    send_frame(FrameType::document_failed, message_of(e));
    return;
  }
  if (text.size() > request.max_text) {
    send_frame(FrameType::document_failed, "the text is longer than a document may have");
  } else {
    send_frame(FrameType::section, text);
  }
}

// A book's chapters, as a PDF's pages. Its limits (what it inflates to, how deep
// it nests) fail the whole book; a chapter that is missing or damaged fails alone.
void serve_book(std::string_view document, const protocol::Request& request, const Charsets& charsets) {
  std::optional<EpubBook> book;
  try {
    book.emplace(document, charsets, request.max_inflated ? static_cast<size_t>(request.max_inflated) : kMaxArchiveBytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    send_frame(FrameType::document_failed, message_of(e));
    return;
  }
  const auto count = static_cast<uint32_t>(book->chapter_count());
  send_frame(FrameType::opened, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
  for (uint32_t i = request.first_page; i < count; ++i) {
    EpubBook::Chapter chapter;
    try {
      chapter = book->chapter(i);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      send_frame(FrameType::document_failed, message_of(e));
      return;
    }
    switch (chapter.status) {
      case EpubBook::Chapter::Status::encrypted:
        send_frame(FrameType::section_encrypted);
        break;
      case EpubBook::Chapter::Status::missing:
        send_frame(FrameType::section_failed);
        break;
      case EpubBook::Chapter::Status::text:
        if (chapter.text.size() > request.max_text) {
          send_frame(FrameType::section_failed);
        } else {
          send_frame(FrameType::section, chapter.text);
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A helper left behind by a service that died could go on with a page that never
  // ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Loaded from files while that is still allowed.
  const PopplerConverters converters;
  const Charsets charsets;
  std::optional<PageRecognition> recognition;
  if (argc == 4 && std::string_view(argv[1]) == "--recognise") {
    try {
      recognition.emplace(argv[2], argv[3]);  // its languages too
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    } catch (const std::exception&) {
      return kNoRecognition;
    }
  } else if (argc != 1) {
    return kBadRequest;
  }
  try {
    enter_sandbox();
  } catch (const std::exception&) {
    return kNoSandbox;
  }
  PageRecognition* const recognising = recognition ? &*recognition : nullptr;
  try {
    while (const auto request = receive_request()) {
      const auto& [what, fd] = *request;
      {
        const MappedDocument document(fd);
        switch (what.kind) {
          case protocol::DocumentKind::pdf:
            serve_pdf(document.data(), what, recognising);
            break;
          case protocol::DocumentKind::page_image:
            serve_image(document.data(), what, recognising);
            break;
          case protocol::DocumentKind::word:
            serve_one(what, [&] { return extract_docx_bytes(document.data()); });
            break;
          case protocol::DocumentKind::odt:
            serve_one(what, [&] { return extract_odt_bytes(document.data()); });
            break;
          case protocol::DocumentKind::html:
          case protocol::DocumentKind::xhtml:
            serve_one(what, [&] {
              return web_page_text(document.data(), charsets, what.kind == protocol::DocumentKind::xhtml);
            });
            break;
          case protocol::DocumentKind::epub:
            serve_book(document.data(), what, charsets);
            break;
          default:
            return kBadRequest;
        }
      }
      ::close(fd);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kServiceGone;
}
