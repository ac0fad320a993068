#pragma once
// Books, OpenDocument files and web pages for the extraction tests: made by pandoc
// from Markdown where a real tool writes them, and by hand (raw ZIP archives whose
// every byte the test chooses) for the hostile ones.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm::test {

// Runs pandoc on `markdown`, writing `out` (its suffix picks the format) with the
// extra `options`. Throws std::runtime_error when pandoc fails or is missing.
void pandoc(std::string_view markdown, const std::filesystem::path& out, const std::vector<std::string>& options = {});

// One member of a raw ZIP archive: its name, its bytes as stored (`data`, inflated
// from them with method 8), and what the headers claim about it.
struct RawMember {
  std::string name;
  std::string data;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc = 0;
  uint32_t size = 0;  // the uncompressed size the headers claim
};
// `content` stored, or deflated, with true sizes and checksum.
RawMember stored_member(std::string name, std::string_view content);
RawMember deflated_member(std::string name, std::string_view content);
// `count` blanks deflated, made without ever holding them: a few hundred KiB per GiB.
RawMember deflated_blanks(std::string name, uint64_t count);

// A ZIP archive of `members` in order, local headers and central directory claiming
// what each member says.
void write_raw_zip(const std::filesystem::path& file, const std::vector<RawMember>& members);

// An XHTML chapter whose body is `body`.
std::string xhtml_chapter(std::string_view body);

// The members of an EPUB 3 book whose spine lists `chapters` (archive names below
// OEBPS/, with their XHTML) in order; `encrypted` names (below OEBPS/) go into a
// META-INF/encryption.xml when not empty. All stored, with true sizes.
std::vector<RawMember> epub_members(const std::vector<std::pair<std::string, std::string>>& chapters,
                                    const std::vector<std::string>& encrypted = {});

}  // namespace hm::test
