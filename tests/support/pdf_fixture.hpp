#pragma once
// Writes PDFs with cairo's PDF surface, for the extraction tests.
#include <filesystem>
#include <string>
#include <vector>

namespace hm::test {

// One A4 page per element; each line ("\n"-separated) of an element is drawn as a
// line of text. An empty element gives a page with a drawing but no text.
void write_pdf(const std::filesystem::path& file, const std::vector<std::string>& pages);

}  // namespace hm::test
