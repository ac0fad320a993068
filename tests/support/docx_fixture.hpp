#pragma once
// Writes ZIP archives and Word documents with libzip, for the extraction tests.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm::test {

inline constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A ZIP archive holding `members` (name, content) deflated, in order.
void write_zip(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& members);

// A main document part whose body is `body_xml`, written with the "w" prefix for the
// WordprocessingML namespace.
std::string document_xml(std::string_view body_xml);

// A Word document (content types, relationships, word/document.xml) around `body_xml`.
void write_docx(const std::filesystem::path& file, std::string_view body_xml);

// A paragraph with one run per piece: <w:p><w:r><w:t>piece</w:t></w:r>...</w:p>.
std::string paragraph(const std::vector<std::string>& runs);

}  // namespace hm::test
