#pragma once
// Writes real ZIM archives with libzim's creator, for the archive and search tests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hm::test {

struct ZimArticle {
  std::string path;   // e.g. "water_purification"
  std::string title;
  std::string html;   // the item's content, stored as text/html
};

struct ZimSpec {
  std::vector<ZimArticle> articles;
  bool fulltext = true;                                 // build the Xapian full-text index
  std::optional<std::string> title = "Test archive";    // the "Title" metadata; nothing when unset
};

// Writes the archive to `file` (replacing it). Throws when libzim fails.
void write_zim(const std::filesystem::path& file, const ZimSpec& spec);

// A minimal HTML page whose body holds `body` (inserted as is).
std::string html_page(const std::string& title, const std::string& body);

}  // namespace hm::test
