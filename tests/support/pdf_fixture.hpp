#pragma once
// Writes PDFs for the extraction tests: ordinary ones with cairo's PDF surface, and
// hostile ones by hand.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hm::test {

// One A4 page per element; each line ("\n"-separated) of an element is drawn as a
// line of text. An empty element gives a page with a drawing but no text.
void write_pdf(const std::filesystem::path& file, const std::vector<std::string>& pages);

// Damages a PDF written by write_pdf in place: the `index`-th (0-based) entry of its
// page tree becomes a string instead of a reference to the page, keeping every byte
// offset valid. A reader finds the page count but cannot build that page.
void break_page_reference(const std::filesystem::path& file, int index);

// A page of write_raw_pdf. Its content stream is `head`, then `unit` `repeats`
// times, then `tail`, Flate-compressed, so that a stream of hundreds of MB takes a
// few MB on disk. Its resources name the standard font Helvetica as /F1 and, when
// `forms` > 0, a chain of that many form XObjects, the first as /X: each form draws
// the next one twice, and the last one draws a line.
struct RawPage {
  std::string head;
  std::string unit;
  uint64_t repeats = 0;
  std::string tail;
  int forms = 0;
};

// The page tree of write_raw_pdf beyond its pages.
struct RawTree {
  // The root also lists itself among its kids (after the real pages), and its count
  // claims one more page.
  bool looping = false;
  // Pages its count claims beyond those it holds, backed by as many empty objects
  // (a reader believes no count above the number of objects).
  uint64_t missing_pages = 0;
};

// A PDF of `pages`.
void write_raw_pdf(const std::filesystem::path& file, const std::vector<RawPage>& pages, const RawTree& tree = {});

// One line of text.
RawPage text_page(const std::string& text);
// About `bytes` of content stream that draws the same text again and again at one
// position.
RawPage inflating_page(uint64_t bytes);
// A page that never finishes drawing: a line drawn 2^depth times through nested forms.
RawPage endless_page(int depth = 48);

}  // namespace hm::test
