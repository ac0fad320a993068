#include "kb/extract.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <utf8proc.h>

#include "config.hpp"
#include "port/environment.hpp"
#include "kb/extract_book.hpp"
#include "kb/extract_text.hpp"
#include "kb/pdf.hpp"
#include "text/utf8.hpp"

namespace hm::kb {
namespace fs = std::filesystem;

namespace {

using protocol::FrameType;
using Deadline = HelperProcess::Deadline;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = config::get_logger("hollowmere_ai.kb.extract");
  return log;
}

// Full Unicode lower-casing (U+0130 is the one code point whose full mapping is
// longer than its simple one).
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = text::decode_utf8(text, i, cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    i += len;
    if (cp == 0x130) {
      out += 'i';
      text::append_utf8(out, 0x307);
    } else {
      text::append_utf8(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string suffix_of(const fs::path& path) {
  const std::string name = port::path_to_utf8(path.filename());
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool is_page_image(std::string_view suffix) {
  return std::ranges::find(kPageImageSuffixes, suffix) != kPageImageSuffixes.end();
}

// The type of a supported document, or nothing; page images only with recognition.
std::optional<DocumentType> type_of(const fs::path& path, bool page_images) {
  const std::string suffix = lower_case(suffix_of(path));
  for (const auto& kind : kSupportedKinds) {
    if (kind.suffix == suffix) return kind.type;
  }
  if (page_images && is_page_image(suffix)) return DocumentType::page_image;
  return std::nullopt;
}

// The one text that a helper answers for a document of `kind` (a Word or
// OpenDocument document, a web page), within the document's clock.
class HelperText {
 public:
  HelperText(const fs::path& path, protocol::DocumentKind kind, const ExtractLimits& limits)
      : path_(path), kind_(kind), limits_(limits), file_(path), clock_(limits) {}

  // The text once the helper has answered; nothing before `deadline` otherwise.
  // Throws when the helper fails the document, ends without answering, or goes
  // beyond the document's clock.
  std::optional<std::string> next(Deadline deadline) {
    if (!helper_) {
      helper_ = std::make_unique<HelperProcess>(limits_, file_.size());
      helper_->send(file_, {kind_, 0, limits_.document_text});
    }
    const auto answer = helper_->next(clock_.wait_until(deadline));
    clock_.check(*helper_, path_);
    if (!answer) {
      if (helper_->running()) return std::nullopt;
      throw std::runtime_error("the extraction helper ended before it answered for " + port::path_to_utf8(path_));
    }
    helper_.reset();
    if (answer->type == FrameType::document_failed) throw std::runtime_error(answer->payload);
    if (answer->type != FrameType::section) throw std::runtime_error("unexpected answer from the extraction helper");
    return text::sanitize_utf8(answer->payload);
  }

 private:
  const fs::path path_;
  const protocol::DocumentKind kind_;
  const ExtractLimits limits_;
  const DocumentFile file_;
  DocumentClock clock_;
  std::unique_ptr<HelperProcess> helper_;
};

// The request of a document that a helper answers with one text.
protocol::DocumentKind helper_kind(DocumentType type) {
  switch (type) {
    case DocumentType::word:
      return protocol::DocumentKind::word;
    case DocumentType::open_document:
      return protocol::DocumentKind::odt;
    case DocumentType::web_page:
      return protocol::DocumentKind::html;
    case DocumentType::xhtml_page:
      return protocol::DocumentKind::xhtml;
    default:
      throw std::logic_error("not a document of one helper answer");
  }
}

}  // namespace

bool is_supported(const fs::path& path, bool page_images) { return type_of(path, page_images).has_value(); }

struct DocumentReader::State {
  State(fs::path p, const ExtractLimits& l)
      : path(std::move(p)), limits(l), type(type_of(path, l.recognition.on())) {}

  const fs::path path;
  const ExtractLimits limits;
  const std::optional<DocumentType> type;
  std::unique_ptr<TextFile> text;
  std::unique_ptr<PdfPages> pdf;
  std::unique_ptr<BookChapters> book;
  std::unique_ptr<HelperText> one;
  size_t section = 0;  // of the last piece given
  bool done = false;
  bool failed = false;

  std::optional<Piece> next(Deadline deadline) {
    if (!type) {
      end();
      return std::nullopt;
    }
    switch (*type) {
      case DocumentType::text: {
        // Read a piece at a time, with its chunks waiting for their store on disk,
        // a text file of any size costs the same memory: it has no budget.
        if (!text) text = std::make_unique<TextFile>(path);
        auto piece = text->next();
        if (piece) return Piece{section = 1, std::move(*piece)};
        if (section == 0) return Piece{section = 1, {}};  // an empty file has one empty section
        break;
      }
      case DocumentType::pdf:
      case DocumentType::page_image: {
        if (!pdf) {
          pdf = std::make_unique<PdfPages>(path, limits,
                                           *type == DocumentType::pdf ? protocol::DocumentKind::pdf
                                                                      : protocol::DocumentKind::page_image);
        }
        if (auto page = pdf->next(deadline)) return Piece{++section, std::move(*page)};
        if (!pdf->done()) return std::nullopt;
        break;
      }
      case DocumentType::book: {
        if (!book) book = std::make_unique<BookChapters>(path, limits);
        if (auto chapter = book->next(deadline)) return Piece{++section, std::move(*chapter)};
        if (!book->done()) return std::nullopt;
        break;
      }
      case DocumentType::word:
      case DocumentType::open_document:
      case DocumentType::web_page:
      case DocumentType::xhtml_page: {
        if (!one) one = std::make_unique<HelperText>(path, helper_kind(*type), limits);
        if (auto all = one->next(deadline)) {
          // One answer is the whole document.
          end();
          return Piece{section = 1, std::move(*all)};
        }
        return std::nullopt;
      }
    }
    end();
    return std::nullopt;
  }

  void end() {
    done = true;
    text.reset();
    pdf.reset();
    book.reset();
    one.reset();
  }
};

DocumentReader::DocumentReader(fs::path path, const ExtractLimits& limits)
    : s_(std::make_unique<State>(std::move(path), limits)) {}

DocumentReader::~DocumentReader() = default;

bool DocumentReader::done() const { return s_->done; }
bool DocumentReader::failed() const { return s_->failed; }

std::optional<DocumentReader::Piece> DocumentReader::next(Deadline deadline) {
  if (s_->done) return std::nullopt;
  try {
    return s_->next(deadline);
  } catch (const std::exception&) {
    // A document that cannot be read, for any reason, is one without text. What
    // reads it (the helper's channel, the files, the text decoders) fails with
    // std::exceptions only.
    logger()->warn("Failed to extract text from {}", port::path_to_utf8(s_->path));
    s_->end();
    s_->failed = true;
    return std::nullopt;
  }
}

std::vector<std::string> extract_document(const fs::path& path, const ExtractLimits& limits) {
  DocumentReader reader(path, limits);
  std::vector<std::string> sections;
  while (!reader.done()) {
    auto piece = reader.next(Deadline::max());
    if (!piece) continue;
    if (piece->section > sections.size()) sections.emplace_back();
    sections.back() += piece->text;
  }
  if (reader.failed()) return {};
  return sections;
}

}  // namespace hm::kb
