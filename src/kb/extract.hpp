#pragma once
// Turns one reference document into plain text, as a list of sections: one per page
// for a PDF, exactly one for every other supported kind. Files are read in place and
// never written. Logs as "hollowmere_ai.kb.extract".
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hm::kb {

// Lower-case suffixes of the files that are read.
inline constexpr std::array<std::string_view, 5> SUPPORTED_SUFFIXES = {".md", ".markdown", ".txt", ".pdf", ".docx"};

// Whether the lower-cased suffix of the file's name is supported. The suffix runs
// from the last "." of the name to its end, unless that "." is the name's first or
// last character (then there is none). The content is not looked at.
bool is_supported(const std::filesystem::path& path);

// The sections of the document: extract_pages for ".pdf"; for ".md", ".markdown" and
// ".txt" the whole file as UTF-8 with invalid sequences replaced by U+FFFD; for
// ".docx" the text of _extract_docx. Any other suffix gives nothing, silently. Never
// throws: a file that cannot be read logs "Failed to extract text from <path>" and
// gives an empty list.
std::vector<std::string> extract_document(const std::filesystem::path& path);

// The text of a Word document: every non-blank paragraph of the main document part
// (word/document.xml), in document order, joined by "\n". A paragraph's text is the
// character data of all its text runs at any depth, so a paragraph nested in another
// (a text box) counts in both. Throws on a file that is not a ZIP archive, lacks the
// member, has a member that inflates beyond 64 MiB, or is not well-formed XML; refuses
// any document type or entity declaration. Loads nothing outside the member.
std::string _extract_docx(const std::filesystem::path& path);

}  // namespace hm::kb
