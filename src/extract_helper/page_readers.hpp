#pragma once
// The extraction helper's readers of documents by pages: PDFs, and page images when
// the helper recognises text (extract_helper/protocol.hpp says how each is
// answered). A build without poppler and Tesseract (Windows, for now) takes a
// source in place of theirs that fails every such document as a whole.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extract_helper/answers.hpp"
#include "extract_helper/protocol.hpp"

namespace hm::kb {

class PageReaders {
 public:
  struct Recognition {
    std::string data_dir;   // holds <language>.traineddata
    std::string languages;  // Tesseract's form: "eng", "eng+deu"
  };

  // Loads from files what reading takes (the converters of PDF text, the languages
  // of text recognition when `recognition` is given), so call it before the helper
  // shuts itself off. Throws std::runtime_error when the languages cannot be
  // loaded; std::bad_alloc goes through.
  explicit PageReaders(const std::optional<Recognition>& recognition);
  ~PageReaders();
  PageReaders(const PageReaders&) = delete;
  PageReaders& operator=(const PageReaders&) = delete;

  // The answer for the PDF or page image whose bytes are `document`. A page whose
  // text layer is blank is recognised when the request asks for it and this helper
  // recognises. std::bad_alloc goes through: after it the libraries' state is
  // unknown, and the helper must end instead of answering.
  void serve_pdf(std::string_view document, const protocol::Request& request, Answers& answer);
  void serve_image(std::string_view document, const protocol::Request& request, Answers& answer);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace hm::kb
