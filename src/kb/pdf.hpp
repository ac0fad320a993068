#pragma once
// The text of each page of a PDF, read by extraction helpers (kb/extract_client.hpp).
// Logs as "hollowmere_ai.kb.pdf".
#include <filesystem>
#include <string>
#include <vector>

#include "kb/extract_client.hpp"

namespace hm::kb {

// One text per page, in page order, valid UTF-8; "" for a page without a text layer.
// A page whose text cannot be extracted, or whose reading ends the helper or
// exceeds a limit, logs "Failed to extract a page from <file name>" and gives "", so
// later pages keep their numbers; they are read by a fresh helper. Throws when the
// document cannot be opened or its pages enumerated, when no helper can be started
// or one ends before it has opened the document, and when the pages together
// exceed the limits' document text.
std::vector<std::string> extract_pages(const std::filesystem::path& path, const ExtractLimits& limits = {});

}  // namespace hm::kb
