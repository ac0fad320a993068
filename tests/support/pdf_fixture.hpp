#pragma once
// Writes PDFs with cairo's PDF surface, for the extraction tests.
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

}  // namespace hm::test
