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
inline constexpr std::array<std::string_view, 5> kSupportedSuffixes = {".md", ".markdown", ".txt", ".pdf", ".docx"};

// Whether the lower-cased suffix of the file's name is supported. The suffix runs
// from the last "." of the name to its end, unless that "." is the name's first or
// last character (then there is none). The content is not looked at.
bool is_supported(const std::filesystem::path& path);

// The sections of the document: extract_pages for ".pdf"; for ".md", ".markdown" and
// ".txt" the whole file as UTF-8 with invalid sequences replaced by U+FFFD, read in
// this process; for ".docx" the text of extract_docx (extract_helper/docx_reader.hpp),
// run by an extraction helper (kb/extract_client.hpp). Any other suffix gives
// nothing, silently. Never throws: a file that cannot be read or is not a regular
// file, a helper that cannot be started or ends before it answers, and a document
// beyond the helpers' limits log "Failed to extract text from <path>" and give an
// empty list.
std::vector<std::string> extract_document(const std::filesystem::path& path);

}  // namespace hm::kb
