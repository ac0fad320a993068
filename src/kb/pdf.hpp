#pragma once
// The text of each page of a PDF. Logs as "hollowmere_ai.kb.pdf".
#include <filesystem>
#include <string>
#include <vector>

namespace hm::kb {

// One text per page, in page order; "" for a page without a text layer. A page
// whose text cannot be extracted logs "Failed to extract a page from <file name>"
// and gives "", so later pages keep their numbers. Throws when the document cannot
// be opened or its pages cannot be enumerated.
std::vector<std::string> extract_pages(const std::filesystem::path& path);

}  // namespace hm::kb
