#pragma once
// The text of a Word document, read with libzip and expat in the calling process.
// Only the extraction helper (hollowmere-extract) reads Word documents this way;
// the service asks the helper (kb/extract.hpp).
#include <filesystem>
#include <string>
#include <string_view>

namespace hm::kb {

// Every non-blank paragraph of the main document part (word/document.xml), in
// document order, joined by "\n". A paragraph's text is the character data of all
// its text runs at any depth, so a paragraph nested in another (a text box) counts
// in both. Throws std::runtime_error on a file that is not a ZIP archive, lacks the
// member, has a member that inflates beyond 64 MiB, or is not well-formed XML;
// refuses any document type or entity declaration ("refusing to parse .docx with a
// DOCTYPE/entity declaration"). Loads nothing outside the member.
std::string extract_docx(const std::filesystem::path& path);
// The same of the document whose bytes are `document`, read in place.
std::string extract_docx_bytes(std::string_view document);

}  // namespace hm::kb
